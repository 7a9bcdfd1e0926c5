// The real tq-search with a Radarr played by a fake: the owner searches,
// reads details, the library and a status, and requests a film through the
// request routes; the provider and activity overviews show the Radarr and
// its queue; everyone else is told the routes do not exist.
#include <gtest/gtest.h>

#include <mutex>

#include "auth_e2e_support.h"
#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/json/value.h"
#include "platform/testing/fake_server.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "arr-e2e-session-secret";
constexpr const char* kKey = "radarr-e2e-key";

const char* kHeat = R"j({"id":12,"title":"Heat","year":1995,"tmdbId":949,"hasFile":true,"movieFileId":3,
  "monitored":true,"path":"/films/Heat (1995)","images":[{"coverType":"poster","remoteUrl":"https://img/heat.jpg"}]})j";
const char* kRonin = R"({"id":0,"title":"Ronin","year":1998,"tmdbId":8195,"monitored":false,
  "remotePoster":"https://img/ronin.jpg","genres":["Action"]})";

// Radarr as the owner runs it, answering only requests that carry its key.
class FakeRadarr {
 public:
  FakeRadarr() {
    auto json = [this](std::string body, int status = 200) {
      return [this, body, status](http::ResponseWriter& w, http::Request& r) {
        w.header().set("Content-Type", "application/json");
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
    srv.handle("/api/v3/queue", json(R"({"totalRecords":1,"records":[{"movieId":44,"title":"Ronin.1998.1080p",
        "status":"downloading","size":1000,"sizeleft":250,"movie":{"id":44,"title":"Ronin","tmdbId":8195}}]})"));
    srv.handle("/api/v3/movie/lookup", [this, json](http::ResponseWriter& w, http::Request& r) {
      const std::string term = r.queryValue("term");
      json(term == "heat" ? std::string("[") + kHeat + "," + kRonin + "]"
           : term == "tmdb:8195" ? std::string("[") + kRonin + "]"
                                 : "[]")(w, r);
    });
    srv.handle("/api/v3/movie", [this, json](http::ResponseWriter& w, http::Request& r) {
      if (r.method == "POST") {
        std::string body = r.readBody(1 << 20).value_or("");
        json(body, 201)(w, r);
        return;
      }
      const std::string tmdb = r.queryValue("tmdbId");
      json(tmdb.empty() || tmdb == "949" ? std::string("[") + kHeat + "]" : "[]")(w, r);
    });
  }
  testing::FakeServer srv;
};

class ArrE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = startSearch(child_, dir_,
                        {"SSO_BASE=http://127.0.0.1:9", "SSO_APP_SLUG=tq", "SSO_CLIENT_ID=arr-e2e",
                         "SSO_CLIENT_SECRET=secret", "SSO_REDIRECT_URI=http://127.0.0.1/auth/callback",
                         std::string("SESSION_SECRET=") + kSecret, "AUTH_SCOPE=all", "VESKIT_OWNER_SUB=owner-sub",
                         "VESKIT_OWNER_EMAIL=", "RADARR_URL=" + radarr_.srv.url() + "/",
                         std::string("RADARR_API_KEY=") + kKey,
                         // Two names for one id: the registry refuses the second.
                         "RADARR_INSTANCES=4k, 4K", "RADARR_4K_URL=http://127.0.0.1:9"});
    ASSERT_FALSE(addr_.empty()) << child_.log();
  }

  http::ClientResponse send(const std::string& method, const std::string& target, const std::string& sub,
                            const std::string& body = {}) {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://" + addr_ + target;
    req.body = body;
    if (!sub.empty()) req.header.set("Cookie", "veskit_session=" + sessionToken(kSecret, "alice", sub));
    auto resp = client_.send(Context::withTimeout(Context::background(), 60s), req);
    EXPECT_TRUE(resp.has_value()) << target << ": " << resp.error().text();
    return resp ? std::move(*resp) : http::ClientResponse{};
  }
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
  ASSERT_EQ(found.find("items")->items().size(), 2u);
  const json::Value& heat = found.find("items")->items()[0];
  EXPECT_EQ(heat.find("canonicalId")->str(), "tmdb:movie:949");
  EXPECT_EQ(heat.find("state")->str(), "available");
  EXPECT_EQ(heat.find("artwork")->str(), "https://img/heat.jpg");
  EXPECT_EQ(heat.find("providerId")->str(), "radarr");
  EXPECT_EQ(found.find("items")->items()[1].find("state")->str(), "missing");
  // The second instance has no key: it fails, the first one's answers count.
  auto failedOnly4k = [](const json::Value& v) {
    const json::Value* failed = v.find("failed");
    return failed != nullptr && failed->items().size() == 1 && failed->items()[0].str() == "radarr-4k";
  };
  EXPECT_TRUE(failedOnly4k(found));

  json::Value details = owner("GET", "/api/arr/details?id=tmdb:movie:949");
  EXPECT_EQ(details.find("item")->find("title")->str(), "Heat");
  EXPECT_TRUE(details.find("children")->isArray());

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
  EXPECT_TRUE(status.find("failed")->isNull());

  json::Value requested = owner("POST", "/api/arr/request", R"({"canonicalId":"tmdb:movie:8195"})");
  EXPECT_TRUE(requested.find("accepted")->boolean());
  EXPECT_EQ(requested.find("detail")->str(), R"(added "Ronin" to Radarr and started a search)");
  EXPECT_EQ(requested.find("providerId")->str(), "radarr");
  std::string added;
  for (const auto& r : radarr_.srv.requests()) {
    EXPECT_EQ(r.header.get("X-Api-Key"), kKey) << r.target;
    if (r.method == "POST" && r.path == "/api/v3/movie") added = r.body;
  }
  EXPECT_NE(added.find(R"("genres":["Action"])"), std::string::npos) << added;
  EXPECT_NE(added.find(R"("rootFolderPath":"/films")"), std::string::npos) << added;

  owner("POST", "/api/arr/request", R"({"canonicalId":"tvdb:series:73","providerId":"radarr"})", 502);
  owner("GET", "/api/arr/request", "", 405);
}

TEST_F(ArrE2E, VisitorsAreToldNothingExists) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/arr/search?q=heat"}, {"GET", "/api/arr/details?id=tmdb:movie:949"},
      {"GET", "/api/arr/library"},       {"GET", "/api/arr/status?id=tmdb:movie:949"},
      {"POST", "/api/arr/request"},
  };
  radarr_.srv.clearRequests();
  for (const auto& [method, target] : routes) {
    for (const std::string sub : {"", "visitor-sub"}) {
      auto resp = send(method, target, sub, R"({"canonicalId":"tmdb:movie:8195"})");
      EXPECT_EQ(resp.status, 404) << target << " as " << sub;
      EXPECT_EQ(resp.body, "{\"error\":\"not found\"}\n") << target;
    }
  }
  EXPECT_TRUE(radarr_.srv.requests().empty());
}

TEST_F(ArrE2E, OverviewsShowRadarrAndItsQueue) {
  json::Value providers = owner("GET", "/api/providers");
  const json::Value* radarr = nullptr;
  for (const auto& p : providers.find("providers")->items()) {
    if (p.find("id")->str() == "radarr") radarr = &p;
  }
  ASSERT_NE(radarr, nullptr) << child_.log();
  EXPECT_EQ(radarr->find("name")->str(), "Radarr");
  EXPECT_EQ(radarr->find("health")->find("state")->str(), "healthy");
  EXPECT_EQ(radarr->find("health")->find("version")->str(), "5.2.6.8376");
  EXPECT_EQ(radarr->find("health")->find("detail")->str(), "1 warning(s) from Radarr: Indexers unavailable");

  json::Value activity = owner("GET", "/api/activity");
  ASSERT_EQ(activity.find("items")->items().size(), 1u);
  const json::Value& item = activity.find("items")->items()[0];
  EXPECT_EQ(item.find("canonicalId")->str(), "tmdb:movie:8195");
  EXPECT_EQ(item.find("title")->str(), "Ronin");
  EXPECT_EQ(item.find("stage")->str(), "downloading");
  EXPECT_EQ(item.find("progress")->numberText(), "0.75");
  // The instance at a closed port fails its queue read.
  ASSERT_NE(activity.find("failed"), nullptr);
  ASSERT_EQ(activity.find("failed")->items().size(), 1u);
  EXPECT_EQ(activity.find("failed")->items()[0].str(), "radarr-4k");
}

TEST_F(ArrE2E, ARefusedProviderIsLoggedAndLeftOut) {
  const std::string log = child_.log();
  EXPECT_NE(log.find("provider radarr-4k: provider id \"radarr-4k\" is already registered"), std::string::npos)
      << log;
  json::Value providers = owner("GET", "/api/providers");
  int count = 0;
  for (const auto& p : providers.find("providers")->items()) count += p.find("id")->str() == "radarr-4k";
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace tq::e2e
