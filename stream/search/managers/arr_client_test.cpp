/*
 * Exercises the client over real HTTP against a FakeServer on the local machine, which gives set
 * replies and records what it received. The first tests cover the request that goes out and the
 * sorting of outcomes into error kinds, then come redirects, the health ladder, the text helpers,
 * the cached defaults and the bounded map. Tests build their client through configFor() and give
 * calls a fresh context from ctx(), so each test stands alone with its own server and client. Many
 * assertions compare whole messages, so a change of wording in the client must be matched here.
 */
#include "search/managers/arr_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/testing/fake_server.h"

namespace tq::search {
namespace {

using tq::testing::FakeServer;
using namespace std::chrono_literals;

// Leaves HTTPClient null, so the client under test makes its own and the redirect rule set up in
// its constructor is in force.
arrConfig configFor(const std::string& base, const std::string& key = "k3y") {
  arrConfig cfg;
  cfg.BaseURL = base;
  cfg.APIKey = key;
  return cfg;
}

// Made anew for each call, so the 20 seconds bound a single call rather than a whole test.
ContextPtr ctx() { return Context::withTimeout(Context::background(), 20s); }

TEST(ArrClient, AddressHeadersAndQuery) {
  FakeServer srv;
  // The text after the array would fail a strict parse; the calls below succeed because only the
  // first JSON value is decoded.
  srv.reply("/api/v3/series", 200, R"([{"id":1}] trailing is not read)");
  arrClient c("v3", "Sonarr", 3, configFor(srv.url() + "///"));
  EXPECT_EQ(c.baseURL(), srv.url());

  json::Value got;
  ASSERT_TRUE(c.get(ctx(), "/series", kArrRecordLimit, {}, got));
  // The terms are given out of order and with a space and an "&", so the target checked below
  // shows both the sorting and the escaping ("a b&c" becomes "a+b%26c").
  ASSERT_TRUE(c.get(ctx(), "series", kArrRecordLimit, {{"term", {"a b&c"}}, {"includeX", {"false"}}}, got));
  // No result is passed, so the reply's body is not decoded and only the outcome counts.
  ASSERT_TRUE(c.send(ctx(), "POST", "series", kArrRecordLimit, arrCommand{.name = "SeriesSearch", .seriesId = 7}));

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/v3/series");  // no "?" for an empty query
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header.get("X-Api-Key"), "k3y");
  EXPECT_EQ(reqs[0].header.get("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header.get("Content-Type"), "");
  EXPECT_EQ(reqs[1].target, "/api/v3/series?includeX=false&term=a+b%26c");  // keys sorted
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].header.get("Content-Type"), "application/json");
  // The empty id lists, the zero ids and the absent season leave no trace in the body.
  EXPECT_EQ(reqs[2].body, R"({"name":"SeriesSearch","seriesId":7})");
}

TEST(ArrClient, CommandMembers) {
  EXPECT_EQ(json::toJson(arrCommand{.name = "MoviesSearch", .movieIds = {4}}).value(),
            R"({"name":"MoviesSearch","movieIds":[4]})");
  // A season is written whenever it is present, 0 included.
  EXPECT_EQ(json::toJson(arrCommand{.name = "SeasonSearch", .seriesId = 2, .seasonNumber = 0}).value(),
            R"({"name":"SeasonSearch","seriesId":2,"seasonNumber":0})");
  EXPECT_EQ(json::toJson(arrCommand{.name = "AlbumSearch", .albumIds = {1, 2}}).value(),
            R"({"name":"AlbumSearch","albumIds":[1,2]})");
}

// The key is checked before a request is built, so the server must see nothing, from a plain call
// or from the health check.
TEST(ArrClient, WithoutKeyNothingIsSent) {
  FakeServer srv;
  arrClient c("v3", "Radarr", 3, configFor(srv.url(), ""));
  json::Value got;
  Status st = c.get(ctx(), "movie", kArrRecordLimit, {}, got);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no api key configured");
  EXPECT_TRUE(st.error().is(kArrNoAPIKey));
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_EQ(c.health(ctx()).State, HealthNotConfigured);
}

TEST(ArrClient, OutcomeRule) {
  FakeServer srv;
  srv.reply("/api/v3/system/status", 404, "");
  // The order of cutting and trimming shows here: the first 512 bytes are 2 spaces and 510 "x",
  // and trimming then leaves 510. Trimming first would leave 512.
  srv.reply("/api/v3/big", 500, "  " + std::string(2000, 'x') + "  ");
  srv.reply("/api/v3/bad", 200, "{not json");
  srv.reply("/api/v3/empty", 204, "");
  arrClient c("v3", "Radarr", 3, configFor(srv.url()));
  json::Value got;

  Status notFound = c.get(ctx(), "system/status", kArrRecordLimit, {}, got);
  ASSERT_FALSE(notFound);
  EXPECT_EQ(notFound.error().text(), "GET system/status: status 404");
  // Wrapped once more on purpose, to show that the status is found below an outer layer.
  auto h = asArrHTTPError(Error::wrap("outer", notFound.error()));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Status, 404);
  EXPECT_EQ(h->Method, "GET");
  EXPECT_EQ(h->Path, "system/status");
  EXPECT_EQ(h->Body, "");

  // The type is spelled out because T cannot be deduced from a null pointer.
  Status big = c.call<json::Value>(ctx(), "DELETE", "/big", kArrRecordLimit, {}, std::nullopt, nullptr);
  ASSERT_FALSE(big);
  auto b = asArrHTTPError(big.error());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Path, "/big");  // as the caller passed it
  EXPECT_EQ(b->Body, std::string(510, 'x'));  // the first 512 bytes, trimmed
  EXPECT_EQ(big.error().text(), "DELETE /big: status 500: " + std::string(510, 'x'));

  // A 2xx that is not JSON is the decoder's error, neither HTTP nor transport.
  Status bad = c.get(ctx(), "bad", kArrRecordLimit, {}, got);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(asArrHTTPError(bad.error()));
  EXPECT_FALSE(bad.error().is(kArrTransportError));
  // Without a result target the body is discarded.
  EXPECT_TRUE((c.call<json::Value>(ctx(), "GET", "empty", kArrRecordLimit, {}, std::nullopt, nullptr)));
  EXPECT_FALSE(c.get(ctx(), "empty", kArrRecordLimit, {}, got));  // an empty 2xx body does not decode

  // No reply: the transport error has the cause's text and wraps it.
  arrClient closed("v3", "Radarr", 3, configFor("http://127.0.0.1:9"));
  Status none = closed.get(ctx(), "movie", kArrRecordLimit, {}, got);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kArrTransportError));
  ASSERT_NE(none.error().cause(), nullptr);
  EXPECT_EQ(none.error().text(), none.error().cause()->text());
  EXPECT_EQ(arrShortError(none.error()), "no answer");
}

TEST(ArrClient, DeadlineBoundsACall) {
  FakeServer srv;
  std::atomic<bool> release{false};
  // Holds the reply back until the test releases it or the request's context ends, so the caller's
  // deadline is what ends the call.
  srv.handle("/api/v3/movie", [&](http::ResponseWriter& w, http::Request& r) {
    while (!release && !r.ctx->done()) std::this_thread::sleep_for(10ms);
    (void)w.write("[]");
  });
  arrClient c("v3", "Radarr", 3, configFor(srv.url()));
  json::Value got;
  const auto start = std::chrono::steady_clock::now();
  Status st = c.get(Context::withTimeout(Context::background(), 300ms), "movie", kArrRecordLimit, {}, got);
  // Set before the first ASSERT, which may leave the test early, so that the handler's loop can
  // end in either case.
  release = true;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kArrTransportError));
  // The same error answers to both kinds: the transport error wraps the deadline that caused it.
  EXPECT_TRUE(st.error().is(kDeadlineExceeded));
  // Generous against the 300 ms deadline for the sake of slow machines, yet far below the client's
  // own 60 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The key goes with every call, so only a read that stays on the configured
// server follows a redirect; anything else names the target instead.
TEST(ArrClient, RedirectsAreFollowedOnlyOnTheConfiguredServer) {
  FakeServer other;
  other.reply("/elsewhere", 200, "[]");
  FakeServer srv;
  srv.reply("/api/v3/here", 200, "[]");
  // "localhost" is another host name than 127.0.0.1, though the same machine.
  const std::string away = "http://localhost:" + std::to_string(other.port()) + "/elsewhere";
  // Two paths redirect away: one is read by a plain get, the other is the one the health check
  // asks first.
  for (const char* path : {"/api/v3/away", "/api/v3/system/status"}) {
    srv.handle(path, [&](http::ResponseWriter& w, http::Request&) {
      // The target carries a query with the key, which the expected sentence below lacks: the
      // message must name the target without its query.
      w.header().set("Location", away + "?apikey=k3y");
      w.writeHeader(302);
    });
  }
  // The counterpart that must be followed: the target has the same host and port as the configured
  // address.
  srv.handle("/api/v3/same", [&](http::ResponseWriter& w, http::Request&) {
    w.header().set("Location", srv.url() + "/api/v3/here");
    w.writeHeader(307);
  });
  arrConfig cfg = configFor(srv.url());
  // A display name that differs from the app name shows which of the two the redirect message
  // uses.
  cfg.Name = "Radarr 4k";
  arrClient c("v3", "Radarr", 3, cfg);
  json::Value got;
  ASSERT_TRUE(c.get(ctx(), "same", kArrRecordLimit, {}, got));
  ASSERT_EQ(srv.requestCount("/api/v3/here"), 1u);
  // Covers the followed request too, so the key must still be present after a redirect on the same
  // server.
  for (const auto& r : srv.requests()) EXPECT_EQ(r.header.get("X-Api-Key"), "k3y") << r.path;

  const std::string sentence = "Radarr 4k redirected to " + away + "; set its address to that server";
  Status st = c.get(ctx(), "away", kArrRecordLimit, {}, got);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kArrTransportError));
  EXPECT_EQ(st.error().text(), sentence);
  search::Health h = c.health(ctx());
  EXPECT_EQ(h.State, HealthUnreachable);
  // Health passes the redirect sentence on, not the general "could not reach" text, so the owner
  // learns which address to set.
  EXPECT_EQ(h.Detail, sentence);
  // The other server must never be contacted, since even a refused request would have handed it
  // the key.
  EXPECT_TRUE(other.requests().empty());
}

// The health ladder, one step per case.
struct HealthCase {
  const char* name;
  std::string api = "v3", app = "Radarr";
  int minMajor = 3;
  int statusCode = 200;
  // The defaults describe a healthy Radarr, so a case sets only what differs from that and what it
  // expects.
  std::string statusBody = R"({"appName":"Radarr","version":"5.2.6.8376"})";
  int healthCode = 200;
  std::string healthBody = "[]";
  std::string wantState;
  // Left empty where the status call fails or the version cannot be read. A wrong application or a
  // version that is too old still reports it.
  std::string wantVersion;
  std::string wantDetail;  // exact; "@base" stands for the address
};

TEST(ArrClient, HealthLadder) {
  // Designated initialisers must follow the order of the members in HealthCase, so a new member's
  // place decides where cases may name it.
  const std::vector<HealthCase> cases = {
      {.name = "healthy", .wantState = "healthy", .wantVersion = "5.2.6.8376", .wantDetail = ""},
      {.name = "refused key",
       .statusCode = 401,
       .wantState = "auth_failed",
       .wantDetail = "the API key for Radarr was rejected \u2014 check it against Settings \u2192 General"},
      {.name = "forbidden", .statusCode = 403, .wantState = "auth_failed",
       .wantDetail = "the API key for Radarr was rejected \u2014 check it against Settings \u2192 General"},
      {.name = "not this api",
       .statusCode = 404,
       .wantState = "incompatible",
       .wantDetail = "this address answers, but does not speak the Radarr API v3 \u2014 check the URL and that it "
                     "is a recent Radarr"},
      {.name = "gone", .statusCode = 410, .wantState = "incompatible",
       .wantDetail = "this address answers, but does not speak the Radarr API v3 \u2014 check the URL and that it "
                     "is a recent Radarr"},
      {.name = "server error", .statusCode = 503, .wantState = "degraded",
       .wantDetail = "Radarr answered its status check with HTTP 503"},
      {.name = "not json", .statusBody = "<html>", .wantState = "unreachable",
       .wantDetail = "could not reach Radarr at @base"},
      {.name = "another app",
       .statusBody = R"({"appName":"Sonarr","version":"4.0.1"})",
       .wantState = "incompatible",
       .wantVersion = "4.0.1",
       .wantDetail = "this address is Sonarr, not Radarr \u2014 check the port"},
      {.name = "app name in other case", .statusBody = R"({"appName":"radarr","version":"3.0.0"})",
       .wantState = "healthy", .wantVersion = "3.0.0"},
      {.name = "no app name", .statusBody = R"({"version":"3.0.0"})", .wantState = "healthy",
       .wantVersion = "3.0.0"},
      {.name = "no version", .statusBody = R"({"appName":"Radarr"})", .wantState = "incompatible",
       .wantDetail = "Radarr did not report a version we can read ()"},
      {.name = "unreadable version", .statusBody = R"({"version":"v4.0"})", .wantState = "incompatible",
       .wantDetail = "Radarr did not report a version we can read (v4.0)"},
      {.name = "too old",
       .statusBody = R"({"appName":"Radarr","version":"2.0.0.5344"})",
       .wantState = "incompatible",
       .wantVersion = "2.0.0.5344",
       .wantDetail = "Radarr 2.0.0.5344 is older than the Radarr v3 API this adapter speaks \u2014 upgrade Radarr"},
      {.name = "lidarr 1.0", .api = "v1", .app = "Lidarr", .minMajor = 1,
       .statusBody = R"({"appName":"Lidarr","version":"1.0"})", .wantState = "healthy", .wantVersion = "1.0"},
      {.name = "health list fails", .healthCode = 500, .wantState = "degraded", .wantVersion = "5.2.6.8376",
       .wantDetail = "Radarr is up but its health check failed: HTTP 500"},
      {.name = "errors win over warnings",
       .healthBody = R"([{"type":"warning","message":"w1"},{"type":"Error","message":"disk gone"},
                         {"type":"notice","message":"n"},{"type":"error","message":"no client"}])",
       .wantState = "degraded",
       .wantVersion = "5.2.6.8376",
       .wantDetail = "disk gone; no client"},
      {.name = "warnings only",
       .healthBody = R"([{"type":"Warning","message":"w1"},{"type":"warning","message":"w2"}])",
       .wantState = "healthy",
       .wantVersion = "5.2.6.8376",
       .wantDetail = "2 warning(s) from Radarr: w1; w2"},
  };
  for (const HealthCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer srv;
    const std::string root = "/api/" + tc.api + "/";
    srv.reply(root + "system/status", tc.statusCode, tc.statusBody);
    // Registered for each case, though a case that fails on the status reply gets its verdict from
    // that alone.
    srv.reply(root + "health", tc.healthCode, tc.healthBody);
    arrClient c(tc.api, tc.app, tc.minMajor, configFor(srv.url()));
    search::Health h = c.health(ctx());
    EXPECT_EQ(h.State, tc.wantState);
    EXPECT_EQ(h.Version, tc.wantVersion);
    std::string want = tc.wantDetail;
    // The server's address is known only at run time, so the marker, 5 characters long, is
    // replaced here.
    if (auto at = want.find("@base"); at != std::string::npos) want.replace(at, 5, srv.url());
    EXPECT_EQ(h.Detail, want);
  }
}

TEST(ArrClient, HealthWithoutSettingsOrAnswer) {
  // Each of the first two clients lacks just one setting, so the detail must name that one. Both
  // are "not configured", which is kept apart from an address that does not answer.
  arrClient noKey("v3", "Sonarr", 3, configFor("http://127.0.0.1:9", ""));
  EXPECT_EQ(noKey.health(ctx()).Detail, "no API key set for Sonarr \u2014 copy it from its Settings \u2192 General page");
  arrClient noAddress("v3", "Sonarr", 3, configFor("", "key"));
  search::Health h = noAddress.health(ctx());
  EXPECT_EQ(h.State, HealthNotConfigured);
  EXPECT_EQ(h.Detail, "no address set for Sonarr");
  // The trailing slash is missing from the expected detail because the message shows the trimmed
  // address.
  arrClient closed("v3", "Sonarr", 3, configFor("http://127.0.0.1:9/"));
  h = closed.health(ctx());
  EXPECT_EQ(h.State, HealthUnreachable);
  EXPECT_EQ(h.Detail, "could not reach Sonarr at http://127.0.0.1:9");
}

TEST(ArrClient, MajorVersion) {
  // Blanks around the text and a plus sign are accepted. The whole part before the first dot must
  // be a number, so "4a.1" gives nothing rather than 4, and "0.1" gives 0, which is not the same
  // as nothing.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"5.2.6.8376", 5}, {"4", 4}, {" 3.0.0 ", 3}, {"0.1", 0}, {"+2.1", 2},
      {"v4.0", std::nullopt}, {"-1.0", std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt},
      {".5", std::nullopt}, {"4a.1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(arrMajorVersion(text), want) << text;
}

TEST(ArrClient, ShortError) {
  EXPECT_EQ(arrShortError(std::nullopt), "");
  // Only the status is shown: neither the outer "searching" nor the reply's body reaches the short
  // text.
  EXPECT_EQ(arrShortError(Error::wrap("searching", arrHTTPError{502, "GET", "movie", "bad gateway"}.error())),
            "HTTP 502");
  EXPECT_EQ(arrShortError(arrTransportError(Error("connection refused"))), "no answer");
  EXPECT_EQ(arrShortError(Error("short")), "short");
  // Of 300 bytes 160 are kept, and the ellipsis is added on top of them rather than counted
  // within.
  const std::string longText(300, 'e');
  EXPECT_EQ(arrShortError(Error(longText)), std::string(160, 'e') + "\u2026");
}

TEST(ArrClient, DefaultsAreAskedOnceAndFailuresAgain) {
  FakeServer srv;
  // The handler captures this by reference, so changing it later changes the next reply without
  // registering a new handler.
  int folderStatus = 500;
  // Folder 1 is not accessible and folder 2 has no path, so folder 3 is the first that qualifies.
  // Folder 4 qualifies as well and shows that the first wins.
  srv.handle("/api/v3/rootfolder", [&](http::ResponseWriter& w, http::Request&) {
    w.writeHeader(folderStatus);
    (void)w.write(R"([{"id":1,"path":"/gone","accessible":false},{"id":2,"path":"","accessible":true},
                     {"id":3,"path":"/films","accessible":true},{"id":4,"path":"/more","accessible":true}])");
  });
  // The lowest id is neither first nor last, so taking an end of the list instead of the minimum
  // would fail.
  srv.reply("/api/v3/qualityprofile", 200, R"([{"id":5,"name":"HD"},{"id":2,"name":"Any"},{"id":9,"name":"4K"}])");
  arrClient c("v3", "Radarr", 3, configFor(srv.url()));

  auto failed = c.resolveRootFolder(ctx());
  ASSERT_FALSE(failed);
  // The 31 characters reach just into the reply's body, enough to show that the body follows the
  // status.
  EXPECT_EQ(failed.error().text().substr(0, 31), "GET rootfolder: status 500: [{\"");
  folderStatus = 200;  // the failure was not kept: the next addition asks again
  EXPECT_EQ(c.resolveRootFolder(ctx()).value(), "/films");
  EXPECT_EQ(c.resolveRootFolder(ctx()).value(), "/films");
  // Three calls made two requests: the failed one and the first success. The third was answered
  // from the cache.
  EXPECT_EQ(srv.requestCount("/api/v3/rootfolder"), 2u);

  EXPECT_EQ(c.resolveQualityProfile(ctx()).value(), 2);
  EXPECT_EQ(c.resolveQualityProfile(ctx()).value(), 2);
  EXPECT_EQ(srv.requestCount("/api/v3/qualityprofile"), 1u);
}

TEST(ArrClient, DefaultsFromSettingsAndEmptyAnswers) {
  FakeServer srv;
  // A list whose folders are all unusable is an error with its own text, as is the empty profile
  // list below, although both replies have status 200.
  srv.reply("/api/v3/rootfolder", 200, R"([{"id":1,"path":"/gone","accessible":false}])");
  srv.reply("/api/v3/qualityprofile", 200, "[]");
  srv.reply("/api/v3/metadataprofile", 200, R"([{"id":3},{"id":1}])");
  arrClient asks("v3", "Radarr", 3, configFor(srv.url()));
  EXPECT_EQ(asks.resolveRootFolder(ctx()).error().text(), "Radarr has no accessible root folder to add into");
  EXPECT_EQ(asks.resolveQualityProfile(ctx()).error().text(), "Radarr has no qualityprofile configured");
  EXPECT_EQ(asks.resolveMetadataProfile(ctx()).value(), 1);

  arrConfig cfg = configFor(srv.url());
  cfg.RootFolder = "/configured";
  cfg.QualityProfileID = 7;
  cfg.MetadataProfileID = 4;
  // Drops the requests of the client above, so that the final check counts only those of the
  // configured one.
  srv.clearRequests();
  arrClient configured("v3", "Radarr", 3, cfg);
  EXPECT_EQ(configured.resolveRootFolder(ctx()).value(), "/configured");
  EXPECT_EQ(configured.resolveQualityProfile(ctx()).value(), 7);
  EXPECT_EQ(configured.resolveMetadataProfile(ctx()).value(), 4);
  EXPECT_TRUE(srv.requests().empty());
}

TEST(ArrBoundedMap, LimitAndSlots) {
  // Pairs of limit and expected calls for n = 20. Only a limit between 0 and n cuts the work, so
  // 12 gives 12 calls, while 0, 30 and -1 each give all 20.
  for (const auto& [limit, wantCalls] : std::vector<std::pair<int, int>>{{12, 12}, {0, 20}, {30, 20}, {-1, 20}}) {
    SCOPED_TRACE(limit);
    std::atomic<int> running{0}, peak{0};
    std::vector<int> called(20, 0);
    arrBoundedMap(20, limit, [&](int i) {
      const int now = ++running;
      // Raises the peak to `now` without a lock. A failed exchange reloads `seen` with the current
      // peak, so the loop ends once this task has stored its value or another has stored one at
      // least as high.
      for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      // Keeps each task alive long enough to overlap with others; without it the peak might stay
      // low even if no bound were kept.
      std::this_thread::sleep_for(5ms);
      // Each task writes only its own element, so no lock is needed, and the elements are read
      // after arrBoundedMap has returned.
      called[i]++;
      // Lowered before the throw below, so the failing task does not stay counted as running.
      --running;
      // Index 3 lies within each limit tried, so each round has one failing call. The others must
      // still run, and the exception must not leave arrBoundedMap, since nothing here catches it.
      if (i == 3) throw std::runtime_error("a failing call still gives its slot back");
    });
    int total = 0;
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(called[i], i < wantCalls ? 1 : 0) << i;
      total += called[i];
    }
    EXPECT_EQ(total, wantCalls);
    // Only the upper bound is checked; how many tasks really overlap depends on the machine.
    EXPECT_LE(peak.load(), 6);
  }
  // With no indices the function must not be called at all, and the call must still return.
  arrBoundedMap(0, 0, [](int) { ADD_FAILURE(); });
}

}  // namespace
}  // namespace tq::search
