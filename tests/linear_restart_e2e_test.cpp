// Channel edits through the real binary survive a stop that comes before
// anything reads the channel again: after a rule change and a SIGTERM or
// SIGKILL, the next process plays the programme that was on air and then only
// the new rule's programmes; a channel deleted and re-created with its id
// never plays the old channel's schedule. A fake archive serves the items.
#include <signal.h>
#include <sys/wait.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "auth_e2e_support.h"
#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/json/value.h"
#include "platform/sys/file.h"
#include "platform/text/case.h"
#include "search/linear/archive_test_support.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;
using search::testing::archiveDocJson;
using search::testing::archiveMetaJson;
using search::testing::archiveSearchJson;

constexpr const char* kSecret = "linear-restart-session-secret";

// One channel over the archive's cartoons whose titles contain `word`.
std::string channelBody(const std::string& id, int number, const std::string& word) {
  return fmt::format(R"({{"id":"{}","number":{},"name":"{}","enabled":true,"sourceProvider":"archive",)"
                     R"("sourceLibraries":["Cartoons"],"scheduleStrategy":"CYCLIC",)"
                     R"("rules":{{"match":"all","rules":[{{"field":"title","op":"contains","value":"{}"}}]}}}})",
                     id, number, id, word);
}

struct guideRow {
  int64_t start = 0;
  int64_t end = 0;
  std::string title;
};

class LinearRestartE2E : public ::testing::Test {
 protected:
  LinearRestartE2E() {
    std::lock_guard lock(archive_.mu);
    std::vector<std::string> docs;
    // Three-hour items: the programme on air at a change is still on air
    // when the test reads the guide again.
    for (const std::string word : {"Alpha", "Beta"}) {
      for (int i = 1; i <= 3; ++i) {
        const std::string id = fmt::format("{}-{}", text::toLower(word), i);
        docs.push_back(archiveDocJson(id, fmt::format("{} {}", word, i)));
        archive_.meta[id] = archiveMetaJson(id, "10800");
      }
    }
    archive_.searches["classic_cartoons"] = archiveSearchJson(docs);
  }

  void start() {
    child_ = std::make_unique<Child>();
    addr_ = startSearch(*child_, dir_,
                        {"TQ_ARCHIVE_BASE=" + archive_.base(), "LINEAR_STATE_DIR=" + stateDir(),
                         "SSO_BASE=http://127.0.0.1:9", "SSO_APP_SLUG=tq", "SSO_CLIENT_ID=linear",
                         "SSO_CLIENT_SECRET=secret", "SSO_REDIRECT_URI=http://127.0.0.1/auth/callback",
                         std::string("SESSION_SECRET=") + kSecret, "AUTH_SCOPE=tv", "VESKIT_OWNER_SUB=owner-sub",
                         "VESKIT_OWNER_EMAIL="});
    ASSERT_FALSE(addr_.empty()) << child_->log();
    // The channel reads below need the catalogue.
    ASSERT_TRUE(child_->waitForLog("Internet Archive Cartoons: 6 programmes")) << child_->log();
  }

  // Ends the server with `sig` and waits for it.
  void stop(int sig) {
    ASSERT_TRUE(child_->signal(sig));
    ASSERT_TRUE(child_->waitExit(20s).has_value()) << "the server did not end on signal " << sig;
    child_.reset();
  }

  std::string stateDir() const { return dir_.path() + "/linear"; }

  http::ClientResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    return callSearch(client_, addr_, kSecret, method, target, body);
  }

  void save(const std::string& body) {
    auto resp = call("POST", "/api/v1/linear/channels", body);
    ASSERT_EQ(resp.status, 200) << resp.body;
  }

  std::vector<guideRow> guide(const std::string& id) {
    auto resp = call("GET", "/api/v1/linear/guide?channels=" + id);
    EXPECT_EQ(resp.status, 200) << resp.body;
    std::vector<guideRow> out;
    auto v = json::parseWhole(resp.body);
    if (!v || v->find("programs") == nullptr) return out;
    for (const auto& p : v->find("programs")->items()) {
      out.push_back({std::stoll(std::string(p.find("startTime")->numberText())),
                     std::stoll(std::string(p.find("endTime")->numberText())), p.find("title")->str()});
    }
    return out;
  }

  // The schedule file of a channel id, found by its name's prefix.
  std::string scheduleFileOf(const std::string& id) const {
    for (const auto& name : readDirNames(stateDir()).value_or(std::vector<std::string>{})) {
      if (name.starts_with("sched-" + id + "-") && name.ends_with(".json")) return stateDir() + "/" + name;
    }
    return "";
  }

  search::testing::FakeArchive archive_;
  TempDir dir_;
  std::string addr_;
  std::unique_ptr<Child> child_;
  http::HttpClient client_{http::ClientOptions{.timeout = 30s}};
};

TEST_F(LinearRestartE2E, ARuleChangeHoldsThroughAStopBeforeTheNextRead) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    const std::string id = sig == SIGTERM ? "termed" : "killed";
    start();
    save(channelBody(id, sig == SIGTERM ? 1 : 2, "Alpha"));
    const std::vector<guideRow> before = guide(id);
    ASSERT_FALSE(before.empty());
    for (const auto& p : before) ASSERT_TRUE(p.title.starts_with("Alpha")) << p.title;

    const int64_t changedFrom = std::time(nullptr);
    save(channelBody(id, sig == SIGTERM ? 1 : 2, "Beta"));
    const int64_t changedBy = std::time(nullptr);
    stop(sig);

    start();
    const std::vector<guideRow> after = guide(id);
    ASSERT_FALSE(after.empty());
    // What had started by the change (the programme on air) plays on as
    // the old rule made it; everything after it is the new rule's.
    size_t newer = 0;
    for (const auto& p : after) {
      if (p.start <= changedFrom) {
        EXPECT_TRUE(p.title.starts_with("Alpha")) << p.title << " at " << p.start;
      } else if (p.start > changedBy) {
        EXPECT_TRUE(p.title.starts_with("Beta")) << p.title << " at " << p.start;
        ++newer;
      }
    }
    EXPECT_GT(newer, 0u);
    stop(SIGTERM);
  }
}

TEST_F(LinearRestartE2E, ADeletedChannelRecreatedWithItsIdStartsAfresh) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    const std::string id = sig == SIGTERM ? "again" : "anew";
    const int number = sig == SIGTERM ? 3 : 4;
    start();
    save(channelBody(id, number, "Alpha"));
    ASSERT_FALSE(guide(id).empty());
    const std::string file = scheduleFileOf(id);
    ASSERT_FALSE(file.empty());
    const std::string oldSchedule = readFile(file).value();
    auto deleted = call("DELETE", "/api/v1/linear/channels?id=" + id);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    stop(sig);
    // As if the process had ended between the delete's two writes.
    ASSERT_TRUE(writeFileAtomic(file, oldSchedule).has_value());

    start();
    EXPECT_TRUE(child_->waitForLog("the schedule of a channel that no longer exists")) << child_->log();
    EXPECT_FALSE(std::filesystem::exists(file));
    save(channelBody(id, number, "Beta"));
    stop(sig);

    start();
    const std::vector<guideRow> after = guide(id);
    ASSERT_FALSE(after.empty());
    for (const auto& p : after) EXPECT_TRUE(p.title.starts_with("Beta")) << p.title << " at " << p.start;
    stop(SIGTERM);
  }
}

}  // namespace
}  // namespace tq::e2e
