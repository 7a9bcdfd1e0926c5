/*
 * Covers the owner policy from its raw lists to the answers of owner-only routes, and the
 * cross-origin wrapper around them. The first tests feed sessions straight to the policy; later
 * ones encode a session into a cookie and send it through isOwner or a wrapped handler, then read
 * status, body and headers from a ResponseRecorder. AuthFixture supplies the cfg that tests change
 * in place, and since wrapped handlers refer to that same cfg, a change takes effect on the next
 * call. The privateWriter tests watch when the headers are rewritten and how nested writers
 * combine.
 */
#include "search/access/owner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/log.h"
#include "platform/testing/recorder.h"
#include "search/access/auth.h"
#include "search/access/auth_test_support.h"
#include "search/access/cors.h"

namespace tq::search {
namespace {

using testing_support::AuthFixture;
using tq::testing::makeRequest;
using tq::testing::ResponseRecorder;

// Takes its arguments in another order than the session's fields, which run user, address, expiry,
// subject, verified flag. The fixed expiry lies 600 seconds after 1'700'000'000, so these sessions
// are current in the cookie tests; the policy itself does not look at it.
session person(std::string user, std::string email, std::string sub, bool verified) {
  return session{std::move(user), std::move(email), 1'700'000'600, std::move(sub), verified};
}

// ---- the policy ----

TEST(SplitOwnerList, SeparatorsAndBlanks) {
  using Set = std::set<std::string>;
  // Commas and white space separate alike and in any mixture, so "a,,b  c\r\nd" gives four entries
  // and a list of separators alone gives none. Duplicates collapse, but "Sub-A" and "sub-a" remain
  // two entries because case counts.
  const std::pair<std::string, Set> cases[] = {
      {"", {}},
      {" , ,\t\n,\r ", {}},
      {"sub-1", {"sub-1"}},
      {"sub-1, sub-2", {"sub-1", "sub-2"}},
      {"  sub-1 ,\tsub-2\n", {"sub-1", "sub-2"}},
      {"a,,b  c\r\nd", {"a", "b", "c", "d"}},
      {"a,a, a", {"a"}},
      {"Sub-A,sub-a", {"Sub-A", "sub-a"}},
  };
  for (const auto& [raw, want] : cases) {
    EXPECT_EQ(splitOwnerList(raw), want) << raw;
  }
}

TEST(OwnerPolicy, LoadsSubjectsAsWrittenAndAddressesLowerCased) {
  auto p = loadOwnerPolicyFromValues("Sub-A, sub-b", " Owner@Example.TEST ,second@example.test");
  EXPECT_EQ(p.subs, (std::set<std::string>{"Sub-A", "sub-b"}));
  EXPECT_EQ(p.emails, (std::set<std::string>{"owner@example.test", "second@example.test"}));
  EXPECT_TRUE(p.configured());
  // Lists made of separators hold no entry, so such settings count as no policy at all.
  EXPECT_FALSE(loadOwnerPolicyFromValues(" , ", ",,").configured());
  // Stands in for the environment and knows the two variable names; any other name would read as
  // empty.
  auto env = loadOwnerPolicy([](std::string_view k) {
    return std::string(k == "VESKIT_OWNER_SUB" ? "s1" : k == "VESKIT_OWNER_EMAIL" ? "A@B.C" : "");
  });
  EXPECT_EQ(env.subs, (std::set<std::string>{"s1"}));
  EXPECT_EQ(env.emails, (std::set<std::string>{"a@b.c"}));
}

TEST(OwnerPolicy, MatchesBySubjectOrVerifiedAddress) {
  // Written with capitals on purpose: the address must match in any letter case, the subject only
  // as spelled here.
  const auto both = loadOwnerPolicyFromValues("Sub-Owner", "Owner@Example.test");
  const auto emailsOnly = loadOwnerPolicyFromValues("", "owner@example.test");
  const auto none = ownerPolicy{};
  struct Case {
    std::string what;
    // A reference, so the three policies above must outlive the table.
    const ownerPolicy& policy;
    session s;
    bool owner;
  } cases[] = {
      {"listed subject", both, person("o", "", "Sub-Owner", false), true},
      {"subject in other capitals", both, person("o", "", "sub-owner", false), false},
      {"verified address", both, person("o", "owner@example.test", "other", true), true},
      {"verified address in capitals with blanks", both, person("o", "  OWNER@EXAMPLE.TEST ", "", true), true},
      {"unverified listed address", both, person("o", "owner@example.test", "other", false), false},
      {"unverified address, listed subject", both, person("o", "owner@example.test", "Sub-Owner", false), true},
      {"another person", both, person("x", "x@example.test", "sub-x", true), false},
      {"empty session", both, person("", "", "", true), false},
      {"addresses only, verified", emailsOnly, person("o", "owner@example.test", "", true), true},
      {"addresses only, unverified", emailsOnly, person("o", "owner@example.test", "", false), false},
      {"no policy", none, person("o", "owner@example.test", "Sub-Owner", true), false},
  };
  for (const auto& c : cases) {
    // The flag matters for the address alone: a listed address without it fails, yet passes as
    // soon as the subject is listed too. The empty session is marked verified and still matches
    // nothing, because empty fields are never looked up.
    EXPECT_EQ(c.policy.matches(c.s), c.owner) << c.what;
  }
}

// At namespace scope because the log sink is a plain function, which cannot capture a local
// variable.
std::vector<std::string> captured;
void captureLine(std::string_view line, void*) { captured.emplace_back(line); }

TEST_F(AuthFixture, OwnerBoundaryLine) {
  struct Case {
    bool enabled;
    std::string subs, emails, line;
  } cases[] = {
      {false, "s", "e@x",
       "owner boundary: sign-in is not configured, so no request can be attributed to anyone; this instance will "
       "serve none of its own media"},
      {true, "", "",
       "owner boundary: no owner is configured (VESKIT_OWNER_SUB and VESKIT_OWNER_EMAIL are both unset); this "
       "instance will serve none of its own media to anyone"},
      {true, "s", "e@x", "owner boundary: owner matched by OIDC subject or email address"},
      {true, "", "e@x",
       "owner boundary: owner matched by email address; prefer VESKIT_OWNER_SUB if any account in your identity "
       "provider can change its own email"},
      {true, "s", "", "owner boundary: owner matched by OIDC subject"},
  };
  for (const auto& c : cases) {
    cfg.Enabled = c.enabled;
    cfg.Owner = loadOwnerPolicyFromValues(c.subs, c.emails);
    captured.clear();
    // The sink is installed just around the one call and removed before the assertions, so a
    // failing ASSERT cannot leave it in place for later tests.
    setLogSink(&captureLine, nullptr);
    logOwnerPolicy(cfg);
    setLogSink(nullptr, nullptr);
    // Exactly one line per start-up, whatever the settings; the assertion also guards the index
    // below.
    ASSERT_EQ(captured.size(), 1u);
    // The sink sees the line as written, after the date prefix.
    EXPECT_TRUE(captured[0].find(c.line) != std::string::npos) << captured[0];
    // One listed entry of either kind is enough, but only while sign-in is on.
    EXPECT_EQ(ownerConfigured(cfg), c.enabled && !(c.subs.empty() && c.emails.empty()));
  }
}

// ---- isOwner ----

TEST_F(AuthFixture, IsOwnerNeedsSignInAndAPolicy) {
  cfg.Owner = loadOwnerPolicyFromValues("sub-1", "");
  // Encodes the session with the cfg of the moment, so each block below can change a setting first
  // and then ask with a fresh cookie.
  auto withCookie = [&](const session& s) {
    auto r = makeRequest("GET", "/api/arr/search");
    r.header.set("Cookie", "veskit_session=" + *cfg.encode(s));
    return r;
  };
  // No address and no verified flag, so this session is the owner's by its subject alone.
  const session owner = person("alice", "", "sub-1", false);
  {
    auto r = withCookie(owner);
    EXPECT_TRUE(isOwner(cfg, r));
  }
  {
    // Verified, but with no address and an unlisted subject: the flag by itself gives nothing.
    auto r = withCookie(person("bob", "", "sub-2", true));
    EXPECT_FALSE(isOwner(cfg, r));
  }
  {
    auto r = makeRequest("GET", "/api/arr/search");
    EXPECT_FALSE(isOwner(cfg, r));
  }
  {
    cfg.Scope = "off";  // the scope plays no part
    auto r = withCookie(owner);
    EXPECT_TRUE(isOwner(cfg, r));
  }
  {
    // The cookie is the one that succeeded above, so the refusal comes from the switch.
    cfg.Enabled = false;
    auto r = withCookie(owner);
    EXPECT_FALSE(isOwner(cfg, r));
  }
  {
    // Sign-in is turned on again to leave the empty policy as the only cause.
    cfg.Enabled = true;
    cfg.Owner = ownerPolicy{};
    auto r = withCookie(owner);
    EXPECT_FALSE(isOwner(cfg, r));
  }
}

// ---- the refusal and the private writer ----

TEST(OwnerNotFound, Exact404) {
  ResponseRecorder rec;
  // Set beforehand, as a handler might have done, to show that the refusal replaces both headers
  // instead of adding to them.
  rec.header().set("Cache-Control", "public, max-age=60");
  rec.header().set("Content-Type", "text/plain");
  ownerNotFound(rec);
  EXPECT_EQ(rec.status(), 404);
  EXPECT_EQ(rec.body(), "{\"error\":\"not found\"}\n");
  // 21 characters of JSON and the closing newline.
  EXPECT_EQ(rec.body().size(), 22u);
  EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
  // values() lists each header line, so this also rules out a leftover "public" line.
  EXPECT_EQ(rec.headers().values("Cache-Control"), std::vector<std::string>{"no-store"});
}

TEST(PrivateWriter, ReplacesTheCacheHeaderAndAddsVaryOnce) {
  ResponseRecorder rec;
  // Present before the writer comes in: Vary is extended, whereas Cache-Control is replaced.
  rec.header().add("Vary", "Origin");
  {
    privateWriter pw(rec);
    pw.header().set("Cache-Control", "public, max-age=60");
    pw.writeHeader(200);
    // A second status must neither change the recorded 200 nor add the Vary names again.
    pw.writeHeader(500);
    ASSERT_TRUE(pw.write("{}\n"));
  }
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.headers().values("Cache-Control"), std::vector<std::string>{"no-store, private"});
  EXPECT_EQ(rec.headers().values("Vary"), (std::vector<std::string>{"Origin", "Cookie", "Authorization"}));
  EXPECT_EQ(rec.body(), "{}\n");
}

TEST(PrivateWriter, AWriteImplies200AndNothingWrittenLeavesHeadersAlone) {
  ResponseRecorder rec;
  {
    privateWriter pw(rec);
    ASSERT_TRUE(pw.write("x"));
    // The second write finds the headers already rewritten and passes straight through.
    ASSERT_TRUE(pw.write("y"));
  }
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), "xy");
  EXPECT_EQ(rec.headers().values("Vary"), (std::vector<std::string>{"Cookie", "Authorization"}));

  ResponseRecorder untouched;
  { privateWriter pw(untouched); }
  // Status 0 means nothing was sent: destroying an unused privateWriter writes nothing and touches
  // no header.
  EXPECT_EQ(untouched.status(), 0);
  EXPECT_FALSE(untouched.headers().has("Cache-Control"));
}

TEST(PerUserCacheControl, PublicBecomesPrivateAndTheRestIsKept) {
  const struct {
    // Each string is a header line of its own, so {"public", "max-age=3600"} checks that
    // directives spread over two lines are joined into one value.
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      {{"public, max-age=60"}, "private, max-age=60"},
      {{"PUBLIC,max-age=60"}, "private, max-age=60"},
      {{"public", "max-age=3600"}, "private, max-age=3600"},
      {{"max-age=60"}, "private, max-age=60"},
      {{}, "private"},
      {{"private, max-age=60"}, "private, max-age=60"},
      {{"public, private"}, "private"},
      {{"no-store"}, "no-store"},
      {{"no-store, private"}, "no-store, private"},
      {{"s-maxage=600, public"}, "s-maxage=600, private"},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const auto& line : c.lines) h.add("Cache-Control", line);
    // A replaced "public" keeps its place, as in "s-maxage=600, private", whereas an added
    // "private" goes to the front. "no-store" alone gets no addition, since it already keeps
    // shared caches out.
    EXPECT_EQ(perUserCacheControl(h), c.want) << ::testing::PrintToString(c.lines);
  }
}

// A writer that can hold shared bodies, as the server's is on its I/O thread.
class SharedRecorder : public ResponseRecorder, public http::SharedBodyWriter {
 public:
  Status writeShared(SharedBytes data) override {
    // Keeps the handle it was given, so a test can tell the original bytes from a copy.
    held = data;
    return write(*data);
  }
  SharedBytes held;
};

TEST(PrivateWriter, PerUserAnswersKeepTheirAgeAndPassSharedBodiesOn) {
  SharedRecorder rec;
  rec.header().add("Vary", "Origin");
  auto body = shareBytes("{}\n");
  {
    privateWriter pw(rec, privacy::perUser);
    pw.header().set("Cache-Control", "public, max-age=60");
    // Cast to ResponseWriter first, then asked at run time for the other interface, as code that
    // holds nothing but a ResponseWriter has to do.
    auto* shared = dynamic_cast<http::SharedBodyWriter*>(static_cast<http::ResponseWriter*>(&pw));
    ASSERT_NE(shared, nullptr);
    // No status was written before, so writeShared itself must send 200 and rewrite the headers
    // ahead of the body.
    ASSERT_TRUE(shared->writeShared(body));
  }
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.headers().values("Cache-Control"), std::vector<std::string>{"private, max-age=60"});
  EXPECT_EQ(rec.headers().values("Vary"), (std::vector<std::string>{"Origin", "Cookie", "Authorization"}));
  // Compares the handles and not the text, so equal bytes in another buffer would fail.
  EXPECT_EQ(rec.held, body) << "the stored body was copied";

  // Without a writer that can hold it, the body is written as usual.
  ResponseRecorder plain;
  {
    privateWriter pw(plain, privacy::perUser);
    ASSERT_TRUE(pw.writeShared(body));
  }
  EXPECT_EQ(plain.body(), "{}\n");
  // The handler set no directive here, and the per-user rewrite then yields "private" alone.
  EXPECT_EQ(plain.headers().get("Cache-Control"), "private");
}

TEST(PrivateWriter, AnOwnerAnswerBehindTheSignInCheckVariesOnceOnEach) {
  ResponseRecorder rec;
  {
    privateWriter signedIn(rec, privacy::perUser);
    // The cast picks the wrapping constructor. Passing signedIn as it is would select the copy
    // constructor, which is deleted.
    privateWriter owner(static_cast<http::ResponseWriter&>(signedIn));
    owner.header().set("Cache-Control", "public, max-age=60");
    // The outer writer acts first: it sets "no-store, private" and adds both Vary names to the
    // shared headers. The inner one then finds nothing to change, as both directives are kept and
    // both names are already listed.
    owner.writeHeader(200);
  }
  EXPECT_EQ(rec.headers().values("Cache-Control"), std::vector<std::string>{"no-store, private"});
  EXPECT_EQ(rec.headers().values("Vary"), (std::vector<std::string>{"Cookie", "Authorization"}));
}

TEST(PrivateWriter, OffersNoFlushOrTakeover) {
  ResponseRecorder rec;  // the recorder itself can flush
  privateWriter pw(rec);
  http::ResponseWriter& w = pw;
  // The cast looks at the wrapper's own type, so the recorder's ability to flush stays hidden
  // behind it.
  EXPECT_EQ(dynamic_cast<http::Flusher*>(&w), nullptr);
  EXPECT_EQ(dynamic_cast<http::Hijacker*>(&w), nullptr);
}

// ---- the wrappers ----

class OwnerRoutes : public AuthFixture {
 protected:
  // Lists one subject and one address, so the tests can reach the owner by either way.
  OwnerRoutes() { cfg.Owner = loadOwnerPolicyFromValues("sub-owner", "owner@example.test"); }

  // The answer of an owner-only route to a request with this cookie and method.
  ResponseRecorder callOwnerRoute(const std::string& cookie, const std::string& method = "GET") {
    auto h = requireOwner(cfg, [](http::ResponseWriter& w, http::Request&) {
      w.header().set("Content-Type", "application/json");
      // A deliberately cacheable answer; the tests expect none of it to survive for the owner.
      w.header().set("Cache-Control", "public, max-age=60");
      w.writeHeader(200);
      (void)w.write("{\"secret\":true}\n");
    });
    auto r = makeRequest(method, "/api/arr/search?q=x");
    // An empty cookie means no header at all, the anonymous request.
    if (!cookie.empty()) r.header.set("Cookie", cookie);
    ResponseRecorder rec;
    h(rec, r);
    return rec;
  }

  std::string cookieOf(const session& s) { return "veskit_session=" + *cfg.encode(s); }
};

TEST_F(OwnerRoutes, OnlyTheOwnerGetsThroughAndEveryoneElseGets404) {
  const std::string forged = [&] {
    // A copy of the configuration that differs in the signing key alone. The cookie names the
    // listed subject and has not expired, so it can fail only by its signature.
    authConfig other = cfg;
    other.Secret = "not-our-key";
    return "veskit_session=" + *other.encode(person("o", "", "sub-owner", false));
  }();
  session expiredOwner = person("o", "", "sub-owner", false);
  // One second before 1'700'000'000, with the rest as in the accepted owner session.
  expiredOwner.Exp = 1'699'999'999;

  struct Case {
    std::string what, cookie;
    bool owner;
  } cases[] = {
      {"owner by subject", cookieOf(person("o", "", "sub-owner", false)), true},
      {"owner by verified address", cookieOf(person("o", "Owner@example.test", "sub-x", true)), true},
      {"listed address, not verified", cookieOf(person("m", "owner@example.test", "sub-m", false)), false},
      {"another signed-in person", cookieOf(person("b", "b@example.test", "sub-b", true)), false},
      {"no session", "", false},
      {"forged session", forged, false},
      {"expired owner session", cookieOf(expiredOwner), false},
  };
  for (const auto& c : cases) {
    auto rec = callOwnerRoute(c.cookie);
    if (c.owner) {
      EXPECT_EQ(rec.status(), 200) << c.what;
      EXPECT_EQ(rec.body(), "{\"secret\":true}\n") << c.what;
      // The handler's "public, max-age=60" is gone, which shows that it wrote through the private
      // writer.
      EXPECT_EQ(rec.headers().get("Cache-Control"), "no-store, private") << c.what;
      EXPECT_EQ(rec.headers().values("Vary"), (std::vector<std::string>{"Cookie", "Authorization"})) << c.what;
    } else {
      EXPECT_EQ(rec.status(), 404) << c.what;
      EXPECT_EQ(rec.body(), "{\"error\":\"not found\"}\n") << c.what;
      // "no-store" without "private" shows that the refusal is written directly and not through a
      // privateWriter.
      EXPECT_EQ(rec.headers().get("Cache-Control"), "no-store") << c.what;
    }
    // Neither answer opens the route to other origins, because requireOwner sets no such header.
    EXPECT_FALSE(rec.headers().has("Access-Control-Allow-Origin")) << c.what;
  }
}

TEST_F(OwnerRoutes, NeverAnswers401Or403WhateverTheSettings) {
  // A valid owner cookie, so the first two cases are refused on account of the settings.
  const std::string ownerCookie = cookieOf(person("o", "", "sub-owner", false));
  struct Case {
    std::string what;
    bool enabled;
    std::string scope;
    bool policy;
    std::string cookie;
    std::string method;
  } cases[] = {
      {"sign-in off", false, "all", true, ownerCookie, "GET"},
      {"no owner configured", true, "all", false, ownerCookie, "GET"},
      {"scope off, anonymous", true, "off", true, "", "GET"},
      {"preflight without session", true, "all", true, "", "OPTIONS"},
  };
  for (const auto& c : cases) {
    cfg.Enabled = c.enabled;
    cfg.Scope = c.scope;
    cfg.Owner = c.policy ? loadOwnerPolicyFromValues("sub-owner", "") : ownerPolicy{};
    auto rec = callOwnerRoute(c.cookie, c.method);
    // A 401 or 403 would tell a stranger that the route exists. The OPTIONS request gets the same
    // 404, since no preflight handling stands in front of an owner route.
    EXPECT_EQ(rec.status(), 404) << c.what;
    EXPECT_EQ(rec.body(), "{\"error\":\"not found\"}\n") << c.what;
  }
  // With the scope off the owner is still recognised.
  cfg.Enabled = true;
  cfg.Scope = "off";
  cfg.Owner = loadOwnerPolicyFromValues("sub-owner", "");
  EXPECT_EQ(callOwnerRoute(ownerCookie).status(), 200);
}

TEST_F(OwnerRoutes, RequireOwnerUserPassesTheUserName) {
  std::vector<std::string> users;
  // Records each name that gets through, so the final check also shows which requests never
  // reached the handler.
  auto h = requireOwnerUser(cfg, [&](http::ResponseWriter& w, http::Request&, const std::string& user) {
    users.push_back(user);
    w.writeHeader(204);
  });
  {
    auto r = makeRequest("GET", "/api/v1/library");
    r.header.set("Cookie", cookieOf(person("alice", "", "sub-owner", false)));
    ResponseRecorder rec;
    h(rec, r);
    EXPECT_EQ(rec.status(), 204);
    // A 204 has no body, yet its headers are made private all the same, because the rewrite hangs
    // on the status.
    EXPECT_EQ(rec.headers().get("Cache-Control"), "no-store, private");
  }
  {
    // An owner session without a user name cannot key a library.
    auto r = makeRequest("GET", "/api/v1/library");
    r.header.set("Cookie", cookieOf(person("", "", "sub-owner", false)));
    ResponseRecorder rec;
    h(rec, r);
    // The session does match the policy by its subject; the empty name alone turns the answer into
    // a 404.
    EXPECT_EQ(rec.status(), 404);
  }
  {
    auto r = makeRequest("GET", "/api/v1/library");
    r.header.set("Cookie", cookieOf(person("bob", "", "sub-bob", false)));
    ResponseRecorder rec;
    h(rec, r);
    EXPECT_EQ(rec.status(), 404);
    EXPECT_EQ(rec.body(), "{\"error\":\"not found\"}\n");
  }
  // One entry from three requests: neither the nameless owner nor bob reached the handler.
  EXPECT_EQ(users, std::vector<std::string>{"alice"});
}

// ---- publicCORS ----

TEST_F(AuthFixture, PublicCORSAnswersPreflightsBeforeTheSignInCheck) {
  int calls = 0;
  // The order of nesting matters: with requireAuth on the outside, a preflight, which carries no
  // credentials, would meet the sign-in check first.
  auto h = publicCORS(requireAuth(cfg, [&](http::ResponseWriter& w, http::Request&) {
    ++calls;
    w.writeHeader(200);
  }));
  // The Vary list is compared in order, and its default is the value expected when no session was
  // needed or found.
  auto expectCORS = [](const ResponseRecorder& rec, std::vector<std::string> vary = {"Origin"}) {
    EXPECT_EQ(rec.headers().get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(rec.headers().get("Access-Control-Allow-Methods"), "GET, OPTIONS");
    EXPECT_EQ(rec.headers().get("Access-Control-Allow-Headers"), "Authorization, Content-Type");
    EXPECT_EQ(rec.headers().get("Access-Control-Max-Age"), "86400");
    EXPECT_EQ(rec.headers().values("Vary"), vary);
  };
  {
    auto r = makeRequest("OPTIONS", "/api/search?q=x");
    ResponseRecorder rec;
    h(rec, r);
    EXPECT_EQ(rec.status(), 204);
    // The preflight ends in the wrapper, so no refusal text from the inner check may appear.
    EXPECT_EQ(rec.body(), "");
    expectCORS(rec);
  }
  {
    // The refusal of the sign-in check carries the headers too.
    auto r = makeRequest("GET", "/api/search?q=x");
    ResponseRecorder rec;
    h(rec, r);
    EXPECT_EQ(rec.status(), 401);
    expectCORS(rec);
  }
  // Neither the preflight nor the refused request reached the handler.
  EXPECT_EQ(calls, 0);
  {
    auto r = makeRequest("GET", "/api/search?q=x");
    r.header.set("Cookie", "veskit_session=" + *cfg.encode(person("a", "", "s", false)));
    ResponseRecorder rec;
    h(rec, r);
    EXPECT_EQ(rec.status(), 200);
    // Admitted by its session, the answer varies on it too.
    expectCORS(rec, {"Origin", "Cookie", "Authorization"});
  }
  // Only the request with a valid cookie was passed on.
  EXPECT_EQ(calls, 1);
}

TEST_F(AuthFixture, PrivateAnswersBehindCORSKeepOriginFirstInVary) {
  cfg.Owner = loadOwnerPolicyFromValues("s", "");
  // publicCORS adds "Origin" before it calls the handler, and the private writer appends its two
  // names when the status goes out, which fixes the order checked below.
  auto h = publicCORS([&](http::ResponseWriter& w, http::Request& r) {
    privateWriter pw(w);
    pw.header().set("Cache-Control", "public, max-age=60");
    pw.writeHeader(200);
  });
  auto r = makeRequest("GET", "/api/providers");
  ResponseRecorder rec;
  h(rec, r);
  EXPECT_EQ(rec.headers().values("Vary"), (std::vector<std::string>{"Origin", "Cookie", "Authorization"}));
  // The cross-origin wrapper does not touch Cache-Control, so the private writer's value stands
  // although the origin header is open to all.
  EXPECT_EQ(rec.headers().get("Cache-Control"), "no-store, private");
}

}  // namespace
}  // namespace tq::search
