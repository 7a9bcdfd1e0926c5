// Linear channels through the real binary with a state directory: the owner
// creates, edits, reorders and deletes channels and reads them back; a
// visitor sees only channels of public sources and gets "not found" for the
// others; a restart keeps every definition and schedule.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "auth_e2e_support.h"
#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/json/value.h"
#include "platform/sys/file.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "linear-session-secret";
// The built-in channels, created at the first start.
constexpr const char* kSeededCartoons = "nostalgia-cartoons#901:Nostalgia Cartoons:empty";
constexpr const char* kSeededClassics = "nostalgia-classic-tv#902:Nostalgia Classic TV:empty";

class LinearE2E : public ::testing::Test {
 protected:
  void start() {
    child_ = std::make_unique<Child>();
    addr_ = startSearch(*child_, dir_,
                        {"SSO_BASE=http://127.0.0.1:9", "SSO_APP_SLUG=tq", "SSO_CLIENT_ID=linear",
                         "SSO_CLIENT_SECRET=secret", "SSO_REDIRECT_URI=http://127.0.0.1/auth/callback",
                         std::string("SESSION_SECRET=") + kSecret, "AUTH_SCOPE=tv", "VESKIT_OWNER_SUB=owner-sub",
                         "VESKIT_OWNER_EMAIL=", "JELLYFIN_URL=", "PLEX_URL=", "LINEAR_STATE_DIR= " + stateDir() + " "});
    ASSERT_FALSE(addr_.empty()) << child_->log();
  }
  std::string stateDir() const { return dir_.path() + "/state/linear"; }

  http::ClientResponse call(const std::string& method, const std::string& target, bool owner,
                            const std::string& body = "") {
    return callSearch(client_, addr_, owner ? kSecret : "", method, target, body);
  }

  // The channel ids of the list, in order, with each row's name and number.
  std::vector<std::string> rows(bool owner) {
    auto resp = call("GET", "/api/v1/linear/channels", owner);
    EXPECT_EQ(resp.status, 200) << resp.body;
    auto v = json::parseWhole(resp.body);
    EXPECT_TRUE(v.has_value()) << resp.body;
    std::vector<std::string> out;
    if (!v) return out;
    const json::Value* list = v->find("channels");
    if (list == nullptr) return out;
    for (const auto& row : list->items()) {
      out.push_back(fmt::format("{}#{}:{}:{}", row.find("id")->str(), row.find("number")->numberText(),
                                row.find("name")->str(), row.find("status")->str()));
    }
    return out;
  }

  TempDir dir_;
  std::string addr_;
  std::unique_ptr<Child> child_;
  http::HttpClient client_{http::ClientOptions{.timeout = 30s}};
};

TEST_F(LinearE2E, OwnerManagesChannelsAndARestartKeepsThem) {
  start();
  const std::string plex = R"({"id":"home","number":2,"name":"Home movies","enabled":true,"sourceProvider":"plex"})";
  const std::string archive = R"({"id":"cartoons","number":1,"name":"Cartoons","enabled":true,"sourceProvider":"archive","timezone":"Europe/Paris"})";
  for (const auto& body : {plex, archive}) {
    auto saved = call("POST", "/api/v1/linear/channels", true, body);
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.header.get("Cache-Control"), "no-store, private");
    EXPECT_NE(saved.body.find("\"scheduleStrategy\":\"CYCLIC_SHUFFLE\""), std::string::npos) << saved.body;
  }
  // Nothing serves these providers in this test (the archive is out of
  // reach), so every channel, the two built-in ones too, says why it is empty.
  EXPECT_EQ(rows(true), (std::vector<std::string>{"cartoons#1:Cartoons:empty", "home#2:Home movies:empty",
                                                  kSeededCartoons, kSeededClassics}));

  // Edit a name, then reorder by swapping the numbers through a free one.
  auto renamed = call("POST", "/api/v1/linear/channels", true,
                      R"({"id":"home","number":3,"name":"Our films","enabled":true,"sourceProvider":"plex"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  ASSERT_EQ(call("POST", "/api/v1/linear/channels", true,
                 R"({"id":"cartoons","number":4,"name":"Cartoons","enabled":true,"sourceProvider":"archive","timezone":"Europe/Paris"})")
                .status,
            200);
  EXPECT_EQ(rows(true), (std::vector<std::string>{"home#3:Our films:empty", "cartoons#4:Cartoons:empty",
                                                  kSeededCartoons, kSeededClassics}));
  auto clash = call("POST", "/api/v1/linear/channels", true,
                    R"({"id":"other","number":3,"name":"Other","sourceProvider":"plex"})");
  EXPECT_EQ(clash.status, 400);
  EXPECT_EQ(clash.body, "{\"error\":\"channel number 3 is already used by \\\"Our films\\\"\"}\n");

  // A visitor sees only channels of public sources (the archive's), cannot
  // change anything, and a private channel does not exist for them.
  EXPECT_EQ(rows(false), (std::vector<std::string>{"cartoons#4:Cartoons:empty", kSeededCartoons, kSeededClassics}));
  auto visitorList = call("GET", "/api/v1/linear/channels", false);
  EXPECT_EQ(visitorList.header.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(visitorList.header.get("Cache-Control"), "public, max-age=60");
  auto now = call("GET", "/api/v1/linear/now?channel=home", false);
  EXPECT_EQ(now.status, 404);
  EXPECT_NE(now.body.find("\"state\":\"unknown\""), std::string::npos) << now.body;
  EXPECT_NE(now.body.find(R"("detail":"no channel \"home\"")"), std::string::npos) << now.body;
  EXPECT_EQ(call("GET", "/api/v1/linear/stream?channel=home", false).status, 404);
  EXPECT_EQ(call("DELETE", "/api/v1/linear/channels?id=home", false).status, 404);
  EXPECT_EQ(call("POST", "/api/v1/linear/preview", false, plex).body, "{\"error\":\"not found\"}\n");
  EXPECT_EQ(call("OPTIONS", "/api/v1/linear/channels", false).status, 204);
  auto guide = call("GET", "/api/v1/linear/guide", false);
  EXPECT_EQ(guide.status, 200);
  EXPECT_EQ(guide.body.rfind("{\"programs\":[],\"serverNow\":", 0), 0u) << guide.body;

  // The owner sees the channel's state; then deletes the other.
  auto ownerNow = call("GET", "/api/v1/linear/now?channel=home&tz=Europe/Paris", true);
  EXPECT_EQ(ownerNow.status, 200) << ownerNow.body;
  EXPECT_NE(ownerNow.body.find("no configured library matches provider \\\"plex\\\""), std::string::npos)
      << ownerNow.body;
  ASSERT_EQ(call("POST", "/api/v1/linear/channels", true,
                 R"({"id":"gone","number":9,"name":"Gone","sourceProvider":"plex"})")
                .status,
            200);
  auto deleted = call("DELETE", "/api/v1/linear/channels?id=gone", true);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"ok\":true}\n");

  // Files are the server's own.
  struct stat st{};
  ASSERT_EQ(::stat((stateDir() + "/channels.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A restart keeps every definition and schedule.
  const std::vector<std::string> before = rows(true);
  const std::string channelsFile = readFile(stateDir() + "/channels.json").value();
  child_.reset();
  start();
  EXPECT_EQ(rows(true), before);
  EXPECT_EQ(readFile(stateDir() + "/channels.json").value(), channelsFile);
  auto after = call("GET", "/api/v1/linear/now?channel=home", true);
  EXPECT_NE(after.body.find("no configured library matches provider"), std::string::npos) << after.body;
  EXPECT_EQ(child_->log().find("linear: could not load state"), std::string::npos) << child_->log();
}

}  // namespace
}  // namespace tq::e2e
