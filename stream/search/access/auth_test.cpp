/*
 * Checks the sign-in code from the outside: tokens are encoded and decoded, settings loaded from a
 * map, and the routes called directly with a made-up request and a recorder for the answer. Most
 * tests share the fixture's `cfg`, with its fixed key, fake clock and fixed random source, so
 * tokens, states and expiry times can be compared as exact text. The callback tests add a local
 * fake server as token endpoint and follow a code through the exchange, the ID token claims and
 * the session cookie. Table tests change `cfg` from row to row and print the row's name on
 * failure.
 */
#include "search/access/auth.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "platform/json/value.h"
#include "platform/sys/encoding.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/recorder.h"
#include "search/access/auth_test_support.h"
#include "search/access/bearer.h"
#include "search/access/cors.h"
#include "search/base/json_reply.h"

namespace tq::search {
namespace {

using testing_support::AuthFixture;
using testing_support::setCookies;
using tq::testing::FakeServer;
using tq::testing::makeRequest;
using tq::testing::ResponseRecorder;

// Computed independently (Python's hmac module) for the key "test-secret".
constexpr std::string_view kAliceToken =
    "eyJ1IjoiYWxpY2UiLCJlIjoiYWxpY2VAZXhhbXBsZS50ZXN0IiwieCI6MTcwMDAwMDYwMCwicyI6InN1Yi0xIiwiZXYiOnRydWV9"
    ".87d6d54ff47f5a2c445c88e646a561f7908adb35c7f6b34640b1eb20f8ab0e8b";
// The short form of a token, from a session with no address, subject or verified flag. It shares
// alice's expiry, so both stay valid while the fake clock is not moved.
constexpr std::string_view kBobToken =
    "eyJ1IjoiYm9iIiwiZSI6IiIsIngiOjE3MDAwMDA2MDB9.bfa882526e0e36f6b414524a2c92708d373aa00f3738e9ef1c80e55c84c69433";

// The expiry lies 600 seconds after the fake clock's start at 1'700'000'000, so this session
// decodes until a test advances the clock past it.
session alice() { return session{"alice", "alice@example.test", 1'700'000'600, "sub-1", true}; }

// ---- the session token ----

TEST_F(AuthFixture, EncodeWritesTheSignedBase64OfTheCompactJSON) {
  // Comparing with a fixed text pins member order, spacing and signature form. A change in any of
  // them would show here, and it would also alter what is signed for the same session.
  auto token = cfg.encode(alice());
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, kAliceToken);
  // Subject and verified flag are left out when empty.
  auto bob = cfg.encode(session{"bob", "", 1'700'000'600, "", false});
  ASSERT_TRUE(bob);
  EXPECT_EQ(*bob, kBobToken);
  EXPECT_EQ(*sessionJSON(session{"bob", "", 1'700'000'600, "", false}), R"({"u":"bob","e":"","x":1700000600})");
}

TEST_F(AuthFixture, DecodeGivesBackTheSession) {
  auto s = cfg.decode(kAliceToken);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->User, "alice");
  EXPECT_EQ(s->Email, "alice@example.test");
  EXPECT_EQ(s->Exp, 1'700'000'600);
  EXPECT_EQ(s->Sub, "sub-1");
  EXPECT_TRUE(s->EmailOK);
}

TEST_F(AuthFixture, TamperedTokensAreNoSession) {
  const std::string good(kAliceToken);
  const auto dot = good.find('.');
  const std::string payload = good.substr(0, dot), mac = good.substr(dot + 1);
  // Guarantees a change at position i: an 'a' becomes 'b' and any other character becomes 'a'.
  // Both letters are valid in hexadecimal and in Base64, so a flipped token still looks well
  // formed and must fail on its signature.
  auto flip = [](std::string s, size_t i) {
    s[i] = s[i] == 'a' ? 'b' : 'a';
    return s;
  };
  // The JSON edited (the owner's subject put in) under the old signature.
  const std::string edited =
      base64UrlEncode(R"({"u":"alice","e":"alice@example.test","x":1700000600,"s":"owner","ev":true})") + "." + mac;
  // The same signature value in capitals must still be refused: the signature has one accepted
  // spelling, the lower-case one that sign() writes.
  std::string upper = mac;
  // toupper is defined only for unsigned char values and EOF, hence the cast before the call.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The rows fall into two groups. The earlier ones break the token's shape or the match between
  // payload and signature. The last three carry a correct signature over their first part, so the
  // refusal has to come from a later step: the Base64, the JSON or the type of a member.
  struct Case {
    std::string name, token;
  } cases[] = {
      {"signature changed in its first character", payload + "." + flip(mac, 0)},
      {"signature changed in its last character", payload + "." + flip(mac, mac.size() - 1)},
      {"payload changed in one character", flip(payload, 5) + "." + mac},
      {"JSON edited", edited},
      {"signature cut short", payload + "." + mac.substr(0, 63)},
      {"signature too long", payload + "." + mac + "0"},
      {"signature in capitals", payload + "." + upper},
      {"no dot", payload + mac},
      {"no signature", payload + "."},
      {"empty", ""},
      {"only a dot", "."},
      {"signed with another key", [&] {
         // The copy differs in its key alone, so its token is well formed and in date, and nothing
         // but the signature can tell it from a good one.
         authConfig other = cfg;
         other.Secret = "another-secret";
         return *other.encode(alice());
       }()},
      {"signed text is not Base64", "!!!." + cfg.sign("!!!")},
      {"signed text is not JSON", base64UrlEncode("not json") + "." + cfg.sign(base64UrlEncode("not json"))},
      {"expiry as text", [&] {
         // The expiry is a quoted number under a valid signature. It must not be converted: a
         // session whose "x" is not a JSON number does not decode.
         std::string p = base64UrlEncode(R"({"u":"alice","e":"","x":"1700000600"})");
         return p + "." + cfg.sign(p);
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(cfg.decode(c.token)) << c.name;
  }
}

TEST_F(AuthFixture, ExpiryIsInclusiveOfTheCurrentSecond) {
  session s = alice();
  s.Exp = 1'700'000'000;  // the fake clock's current second
  EXPECT_TRUE(cfg.decode(*cfg.encode(s)));
  s.Exp = 1'699'999'999;
  EXPECT_FALSE(cfg.decode(*cfg.encode(s)));
  // A token valid now stops being valid once its second has passed.
  s.Exp = 1'700'000'010;
  const std::string token = *cfg.encode(s);
  // The clock now stands at 1'700'000'010, equal to the expiry, and the token still holds. One
  // second more makes it 1'700'000'011 and the same text is refused, which shows that the time is
  // read at each decode.
  clock.advance(std::chrono::seconds(10));
  EXPECT_TRUE(cfg.decode(token));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(cfg.decode(token));
}

// ---- settings ----

TEST(LoadAuthConfig, ReadsTheEnvironment) {
  // The transparent comparator std::less<> lets find() take the string_view key without building a
  // string. The base address ends in two slashes on purpose.
  std::map<std::string, std::string, std::less<>> env = {
      {"SSO_BASE", "https://id.example.test//"},
      {"SSO_APP_SLUG", "media"},
      {"SSO_CLIENT_ID", "client"},
      {"SSO_CLIENT_SECRET", "shh"},
      {"SSO_REDIRECT_URI", "https://media.example.test/auth/callback"},
      {"SESSION_SECRET", "key bytes"},
      {"VESKIT_OWNER_SUB", "sub-1"},
  };
  auto cfg = loadAuthConfig([&](std::string_view k) {
    // A missing key reads as an empty string, which is also how loadAuthConfig learns that a
    // default is wanted.
    auto it = env.find(k);
    return it == env.end() ? std::string() : it->second;
  });
  // Both trailing slashes of SSO_BASE are gone before the path is added. Otherwise the addresses
  // would hold "//application", and an issuer or endpoint compared as text would not match.
  EXPECT_EQ(cfg.Issuer, "https://id.example.test/application/o/media/");
  EXPECT_EQ(cfg.AuthorizeURL, "https://id.example.test/application/o/authorize/");
  EXPECT_EQ(cfg.TokenURL, "https://id.example.test/application/o/token/");
  EXPECT_EQ(cfg.ClientID, "client");
  EXPECT_EQ(cfg.ClientSecret, "shh");
  EXPECT_EQ(cfg.RedirectURI, "https://media.example.test/auth/callback");
  EXPECT_EQ(cfg.Secret, "key bytes");
  EXPECT_TRUE(cfg.Enabled);
  EXPECT_EQ(cfg.Scope, "tv");
  EXPECT_TRUE(cfg.Owner.subs.contains("sub-1"));
  EXPECT_TRUE(cfg.client);
  EXPECT_TRUE(cfg.bearer);
}

TEST(LoadAuthConfig, DefaultsAndScopes) {
  // The lookup refers to the map, a parameter that lives until load returns, so loadAuthConfig may
  // use the lookup during the call but must not keep it.
  auto load = [](std::map<std::string, std::string, std::less<>> env) {
    return loadAuthConfig([&](std::string_view k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    });
  };
  auto bare = load({});
  EXPECT_EQ(bare.Issuer, std::string(kDefaultSSOBase) + "/application/o/veskit-web/");
  EXPECT_EQ(bare.RedirectURI, kDefaultRedirectURI);
  EXPECT_FALSE(bare.Enabled);
  EXPECT_EQ(bare.Secret.size(), 32u);
  EXPECT_NE(bare.Secret, load({}).Secret) << "a fresh key at every start";
  // One half of the client credentials does not switch sign-in on; with either missing, the
  // configuration counts as disabled.
  EXPECT_FALSE(load({{"SSO_CLIENT_ID", "c"}}).Enabled);
  EXPECT_FALSE(load({{"SSO_CLIENT_SECRET", "s"}}).Enabled);

  // The value is trimmed and lower-cased before it is compared, so " ALL " gives "all". Space
  // inside the word is not removed, so "a ll" is unknown, and an unknown or empty value falls back
  // to "tv" rather than to "off".
  const std::pair<std::string, std::string> scopes[] = {
      {"all", "all"}, {"off", "off"}, {"tv", "tv"}, {" ALL ", "all"}, {"Off\t", "off"},
      {"", "tv"},     {"none", "tv"}, {"a ll", "tv"}, {"everyone", "tv"},
  };
  for (const auto& [raw, want] : scopes) {
    EXPECT_EQ(load({{"AUTH_SCOPE", raw}}).Scope, want) << "AUTH_SCOPE=" << raw;
  }
}

// ---- the local path to return to ----

TEST(LocalNextPath, KeepsOnlyPathsOnThisSite) {
  // Two kinds of byte are treated differently. Quotes, semicolons and non-ASCII bytes are dropped
  // and the rest is judged, so "/a\"b;c" gives "/abc", while "/;/evil.example" becomes
  // "//evil.example", which a browser reads as another host, and gives "/". A backslash or a
  // control byte anywhere rejects the whole path. The row with a NUL passes its length of 7, since
  // the string would otherwise end at that byte.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"/library", "/library"},
      {"/search?q=dune&device=web", "/search?q=dune&device=web"},
      {"/a/b%20c", "/a/b%20c"},
      {"", "/"},
      {"library", "/"},
      {"https://evil.example/", "/"},
      {"//evil.example/", "/"},
      {"/\\evil.example", "/"},
      {"/a\\b", "/"},
      {"/\t/evil.example", "/"},
      {"/\n/evil.example", "/"},
      {"/x\ry", "/"},
      {std::string("/\0/evil", 7), "/"},
      {"/\x7f/evil", "/"},
      // Cleaned first: a dropped quote or semicolon must not produce "//".
      {"/\"/evil.example", "/"},
      {"/;/evil.example", "/"},
      {"/\xc3\xa9/evil.example", "/"},
      // Encoded slash, backslash or control byte right after the first slash.
      {"/%2F/evil.example", "/"},
      {"/%2f%2fevil.example", "/"},
      {"/%5Cevil.example", "/"},
      {"/%5cevil.example", "/"},
      {"/%09/evil.example", "/"},
      {"/%0A/evil.example", "/"},
      // Further in, such bytes are part of an ordinary path.
      {"/a%2Fb", "/a%2Fb"},
      {"/%41bc", "/%41bc"},
      {"/%", "/%"},
      // Bytes the cookie writer drops elsewhere are dropped here too.
      {"/caf\xc3\xa9", "/caf"},
      {"/a\"b;c", "/abc"},
      {"/a b", "/a b"},
  };
  for (const auto& [raw, want] : cases) {
    EXPECT_EQ(localNextPath(raw), want) << "next=" << raw;
  }
}

// ---- television clients and the sign-in check ----

TEST(IsTVRequest, DeviceValuesAndUserAgents) {
  // The device value is decoded, trimmed and compared without regard to case, so "%20AndroidTV%20"
  // counts while plain "android" does not. With several device values the first decides. The
  // User-Agent is a second, independent way to qualify: the last row is a television although its
  // device says "web".
  struct Case {
    std::string target, userAgent;
    bool tv;
  } cases[] = {
      {"/api/search?q=x", "", false},
      {"/api/search?device=roku", "", true},
      {"/api/search?device=ROKU", "", true},
      {"/api/search?device=%20AndroidTV%20", "", true},
      {"/api/search?device=firetv", "", true},
      {"/api/search?device=tizen", "", true},
      {"/api/search?device=tvos", "", true},
      {"/api/search?device=webos", "", true},
      {"/api/search?device=web", "", false},
      {"/api/search?device=android", "", false},
      {"/api/search?device=web&device=roku", "", false},
      {"/api/search?device=roku&device=web", "", true},
      {"/api/search", "Roku/DVP-12.0 (12.0.0.4182-88)", true},
      {"/api/search", "Mozilla/5.0 (X11; Linux x86_64)", false},
      {"/api/search?device=web", "some ROKU box", true},
  };
  for (const auto& c : cases) {
    auto r = makeRequest("GET", c.target);
    // An empty userAgent means that the header is absent, not that it is sent empty.
    if (!c.userAgent.empty()) r.header.set("User-Agent", c.userAgent);
    EXPECT_EQ(isTVRequest(r), c.tv) << c.target << " / " << c.userAgent;
  }
}

TEST_F(AuthFixture, RequireAuthByScopeAndClient) {
  // A caller is refused just where sign-in is enabled, the scope covers its kind of client and it
  // shows no session. The two rows with sign-in disabled pass without a session even under "all"
  // and "tv".
  struct Case {
    bool enabled;
    std::string scope;
    bool tv, signedIn, passes;
  } cases[] = {
      {true, "all", false, false, false}, {true, "all", true, false, false},
      {true, "all", false, true, true},   {true, "all", true, true, true},
      {true, "tv", false, false, true},   {true, "tv", true, false, false},
      {true, "tv", true, true, true},     {true, "off", false, false, true},
      {true, "off", true, false, true},   {false, "all", true, false, true},
      {false, "tv", true, false, true},
  };
  for (const auto& c : cases) {
    cfg.Enabled = c.enabled;
    cfg.Scope = c.scope;
    // Counts runs of the wrapped handler. A 401 alone would not prove that the handler was kept
    // from running, so refusals also require a count of zero.
    int calls = 0;
    auto h = requireAuth(cfg, [&](http::ResponseWriter& w, http::Request&) {
      ++calls;
      w.writeHeader(200);
    });
    auto r = makeRequest("GET", c.tv ? "/api/search?q=x&device=roku" : "/api/search?q=x");
    // The token is made with the fixture's key and clock, so the cookie is valid whatever scope
    // the row sets.
    if (c.signedIn) r.header.set("Cookie", "veskit_session=" + *cfg.encode(alice()));
    ResponseRecorder rec;
    h(rec, r);
    const std::string what = c.scope + (c.enabled ? "" : " disabled") + (c.tv ? " tv" : " web") +
                             (c.signedIn ? " signed in" : " anonymous");
    if (c.passes) {
      EXPECT_EQ(calls, 1) << what;
      EXPECT_EQ(rec.status(), 200) << what;
    } else {
      EXPECT_EQ(calls, 0) << what;
      EXPECT_EQ(rec.status(), 401) << what;
      EXPECT_EQ(rec.headers().get("Content-Type"), "application/json") << what;
      EXPECT_EQ(rec.body(), "{\"error\":\"sign-in required\",\"login\":\"/auth/login\"}\n") << what;
    }
  }
}

// The I/O-thread form of the check: what it decides is what requireAuth
// decides; only a bearer token it has not seen is left for a worker.
TEST_F(AuthFixture, RequireAuthAttemptDecidesLikeRequireAuthOrDeclines) {
  // Cache entries are timed by the steady clock, not by the Unix seconds of the session. The fake
  // clock is not advanced in this test, so the "known" entry stays fresh for every row.
  const auto now = clock.steadyNow();
  cfg.bearer->store("known", bearerEntry{alice(), now + kBearerCacheLifetime}, now);
  // `declined` stands apart from `refused`: it means that nothing was decided and nothing written,
  // and that the request is still open for a worker to answer.
  enum Outcome { passes, refused, declined };
  // The cookie is looked at first, then the token. A good cookie passes even beside an unknown
  // token, while a garbage cookie does not end the search: with an unknown token the row is
  // declined, since the provider might still accept the token.
  struct Case {
    std::string scope, cookie, token;
    bool withClient;
    Outcome want;
  } cases[] = {
      {"all", "", "", true, refused},
      {"all", "good", "", true, passes},
      {"all", "garbage", "", true, refused},
      {"all", "", "known", true, passes},
      {"all", "", "unknown", true, declined},
      {"all", "garbage", "unknown", true, declined},
      {"all", "good", "unknown", true, passes},  // the cookie decides first
      {"all", "", "unknown", false, refused},    // nobody to ask
      {"off", "", "unknown", true, passes},
      {"tv", "", "unknown", true, passes},       // a web client is not asked
  };
  // Kept aside because one row sets cfg.client to null; the following rows need the real one back.
  const auto client = cfg.client;
  for (const auto& c : cases) {
    const std::string what = c.scope + " cookie=" + c.cookie + " token=" + c.token;
    cfg.Scope = c.scope;
    cfg.client = c.withClient ? client : nullptr;
    // Builds a new request on each call, because the same row is run through the attempt and then
    // through requireAuth, and neither should see what the other did to its request.
    auto request = [&] {
      auto r = makeRequest("GET", "/api/search?q=x");
      if (c.cookie == "good") r.header.set("Cookie", "veskit_session=" + *cfg.encode(alice()));
      if (c.cookie == "garbage") r.header.set("Cookie", "veskit_session=garbage");
      if (!c.token.empty()) r.header.set("Authorization", "Bearer " + c.token);
      return r;
    };
    int calls = 0;
    // Returning true tells the caller that the request has been answered. The attempt must hand
    // this result on, as the check of `answered` below shows.
    auto attempt = requireAuthAttempt(cfg, [&](http::ResponseWriter& w, http::Request&) {
      ++calls;
      w.writeHeader(200);
      return true;
    });
    ResponseRecorder rec;
    auto r = request();
    const bool answered = attempt(rec, r);
    EXPECT_EQ(answered, c.want != declined) << what;
    EXPECT_EQ(calls, c.want == passes ? 1 : 0) << what;
    // The recorder's status stays 0 while nothing has been written, which is what a declined
    // request must leave behind so that a worker can begin the answer.
    EXPECT_EQ(rec.status(), c.want == passes ? 200 : c.want == refused ? 401 : 0) << what;
    // A declined row has no local answer to compare, and requireAuth would go on to ask the
    // identity provider over the network.
    if (c.want == declined) continue;
    // The worker's check gives the same answer.
    ResponseRecorder worker;
    auto again = request();
    requireAuth(cfg, [](http::ResponseWriter& w, http::Request&) { w.writeHeader(200); })(worker, again);
    EXPECT_EQ(worker.status(), rec.status()) << what;
    EXPECT_EQ(worker.body(), rec.body()) << what;
  }
}

// Whether a shared cache may keep an answer of the routes behind the
// sign-in check: never when the caller had to show a session for it, and
// as before when nobody asked. Each route answers in one of the forms
// below, from a worker or (a stored search answer) from the I/O thread.
TEST_F(AuthFixture, AnswersThatNeededASessionArePrivate) {
  struct Form {
    std::string name;
    std::function<void(http::ResponseWriter&)> answer;
  };
  // One buffer shared by each use of the "stored" form; the lambda keeps its own copy of the
  // handle, not of the bytes.
  const auto stored = shareBytes("{\"results\":[]}\n");
  const Form forms[] = {
      {"json", [](http::ResponseWriter& w) { writeJSON(w, 200, std::map<std::string, int>{{"n", 1}}); }},
      {"json error", [](http::ResponseWriter& w) { writeJSONError(w, 400, "missing q"); }},
      {"stored",
       [stored](http::ResponseWriter& w) {
         w.header().set("Content-Type", "application/json");
         // The handler writes "public" after the check has already let the caller in. The change
         // to "private" therefore cannot be made beforehand; it has to happen in the writer as the
         // answer goes out.
         w.header().set("Cache-Control", "public, max-age=60");
         w.writeHeader(200);
         // The writer may or may not offer shared bodies, and wrapping by the sign-in check must
         // not lose the answer either way. Both branches send the same bytes.
         if (auto* shared = dynamic_cast<http::SharedBodyWriter*>(&w)) {
           (void)shared->writeShared(stored);
         } else {
           (void)w.write(*stored);
         }
       }},
  };
  // `asked` depends on the settings and the kind of client, not on whether a session was sent. A
  // signed-in web client under "tv" was not asked, so its answer stays public. Every row is one
  // that is let through.
  struct Case {
    bool enabled;
    std::string scope;
    bool tv, signedIn, asked;
  } cases[] = {
      {true, "all", false, true, true},    {true, "all", true, true, true},
      {true, "tv", true, true, true},      {true, "tv", false, true, false},
      {true, "tv", false, false, false},   {true, "off", true, true, false},
      {true, "off", false, false, false},  {false, "all", false, false, false},
      {false, "all", true, false, false},
  };
  for (const auto& c : cases) {
    cfg.Enabled = c.enabled;
    cfg.Scope = c.scope;
    for (const auto& form : forms) {
      // Each row and form runs through both chains, so an answer cannot become cacheable merely
      // because the other thread served it.
      for (bool ioThread : {false, true}) {
        const std::string what = c.scope + (c.enabled ? "" : " disabled") + (c.tv ? " tv" : " web") +
                                 (c.signedIn ? " signed in " : " anonymous ") + form.name +
                                 (ioThread ? " on the I/O thread" : " on a worker");
        auto r = makeRequest("GET", c.tv ? "/api/categories?device=roku" : "/api/categories");
        if (c.signedIn) r.header.set("Cookie", "veskit_session=" + *cfg.encode(alice()));
        ResponseRecorder rec;
        if (ioThread) {
          // The CORS wrapper is outside and the sign-in check inside, the same nesting as on the
          // worker path, so both can be held to the same headers.
          auto attempt = publicCORSAttempt(requireAuthAttempt(cfg, [&](http::ResponseWriter& w, http::Request&) {
            form.answer(w);
            return true;
          }));
          // These rows have a cookie or are not asked, and no bearer token is involved, so the
          // attempt can always decide and must not decline.
          ASSERT_TRUE(attempt(rec, r)) << what;
        } else {
          publicCORS(requireAuth(cfg, [&](http::ResponseWriter& w, http::Request&) { form.answer(w); }))(rec, r);
        }
        ASSERT_NE(rec.status(), 401) << what;
        // The full list of values is compared, so a leftover "public" line beside the private one
        // would fail too.
        EXPECT_EQ(rec.headers().values("Cache-Control"),
                  std::vector<std::string>{c.asked ? "private, max-age=60" : "public, max-age=60"})
            << what;
        // The sign-in check adds its names to Vary and must not replace "Origin", or a cache could
        // mix up answers given to different sites. The order of the list is pinned as well.
        const std::vector<std::string> vary =
            c.asked ? std::vector<std::string>{"Origin", "Cookie", "Authorization"} : std::vector<std::string>{"Origin"};
        EXPECT_EQ(rec.headers().values("Vary"), vary) << what;
        EXPECT_FALSE(rec.body().empty()) << what;
      }
    }
  }
}

// ---- login and logout ----

TEST_F(AuthFixture, LoginSetsStateAndNextAndRedirectsToTheProvider) {
  // Two next values are sent: the first, decoded to "/library?tab=2", must win and "/other" must
  // be ignored.
  auto r = makeRequest("GET", "/auth/login?next=%2Flibrary%3Ftab%3D2&next=/other");
  ResponseRecorder rec;
  handleLogin(cfg, rec, r);
  EXPECT_EQ(rec.status(), 302);
  // The fixed random source gives 24 bytes 0x00..0x17.
  const std::string state = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX";
  // 24 bytes are 192 bits, or 32 Base64 characters of 6 bits each, so the state needs no padding.
  // The same state appears here and in the cookie, which is what lets the callback tie the
  // provider's answer to this browser.
  EXPECT_EQ(rec.headers().get("Location"),
            "https://id.example.test/application/o/authorize/?client_id=veskit-web"
            "&redirect_uri=https%3A%2F%2Fmedia.example.test%2Fauth%2Fcallback"
            "&response_type=code&scope=openid+profile+email&state=" + state);
  // SameSite=Lax matters here: the provider sends the browser back from another site by a
  // top-level navigation, and with Strict the state cookie would not come along, so the callback
  // would refuse the sign-in.
  EXPECT_EQ(setCookies(rec), (std::vector<std::string>{
                                 "veskit_state=" + state + "; Path=/; Max-Age=600; HttpOnly; Secure; SameSite=Lax",
                                 "veskit_next=/library?tab=2; Path=/; Max-Age=600; HttpOnly; Secure; SameSite=Lax",
                             }));
}

TEST_F(AuthFixture, LoginSendsForeignNextPathsHome) {
  // The values are percent-encoded once for the query, so "%2F%2Fevil.example" reaches the path
  // check as "//evil.example". Checking before decoding would miss it.
  for (std::string next : {"https:%2F%2Fevil.example", "%2F%2Fevil.example", "%2F%5Cevil.example", "%2F%09%2Fevil"}) {
    auto r = makeRequest("GET", "/auth/login?next=" + next);
    ResponseRecorder rec;
    handleLogin(cfg, rec, r);
    // Asserted, not merely expected, because the next line reads the second element.
    ASSERT_EQ(setCookies(rec).size(), 2u);
    EXPECT_EQ(setCookies(rec)[1], "veskit_next=/; Path=/; Max-Age=600; HttpOnly; Secure; SameSite=Lax") << next;
  }
}

TEST_F(AuthFixture, LogoutDeletesTheSessionCookie) {
  auto r = makeRequest("GET", "/auth/logout");
  r.header.set("Cookie", "veskit_session=" + *cfg.encode(alice()));
  ResponseRecorder rec;
  handleLogout(cfg, rec, r);
  EXPECT_EQ(rec.status(), 302);
  EXPECT_EQ(rec.headers().get("Location"), "/");
  // A browser deletes a cookie on Max-Age=0 when name and path match those it was set with, so
  // Path=/ has to stay the same as in the cookie written at sign-in.
  EXPECT_EQ(setCookies(rec),
            (std::vector<std::string>{"veskit_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"}));
}


// ---- the callback ----

std::string idToken(const std::string& claimsJSON) {
  // Joins header, claims and a fixed third segment. No real signature is needed, because
  // parseJWTClaims does not look at it.
  return base64UrlEncode(R"({"alg":"RS256"})") + "." + base64UrlEncode(claimsJSON) + ".c2lnbmF0dXJl";
}

// Adds a fake identity provider to the fixture. Each test sets what the token endpoint answers,
// runs the callback, and then looks at the recorded answer and at the requests the provider
// received.
class CallbackTest : public AuthFixture {
 protected:
  // Members are built before the constructor's body runs, so `idp` already has its address when
  // TokenURL is put together, although it is declared further down.
  CallbackTest() { cfg.TokenURL = idp.url() + "/application/o/token/"; }

  // The callback's answer for this query, with the state cookie "st8" and
  // the next cookie `next` (none when empty).
  ResponseRecorder callback(const std::string& query, const std::string& cookies = "veskit_state=st8") {
    auto r = makeRequest("GET", "/auth/callback?" + query);
    if (!cookies.empty()) r.header.set("Cookie", cookies);
    ResponseRecorder rec;
    handleCallback(cfg, rec, r);
    return rec;
  }
  // A later call has to take the place of an earlier one, since the table tests set a new answer
  // for each row.
  void tokenAnswer(int status, const std::string& body) { idp.reply("/application/o/token/", status, body); }
  // The claims may contain quotes without escaping: they are Base64 text by the time they are
  // placed inside the outer JSON.
  void idTokenClaims(const std::string& claims) {
    tokenAnswer(200, R"({"access_token":"at","token_type":"Bearer","id_token":")" + idToken(claims) + "\"}");
  }

  // The session in the recorded answer's cookie.
  std::optional<session> sessionOf(const ResponseRecorder& rec) {
    for (const auto& line : setCookies(rec)) {
      if (!line.starts_with("veskit_session=")) continue;
      // "veskit_session=" is 15 characters long and the value runs to the first semicolon. A token
      // consists of Base64url, a dot and hexadecimal digits, so it holds no semicolon itself.
      const auto end = line.find(';');
      // decode checks signature and expiry, so a session returned here also proves that the cookie
      // would be accepted on the next request.
      return cfg.decode(line.substr(15, end - 15));
    }
    return std::nullopt;
  }

  FakeServer idp;
};

TEST_F(CallbackTest, StateMustMatchTheCookieBeforeAnythingElse) {
  // A usable token answer is ready, so a state wrongly accepted would end in a 302 sign-in and not
  // in some other error that hides the mistake.
  idTokenClaims(R"({"sub":"s1"})");
  // The empty row matters most: cookie and query are equal there, yet two empty states must not
  // count as a match. A missing cookie and a missing query value are refused in the same way.
  struct Case {
    std::string what, query, cookies;
  } cases[] = {
      {"no state cookie", "state=st8&code=c", ""},
      {"empty state cookie", "state=&code=c", "veskit_state="},
      {"state differs in one character", "state=st9&code=c", "veskit_state=st8"},
      {"state missing from the query", "code=c", "veskit_state=st8"},
      {"state in other capitals", "state=ST8&code=c", "veskit_state=st8"},
      {"first state value counts", "state=bad&state=st8&code=c", "veskit_state=st8"},
  };
  for (const auto& c : cases) {
    auto rec = callback(c.query, c.cookies);
    EXPECT_EQ(rec.status(), 400) << c.what;
    EXPECT_EQ(rec.body(), "sign-in expired or was tampered with; start again\n") << c.what;
    EXPECT_EQ(rec.headers().get("Content-Type"), "text/plain; charset=utf-8") << c.what;
  }
  // Checked once after the loop, so it covers all the rows: the code is not sent on while the
  // state is in doubt.
  EXPECT_EQ(idp.requests().size(), 0u) << "no call to the token endpoint";
}

TEST_F(CallbackTest, AnErrorReportInsteadOfACodeIs400) {
  // The state is right, so the refusal comes from the missing code. The provider's error values
  // come from the address line and are not repeated in the fixed text of the answer.
  auto rec = callback("state=st8&error=access_denied&error_description=no");
  EXPECT_EQ(rec.status(), 400);
  EXPECT_EQ(rec.body(), "no authorization code returned\n");
  EXPECT_EQ(idp.requests().size(), 0u);
}

TEST_F(CallbackTest, ExchangesTheCodeAndSetsTheSession) {
  idTokenClaims(R"({"sub":"sub-1","preferred_username":"alice","email":"alice@example.test","email_verified":true})");
  // The code arrives as "the%20code", is decoded, and is encoded again as a form value, which is
  // why the provider sees "the+code" below.
  auto rec = callback("state=st8&code=the%20code", "veskit_state=st8; veskit_next=/library?tab=2");
  ASSERT_EQ(rec.status(), 302) << rec.body();
  EXPECT_EQ(rec.headers().get("Location"), "/library?tab=2");

  auto reqs = idp.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header.get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].body,
            "client_id=veskit-web&client_secret=client-secret&code=the+code&grant_type=authorization_code"
            "&redirect_uri=https%3A%2F%2Fmedia.example.test%2Fauth%2Fcallback");

  auto cookies = setCookies(rec);
  ASSERT_EQ(cookies.size(), 1u) << "the state and next cookies are left to expire";
  // 2592000 is 30 * 24 * 3600, the value of kSessionMaxAge.
  EXPECT_TRUE(cookies[0].ends_with("; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax")) << cookies[0];
  auto s = sessionOf(rec);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->User, "alice");
  EXPECT_EQ(s->Email, "alice@example.test");
  EXPECT_EQ(s->Sub, "sub-1");
  EXPECT_TRUE(s->EmailOK);
  // Cookie and token end together: the expiry inside the token is the clock's current second plus
  // the cookie's Max-Age, here 1'702'592'000.
  EXPECT_EQ(s->Exp, 1'700'000'000 + 2'592'000);
}

TEST_F(CallbackTest, ClaimsMakeTheSession) {
  // The user name is preferred_username when that is non-empty text, otherwise the subject. A
  // claim of the wrong type counts as absent: the number 7 as a name gives "s1", and a list as the
  // address gives an empty one. A missing subject is accepted as long as there is a name.
  struct Case {
    std::string claims;
    std::string user, email, sub;
    bool verified;
  } cases[] = {
      {R"({"sub":"s1","preferred_username":"","email":"a@x"})", "s1", "a@x", "s1", false},
      {R"({"sub":"s1","preferred_username":"bob"})", "bob", "", "s1", false},
      {R"({"preferred_username":"bob"})", "bob", "", "", false},
      {R"({"sub":"s1","preferred_username":7,"email":["a@x"]})", "s1", "", "s1", false},
      {R"({"sub":"s1","email":"a@x","email_verified":"TRUE"})", "s1", "a@x", "s1", true},
      {R"({"sub":"s1","email":"a@x","email_verified":1})", "s1", "a@x", "s1", false},
      {R"({"sub":"s1","email":"a@x"})", "s1", "a@x", "s1", false},
  };
  for (const auto& c : cases) {
    idTokenClaims(c.claims);
    auto rec = callback("state=st8&code=c");
    ASSERT_EQ(rec.status(), 302) << c.claims << " " << rec.body();
    auto s = sessionOf(rec);
    ASSERT_TRUE(s) << c.claims;
    EXPECT_EQ(s->User, c.user) << c.claims;
    EXPECT_EQ(s->Email, c.email) << c.claims;
    EXPECT_EQ(s->Sub, c.sub) << c.claims;
    EXPECT_EQ(s->EmailOK, c.verified) << c.claims;
  }
}

TEST_F(CallbackTest, RefusalsOfTheTokenStep) {
  // Three outcomes are kept apart. An error status from the provider is a refusal, 403, even when
  // it is a 500. A 200 without a non-empty text id_token is a 502. Once there is such a token,
  // claims that cannot be read are treated like claims that name nobody, so "a.%%%.c" ends in 403
  // and not in 502.
  struct Case {
    std::string what;
    int status;
    std::string body;
    int wantStatus;
    std::string wantText;
  } cases[] = {
      {"code refused", 400, R"({"error":"invalid_grant"})", 403, "sign-in was refused"},
      {"server error", 500, "oops", 403, "sign-in was refused"},
      {"not JSON", 200, "<html>", 502, "sign-in response was not understood"},
      {"no id_token", 200, R"({"access_token":"at"})", 502, "sign-in response was not understood"},
      {"empty id_token", 200, R"({"id_token":""})", 502, "sign-in response was not understood"},
      {"id_token not text", 200, R"({"id_token":5})", 502, "sign-in response was not understood"},
      {"a list", 200, R"([{"id_token":"a.b.c"}])", 502, "sign-in response was not understood"},
      {"claims name nobody", 200, "{\"id_token\":\"" + idToken(R"({"email":"a@x"})") + "\"}", 403,
       "sign-in did not identify a user"},
      {"claims unreadable", 200, R"({"id_token":"a.%%%.c"})", 403, "sign-in did not identify a user"},
      {"one segment", 200, R"({"id_token":"abc"})", 403, "sign-in did not identify a user"},
  };
  for (const auto& c : cases) {
    tokenAnswer(c.status, c.body);
    auto rec = callback("state=st8&code=c");
    EXPECT_EQ(rec.status(), c.wantStatus) << c.what;
    EXPECT_EQ(rec.body(), c.wantText + "\n") << c.what;
    // A failed sign-in must not set any cookie, the session cookie above all.
    EXPECT_TRUE(setCookies(rec).empty()) << c.what;
  }
}

TEST_F(CallbackTest, AReplyWhoseBodyBreaksOffIsJudgedByItsStatusFirst) {
  // The endpoint promises more body than it sends, then closes.
  struct Case {
    std::string what;
    int status;
    std::string part;
    int wantStatus;
    std::string wantText;
  } cases[] = {
      {"refusal cut short", 400, R"({"error":"invalid_gr)", 403, "sign-in was refused"},
      {"server error cut short", 503, "", 403, "sign-in was refused"},
      {"answer cut short", 200, R"({"id_token":")" + idToken(R"({"sub":"s1"})").substr(0, 20), 502,
       "sign-in response was not understood"},
  };
  for (const auto& c : cases) {
    // The handler refers to the loop's row, which is fine because the callback below finishes its
    // exchange before the loop moves on.
    idp.handle("/application/o/token/", [&c](http::ResponseWriter& w, http::Request&) {
      w.header().set("Content-Type", "application/json");
      // The length promised is far above what is written, so the body breaks off when the handler
      // returns. An error status must then still read as a refusal, while a 200 whose body cannot
      // be read in full is a response that was not understood.
      w.header().set("Content-Length", "4096");
      w.writeHeader(c.status);
      if (!c.part.empty()) (void)w.write(c.part);
      // Flushing sends out the status and the part written so far, so the client has a status to
      // judge before the connection ends.
      if (auto* f = dynamic_cast<http::Flusher*>(&w)) (void)f->flush();
    });
    auto rec = callback("state=st8&code=c");
    EXPECT_EQ(rec.status(), c.wantStatus) << c.what;
    EXPECT_EQ(rec.body(), c.wantText + "\n") << c.what;
    EXPECT_TRUE(setCookies(rec).empty()) << c.what;
  }
}

TEST_F(CallbackTest, AnAnswerLargerThan1MiBIsCut) {
  // A valid answer, but padded past the limit: cut, it no longer parses.
  std::string body = "{\"id_token\":\"" + idToken(R"({"sub":"s1"})") + "\",\"pad\":\"" + std::string(1 << 20, 'x') + "\"}";
  // The padding alone is 1 << 20 = 1,048,576 bytes, so the whole answer exceeds the limit. The
  // id_token stands before the padding and survives the cut, yet it must not be used, because the
  // text as a whole is no longer valid JSON.
  tokenAnswer(200, body);
  auto rec = callback("state=st8&code=c");
  EXPECT_EQ(rec.status(), 502);
  EXPECT_EQ(rec.body(), "sign-in response was not understood\n");
}

TEST_F(CallbackTest, AnUnreachableTokenEndpointIs502) {
  // Nothing is expected to listen on port 1 of the local machine, so the connection fails. The
  // answer has its own text, different from the 502 for a response that arrived but made no sense.
  cfg.TokenURL = "http://127.0.0.1:1/application/o/token/";
  auto rec = callback("state=st8&code=c");
  EXPECT_EQ(rec.status(), 502);
  EXPECT_EQ(rec.body(), "could not reach the sign-in service\n");
}

TEST_F(CallbackTest, OnlyLocalNextPathsAreFollowed) {
  idTokenClaims(R"({"sub":"s1"})");
  // The cookie comes back from the browser and may hold anything, so the path is checked again
  // here although login cleaned it before writing. A quoted cookie value loses its quotes first,
  // which gives "/a b". Without a next cookie the sign-in ends at "/".
  const std::pair<std::string, std::string> cases[] = {
      {"veskit_next=/shows", "/shows"},
      {"veskit_next=//evil.example", "/"},
      {"veskit_next=https://evil.example/", "/"},
      {"veskit_next=/%2F/evil.example", "/"},
      {"veskit_next=\"/a b\"", "/a b"},
      {"", "/"},
  };
  for (const auto& [next, want] : cases) {
    auto rec = callback("state=st8&code=c", "veskit_state=st8" + (next.empty() ? "" : "; " + next));
    EXPECT_EQ(rec.status(), 302) << next;
    EXPECT_EQ(rec.headers().get("Location"), want) << next;
  }
}

// ---- verify and me ----

TEST_F(AuthFixture, VerifyAnswersTheReverseProxy) {
  {
    auto r = makeRequest("GET", "/auth/verify");
    ResponseRecorder rec;
    handleVerify(cfg, rec, r);
    EXPECT_EQ(rec.status(), 401);
    EXPECT_EQ(rec.body(), "");
    // A refusal carries no identity header, so a proxy that copies it has no user name to pass on.
    EXPECT_FALSE(rec.headers().has("X-Veskit-User"));
  }
  {
    auto r = makeRequest("GET", "/auth/verify");
    r.header.set("Cookie", "veskit_session=" + *cfg.encode(alice()));
    ResponseRecorder rec;
    handleVerify(cfg, rec, r);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.body(), "");
    EXPECT_EQ(rec.headers().get("X-Veskit-User"), "alice");
    EXPECT_EQ(rec.headers().get("X-Veskit-Email"), "alice@example.test");
  }
  {
    auto r = makeRequest("GET", "/auth/verify");
    r.header.set("Cookie", std::string("veskit_session=") + std::string(kBobToken));
    ResponseRecorder rec;
    handleVerify(cfg, rec, r);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_TRUE(rec.headers().has("X-Veskit-Email")) << "set even when empty";
    EXPECT_EQ(rec.headers().get("X-Veskit-Email"), "");
  }
  {
    // With sign-in disabled every request is let through, but no identity is reported, not even
    // for a valid cookie. Whoever reads these headers must cope with a 200 that has neither.
    cfg.Enabled = false;
    auto r = makeRequest("GET", "/auth/verify");
    r.header.set("Cookie", "veskit_session=" + *cfg.encode(alice()));
    ResponseRecorder rec;
    handleVerify(cfg, rec, r);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_FALSE(rec.headers().has("X-Veskit-User"));
    EXPECT_FALSE(rec.headers().has("X-Veskit-Email"));
  }
}

TEST_F(AuthFixture, MeDescribesTheSession) {
  // Ownership is given by address here and no subject is listed. Alice's session carries that
  // address as verified; bob's has none, so he is signed in but not the owner.
  cfg.Owner = loadOwnerPolicyFromValues("", "alice@example.test");
  struct Case {
    std::string cookie;
    int status;
    std::string body;
  } cases[] = {
      {"", 401, "{\"authenticated\":false}\n"},
      {"veskit_session=garbage", 401, "{\"authenticated\":false}\n"},
      {"veskit_session=" + *cfg.encode(alice()), 200,
       "{\"authenticated\":true,\"email\":\"alice@example.test\",\"owner\":true,\"user\":\"alice\"}\n"},
      {"veskit_session=" + std::string(kBobToken), 200,
       "{\"authenticated\":true,\"email\":\"\",\"owner\":false,\"user\":\"bob\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = makeRequest("GET", "/auth/me");
    if (!c.cookie.empty()) r.header.set("Cookie", c.cookie);
    ResponseRecorder rec;
    handleMe(cfg, rec, r);
    EXPECT_EQ(rec.status(), c.status) << c.cookie;
    // Checked for the 401 rows as well: a caller that is not signed in gets JSON too, not an empty
    // answer like that of handleVerify.
    EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
    EXPECT_EQ(rec.body(), c.body) << c.cookie;
  }
}

TEST_F(AuthFixture, FirstSessionCookieCounts) {
  auto r = makeRequest("GET", "/auth/me");
  // Both cookies are valid, so the result shows which position counts and not merely which token
  // decodes.
  r.header.set("Cookie", "veskit_session=" + *cfg.encode(alice()) + "; veskit_session=" + std::string(kBobToken));
  auto s = sessionFrom(cfg, r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->User, "alice");
}

// ---- ID token claims ----

TEST(EmailIsVerified, OnlyTheProvidersYes) {
  // The match is narrow on purpose of the rule: a number 1, the word "yes" and an object are all
  // no, and the claim's own name is case-sensitive even though the text "true" is not.
  const std::pair<std::string, bool> cases[] = {
      {R"({"email_verified":true})", true},
      {R"({"email_verified":false})", false},
      {R"({"email_verified":"true"})", true},
      {R"({"email_verified":"TRUE"})", true},
      {R"({"email_verified":"True"})", true},
      {R"({"email_verified":"false"})", false},
      {R"({"email_verified":"yes"})", false},
      {R"({"email_verified":1})", false},
      {R"({"email_verified":null})", false},
      {R"({"email_verified":{}})", false},
      {R"({})", false},
      {R"({"Email_Verified":true})", false},
  };
  for (const auto& [text, want] : cases) {
    auto v = json::parseWhole(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(emailIsVerified(*v), want) << text;
  }
}

TEST(ParseJWTClaims, ReadsTheSecondSegment) {
  // The first and third segments are plain words, neither JSON nor a real signature, which shows
  // that the second alone is read.
  const std::string claims = base64UrlEncode(R"({"sub":"s1","preferred_username":"alice"})");
  auto v = parseJWTClaims("header." + claims + ".signature");
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->find("sub"));
  EXPECT_EQ(v->find("sub")->str(), "s1");
  EXPECT_TRUE(parseJWTClaims("header." + claims)) << "two segments are enough";
  EXPECT_FALSE(parseJWTClaims(claims)) << "one segment";
  EXPECT_FALSE(parseJWTClaims("header.%%%.sig"));
  // Valid JSON is not enough: the payload has to be an object, so a list is refused just like the
  // truncated text in the next case.
  EXPECT_FALSE(parseJWTClaims("header." + base64UrlEncode("[1,2]") + ".sig"));
  EXPECT_FALSE(parseJWTClaims("header." + base64UrlEncode("{\"a\":") + ".sig"));
  EXPECT_FALSE(parseJWTClaims(""));
}

TEST(RandomToken, Is32URLSafeCharacters) {
  // Uses the system's random source, not the fixture's fixed one, so the test can check length and
  // alphabet but no exact value.
  auto t = randomToken(systemRandom());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 32u);
  EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // Two draws of 192 random bits agree with negligible probability, so equal tokens would mean
  // that the source repeats itself.
  EXPECT_NE(*t, *randomToken(systemRandom()));
}

}  // namespace
}  // namespace tq::search
