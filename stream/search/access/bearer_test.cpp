/*
 * Checks sign-in by bearer token against a fake identity provider, from reading the Authorization
 * header to the session built out of the provider's JSON answer and kept in cfg.bearer.
 * BearerFixture points the issuer at the fake server, so a test scripts an answer, sends requests
 * and then counts what reached the provider; that count shows whether the cache or a shared call
 * was used. HeldProvider adds a gate that keeps answers back, which makes concurrent requests
 * overlap for certain. The tests after the cache test enter through sessionFrom, isOwner,
 * requireOwnerUser and requireAuth, where the token competes with a cookie or an owner policy.
 */
#include "search/access/bearer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/eventually.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/hold_gate.h"
#include "platform/testing/recorder.h"
#include "search/access/auth_test_support.h"
#include "search/access/owner.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;
using testing_support::AuthFixture;
using tq::testing::FakeServer;
using tq::testing::makeRequest;
using tq::testing::ResponseRecorder;

// The path userinfoURL derives from BearerFixture's issuer, whose last segment is replaced by
// "userinfo". Scripted answers and request counts are keyed by it, so it must change together with
// the issuer.
constexpr const char* kUserinfoPath = "/application/o/userinfo/";

// The scheme matches in any letter case but must be followed by a blank: "BeArEr  abc \t" gives
// "abc", while "Bearerabc" gives nothing. A missing token and a foreign scheme both come back as
// the empty string, so callers need just one test.
TEST(BearerToken, SchemeAndTrimming) {
  struct Case {
    std::string header, token;
  } cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER abc", "abc"},
      {"BeArEr  abc \t", "abc"},
      {"Bearer ", ""},
      {"Bearer    ", ""},
      {"Bearer", ""},
      {"Bear", ""},
      {"Basic dXNlcjpwYXNz", ""},
      {"Bearerabc", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = makeRequest("GET", "/api/search");
    // The empty case sends no Authorization header at all, rather than one with an empty value.
    if (!c.header.empty()) r.header.set("Authorization", c.header);
    EXPECT_EQ(bearerToken(r), c.token) << "[" << c.header << "]";
  }
}

TEST(UserinfoURL, FromTheIssuer) {
  // The segment after "/application/o/" is swapped for "userinfo", with or without a trailing
  // slash, and a prefix such as "/sso" survives. An issuer without that part, like ".../other/",
  // gets the whole path appended.
  const std::pair<std::string, std::string> cases[] = {
      {"https://id.example.test/application/o/veskit-web/", "https://id.example.test/application/o/userinfo/"},
      {"https://id.example.test/application/o/veskit-web", "https://id.example.test/application/o/userinfo/"},
      {"https://id.example.test/sso/application/o/app/", "https://id.example.test/sso/application/o/userinfo/"},
      {"https://id.example.test/other/", "https://id.example.test/other/application/o/userinfo/"},
  };
  for (const auto& [issuer, want] : cases) {
    authConfig cfg;
    cfg.Issuer = issuer;
    EXPECT_EQ(userinfoURL(cfg), want) << issuer;
  }
}

class BearerFixture : public AuthFixture {
 protected:
  // Members are constructed before this body runs, so idp already has its address here.
  BearerFixture() { cfg.Issuer = idp.url() + "/application/o/veskit-web/"; }

  http::Request withToken(const std::string& token) {
    auto r = makeRequest("GET", "/api/search?q=x");
    r.header.set("Authorization", "Bearer " + token);
    return r;
  }
  // Builds a new request each time, so an answer remembered on one request cannot serve the next.
  // Whatever two lookups share comes from cfg.
  std::optional<session> lookup(const std::string& token) {
    auto r = withToken(token);
    return sessionFromBearer(cfg, r);
  }

  FakeServer idp;
};

TEST_F(BearerFixture, AsksTheUserinfoEndpointWithTheToken) {
  // The member "x" is unknown to the session and holds an array; it must be ignored rather than
  // spoil the answer.
  idp.reply(kUserinfoPath, 200,
            R"({"sub":"sub-1","preferred_username":"alice","email":"alice@example.test","email_verified":true,"x":[1]})");
  auto s = lookup("tok-1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->User, "alice");
  EXPECT_EQ(s->Email, "alice@example.test");
  EXPECT_EQ(s->Sub, "sub-1");
  EXPECT_TRUE(s->EmailOK);
  // The session lives 300 seconds from 1'700'000'000, the same five minutes for which the cache
  // keeps it.
  EXPECT_EQ(s->Exp, 1'700'000'000 + 300);
  auto reqs = idp.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, kUserinfoPath);
  EXPECT_EQ(reqs[0].header.get("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].header.get("Accept"), "application/json");
}

// A session needs a subject, and an empty or absent preferred_username falls back to it, never to
// the address. Member names match in any letter case. An absent or null email_verified counts as
// false, but a value of the wrong type, such as the string "true", rejects the whole answer.
TEST_F(BearerFixture, UserNameAndVerifiedFlagFollowTheCookieRules) {
  struct Case {
    std::string body;
    bool ok;
    std::string user;
    bool verified;
  } cases[] = {
      {R"({"sub":"s1","preferred_username":"alice","email":"a@x"})", true, "alice", false},
      // The same name as a cookie sign-in of the account: the subject, not the address.
      {R"({"sub":"s1","preferred_username":"","email":"a@x"})", true, "s1", false},
      {R"({"sub":"s1"})", true, "s1", false},
      {R"({"email":"a@x","email_verified":true})", false, "", false},
      {R"({})", false, "", false},
      {R"({"sub":"s1","email_verified":true})", true, "s1", true},
      {R"({"sub":"s1","email_verified":false})", true, "s1", false},
      {R"({"sub":"s1","email_verified":null})", true, "s1", false},
      {R"({"SUB":"s1","Preferred_Username":"alice"})", true, "alice", false},
      // Wrong types make the answer unreadable.
      {R"({"sub":"s1","email_verified":"true"})", false, "", false},
      {R"({"sub":1})", false, "", false},
      {R"(["sub"])", false, "", false},
      {R"({"sub":"s1")", false, "", false},
      {"not json", false, "", false},
      {"", false, "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    idp.reply(kUserinfoPath, 200, c.body);
    // Each body gets a token of its own; with a repeated token, an earlier success would be served
    // from the cache and the new body never read.
    auto s = lookup("token-" + std::to_string(n++));
    ASSERT_EQ(s.has_value(), c.ok) << c.body;
    if (!s) continue;
    EXPECT_EQ(s->User, c.user) << c.body;
    EXPECT_EQ(s->EmailOK, c.verified) << c.body;
  }
}

TEST_F(BearerFixture, FailuresAreNoSessionAndNotCached) {
  // The body would make a valid session in all four rounds, so the status alone causes the
  // refusal. The 302 shows that a redirect is no success either.
  for (int status : {401, 403, 500, 302}) {
    // Starts the count afresh, so each status must show exactly its own two calls.
    idp.clearRequests();
    idp.reply(kUserinfoPath, status, R"({"sub":"s1","preferred_username":"alice"})");
    EXPECT_FALSE(lookup("tok")) << status;
    EXPECT_FALSE(lookup("tok")) << status;
    EXPECT_EQ(idp.requestCount(kUserinfoPath), 2u) << "a failing token is asked about every time";
  }
  EXPECT_EQ(cfg.bearer->size(), 0u);

  // Nobody listening.
  cfg.Issuer = "http://127.0.0.1:1/application/o/veskit-web/";
  // A connection that cannot be made ends like a refused token, with no session.
  EXPECT_FALSE(lookup("tok"));
}

TEST_F(BearerFixture, EmptyTokenMakesNoCall) {
  idp.reply(kUserinfoPath, 200, R"({"sub":"s1"})");
  auto r = makeRequest("GET", "/api/search");
  r.header.set("Authorization", "Bearer ");
  // A scheme without a token and, below, no header at all both end before the provider is reached,
  // although it would have answered with a session.
  EXPECT_FALSE(sessionFromBearer(cfg, r));
  auto none = makeRequest("GET", "/api/search");
  EXPECT_FALSE(sessionFromBearer(cfg, none));
  EXPECT_EQ(idp.requests().size(), 0u);
}

TEST_F(BearerFixture, AnswersAreKeptForFiveMinutes) {
  idp.reply(kUserinfoPath, 200, R"({"sub":"s1","preferred_username":"alice"})");
  ASSERT_TRUE(lookup("tok"));
  EXPECT_EQ(idp.requestCount(kUserinfoPath), 1u);
  // 299 seconds after the answer the entry still holds; the further second below reaches 300, and
  // an entry is no longer used at its exact expiry.
  clock.advance(4min + 59s);
  auto cached = lookup("tok");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Exp, 1'700'000'300) << "the cached session keeps its own expiry";
  EXPECT_EQ(idp.requestCount(kUserinfoPath), 1u);
  clock.advance(1s);
  // The renewed answer is a second call, which brings the count to 2.
  ASSERT_TRUE(lookup("tok"));
  EXPECT_EQ(idp.requestCount(kUserinfoPath), 2u);
  // Each token has its own entry.
  ASSERT_TRUE(lookup("tok-2"));
  EXPECT_EQ(idp.requestCount(kUserinfoPath), 3u);
}

TEST_F(BearerFixture, TheCallEndsWithTheClientsRequest) {
  // A provider that never answers; the client's request goes away first.
  idp.handle(kUserinfoPath, [](http::ResponseWriter&, http::Request& r) { r.ctx->waitFor(30s); });
  auto r = withToken("slow");
  // The deadline of 200 ms lies far inside the provider's wait of 30 s, so the lookup ends through
  // the client's context and not through an answer.
  r.ctx = Context::withTimeout(Context::background(), 200ms);
  EXPECT_FALSE(sessionFromBearer(cfg, r));
}

TEST_F(BearerFixture, ConcurrentRequestsShareTheCache) {
  idp.reply(kUserinfoPath, 200, R"({"sub":"s1","preferred_username":"tv-user"})");
  std::vector<std::thread> threads;
  std::atomic<int> sessions{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Four tokens in rotation, with neighbouring threads starting on different ones: thread 1
        // begins with tok-1, thread 2 with tok-2. Over 20 rounds each thread uses each token five
        // times.
        auto r = withToken("tok-" + std::to_string((t + i) % 4));
        if (sessionFromBearer(cfg, r)) ++sessions;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 20 rounds; every lookup must succeed, whether it asked, joined a call or found
  // the entry.
  EXPECT_EQ(sessions.load(), 160);
  EXPECT_EQ(cfg.bearer->size(), 4u);
  // Racing first lookups may each ask, but never more than once per thread and token.
  EXPECT_GE(idp.requestCount(kUserinfoPath), 4u);
  // The bound is 8 threads times 4 tokens, reached if no thread profits from another's call.
  EXPECT_LE(idp.requestCount(kUserinfoPath), 32u);
}

TEST_F(BearerFixture, ARequestAsksAboutItsTokenOnce) {
  idp.reply(kUserinfoPath, 401, "{}");
  auto r = withToken("unknown");
  // The same request object goes through three entry points. The first one's refusal is remembered
  // on the request together with its token, so the other two make no call.
  EXPECT_FALSE(sessionFromBearer(cfg, r));
  EXPECT_FALSE(sessionFrom(cfg, r));
  const localSession local = sessionFromLocal(cfg, r);
  // known without a session means "certainly not signed in", which differs from not knowing yet.
  EXPECT_TRUE(local.known) << "the request has its answer already";
  EXPECT_FALSE(local.sess);
  EXPECT_EQ(idp.requestCount(kUserinfoPath), 1u);
  // The next request asks again: no failure is kept beyond its request.
  EXPECT_FALSE(lookup("unknown"));
  EXPECT_EQ(idp.requestCount(kUserinfoPath), 2u);
  // Another token on the same request is its own question.
  r.header.set("Authorization", "Bearer other");
  // The remembered answer belongs to the token "unknown", so replacing the header must not reuse
  // it.
  EXPECT_FALSE(sessionFromBearer(cfg, r));
  EXPECT_EQ(idp.requestCount(kUserinfoPath), 3u);
}

// The provider holds its answers until every request has joined the call.
class HeldProvider : public BearerFixture {
 protected:
  void holdAnswers(int status, std::string body) {
    // status and body are captured by value, since the handler runs after holdAnswers has
    // returned.
    idp.handle(kUserinfoPath, [this, status, body](http::ResponseWriter& w, http::Request& r) {
      // Counted before the wait, so a test can tell that a call has arrived while its answer is
      // still held.
      ++asked;
      gate.wait(*r.ctx);
      w.header().set("Content-Type", "application/json");
      w.writeHeader(status);
      (void)w.write(body);
    });
  }
  // Until `n` requests share the call for token.
  bool waitCallers(const std::string& token, size_t n) {
    // Polls the cache's count of callers for the token, because joining a call leaves no trace at
    // the provider.
    return tq::testing::eventually([&] { return cfg.bearer->callers(token) >= n; });
  }

  // Raised by the provider's handler while the test's own thread reads it, hence atomic.
  std::atomic<int> asked{0};
  tq::testing::HoldGate gate;
};

TEST_F(HeldProvider, RequestsWithOneUnknownTokenAtOnceShareOneCall) {
  constexpr int kRequests = 6;
  // The gate closes before any thread starts; otherwise the first call could finish before the
  // others had joined it.
  gate.hold();
  holdAnswers(401, "{}");
  std::vector<std::thread> threads;
  std::atomic<int> sessions{0};
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&] {
      if (lookup("unknown")) ++sessions;
    });
  }
  // An EXPECT rather than an ASSERT: returning here would destroy joinable threads, which
  // terminates the program, and would leave the gate closed.
  EXPECT_TRUE(waitCallers("unknown", kRequests));
  gate.release();
  for (auto& t : threads) t.join();
  // All six requests receive the one refusal, and none of them retries on its own.
  EXPECT_EQ(sessions.load(), 0);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(idp.requestCount(kUserinfoPath), 1u);
  EXPECT_EQ(cfg.bearer->size(), 0u);
  // A later request is asked about anew: the failure was not kept.
  EXPECT_FALSE(lookup("unknown"));
  EXPECT_EQ(idp.requestCount(kUserinfoPath), 2u);
}

TEST_F(HeldProvider, AJoinerAsksAgainWhenTheStartersRequestEnds) {
  gate.hold();
  holdAnswers(200, R"({"sub":"s1","preferred_username":"tv-user"})");
  auto starter = withToken("tok");
  // Kept in a variable of its own so that the test can cancel the starter's request later.
  auto starterCtx = Context::withCancel(Context::background());
  starter.ctx = starterCtx;
  std::thread first([&] { EXPECT_FALSE(sessionFromBearer(cfg, starter)); });
  // The first thread must be registered before the second starts, or the second might become the
  // starter.
  EXPECT_TRUE(waitCallers("tok", 1));
  std::optional<session> joined;
  std::thread second([&] { joined = lookup("tok"); });
  EXPECT_TRUE(waitCallers("tok", 2));
  // The starter's call is at the provider before its client goes away, so
  // the joiner's own call is the second the provider sees.
  EXPECT_TRUE(tq::testing::eventually([&] { return asked.load() == 1; }));
  starterCtx->cancel();  // the starter's client goes away: its call ends unanswered
  // The starter has returned without a session before the joiner's second call is awaited.
  first.join();
  // The joiner makes a call of its own, which the provider answers.
  EXPECT_TRUE(tq::testing::eventually([&] { return asked.load() == 2; }));
  gate.release();
  second.join();
  // Read after the join, since the second thread writes this variable.
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->User, "tv-user");
  EXPECT_EQ(asked.load(), 2);
}

TEST(BearerCache, SweepsExpiredEntriesOnlyAbove512) {
  bearerCache cache;
  // The cache takes the time as an argument, so fixed points replace a clock and no waiting is
  // needed.
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  for (int i = 0; i < 512; ++i) cache.store("old-" + std::to_string(i), bearerEntry{session{}, t0 + 1min}, t0);
  EXPECT_EQ(cache.size(), 512u);
  // At 512 entries nothing is swept, even expired ones.
  cache.store("old-0", bearerEntry{session{}, t0 + 1min}, t0 + 2min);
  EXPECT_EQ(cache.size(), 512u);
  EXPECT_FALSE(cache.lookup("old-1", t0 + 2min)) << "expired entries are not answered";
  // The 513th entry sweeps every expired one, keeping itself.
  cache.store("new", bearerEntry{session{"n", "", 0, "", false}, t0 + 7min}, t0 + 2min);
  EXPECT_EQ(cache.size(), 1u);
  ASSERT_TRUE(cache.lookup("new", t0 + 2min));
  EXPECT_EQ(cache.lookup("new", t0 + 2min)->User, "n");
  EXPECT_FALSE(cache.lookup("new", t0 + 7min)) << "an entry is not used at its expiry";
}

// ---- the bearer path inside sessionFrom and the owner test ----

TEST_F(BearerFixture, AnInvalidCookieFallsBackToTheToken) {
  idp.reply(kUserinfoPath, 200, R"({"sub":"s1","preferred_username":"tv-user"})");
  auto r = withToken("tok");
  // The cookie is present but its signature does not verify, so it must not block the token in the
  // same request.
  r.header.set("Cookie", "veskit_session=forged.0000");
  auto s = sessionFrom(cfg, r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->User, "tv-user");
}

TEST_F(BearerFixture, AValidCookieMakesNoCall) {
  idp.reply(kUserinfoPath, 200, R"({"sub":"s1","preferred_username":"tv-user"})");
  auto r = withToken("tok");
  // The cookie expires 600 seconds after 1'700'000'000 and is therefore valid. It names alice
  // while the token would give tv-user, so the user name tells which one won.
  r.header.set("Cookie", "veskit_session=" + *cfg.encode(session{"alice", "", 1'700'000'600, "", false}));
  auto s = sessionFrom(cfg, r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->User, "alice");
  EXPECT_EQ(idp.requests().size(), 0u);
}

TEST_F(BearerFixture, OwnerByVerifiedAddressOnly) {
  // No subject is listed, so "s1" cannot make anyone the owner and each verdict rests on the
  // address and its flag.
  cfg.Owner = loadOwnerPolicyFromValues("", "owner@example.test");
  struct Case {
    std::string body;
    bool owner;
  } cases[] = {
      {R"({"sub":"s1","email":"Owner@Example.test","email_verified":true})", true},
      {R"({"sub":"s1","email":"owner@example.test","email_verified":false})", false},
      {R"({"sub":"s1","email":"owner@example.test"})", false},
      {R"({"sub":"s1","email":"owner@example.test","email_verified":null})", false},
      {R"({"sub":"s1","email":"other@example.test","email_verified":true})", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    idp.reply(kUserinfoPath, 200, c.body);
    // A token per case keeps the previous case's cached session out of the verdict.
    auto r = withToken("owner-" + std::to_string(n++));
    EXPECT_EQ(isOwner(cfg, r), c.owner) << c.body;
  }
}

TEST_F(BearerFixture, NoOwnerTestWithoutSignInOrPolicyAsksNobody) {
  // This answer would make the owner, so the two refusals below must come from the configuration.
  idp.reply(kUserinfoPath, 200, R"({"sub":"owner-sub"})");
  cfg.Owner = loadOwnerPolicyFromValues("owner-sub", "");
  cfg.Enabled = false;
  auto r1 = withToken("tok");
  EXPECT_FALSE(isOwner(cfg, r1));
  cfg.Enabled = true;
  // Sign-in is on again here, which leaves the empty policy as the sole reason to refuse.
  cfg.Owner = ownerPolicy{};
  auto r2 = withToken("tok");
  EXPECT_FALSE(isOwner(cfg, r2));
  EXPECT_EQ(idp.requests().size(), 0u);

  // Configured: the same token makes the owner, and a second lookup of
  // requireOwnerUser is served from the cache.
  cfg.Owner = loadOwnerPolicyFromValues("owner-sub", "");
  std::string user;
  auto h = requireOwnerUser(cfg, [&](http::ResponseWriter& w, http::Request&, const std::string& u) {
    user = u;
    w.writeHeader(200);
  });
  auto r3 = withToken("tok");
  ResponseRecorder rec;
  h(rec, r3);
  EXPECT_EQ(rec.status(), 200);
  // The answer carries no preferred_username, so the user name is the subject.
  EXPECT_EQ(user, "owner-sub");
  EXPECT_EQ(idp.requestCount(kUserinfoPath), 1u);
}

TEST_F(BearerFixture, ProtectedRoutesAcceptTheToken) {
  idp.reply(kUserinfoPath, 200, R"({"sub":"s1","preferred_username":"tv-user"})");
  int calls = 0;
  auto h = requireAuth(cfg, [&](http::ResponseWriter& w, http::Request&) {
    ++calls;
    w.writeHeader(200);
  });
  auto ok = withToken("tok");
  ResponseRecorder rec;
  h(rec, ok);
  EXPECT_EQ(rec.status(), 200);
  idp.reply(kUserinfoPath, 401, R"({"error":"invalid_token"})");
  // Another token is needed: "tok" would still be answered from the cache despite the new 401.
  auto bad = withToken("other");
  ResponseRecorder refused;
  h(refused, bad);
  EXPECT_EQ(refused.status(), 401);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tq::search
