/*
 * Runs the RomM client against a local fake server and checks both what it returns and what it
 * sends. The main subject is the token: how it is asked for, how long it is reused, and when a
 * refusal leads to a new sign-in. The fake numbers its tokens, so a name such as t2 proves that a
 * second sign-in took place, and the server's request log gives the exact counts. Time-dependent
 * tests pass in a FakeClock and move it by hand. The other tests fix how HTTP, transport and
 * decoding failures can be told apart.
 */
#include "search/games/romm_client.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <limits>
#include <mutex>
#include <set>
#include <vector>

#include "platform/testing/fake_server.h"
#include "platform/text/strings.h"

namespace tq::search {
namespace {

using tq::testing::FakeServer;
using namespace std::chrono_literals;

// A RomM stand-in: hands out tokens t1, t2, ... and answers /api/platforms
// only for tokens it still accepts. Declare what the handlers read first.
struct FakeRomm {
  // Held by both handlers and by revokeAll. The tests set the plain fields before their first
  // request, so they do that without it.
  std::mutex mu;
  // Number of the newest token. revokeAll leaves it alone, so a token issued after a revocation
  // never repeats an earlier name.
  int issued = 0;
  std::set<std::string> accepted;
  std::string tokenBody;    // when set, the literal token reply
  int64_t expires = 3600;   // lifetime sent with each token; 0 leaves it out
  int tokenStatus = 200;
  int platformsStatus = 0;  // when set, /api/platforms answers this status
  FakeServer srv;           // last: stops before the members above go

  FakeRomm() {
    // The handlers capture this. The mutex member keeps the struct from being copied or moved, so
    // the pointer stays right for the server's lifetime.
    srv.handle("/api/token", [this](http::ResponseWriter& w, http::Request&) {
      std::lock_guard<std::mutex> lock(mu);
      w.header().set("Content-Type", "application/json");
      // A status other than 200 wins over tokenBody, and neither path issues a token, so issued
      // counts only the generated ones.
      if (tokenStatus != 200) {
        // The inner spaces sit inside the JSON string, so trimming the ends of the body does not
        // touch them; TokenFailures expects them back.
        w.writeHeader(tokenStatus);
        (void)w.write(R"({"detail":"  Invalid credentials  "})");
        return;
      }
      if (!tokenBody.empty()) {
        (void)w.write(tokenBody);
        return;
      }
      const std::string t = "t" + std::to_string(++issued);
      // Registered under the same lock that the platforms handler takes, so a token the client has
      // received is already accepted.
      accepted.insert(t);
      (void)w.write(expires > 0
                        ? fmt::format(R"({{"access_token":"{}","token_type":"bearer","expires":{}}})", t, expires)
                        : fmt::format(R"({{"access_token":"{}","token_type":"bearer"}})", t));
    });
    srv.handle("/api/platforms", [this](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard<std::mutex> lock(mu);
      const std::string auth = r.header.get("Authorization");
      // The prefix test must come first: "Bearer " is 7 characters, and substr(7) throws on a
      // shorter header, such as the empty one of a request without a token.
      const bool ok = auth.starts_with("Bearer ") && accepted.count(auth.substr(7)) != 0;
      // Checked before the token's validity, so a forced status is answered even to a good token.
      // The spaces around the body let a test see that the client trims it.
      if (platformsStatus != 0) {
        w.writeHeader(platformsStatus);
        (void)w.write("  server trouble  ");
        return;
      }
      if (!ok) {
        w.writeHeader(401);
        (void)w.write(R"({"detail":"Invalid token"})");
        return;
      }
      (void)w.write(R"([{"id":4,"slug":"colecovision"}])");
    });
  }

  // Refuses every token issued so far (as after a server restart).
  void revokeAll() {
    std::lock_guard<std::mutex> lock(mu);
    accepted.clear();
  }

  // An empty base means the fake's own address; a test passes another one to try out how the
  // client normalises it.
  rommConfig config(std::string base = "") {
    rommConfig cfg;
    cfg.BaseURL = base.empty() ? srv.url() : base;
    cfg.Username = "owner";
    // The ampersand and the space both need escaping in a form body, where this becomes
    // p%26ss+word.
    cfg.Password = "p&ss word";
    return cfg;
  }
};

struct platformRow {
  int64_t id = 0;
  std::string slug;
};
// The tests do not call this by name. Decoding a vector of platformRow needs an overload for its
// element type.
tq::Status readJson(const tq::json::Node& v, platformRow& p) {
  return tq::json::ObjectReader(v).field("id", p.id).field("slug", p.slug).done();
}

ContextPtr bg() { return Context::background(); }

// An empty scope must fall back to the client's default of two read scopes, while a given scope
// replaces it whole.
TEST(RommClientTest, TokenRequestIsAPasswordGrantFormWithTheClientsScope) {
  struct Case {
    std::string scope;
    std::string wantScope;
  } cases[] = {
      {"", "roms.read+platforms.read"},
      {"firmware.read platforms.read", "firmware.read+platforms.read"},
  };
  for (const auto& c : cases) {
    FakeRomm romm;
    // Both trailing slashes must go, or the joined paths would start with extra ones and the path
    // check below would fail.
    auto client = newRommClient(romm.config(romm.srv.url() + "//"));
    EXPECT_EQ(client->baseURL(), romm.srv.url());
    client->setScope(c.scope);
    auto token = client->accessToken(bg());
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(*token, "t1");
    auto reqs = romm.srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/api/token");
    EXPECT_EQ(reqs[0].header.get("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(reqs[0].header.get("Accept"), "application/json");
    // The fields come sorted by key, not in the order of the grant's description, so the whole
    // body can be compared as one string.
    EXPECT_EQ(reqs[0].body, "grant_type=password&password=p%26ss+word&scope=" + c.wantScope + "&username=owner");
  }
}

// The margin is 60 seconds: 3600 gives 3540, the assumed 900 gives 840, and 30 falls below zero,
// so that token is not reused at all.
TEST(RommClientTest, TokenIsKeptUntilItsLifetimeLessAMinute) {
  struct Case {
    int64_t expires;
    std::chrono::seconds kept;  // the last moment the first token is still used
  } cases[] = {
      {3600, 3540s},
      {0, 840s},  // no lifetime given: 900 seconds
      {30, -1s},  // a lifetime under the margin serves only its own call
  };
  for (const auto& c : cases) {
    FakeRomm romm;
    romm.expires = c.expires;
    FakeClock clock;
    auto client = newRommClient(romm.config(), &clock);
    ASSERT_EQ(client->accessToken(bg()).value_or(""), "t1");
    // The negative entry is a marker: the clock then stays put, and the very next call must
    // already sign in again.
    if (c.kept >= 0s) {
      // Tests both sides of the limit. For 3600 the first token is still returned at 3539 seconds,
      // and one second later the client fetches t2.
      clock.advance(c.kept - 1s);
      EXPECT_EQ(client->accessToken(bg()).value_or(""), "t1") << c.expires;
      clock.advance(1s);
    }
    EXPECT_EQ(client->accessToken(bg()).value_or(""), "t2") << c.expires;
    EXPECT_EQ(romm.srv.requestCount("/api/token"), 2u);
  }
}

TEST(RommClientTest, TokenOfAnyLifetimeServesSeveralCalls) {
  // The largest lifetime a token answer can hold must not wrap into one
  // that has already passed.
  for (const int64_t life : {int64_t{5'184'000}, std::numeric_limits<int64_t>::max()}) {
    FakeRomm romm;
    romm.expires = life;
    FakeClock clock;
    auto client = newRommClient(romm.config(), &clock);
    for (int call = 0; call < 3; ++call) {
      // The three calls happen at 0, 24 and 48 hours. The shorter lifetime, 5,184,000 seconds, is
      // 60 days, so one sign-in must cover them all.
      ASSERT_TRUE(client->getAuthed(bg(), "/api/platforms", {}, kGameListLimit)) << life;
      clock.advance(24h);
    }
    EXPECT_EQ(romm.srv.requestCount("/api/platforms"), 3u) << life;
    EXPECT_EQ(romm.srv.requestCount("/api/token"), 1u) << life;
  }
}

TEST(RommClientTest, TokenFailures) {
  {
    FakeRomm romm;
    // The fake answers 200 here, yet a reply without access_token is useless to the client, which
    // reports it as a status 500 of its own making.
    romm.tokenBody = R"({"token_type":"bearer"})";
    auto client = newRommClient(romm.config());
    auto token = client->accessToken(bg());
    ASSERT_FALSE(token);
    auto e = asGameHTTPError(token.error());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Status, 500);
    EXPECT_EQ(e->Method, "POST");
    EXPECT_EQ(e->URL, romm.srv.url() + "/api/token");
    EXPECT_EQ(token.error().text(), "POST " + romm.srv.url() + "/api/token: status 500: RomM returned no access_token");
  }
  {
    FakeRomm romm;
    romm.tokenStatus = 401;
    auto client = newRommClient(romm.config());
    auto token = client->accessToken(bg());
    ASSERT_FALSE(token);
    EXPECT_EQ(gameHTTPStatus(token.error()), 401);
    EXPECT_EQ(asGameHTTPError(token.error())->Body, R"({"detail":"  Invalid credentials  "})");
  }
}

TEST(RommClientTest, GetAuthedSendsTheTokenAndDecodesTheReply) {
  FakeRomm romm;
  auto client = newRommClient(romm.config());
  std::vector<platformRow> rows;
  // The keys are given out of order and with characters that need escaping, to show that the query
  // is sorted and encoded: "a b" becomes a+b and "x/y" becomes x%2Fy.
  auto st = client->getAuthed(bg(), "/api/platforms", {{"order_by", {"name"}}, {"a b", {"x/y"}}}, kGameListLimit, &rows);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, 4);
  EXPECT_EQ(rows[0].slug, "colecovision");
  auto reqs = romm.srv.requests();
  // The sign-in is request 0 and the platform read is request 1.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].rawQuery, "a+b=x%2Fy&order_by=name");
  EXPECT_EQ(reqs[1].header.get("Authorization"), "Bearer t1");
  EXPECT_EQ(reqs[1].header.get("Accept"), "application/json");

  // The second call reuses the token.
  ASSERT_TRUE(client->getAuthed(bg(), "/api/platforms", {}, kGameListLimit, &rows));
  EXPECT_EQ(romm.srv.requestCount("/api/token"), 1u);
  EXPECT_EQ(romm.srv.requests().back().rawQuery, "");
}

TEST(RommClientTest, GetAuthedFailures) {
  {
    FakeRomm romm;
    romm.platformsStatus = 502;
    auto client = newRommClient(romm.config());
    auto st = client->getAuthed(bg(), "/api/platforms", {{"q", {"1"}}}, kGameListLimit);
    ASSERT_FALSE(st);
    auto e = asGameHTTPError(Error::wrap("platforms", st.error()));  // seen through a wrapping layer
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Status, 502);
    EXPECT_EQ(e->Method, "GET");
    EXPECT_EQ(e->URL, romm.srv.url() + "/api/platforms?q=1");
    EXPECT_EQ(e->Body, "server trouble");
    EXPECT_EQ(st.error().text(), "GET " + romm.srv.url() + "/api/platforms?q=1: status 502: server trouble");
    EXPECT_EQ(romm.srv.requestCount("/api/token"), 1u) << "a server failure is not a refused token";
  }
  {
    FakeRomm romm;
    // The server answers 200 with a body that does not parse. The failure must carry neither the
    // HTTP kind nor the transport kind, because the exchange itself succeeded.
    romm.srv.reply("/api/garbled", 200, "{not json");
    auto client = newRommClient(romm.config());
    std::vector<platformRow> rows;
    auto st = client->getAuthed(bg(), "/api/garbled", {}, kGameListLimit, &rows);
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().is(kGameHTTPError));
    EXPECT_FALSE(st.error().is(kGameTransportError));
  }
  {
    std::string deadURL;
    {
      // The server stops at the end of this block, which leaves an address where nothing listens.
      FakeServer gone;
      deadURL = gone.url();
    }
    rommConfig cfg;
    cfg.BaseURL = deadURL;
    auto client = newRommClient(cfg);
    auto st = client->getAuthed(bg(), "/api/platforms", {}, kGameListLimit);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kGameTransportError));
    ASSERT_NE(st.error().cause(), nullptr);
    // The transport error adds no text of its own; the cause's message is passed on unchanged.
    EXPECT_EQ(st.error().text(), st.error().cause()->text());
    // A status of 0 means that the error holds no HTTP answer. The provider's health check
    // branches on this value.
    EXPECT_EQ(gameHTTPStatus(st.error()), 0);
  }
}

// The first call caches t1. After the revocation the client sends t1, is refused, signs in for t2
// and repeats the request, so the caller sees only success.
TEST(RommClientTest, RefusedCachedTokenIsFetchedAgainOnce) {
  for (int refusal : {401, 403}) {
    FakeRomm romm;
    auto client = newRommClient(romm.config());
    ASSERT_TRUE(client->getAuthed(bg(), "/api/platforms", {}, kGameListLimit));
    romm.revokeAll();
    if (refusal == 403) {
      // Answer the stale token with 403 instead of 401.
      romm.srv.handle("/api/platforms", [&romm](http::ResponseWriter& w, http::Request& r) {
        std::lock_guard<std::mutex> lock(romm.mu);
        // The set holds std::string and has no lookup by string view, hence the copy.
        const bool ok = romm.accepted.count(std::string(text::trimPrefix(r.header.get("Authorization"), "Bearer "))) != 0;
        w.writeHeader(ok ? 200 : 403);
        (void)w.write(ok ? "[]" : "forbidden");
      });
    }
    std::vector<platformRow> rows;
    auto st = client->getAuthed(bg(), "/api/platforms", {}, kGameListLimit, &rows);
    ASSERT_TRUE(st) << refusal << ": " << st.error().text();
    EXPECT_EQ(romm.srv.requestCount("/api/token"), 2u) << refusal;
    EXPECT_EQ(romm.srv.requests().back().header.get("Authorization"), "Bearer t2") << refusal;
    // The new token is the cached one from now on.
    EXPECT_EQ(client->accessToken(bg()).value_or(""), "t2");
  }
}

// A token fetched for this very call and refused at once points to missing rights, not to age.
// Signing in again would gain nothing, so the 403 goes straight to the caller.
TEST(RommClientTest, RefusedFreshTokenFailsWithoutAnotherSignIn) {
  FakeRomm romm;
  romm.srv.reply("/api/platforms", 403, "no firmware scope");
  auto client = newRommClient(romm.config());
  auto st = client->getAuthed(bg(), "/api/platforms", {}, kGameListLimit);
  ASSERT_FALSE(st);
  EXPECT_EQ(gameHTTPStatus(st.error()), 403);
  EXPECT_EQ(romm.srv.requestCount("/api/token"), 1u);
  EXPECT_EQ(romm.srv.requestCount("/api/platforms"), 1u);
  // The refused token was dropped: the next call signs in again.
  (void)client->getAuthed(bg(), "/api/platforms", {}, kGameListLimit);
  EXPECT_EQ(romm.srv.requestCount("/api/token"), 2u);
}

// Dropping by name matters when calls overlap: a late refusal of an old token must not throw away
// the newer one that another call has stored.
TEST(RommClientTest, DropTokenForgetsOnlyTheNamedToken) {
  FakeRomm romm;
  auto client = newRommClient(romm.config());
  ASSERT_EQ(client->accessToken(bg()).value_or(""), "t1");
  client->dropToken("someone-else");
  EXPECT_EQ(client->accessToken(bg()).value_or(""), "t1");
  client->dropToken("t1");
  EXPECT_EQ(client->accessToken(bg()).value_or(""), "t2");
}

TEST(RommClientTest, GetPublicSendsNoToken) {
  FakeRomm romm;
  romm.srv.reply("/assets/emulatorjs/data/loader.js", 200, "var x;", "text/javascript");
  auto client = newRommClient(romm.config());
  ASSERT_TRUE(client->getPublic(bg(), "/assets/emulatorjs/data/loader.js", kGameRecordLimit));
  auto reqs = romm.srv.requests();
  // A single request shows that no sign-in went ahead of it.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].header.has("Authorization"));
  EXPECT_EQ(gameHTTPStatus(client->getPublic(bg(), "/missing", kGameRecordLimit).error()), 404);
}

TEST(RommClientTest, GameHTTPErrorText) {
  // With an empty body the text ends after the status, without a colon. The extra parentheses keep
  // the macro from splitting its argument at the commas inside the braces.
  EXPECT_EQ((gameHTTPError{404, "GET", "firmware content", ""}.error().text()), "GET firmware content: status 404");
  EXPECT_EQ((gameHTTPError{500, "POST", "http://h/api/token", "x"}.text()), "POST http://h/api/token: status 500: x");
  // A body with line feeds survives the trip through the error value.
  auto back = asGameHTTPError(gameHTTPError{418, "GET", "http://h/p", "a\nb\n"}.error());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Status, 418);
  EXPECT_EQ(back->URL, "http://h/p");
  EXPECT_EQ(back->Body, "a\nb\n");
  // An error of another kind gives nothing, so callers must test the result before they read its
  // fields.
  EXPECT_FALSE(asGameHTTPError(Error("plain")));
}

}  // namespace
}  // namespace tq::search
