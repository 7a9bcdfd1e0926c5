// The archive channels through the real binary with a fake archive: the two
// built-in channels exist from the first start, their guide fills from the
// archive's items once the warm-up has built the catalogues, tune-in answers
// the download address after probing it through the storage redirect, and a
// second start over the same state directory does not seed again.
#include <gtest/gtest.h>

#include <thread>

#include "auth_e2e_support.h"
#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/json/value.h"
#include "platform/sys/file.h"
#include "platform/testing/body_limit.h"
#include "search/linear/archive_test_support.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;
using search::testing::archiveDocJson;
using search::testing::archiveMetaJson;
using search::testing::archiveSearchJson;

// Runs the server program against an archive held in the test process. The constructor loads the
// fake archive's answers, start() launches the server pointed at them, and get() and channelIds()
// read its JSON API. The archive and the state directory belong to the fixture rather than to one
// server run, so a test can call start() again and meet the state the earlier run left.
class NostalgiaE2E : public ::testing::Test {
 protected:
  NostalgiaE2E() {
    std::lock_guard lock(archive_.mu);
    std::vector<std::string> cartoons, classics;
    for (const std::string id : {"popeye-sinbad", "betty-boop", "woody"}) {
      cartoons.push_back(archiveDocJson(id, "Cartoon " + id));
      archive_.meta[id] = archiveMetaJson(id, "420");
    }
    for (const std::string id : {"lone-ranger", "dragnet"}) {
      classics.push_back(archiveDocJson(id, "Show " + id));
      archive_.meta[id] = archiveMetaJson(id, "1500");
    }
    // Each id listed here also has a metadata entry above. The three cartoons and two classics are
    // the counts the test waits for in the log.
    archive_.searches["classic_cartoons"] = archiveSearchJson(cartoons);
    archive_.searches["classic_tv_1940s"] = archiveSearchJson(classics);
  }

  // Returns void because the ASSERT macros need it. A failure leaves only start(), and the calling
  // test runs on.
  void start() {
    child_ = std::make_unique<Child>();
    addr_ = startSearch(*child_, dir_, {"TQ_ARCHIVE_BASE=" + archive_.base(), "LINEAR_STATE_DIR=" + stateDir()});
    ASSERT_FALSE(addr_.empty()) << child_->log();
  }
  std::string stateDir() const { return dir_.path() + "/linear"; }

  // A failed transfer or a body that is not JSON is recorded as a non-fatal failure and yields a
  // default Value. A body with an unexpected status is still parsed and returned.
  json::Value get(const std::string& target, int want = 200) {
    auto resp = client_.get(Context::withTimeout(Context::background(), 30s), "http://" + addr_ + target, {}, tq::testing::kTestBodyLimit);
    EXPECT_TRUE(resp.has_value()) << target;
    if (!resp) return {};
    EXPECT_EQ(resp->status, want) << target << ": " << resp->body;
    auto v = json::parseWhole(resp->body);
    EXPECT_TRUE(v.has_value()) << resp->body;
    return v ? std::move(*v) : json::Value{};
  }

  // Keeps the order of the answer, which the test compares too; without a "channels" member the
  // result is empty.
  std::vector<std::string> channelIds() {
    std::vector<std::string> out;
    const json::Value v = get("/api/v1/linear/channels");
    if (const json::Value* list = v.find("channels")) {
      for (const auto& row : list->items()) out.push_back(row.find("id")->str());
    }
    return out;
  }

  // Members are destroyed in reverse order, so child_ goes before the directory and the archive
  // its server uses.
  search::testing::FakeArchive archive_;
  TempDir dir_;
  std::string addr_;
  std::unique_ptr<Child> child_;
  http::HttpClient client_{http::ClientOptions{.timeout = 30s}};
};

TEST_F(NostalgiaE2E, SeededChannelsPlayTheArchiveAndAreSeededOnce) {
  start();
  ASSERT_TRUE(child_->waitForLog("nostalgia TV: created nostalgia-cartoons, nostalgia-classic-tv")) << child_->log();
  // Public channels: every visitor sees them.
  EXPECT_EQ(channelIds(), (std::vector<std::string>{"nostalgia-cartoons", "nostalgia-classic-tv"}));
  // The warm-ups build both catalogues without anyone asking.
  ASSERT_TRUE(child_->waitForLog("Internet Archive Cartoons: 3 programmes")) << child_->log();
  ASSERT_TRUE(child_->waitForLog("Internet Archive Classic TV: 2 programmes")) << child_->log();

  // Asked only after both catalogue lines are logged, since the guide is filled from those
  // catalogues.
  const json::Value guide = get("/api/v1/linear/guide?channels=nostalgia-cartoons,nostalgia-classic-tv");
  // A set, so a programme that airs repeatedly counts once per channel.
  std::set<std::string> seen;
  for (const auto& p : guide.find("programs")->items()) {
    seen.insert(p.find("channelId")->str() + " " + p.find("canonicalId")->str());
  }
  EXPECT_TRUE(seen.contains("nostalgia-cartoons ia:woody/woody.mp4")) << guide.find("programs")->items().size();
  EXPECT_TRUE(seen.contains("nostalgia-classic-tv ia:dragnet/dragnet.mp4"));
  for (const auto& entry : seen) {
    EXPECT_TRUE(entry.starts_with("nostalgia-cartoons ia:") || entry.starts_with("nostalgia-classic-tv ia:")) << entry;
  }

  const json::Value tuned = get("/api/v1/linear/stream?channel=nostalgia-cartoons");
  ASSERT_TRUE(tuned.find("available") && tuned.find("available")->boolean());
  const json::Value* source = tuned.find("source");
  ASSERT_NE(source, nullptr);
  const std::string url = source->find("url")->str();
  const std::string program = tuned.find("program")->find("canonicalId")->str();
  // Cuts the item's name out of the id: in "ia:woody/woody.mp4" the slash is at 8, so 5 characters
  // from position 3 give "woody".
  const std::string identifier = program.substr(3, program.find('/') - 3);
  // rfind from position 0 is a prefix test, so the address may carry more after ".mp4".
  EXPECT_EQ(url.rfind(archive_.base() + "download/" + identifier + "/" + identifier + ".mp4", 0), 0u) << url;
  EXPECT_TRUE(source->find("seekable")->boolean());
  EXPECT_EQ(source->find("mimeType")->str(), "video/mp4");
  // The single request is tune-in's probe for the first 1024 bytes; building the catalogues and
  // the guide fetched nothing from storage.
  ASSERT_EQ(archive_.storage.requests().size(), 1u);
  EXPECT_EQ(archive_.storage.requests()[0].header.get("Range"), "bytes=0-1023");

  // A second start keeps the channels and does not seed them again.
  EXPECT_EQ(readFile(stateDir() + "/seeded.json").value(), R"(["nostalgia-cartoons","nostalgia-classic-tv"])");
  child_.reset();
  start();
  // The missing lines below mean something only once start-up has come this far.
  ASSERT_TRUE(child_->waitForLog("tq-search listening on")) << child_->log();
  EXPECT_EQ(child_->log().find("nostalgia TV: created"), std::string::npos) << child_->log();
  EXPECT_EQ(child_->log().find("nostalgia: could not create"), std::string::npos) << child_->log();
  EXPECT_EQ(channelIds(), (std::vector<std::string>{"nostalgia-cartoons", "nostalgia-classic-tv"}));
}

}  // namespace
}  // namespace tq::e2e
