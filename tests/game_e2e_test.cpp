// The real tq-search binary with RomM and Romarr configured (played by fakes
// on loopback): the owner searches, describes and requests games through the
// game routes, a visitor is told nothing exists, and the provider overview
// lists both services.
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth_e2e_support.h"
#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/json/value.h"
#include "platform/testing/body_limit.h"
#include "platform/testing/fake_server.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;
using tq::testing::FakeServer;

// Drives the game routes of a real server process whose two game services are fakes with canned
// answers. Each test gets fresh fakes and a fresh process from the fixture, sends requests over
// HTTP, then checks both the server's answer and, where it matters, what the fakes were asked. Who
// is calling depends only on the session cookie, which the tests sign themselves with this secret,
// so the server must be started with the same one.
constexpr const char* kSecret = "game-e2e-session-secret";
// "Zelda" on "snes" in the Romarr provider's id scheme.
constexpr const char* kRomarrZelda = "romarr:game:snes~WmVsZGE";

// Gives a shared null for a missing member, so lookups can be nested without checking each step.
// Absent and null therefore look alike; a test that a member is absent has to use find() itself.
// The reference points into `v`, which must outlive it.
const json::Value& at(const json::Value& v, std::string_view name) {
  static const json::Value null;
  const json::Value* m = v.find(name);
  return m ? *m : null;
}

class GameRoutes : public ::testing::Test {
 protected:
  // The fakes get their answers before the server starts, because it already calls them during
  // start-up.
  void SetUp() override {
    // RomM: a heartbeat, tokens, one ROM, and the emulator loader (so the
    // start-up play check passes).
    romm_.reply("/api/heartbeat", 200, R"({"SYSTEM":{"VERSION":"3.10.2","SHOW_SETUP_WIZARD":false}})");
    // The access token given out here is the one the details test later expects in the
    // Authorization header.
    romm_.reply("/api/token", 200, R"({"access_token":"tok","token_type":"bearer","expires":3600})");
    romm_.reply("/api/platforms", 200, "[]");
    romm_.reply("/api/roms/7", 200, R"({"id":7,"name":"Zelda","platform_display_name":"Super Nintendo"})");
    romm_.reply("/assets/emulatorjs/data/loader.js", 200, "var EJS;", "text/javascript");
    // Romarr: healthy, one release candidate, and a request it takes.
    romarr_.reply("/api/v1/system/status", 200,
                  R"({"version":"0.9","prowlarr":true,"qbittorrent":true,"romm":true,"libraries":[],"clients":[]})");
    // The candidate's id comes back in the search test as romarr:release:c1.
    romarr_.reply("/api/v1/release", 200, R"({"found":1,"accepted":1,"items":[
        {"id":"c1","title":"Zelda [USA]","indexer":"Nyaa","accepted":true,"reasons":[]}]})");
    romarr_.reply("/api/request", 200, R"({"ok":true})");
    romarr_.reply("/api/v1/queue", 200, R"({"items":[]})");
    romarr_.reply("/api/v1/wanted/missing", 200, R"({"items":[]})");

    // VESKIT_OWNER_SUB has to equal the subject that call() builds: "owner" becomes "owner-sub",
    // while "visitor" becomes "visitor-sub" and does not match. ROMM_URL is given with a slash at
    // its end, and the play address expected later has just one there, so the server must not
    // double it.
    addr_ = startSearch(child_, dir_,
                        {"SSO_BASE=http://127.0.0.1:9", "SSO_APP_SLUG=tq", "SSO_CLIENT_ID=game-e2e",
                         "SSO_CLIENT_SECRET=secret", "SSO_REDIRECT_URI=http://127.0.0.1/auth/callback",
                         std::string("SESSION_SECRET=") + kSecret, "AUTH_SCOPE=all", "VESKIT_OWNER_SUB=owner-sub",
                         "VESKIT_OWNER_EMAIL=", "ROMM_URL=" + romm_.url() + "/", "ROMM_USERNAME=owner",
                         "ROMM_PASSWORD=pw", "ROMARR_URL=" + romarr_.url(), "ROMARR_API_KEY=romarr-key"});
    // A fatal failure in SetUp keeps the test's body from running against a server that is not
    // there.
    ASSERT_FALSE(addr_.empty()) << child_.log();
  }

  // Sends one request as `who`; an empty name sends no cookie at all. When no answer arrives the
  // failure is recorded and an empty response returned, since googletest's ASSERT macros cannot be
  // used in a function that returns a value.
  http::ClientResponse call(const std::string& method, const std::string& target, const std::string& who,
                            std::string body = {}) {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://" + addr_ + target;
    if (!who.empty()) req.header.set("Cookie", "veskit_session=" + sessionToken(kSecret, who, who + "-sub"));
    req.body = std::move(body);
    auto resp = client_.send(Context::withTimeout(Context::background(), 30s), req, tq::testing::kTestBodyLimit);
    EXPECT_TRUE(resp.has_value()) << target << ": " << resp.error().text();
    return resp ? std::move(*resp) : http::ClientResponse{};
  }

  // For requests that must succeed: it checks for status 200, for JSON, and that the answer is
  // barred from caches. Expected refusals go through call() instead.
  json::Value owner(const std::string& method, const std::string& target, std::string body = {}) {
    auto resp = call(method, target, "owner", std::move(body));
    EXPECT_EQ(resp.status, 200) << target << ": " << resp.body;
    EXPECT_EQ(resp.header.get("Cache-Control"), "no-store, private") << target;
    auto v = json::parseWhole(resp.body);
    EXPECT_TRUE(v) << resp.body;
    return v ? *v : json::Value{};
  }

  // Members are destroyed in reverse order, so the child goes before its directory and before the
  // fakes it talks to.
  FakeServer romm_;
  FakeServer romarr_;
  TempDir dir_;
  std::string addr_;
  Child child_;
  http::HttpClient client_{http::ClientOptions{.timeout = 30s}};
};

TEST_F(GameRoutes, OwnerSearchesDescribesAndRequests) {
  json::Value found = owner("GET", "/api/game/search?q=zelda");
  ASSERT_EQ(at(found, "items").items().size(), 1u) << child_.log();
  EXPECT_EQ(at(at(found, "items").items()[0], "canonicalId").str(), "romarr:release:c1");
  // Uses find() because at() would give null for a missing member as well.
  EXPECT_EQ(found.find("failed"), nullptr);

  // A RomM title is offered to Romarr first, which passes, then RomM answers
  // with its play page (the start-up check found the emulator).
  json::Value rom = owner("GET", "/api/game/details?id=romm:release:7");
  EXPECT_EQ(at(rom, "providerId").str(), "romm");
  EXPECT_EQ(at(at(rom, "item"), "title").str(), "Zelda");
  EXPECT_EQ(at(rom, "playUrl").str(), romm_.url() + "/console/rom/7/play");
  // The fake's list also holds the start-up calls, so only fetches of this ROM are checked. The
  // loop alone would pass with no such fetch; the title above is what shows there was one.
  for (const auto& r : romm_.requests()) {
    if (r.path == "/api/roms/7") EXPECT_EQ(r.header.get("Authorization"), "Bearer tok");
  }

  json::Value game = owner("GET", std::string("/api/game/details?id=") + kRomarrZelda);
  EXPECT_EQ(at(game, "providerId").str(), "romarr");
  // The one child is the release candidate that the fake Romarr offers.
  EXPECT_EQ(at(game, "children").items().size(), 1u);
  EXPECT_EQ(game.find("playUrl"), nullptr);

  // Doubled braces are how fmt writes a single one, so the body is
  // {"canonicalId":"romarr:game:snes~WmVsZGE"}.
  json::Value requested = owner("POST", "/api/game/request", fmt::format(R"({{"canonicalId":"{}"}})", kRomarrZelda));
  EXPECT_TRUE(at(requested, "accepted").isBool() && at(requested, "accepted").boolean());
  EXPECT_EQ(at(requested, "detail").str(), "accepted");
  EXPECT_EQ(at(requested, "providerId").str(), "romarr");
  // Relies on the game request being the last call the server made to Romarr.
  auto posted = romarr_.requests().back();
  EXPECT_EQ(posted.path, "/api/request");
  // The server has to take the id apart: Romarr is sent the plain title and platform, not the
  // canonical id.
  EXPECT_EQ(posted.body, R"({"game":"Zelda","platform":"snes"})");
  EXPECT_EQ(posted.header.get("X-Api-Key"), "romarr-key");

  // An id whose prefix belongs to neither provider gets a 404 that names the id, unlike the bare
  // "not found" that visitors see.
  auto unknown = call("GET", "/api/game/details?id=tmdb:movie:1", "owner");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"no configured game provider can describe tmdb:movie:1\"}\n");
}

TEST_F(GameRoutes, VisitorsAreToldNothingExists) {
  // First no session at all, then a properly signed one that is not the owner's; both must get the
  // same answer.
  for (const std::string who : {"", "visitor"}) {
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/game/search?q=zelda"},
             {"GET", "/api/game/details?id=romm:release:7"},
             {"GET", "/api/game/library"},
             {"GET", "/api/game/status?id=romm:release:7"},
             {"POST", "/api/game/request"},
         }) {
      // The body goes with every request, so the POST cannot be turned away merely for lacking an
      // id.
      auto resp = call(method, target, who, R"({"canonicalId":"romarr:release:c1"})");
      EXPECT_EQ(resp.status, 404) << who << " " << target;
      EXPECT_EQ(resp.body, "{\"error\":\"not found\"}\n") << who << " " << target;
    }
  }
  // The refusal has to come before a provider is asked, not after. The fakes are new for each
  // test, so zero means that this server never called these paths.
  EXPECT_EQ(romarr_.requestCount("/api/v1/release"), 0u);
  EXPECT_EQ(romarr_.requestCount("/api/request"), 0u);
}

TEST_F(GameRoutes, ProviderOverviewListsBoth) {
  json::Value overview = owner("GET", "/api/providers");
  std::vector<std::string> ids;
  // Left out of the ids, yet its domain is still expected in the list at the end.
  for (const auto& p : at(overview, "providers").items()) {
    // The linear engine is always registered; its health is its own matter.
    if (at(p, "id").str() == "vesk-linear") continue;
    ids.push_back(at(p, "id").str());
    EXPECT_EQ(at(at(p, "health"), "state").str(), "healthy") << at(p, "id").str();
    if (at(p, "id").str() == "romm") {
      const auto& roles = at(p, "roles").items();
      // Fatal on purpose: the next line reads the second role, which must exist. "play" is
      // expected there because the fake serves the emulator's loader.
      ASSERT_EQ(roles.size(), 2u);
      EXPECT_EQ(roles[1].str(), "play");
    }
  }
  // The order counts too: Romarr comes before RomM.
  EXPECT_EQ(ids, std::vector<std::string>({"romarr", "romm"}));
  // The game providers' domain, beside the linear engine's "video".
  std::vector<std::string> domains;
  for (const auto& d : at(overview, "domains").items()) domains.push_back(d.str());
  // Two game providers, but "game" appears once.
  EXPECT_EQ(domains, std::vector<std::string>({"game", "video"}));
}

}  // namespace
}  // namespace tq::e2e
