// The real tq-search with a Radarr played by a fake: the owner searches,
// reads details, the library and a status, and requests a film through the
// request routes; the provider and activity overviews show the Radarr and
// its queue; everyone else is told the routes do not exist. Then a Sonarr and
// a Lidarr join the Radarr: searches and listings fan out to all three, a
// status reaches only the managers of the id's domain, and a failing Lidarr
// is named in `failed` while the others still answer.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "auth_e2e_support.h"
#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/json/value.h"
#include "platform/testing/body_limit.h"
#include "platform/testing/fake_server.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;

// The same value goes to the program as SESSION_SECRET and into sessionToken, so the cookies made
// here are ones it accepts. If the two differed, the owner's calls would no longer be the owner's.
constexpr const char* kSecret = "arr-e2e-session-secret";
// Shared by the program's RADARR_API_KEY and the check in FakeRadarr; a call without it gets 401
// there.
constexpr const char* kKey = "radarr-e2e-key";

// A film in the library: it has a file, so its state is expected to be "available". Its tmdbId 949
// becomes "tmdb:movie:949", and its own id 12 comes back as providerItemId "12".
const char* kHeat = R"j({"id":12,"title":"Heat","year":1995,"tmdbId":949,"hasFile":true,"movieFileId":3,
  "monitored":true,"path":"/films/Heat (1995)","images":[{"coverType":"poster","remoteUrl":"https://img/heat.jpg"}]})j";
// A film known to the lookup but not held: id 0 and no file, so a search reports it as "missing".
// The genres are there so that the request test can tell whether the lookup record is carried into
// the addition.
const char* kRonin = R"({"id":0,"title":"Ronin","year":1998,"tmdbId":8195,"monitored":false,
  "remotePoster":"https://img/ronin.jpg","genres":["Action"]})";

// Radarr as the owner runs it, answering only requests that carry its key.
class FakeRadarr {
 public:
  FakeRadarr() {
    // Builds a handler that returns a fixed body. The body and status are captured by value
    // because the handlers run long after this constructor has returned.
    auto json = [this](std::string body, int status = 200) {
      return [this, body, status](http::ResponseWriter& w, http::Request& r) {
        w.header().set("Content-Type", "application/json");
        // The key is checked before anything else is written, so a call without it gets a bare 401
        // instead of the route's body.
        if (r.header.get("X-Api-Key") != kKey) {
          w.writeHeader(401);
          return;
        }
        w.writeHeader(status);
        (void)w.write(body);
      };
    };
    srv.handle("/api/v3/system/status", json(R"({"appName":"Radarr","version":"5.2.6.8376"})"));
    srv.handle("/api/v3/health", json(R"([{"type":"warning","message":"Indexers unavailable"}])"));
    srv.handle("/api/v3/rootfolder", json(R"([{"id":1,"path":"/films","accessible":true}])"));
    srv.handle("/api/v3/qualityprofile", json(R"([{"id":4,"name":"HD"}])"));
    srv.handle("/api/v3/command", json(R"({"id":1})", 201));
    // With 250 of 1000 left, the activity overview should show progress 0.75. The nested movie
    // carries the tmdbId from which "tmdb:movie:8195" comes; movieId 44 alone would not give it.
    srv.handle("/api/v3/queue", json(R"({"totalRecords":1,"records":[{"movieId":44,"title":"Ronin.1998.1080p",
        "status":"downloading","size":1000,"sizeleft":250,"movie":{"id":44,"title":"Ronin","tmdbId":8195}}]})"));
    // The term "heat" finds both films and "tmdb:8195" only Ronin; other terms find nothing.
    // Details for tmdb:movie:949 therefore have to come from the library listing below, not from a
    // lookup by id.
    srv.handle("/api/v3/movie/lookup", [this, json](http::ResponseWriter& w, http::Request& r) {
      const std::string term = r.queryValue("term");
      json(term == "heat" ? std::string("[") + kHeat + "," + kRonin + "]"
           : term == "tmdb:8195" ? std::string("[") + kRonin + "]"
                                 : "[]")(w, r);
    });
    // One path serves both methods. A POST answers 201 with the body it was sent, standing in for
    // the stored record. A GET filters on tmdbId: without one it lists the whole library, 949
    // gives Heat, and 8195 gives an empty list, so Ronin counts as not yet added.
    srv.handle("/api/v3/movie", [this, json](http::ResponseWriter& w, http::Request& r) {
      if (r.method == "POST") {
        // Reads up to 1 MiB (1 << 20 bytes); a body that cannot be read becomes an empty one and
        // still gets 201.
        std::string body = r.readBody(1 << 20).value_or("");
        json(body, 201)(w, r);
        return;
      }
      const std::string tmdb = r.queryValue("tmdbId");
      json(tmdb.empty() || tmdb == "949" ? std::string("[") + kHeat + "]" : "[]")(w, r);
    });
  }
  // Public so that tests can swap a handler and read back the requests that arrived.
  testing::FakeServer srv;
};

// Sonarr and Lidarr as the owner runs them, beside the Radarr above: each
// answers only requests that carry its key, and the Lidarr can be made to
// fail every call.
class FakeManager {
 public:
  using Answer = std::function<std::pair<int, std::string>(http::Request&)>;

  // All requests pass through this one fallback. The key is checked before the failing switch, so
  // a wrong key gives 401 even while failing is set, and a request with no registered route keeps
  // the 404 set at the top.
  explicit FakeManager(std::string key) : key_(std::move(key)) {
    srv.fallback([this](http::ResponseWriter& w, http::Request& r) {
      std::pair<int, std::string> reply{404, "no such route"};
      if (r.header.get("X-Api-Key") != key_) {
        reply = {401, ""};
      } else if (failing) {
        reply = {500, "database is locked"};
      } else {
        Answer answer;
        {
          // The answer is copied under the lock and called after it is released. A slow answer
          // then does not hold up other requests, and one that calls on() does not deadlock on the
          // mutex.
          std::lock_guard lock(mu_);
          // The key is the method, a space and the path without its query: "GET /api/v3/series"
          // matches with or without a tvdbId, and the answer reads the query itself.
          if (auto it = routes_.find(r.method + " " + r.url.path); it != routes_.end()) answer = it->second;
        }
        if (answer) reply = answer(r);
      }
      w.header().set("Content-Type", "application/json");
      w.writeHeader(reply.first);
      (void)w.write(reply.second);
    });
  }
  // Registers an answer under "METHOD /path"; a second call for the same request replaces the
  // first.
  void on(const std::string& request, Answer answer) {
    std::lock_guard lock(mu_);
    routes_[request] = std::move(answer);
  }
  // The form for fixed replies. A string literal selects this overload because it is not callable,
  // while a lambda selects the one above.
  void on(const std::string& request, std::string body, int status = 200) {
    on(request, [body, status](http::Request&) { return std::pair<int, std::string>{status, body}; });
  }

  // Atomic because a test sets it while the server's handlers may be reading it.
  std::atomic<bool> failing{false};
  testing::FakeServer srv;

 private:
  std::string key_;
  // Guards routes_, which on() writes and the fallback reads. key_ needs no lock, as it does not
  // change after construction.
  std::mutex mu_;
  std::map<std::string, Answer> routes_;
};

// Runs the program against one working Radarr and a second instance that cannot answer. Members
// are destroyed in reverse order, so child_ goes before dir_ and radarr_, which it uses.
class ArrE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake's address goes into the environment, so radarr_ has to be listening before this
    // call. RADARR_URL ends in a slash on purpose of coverage: joined to "/api/v3/...", it must
    // still reach the fake's routes. VESKIT_OWNER_SUB names the same subject that owner() signs in
    // with.
    addr_ = startSearch(child_, dir_,
                        {"SSO_BASE=http://127.0.0.1:9", "SSO_APP_SLUG=tq", "SSO_CLIENT_ID=arr-e2e",
                         "SSO_CLIENT_SECRET=secret", "SSO_REDIRECT_URI=http://127.0.0.1/auth/callback",
                         std::string("SESSION_SECRET=") + kSecret, "AUTH_SCOPE=all", "VESKIT_OWNER_SUB=owner-sub",
                         "VESKIT_OWNER_EMAIL=", "RADARR_URL=" + radarr_.srv.url() + "/",
                         std::string("RADARR_API_KEY=") + kKey,
                         // Two names for one id: the registry refuses the second.
                         "RADARR_INSTANCES=4k, 4K", "RADARR_4K_URL=http://127.0.0.1:9"});
    // A fatal failure in SetUp makes the test body be skipped, so no test runs against an empty
    // address; the child's log tells why it did not start.
    ASSERT_FALSE(addr_.empty()) << child_.log();
  }

  // Sends one request as the given subject. An empty sub sends no cookie at all, which is how a
  // caller without a session is played; the name "alice" is the same for every subject, so only
  // sub sets them apart.
  http::ClientResponse send(const std::string& method, const std::string& target, const std::string& sub,
                            const std::string& body = {}) {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://" + addr_ + target;
    req.body = body;
    if (!sub.empty()) req.header.set("Cookie", "veskit_session=" + sessionToken(kSecret, "alice", sub));
    auto resp = client_.send(Context::withTimeout(Context::background(), 60s), req, tq::testing::kTestBodyLimit);
    // The streamed message is evaluated only when the check fails, so error() is not touched on a
    // successful response.
    EXPECT_TRUE(resp.has_value()) << target << ": " << resp.error().text();
    return resp ? std::move(*resp) : http::ClientResponse{};
  }
  // Calls as the owner and checks what each answer must have in common: the wanted status, the
  // no-store header and a body that parses as JSON. Refusals such as 502 and 405 go through the
  // same checks.
  json::Value owner(const std::string& method, const std::string& target, const std::string& body = {},
                    int want = 200) {
    auto resp = send(method, target, "owner-sub", body);
    EXPECT_EQ(resp.status, want) << target << ": " << resp.body;
    EXPECT_EQ(resp.header.get("Cache-Control"), "no-store, private") << target;
    auto v = json::parseWhole(resp.body);
    EXPECT_TRUE(v.has_value()) << resp.body;
    return v ? *v : json::Value();
  }

  FakeRadarr radarr_;
  TempDir dir_;
  std::string addr_;
  Child child_;
  http::HttpClient client_{http::ClientOptions{.timeout = 60s}};
};

TEST_F(ArrE2E, TheOwnerSearchesListsChecksAndRequests) {
  json::Value found = owner("GET", "/api/arr/search?q=heat&domain=films");
  // An ASSERT, because both items are read by index below.
  ASSERT_EQ(found.find("items")->items().size(), 2u);
  const json::Value& heat = found.find("items")->items()[0];
  EXPECT_EQ(heat.find("canonicalId")->str(), "tmdb:movie:949");
  EXPECT_EQ(heat.find("state")->str(), "available");
  EXPECT_EQ(heat.find("artwork")->str(), "https://img/heat.jpg");
  EXPECT_EQ(heat.find("providerId")->str(), "radarr");
  EXPECT_EQ(found.find("items")->items()[1].find("state")->str(), "missing");
  // The second instance has no key: it fails, the first one's answers count.
  auto failedOnly4k = [](const json::Value& v) {
    // True only when the list is present and holds exactly "radarr-4k", so a failure of the
    // working Radarr would show as well.
    const json::Value* failed = v.find("failed");
    return failed != nullptr && failed->items().size() == 1 && failed->items()[0].str() == "radarr-4k";
  };
  EXPECT_TRUE(failedOnly4k(found));

  json::Value details = owner("GET", "/api/arr/details?id=tmdb:movie:949");
  EXPECT_EQ(details.find("item")->find("title")->str(), "Heat");
  EXPECT_TRUE(details.find("children")->isArray());

  // Only Heat is listed: Ronin is known to the lookup and the queue but is not in the library
  // route's answer.
  json::Value library = owner("GET", "/api/arr/library");
  ASSERT_EQ(library.find("items")->items().size(), 1u);
  EXPECT_EQ(library.find("items")->items()[0].find("providerItemId")->str(), "12");
  EXPECT_TRUE(failedOnly4k(library));

  json::Value status = owner("GET", "/api/arr/status?id=tmdb:movie:949");
  EXPECT_EQ(status.find("state")->str(), "available");
  EXPECT_TRUE(failedOnly4k(status));
  // Named, only that instance is asked: nobody failed.
  status = owner("GET", "/api/arr/status?id=tmdb:movie:949&provider=radarr");
  EXPECT_EQ(status.find("state")->str(), "available");
  // A status keeps the `failed` key and sets it to null when nobody failed, so the test looks for
  // a null value, not for a missing key.
  EXPECT_TRUE(status.find("failed")->isNull());

  // No provider is named, yet the addition has to go to "radarr" and not to the second instance.
  // Ronin's library query comes back empty, so it is added and not reported as already held.
  json::Value requested = owner("POST", "/api/arr/request", R"({"canonicalId":"tmdb:movie:8195"})");
  EXPECT_TRUE(requested.find("accepted")->boolean());
  EXPECT_EQ(requested.find("detail")->str(), R"(added "Ronin" to Radarr and started a search)");
  EXPECT_EQ(requested.find("providerId")->str(), "radarr");
  // Goes through everything the fake received: each call must carry the key, and the body of the
  // addition is kept. If no addition arrived, the string stays empty and both searches below fail.
  std::string added;
  for (const auto& r : radarr_.srv.requests()) {
    EXPECT_EQ(r.header.get("X-Api-Key"), kKey) << r.target;
    if (r.method == "POST" && r.path == "/api/v3/movie") added = r.body;
  }
  // The genres appear only in the lookup record and "/films" only in the root folder answer, so
  // finding both shows that the addition was put together from the two.
  EXPECT_NE(added.find(R"("genres":["Action"])"), std::string::npos) << added;
  EXPECT_NE(added.find(R"("rootFolderPath":"/films")"), std::string::npos) << added;

  // A series id sent to Radarr by name is refused with 502 even though the provider exists, and a
  // GET on the request route gets 405.
  owner("POST", "/api/arr/request", R"({"canonicalId":"tvdb:series:73","providerId":"radarr"})", 502);
  owner("GET", "/api/arr/request", "", 405);
}

// A Radarr behind something that answers the addition with a redirect (a
// sign-in page in front of it, say) has added nothing: the request fails and
// names where it pointed, and the film is not sent on anywhere.
TEST_F(ArrE2E, AnAdditionAnsweredWithARedirectIsAFailure) {
  // Replaces the route set up by FakeRadarr. The GET side returns an empty list so that the film
  // counts as not held and the request gets as far as the addition.
  radarr_.srv.handle("/api/v3/movie", [](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "POST") {
      // A relative address with a query, so the error text expected below also shows how the
      // target is resolved and shortened.
      w.header().set("Location", "/login?next=%2Fapi%2Fv3%2Fmovie");
      w.writeHeader(302);
      return;
    }
    w.header().set("Content-Type", "application/json");
    (void)w.write("[]");
  });
  json::Value refused = owner("POST", "/api/arr/request", R"({"canonicalId":"tmdb:movie:8195"})", 502);
  EXPECT_FALSE(refused.find("accepted")->boolean());
  EXPECT_EQ(refused.find("providerId")->str(), "radarr");
  // "/login?next=..." is resolved against the fake's own address and reported without its query.
  EXPECT_EQ(refused.find("error")->str(),
            "Radarr redirected to " + radarr_.srv.url() + "/login; set its address to that server");
  // The redirect is reported but not followed: nothing may arrive at its target.
  EXPECT_EQ(radarr_.srv.requestCount("/login"), 0u);
}

TEST_F(ArrE2E, VisitorsAreToldNothingExists) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/arr/search?q=heat"}, {"GET", "/api/arr/details?id=tmdb:movie:949"},
      {"GET", "/api/arr/library"},       {"GET", "/api/arr/status?id=tmdb:movie:949"},
      {"POST", "/api/arr/request"},
  };
  // Drops whatever the program asked Radarr while starting, so the final check counts only calls
  // caused by the visitors.
  radarr_.srv.clearRequests();
  for (const auto& [method, target] : routes) {
    // An empty sub has no session; "visitor-sub" has a valid one that is not the owner's. Five
    // routes with two callers each make ten requests.
    for (const std::string sub : {"", "visitor-sub"}) {
      auto resp = send(method, target, sub, R"({"canonicalId":"tmdb:movie:8195"})");
      EXPECT_EQ(resp.status, 404) << target << " as " << sub;
      // The exact body is compared, newline included, so both kinds of caller get the same words
      // on every route.
      EXPECT_EQ(resp.body, "{\"error\":\"not found\"}\n") << target;
    }
  }
  // The refusal has to come before any work is done: not one of the ten requests may reach Radarr.
  EXPECT_TRUE(radarr_.srv.requests().empty());
}

TEST_F(ArrE2E, OverviewsShowRadarrAndItsQueue) {
  json::Value providers = owner("GET", "/api/providers");
  // Points into `providers`, which lives to the end of the test.
  const json::Value* radarr = nullptr;
  for (const auto& p : providers.find("providers")->items()) {
    if (p.find("id")->str() == "radarr") radarr = &p;
  }
  ASSERT_NE(radarr, nullptr) << child_.log();
  EXPECT_EQ(radarr->find("name")->str(), "Radarr");
  // A warning in Radarr's health list does not lower the state: it stays "healthy", and the
  // warning's text appears in the detail.
  EXPECT_EQ(radarr->find("health")->find("state")->str(), "healthy");
  EXPECT_EQ(radarr->find("health")->find("version")->str(), "5.2.6.8376");
  EXPECT_EQ(radarr->find("health")->find("detail")->str(), "1 warning(s) from Radarr: Indexers unavailable");

  json::Value activity = owner("GET", "/api/activity");
  ASSERT_EQ(activity.find("items")->items().size(), 1u);
  const json::Value& item = activity.find("items")->items()[0];
  EXPECT_EQ(item.find("canonicalId")->str(), "tmdb:movie:8195");
  EXPECT_EQ(item.find("title")->str(), "Ronin");
  EXPECT_EQ(item.find("stage")->str(), "downloading");
  // (1000 - 250) / 1000 = 0.75. The number's text is compared, so stray digits from rounding would
  // fail.
  EXPECT_EQ(item.find("progress")->numberText(), "0.75");
  // The instance at a closed port fails its queue read.
  ASSERT_NE(activity.find("failed"), nullptr);
  ASSERT_EQ(activity.find("failed")->items().size(), 1u);
  EXPECT_EQ(activity.find("failed")->items()[0].str(), "radarr-4k");
}

TEST_F(ArrE2E, ARefusedProviderIsLoggedAndLeftOut) {
  // The refusal happens at startup, so the log is read straight away, before any request. "4k" and
  // "4K" both lead to the id "radarr-4k".
  const std::string log = child_.log();
  EXPECT_NE(log.find("provider radarr-4k: provider id \"radarr-4k\" is already registered"), std::string::npos)
      << log;
  json::Value providers = owner("GET", "/api/providers");
  int count = 0;
  // Adds one for each match. One means that the first registration stayed and the refused one did
  // not show up as a second entry.
  for (const auto& p : providers.find("providers")->items()) count += p.find("id")->str() == "radarr-4k";
  EXPECT_EQ(count, 1);
}

const char* kSonarrKey = "sonarr-e2e-key";
const char* kLidarrKey = "lidarr-e2e-key";

// A held series whose lookup record lacks the episode counts its full record has.
const char* kWireLookup = R"({"id":5,"title":"Heat of the Night","tvdbId":81,"monitored":true})";
// The full record of the same series: 3 of 10 episodes become the subtitle, and seasons 1 and 0
// become the two children in the details.
const char* kWire = R"({"id":5,"title":"Heat of the Night","tvdbId":81,"year":1988,"monitored":true,
  "seasons":[{"seasonNumber":1,"monitored":true},{"seasonNumber":0,"monitored":false}],
  "statistics":{"episodeFileCount":3,"totalEpisodeCount":10}})";
// Has no id, so it is not held; it is the series the request test adds.
const char* kHeatWave = R"({"title":"Heat Wave","tvdbId":73,"year":2009,"network":"ABC",
  "seasons":[{"seasonNumber":1,"monitored":true}]})";
// Its foreignArtistId "hm1" becomes "mbid:artist:hm1". The same record is nested in the album
// lookup below.
const char* kHeatmiser = R"({"artistName":"Heatmiser","foreignArtistId":"hm1","artistType":"Group"})";

// Runs the program with one working instance of each manager, so a name in `failed` can only come
// from a test that makes one fail.
class ArrManagersE2E : public ::testing::Test {
 protected:
  // The routes are registered here, before SetUp starts the program, so calls it makes while
  // starting already find their answers.
  ArrManagersE2E() : sonarr_(kSonarrKey), lidarr_(kLidarrKey) {
    using Answer = std::pair<int, std::string>;
    sonarr_.on("GET /api/v3/system/status", R"({"appName":"Sonarr","version":"4.0.1.929"})");
    sonarr_.on("GET /api/v3/health", "[]");
    sonarr_.on("GET /api/v3/rootfolder", R"([{"id":1,"path":"/tv","accessible":true}])");
    sonarr_.on("GET /api/v3/qualityprofile", R"([{"id":6,"name":"HD"}])");
    sonarr_.on("POST /api/v3/command", R"({"id":1})", 201);
    // Episode 52 is season 1, episode 2 of the series with tvdbId 81, which gives
    // "tvdb:episode:81:1:2".
    sonarr_.on("GET /api/v3/queue", R"({"records":[{"seriesId":5,"episodeId":52,"seasonNumber":1,
        "status":"downloading","size":100,"sizeleft":50,"series":{"id":5,"title":"Heat of the Night","tvdbId":81},
        "episode":{"id":52,"seasonNumber":1,"episodeNumber":2,"title":"Pilot, Part 2"}}]})");
    // The text search returns the short record of the held series, without counts; they can only
    // be had from the routes that return kWire.
    sonarr_.on("GET /api/v3/series/lookup", [](http::Request& r) {
      const std::string term = r.queryValue("term");
      return Answer{200, term == "heat"       ? std::string("[") + kHeatWave + "," + kWireLookup + "]"
                         : term == "tvdb:73" ? std::string("[") + kHeatWave + "]"
                                             : "[]"};
    });
    sonarr_.on("GET /api/v3/series/5", kWire);
    // Episode 51 has a file and 52 has none, so the "downloading" expected for 52 has to come from
    // the queue.
    sonarr_.on("GET /api/v3/episode", R"([{"id":51,"seriesId":5,"seasonNumber":1,"episodeNumber":1,"hasFile":true},
        {"id":52,"seriesId":5,"seasonNumber":1,"episodeNumber":2,"title":"Pilot, Part 2","monitored":true}])");
    // Without a tvdbId this is the whole library. 81 finds the held series, and 73 finds nothing,
    // so Heat Wave can be added.
    sonarr_.on("GET /api/v3/series", [](http::Request& r) {
      const std::string tvdb = r.queryValue("tvdbId");
      return Answer{200, tvdb.empty() || tvdb == "81" ? std::string("[") + kWire + "]" : "[]"};
    });
    sonarr_.on("POST /api/v3/series", [](http::Request& r) { return Answer{201, r.readBody(1 << 20).value_or("")}; });

    lidarr_.on("GET /api/v1/system/status", R"({"appName":"Lidarr","version":"2.0.7.3849"})");
    lidarr_.on("GET /api/v1/health", "[]");
    lidarr_.on("GET /api/v1/rootfolder", R"([{"id":1,"path":"/music","accessible":true}])");
    lidarr_.on("GET /api/v1/qualityprofile", R"([{"id":2,"name":"Lossless"}])");
    lidarr_.on("GET /api/v1/metadataprofile", R"([{"id":1,"name":"Standard"}])");
    lidarr_.on("POST /api/v1/command", R"({"id":1})", 201);
    lidarr_.on("GET /api/v1/queue", R"({"records":[]})");
    // Answers both the text search and the lookup by id, "lidarr:hm1", which leads to the same
    // artist.
    lidarr_.on("GET /api/v1/artist/lookup", [](http::Request& r) {
      const std::string term = r.queryValue("term");
      return Answer{200, term == "heat" || term == "lidarr:hm1" ? std::string("[") + kHeatmiser + "]" : "[]"};
    });
    lidarr_.on("GET /api/v1/album/lookup", [](http::Request& r) {
      return Answer{200, r.queryValue("term") == "heat"
                             ? std::string(R"([{"title":"Heat","foreignAlbumId":"al1","artist":)") + kHeatmiser + "}]"
                             : "[]"};
    });
    // Lidarr holds nothing: it adds no block to the library, and the status of album al1 is
    // "missing".
    lidarr_.on("GET /api/v1/artist", "[]");
    lidarr_.on("GET /api/v1/album", "[]");
    lidarr_.on("POST /api/v1/artist", R"({"id":7,"artistName":"Heatmiser","foreignArtistId":"hm1"})", 201);
  }

  void SetUp() override {
    addr_ = startSearch(child_, dir_,
                        {"SSO_BASE=http://127.0.0.1:9", "SSO_APP_SLUG=tq", "SSO_CLIENT_ID=arr-e2e",
                         "SSO_CLIENT_SECRET=secret", "SSO_REDIRECT_URI=http://127.0.0.1/auth/callback",
                         std::string("SESSION_SECRET=") + kSecret, "AUTH_SCOPE=all", "VESKIT_OWNER_SUB=owner-sub",
                         "VESKIT_OWNER_EMAIL=", "RADARR_URL=" + radarr_.srv.url(), std::string("RADARR_API_KEY=") + kKey,
                         "SONARR_URL=" + sonarr_.srv.url(), std::string("SONARR_API_KEY=") + kSonarrKey,
                         "LIDARR_URL=" + lidarr_.srv.url(), std::string("LIDARR_API_KEY=") + kLidarrKey});
    ASSERT_FALSE(addr_.empty()) << child_.log();
  }

  // Like the other fixture's owner(), but accepts only 200 and does not check the cache header.
  json::Value owner(const std::string& method, const std::string& target, const std::string& body = {}) {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://" + addr_ + target;
    req.body = body;
    req.header.set("Cookie", "veskit_session=" + sessionToken(kSecret, "alice", "owner-sub"));
    auto resp = client_.send(Context::withTimeout(Context::background(), 60s), req, tq::testing::kTestBodyLimit);
    EXPECT_TRUE(resp.has_value()) << target << ": " << resp.error().text();
    if (!resp) return json::Value();
    EXPECT_EQ(resp->status, 200) << target << ": " << resp->body;
    auto v = json::parseWhole(resp->body);
    EXPECT_TRUE(v.has_value()) << resp->body;
    return v ? *v : json::Value();
  }

  // The canonical ids of a fan-out answer by provider, each provider's block
  // checked to arrive in one piece.
  static std::map<std::string, std::vector<std::string>> blocks(const json::Value& answer) {
    // For the providers a, a, b, a the fourth item fails: a is not the last one seen, yet it
    // already has an entry.
    std::map<std::string, std::vector<std::string>> out;
    std::string last;
    for (const auto& item : answer.find("items")->items()) {
      const std::string provider = item.find("providerId")->str();
      EXPECT_TRUE(provider == last || !out.contains(provider)) << provider << " answered in two blocks";
      out[provider].push_back(item.find("canonicalId")->str());
      last = provider;
    }
    return out;
  }
  // A missing `failed` and a null one both give an empty list, since searches leave the key out
  // while a status sets it to null.
  static std::vector<std::string> failed(const json::Value& answer) {
    std::vector<std::string> out;
    if (const json::Value* f = answer.find("failed"); f != nullptr && !f->isNull()) {
      for (const auto& id : f->items()) out.push_back(id.str());
    }
    return out;
  }
  // Clears what all three servers recorded, so a later check sees only the calls made after it.
  void forget() {
    radarr_.srv.clearRequests();
    sonarr_.srv.clearRequests();
    lidarr_.srv.clearRequests();
  }

  FakeRadarr radarr_;
  FakeManager sonarr_;
  FakeManager lidarr_;
  TempDir dir_;
  std::string addr_;
  Child child_;
  http::HttpClient client_{http::ClientOptions{.timeout = 60s}};
};

TEST_F(ArrManagersE2E, TheThreeManagersAnswerSideBySide) {
  json::Value found = owner("GET", "/api/arr/search?q=heat");
  using Ids = std::vector<std::string>;
  // Within a provider the order counts: Lidarr's artist comes before its album. The order of the
  // providers is not checked, because the map sorts them.
  const std::map<std::string, Ids> all = {{"lidarr", {"mbid:artist:hm1", "mbid:album:al1"}},
                                          {"radarr", {"tmdb:movie:949", "tmdb:movie:8195"}},
                                          {"sonarr", {"tvdb:series:73", "tvdb:series:81"}}};
  EXPECT_EQ(blocks(found), all);
  // A search in which nobody failed leaves the key out altogether.
  EXPECT_EQ(found.find("failed"), nullptr);
  for (const auto& item : found.find("items")->items()) {
    // The comparison above already requires this series to be present, so the loop cannot pass by
    // finding nothing.
    if (item.find("canonicalId")->str() == "tvdb:series:81") {
      EXPECT_EQ(item.find("subtitle")->str(), "3 of 10 episodes");  // from the full record
      EXPECT_EQ(item.find("state")->str(), "available");
    }
  }

  // Every manager is asked and judges the domain itself: a television search
  // leaves Lidarr silent.
  forget();
  found = owner("GET", "/api/arr/search?q=heat&domain=tv");
  // Radarr's two films stay in a television search: it is not silenced by the domain "tv" as
  // Lidarr is.
  EXPECT_EQ(blocks(found), (std::map<std::string, Ids>{{"radarr", all.at("radarr")}, {"sonarr", all.at("sonarr")}}));
  EXPECT_TRUE(lidarr_.srv.requests().empty());

  // Each id reaches only its own manager's server: a status asks only the
  // managers of the id's domain, and the other video manager refuses the
  // id's scheme without a call.
  struct StatusCase {
    const char* id;
    const char* state;
    bool radarr, sonarr, lidarr;  // whose server was called
  };
  // Each row gives the id, the expected state and which servers may be called. The episode row is
  // "downloading" through Sonarr's queue, while its series counts as "available" with 3 of 10
  // episodes.
  for (const StatusCase& c : std::vector<StatusCase>{{"tvdb:series:81", "available", false, true, false},
                                             {"tvdb:episode:81:1:2", "downloading", false, true, false},
                                             {"mbid:album:al1", "missing", false, false, true},
                                             {"tmdb:movie:949", "available", true, false, false}}) {
    SCOPED_TRACE(c.id);
    // Needed for each row, or the calls of the previous one would count as calls of this one.
    forget();
    json::Value status = owner("GET", std::string("/api/arr/status?id=") + c.id);
    EXPECT_EQ(status.find("state")->str(), c.state);
    EXPECT_TRUE(status.find("failed")->isNull());
    EXPECT_EQ(!radarr_.srv.requests().empty(), c.radarr);
    EXPECT_EQ(!sonarr_.srv.requests().empty(), c.sonarr);
    EXPECT_EQ(!lidarr_.srv.requests().empty(), c.lidarr);
  }

  json::Value library = owner("GET", "/api/arr/library");
  EXPECT_EQ(blocks(library), (std::map<std::string, Ids>{{"radarr", {"tmdb:movie:949"}}, {"sonarr", {"tvdb:series:81"}}}));

  json::Value details = owner("GET", "/api/arr/details?id=tvdb:series:81&provider=sonarr");
  EXPECT_EQ(details.find("item")->find("title")->str(), "Heat of the Night");
  // Season 0 is listed second in the record but comes first here, under the title "Specials".
  ASSERT_EQ(details.find("children")->items().size(), 2u);
  EXPECT_EQ(details.find("children")->items()[0].find("title")->str(), "Specials");

  json::Value series = owner("POST", "/api/arr/request", R"({"canonicalId":"tvdb:series:73","providerId":"sonarr"})");
  EXPECT_TRUE(series.find("accepted")->boolean());
  EXPECT_EQ(series.find("detail")->str(), R"(added "Heat Wave" to Sonarr and started looking for every episode)");
  // Unnamed, a music id goes to the one music manager.
  json::Value artist = owner("POST", "/api/arr/request", R"({"canonicalId":"mbid:artist:hm1"})");
  EXPECT_TRUE(artist.find("accepted")->boolean());
  EXPECT_EQ(artist.find("providerId")->str(), "lidarr");
  EXPECT_EQ(artist.find("detail")->str(), R"(Lidarr is looking for "Heatmiser")");

  json::Value activity = owner("GET", "/api/activity");
  bool episode = false;
  for (const auto& item : activity.find("items")->items()) {
    // Radarr's queue adds an item of its own, so only Sonarr's are checked; the flag then makes
    // sure that there was one.
    if (item.find("providerId")->str() != "sonarr") continue;
    episode = true;
    EXPECT_EQ(item.find("canonicalId")->str(), "tvdb:episode:81:1:2");
    // Made of the series title, a dash, season 1 and episode 2 padded to two digits, and the
    // episode's title.
    EXPECT_EQ(item.find("title")->str(), "Heat of the Night \u2014 S01E02 Pilot, Part 2");
  }
  EXPECT_TRUE(episode) << activity.find("items")->items().size();

  json::Value providers = owner("GET", "/api/providers");
  std::map<std::string, std::string> health;
  for (const auto& p : providers.find("providers")->items()) {
    health[p.find("id")->str()] = p.find("health")->find("state")->str();
  }
  // A provider missing from the overview reads as an empty string here and fails the comparison.
  EXPECT_EQ(health["sonarr"], "healthy");
  EXPECT_EQ(health["lidarr"], "healthy");
}

TEST_F(ArrManagersE2E, AFailingLidarrShowsInFailedWhileTheOthersAnswer) {
  // Set after SetUp, so Lidarr was still answering while the program started and fails only from
  // here on.
  lidarr_.failing = true;
  using Ids = std::vector<std::string>;
  json::Value found = owner("GET", "/api/arr/search?q=heat");
  EXPECT_EQ(blocks(found), (std::map<std::string, Ids>{{"radarr", {"tmdb:movie:949", "tmdb:movie:8195"}},
                                                       {"sonarr", {"tvdb:series:73", "tvdb:series:81"}}}));
  EXPECT_EQ(failed(found), Ids{"lidarr"});

  json::Value library = owner("GET", "/api/arr/library");
  EXPECT_EQ(blocks(library).size(), 2u);
  EXPECT_EQ(failed(library), Ids{"lidarr"});

  json::Value music = owner("GET", "/api/arr/status?id=mbid:artist:hm1");
  // With the only music manager failing, the state is "unknown" and not "missing": a failed call
  // is no proof that the artist is not held.
  EXPECT_EQ(music.find("state")->str(), "unknown");
  EXPECT_EQ(failed(music), Ids{"lidarr"});
  // Lidarr is not asked about a film, so its failure does not show.
  json::Value film = owner("GET", "/api/arr/status?id=tmdb:movie:949");
  EXPECT_EQ(film.find("state")->str(), "available");
  EXPECT_TRUE(film.find("failed")->isNull());

  json::Value providers = owner("GET", "/api/providers");
  for (const auto& p : providers.find("providers")->items()) {
    if (p.find("id")->str() != "lidarr") continue;
    // The provider stays in the overview as "degraded", and the detail names the HTTP status
    // without the body the fake sent.
    EXPECT_EQ(p.find("health")->find("state")->str(), "degraded");
    EXPECT_EQ(p.find("health")->find("detail")->str(), "Lidarr answered its status check with HTTP 500");
  }
}

}  // namespace
}  // namespace tq::e2e
