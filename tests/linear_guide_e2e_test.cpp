// The owner's guides of Jellyfin channels through the real binary while
// Jellyfin's item pages are held: as many guides as the server builds large
// answers at once, each needing a fill, keep no other user's large answer
// waiting (a rendered search, the library list), and each guide is answered
// once Jellyfin answers.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "auth_e2e_support.h"
#include "platform/core/context.h"
#include "platform/http/answer_builds.h"
#include "platform/http/client.h"
#include "platform/testing/eventually.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/hold_gate.h"
#include "platform/url/escape.h"
#include "platform/url/query.h"
#include "search/mediaservers/jellyfin_test_support.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "guide-e2e-session-secret";
// One guide for every place there can be: whatever the machine, a guide that
// took its place before its fill would leave none for anyone else.
constexpr int kGuides = http::kMostAnswerBuilds;
constexpr int kFilms = 1500;  // enough cards for a search render that takes a place
constexpr const char* kQuery = "guide film";

std::string films() {
  std::string out = "[";
  for (int i = 0; i < kFilms; ++i) {
    // Letters only in the distinct part, so no number reads as a year.
    std::string word;
    for (int n = i; word.size() < 4 || n > 0; n /= 26) word.push_back(static_cast<char>('a' + n % 26));
    out += fmt::format(R"({}{{"guid":"g{}","title":"Guide.{}.Film.2001.1080p.WEB.x264-GRP","protocol":"torrent",)"
                       R"("indexer":"Ix","indexerId":1,"size":{},"seeders":{},"infoHash":"{:040x}",)"
                       R"("categories":[{{"id":2000}}]}})",
                       i ? "," : "", i, word, 1000000 + i, 1 + i % 500, i + 1);
  }
  return out + "]";
}

class LinearGuideE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string views = "[";
    for (int i = 1; i <= kGuides; ++i) {
      views += fmt::format(R"({}{{"Name":"Films{}","ItemId":"v{}","CollectionType":"movies"}})", i > 1 ? "," : "",
                           i, i);
      jf_.items[fmt::format("v{}", i)] = {
          search::testing::jellyfinItemJson(fmt::format("m{}a", i), fmt::format("Feature {} A", i)),
          search::testing::jellyfinItemJson(fmt::format("m{}b", i), fmt::format("Feature {} B", i))};
    }
    jf_.viewsBody = views + "]";
    // A library's pages wait at the gate; lookups by id do not.
    jf_.srv.handle("/Items", [this](http::ResponseWriter& w, http::Request& r) {
      if (!url::firstValue(r.query(), "parentId").empty()) gate_.wait(*r.ctx);
      jf_.answerItems(w, r);
    });
    prowlarr_.reply("/api/v1/indexer", 200, R"([{"id":1,"enable":true}])");
    prowlarr_.reply("/api/v1/indexerstats", 200, R"({"indexers":[{"indexerId":1,"averageResponseTime":100}]})");
    prowlarr_.reply("/api/v1/health", 200, "[]");
    prowlarr_.reply("/api/v1/search", 200, films());
    archive_.reply("/advancedsearch.php", 200, R"({"response":{"numFound":0,"start":0,"docs":[]}})");

    addr_ = startSearch(child_, dir_,
                        {"SSO_BASE=http://127.0.0.1:9", "SSO_APP_SLUG=tq", "SSO_CLIENT_ID=guide-e2e",
                         "SSO_CLIENT_SECRET=secret", "SSO_REDIRECT_URI=http://127.0.0.1/auth/callback",
                         std::string("SESSION_SECRET=") + kSecret, "AUTH_SCOPE=tv", "VESKIT_OWNER_SUB=owner-sub",
                         "VESKIT_OWNER_EMAIL=", "JELLYFIN_URL=" + jf_.url(), "JELLYFIN_API_KEY=jf-key",
                         "JELLYFIN_USER_ID=", "PROWLARR_API_KEY=guide-e2e", "TQ_ARCHIVE_BASE=" + archive_.url() + "/",
                         "LINEAR_STATE_DIR=" + dir_.path() + "/linear"},
                        {"-prowlarr", prowlarr_.url() + "/"});
    ASSERT_FALSE(addr_.empty()) << child_.log();
  }
  void TearDown() override { gate_.release(); }

  http::ClientResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    http::HttpClient client;
    return callSearch(client, addr_, kSecret, method, target, body);
  }

  static std::string searchTarget(int minSeeders) {
    return fmt::format("/api/search?q={}&minSeeders={}", url::queryEscape(kQuery), minSeeders);
  }

  // Searches until the answer comes from the result cache: the first search
  // starts the job, and it is stored once complete.
  bool searchCached() {
    for (int i = 0; i < 300; ++i) {
      if (call("GET", searchTarget(0)).header.get("X-Cache") == "HIT") return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // First: it outlives the handlers that wait on it. No cap: the test
  // releases it.
  tq::testing::HoldGate gate_{std::nullopt};
  search::testing::FakeJellyfin jf_;
  tq::testing::FakeServer prowlarr_;
  tq::testing::FakeServer archive_;
  TempDir dir_;
  Child child_;
  std::string addr_;
};

TEST_F(LinearGuideE2E, GuidesWaitingOnJellyfinKeepNoOtherLargeAnswerWaiting) {
  for (int i = 1; i <= kGuides; ++i) {
    auto saved = call("POST", "/api/v1/linear/channels",
                      fmt::format(R"({{"id":"jf{}","number":{},"name":"Jellyfin {}","enabled":true,)"
                                  R"("sourceProvider":"jellyfin","sourceLibraries":["Films{}"],)"
                                  R"("rules":{{"match":"all"}}}})",
                                  i, 300 + i, i, i));
    ASSERT_EQ(saved.status, 200) << saved.body;
  }
  // A library list large enough to take a place, and a search in the cache
  // whose render with filter values of its own takes one.
  for (int i = 0; i < 12; ++i) {
    auto added = call("POST", "/api/v1/library", libraryItem(i, 30000));
    ASSERT_EQ(added.status, 200) << added.body;
  }
  ASSERT_TRUE(searchCached()) << child_.log();

  gate_.hold();
  std::atomic<int> guidesAnswered{0};
  std::vector<http::ClientResponse> guides(kGuides);
  std::vector<std::thread> readers;
  for (int i = 0; i < kGuides; ++i) {
    readers.emplace_back([&, i] {
      guides[i] = call("GET", fmt::format("/api/v1/linear/guide?channels=jf{}", i + 1));
      ++guidesAnswered;
    });
  }
  // Every guide's fill waits on its own library's first page.
  EXPECT_TRUE(tq::testing::eventually([&] { return gate_.waiting() == kGuides; })) << gate_.waiting();

  http::ClientResponse rendered, listed;
  std::thread searcher([&] { rendered = call("GET", searchTarget(-1)); });
  std::thread lister([&] { listed = call("GET", "/api/v1/library"); });
  searcher.join();
  lister.join();
  EXPECT_EQ(rendered.status, 200) << rendered.body.substr(0, 200);
  EXPECT_GT(rendered.body.size(), http::kSmallBuildBytes);
  EXPECT_EQ(listed.status, 200) << listed.body.substr(0, 200);
  EXPECT_GT(listed.body.size(), http::kSmallBuildBytes);
  EXPECT_EQ(guidesAnswered.load(), 0) << "a guide was answered before Jellyfin was";
  EXPECT_EQ(gate_.waiting(), kGuides);

  gate_.release();
  for (auto& t : readers) t.join();
  for (int i = 0; i < kGuides; ++i) {
    EXPECT_EQ(guides[i].status, 200) << guides[i].body;
    EXPECT_NE(guides[i].body.find(fmt::format("\"title\":\"Feature {} A\"", i + 1)), std::string::npos)
        << guides[i].body;
  }
}

}  // namespace
}  // namespace tq::e2e
