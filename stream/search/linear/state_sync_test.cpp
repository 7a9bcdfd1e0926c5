// The state directory's files reach the disk before they count as written:
// each is synced under its temporary name and its folder after the rename.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/http/router.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/recorder.h"
#include "platform/testing/sync_log.h"
#include "platform/testing/temp_dir.h"
#include "search/linear/engine.h"
#include "search/linear/fake_sources_test.h"
#include "search/linear/state.h"

namespace tq::search {
namespace {

// 2023-11-15 15:00:00 UTC.
constexpr int64_t kNow = 1'700'006'400 + 15 * 3600;

// A state directory, and engines over it on a fixed clock with one public
// archive library and every caller the owner.
struct stateDir {
  tq::testing::TempDir tmp;
  const std::string dir = tmp.path() + "/linear";
  FakeClock clock{SystemTime(std::chrono::seconds(kNow))};
  std::shared_ptr<testing::FakeLibrary> lib = std::make_shared<testing::FakeLibrary>("archive", "films");

  stateDir() { lib->setItems({testing::testItem("a", 3600), testing::testItem("b", 3600)}); }
  std::unique_ptr<LinearEngine> open() {
    LinearEngineOptions o;
    o.dir = dir;
    o.clock = &clock;
    auto engine = std::make_unique<LinearEngine>(std::move(o));
    engine->AddPublicLibrary(lib);
    engine->SetOwnerFunc([](http::Request&) { return true; });
    return engine;
  }
};

TEST(LinearStateFiles, ChannelSavesAndScheduleWritesSyncTheirFileAndFolder) {
  stateDir state;
  const std::string& dir = state.dir;
  auto engine = state.open();
  LinearChannel c;
  c.id = "c1";
  c.name = "Channel";
  c.number = 1;
  c.enabled = true;
  c.sourceProvider = "Archive";
  c.epgDays = 1;

  {
    tq::testing::SyncLog syncs;
    ASSERT_TRUE(engine->SaveChannel(c).has_value());
    EXPECT_TRUE(syncs.syncedWithFolder(dir + "/channels.json")) << ::testing::PrintToString(syncs.paths());
  }
  {
    tq::testing::SyncLog syncs;
    auto window = engine->ensureWindow(Context::background(), "c1");
    ASSERT_TRUE(window.has_value() && *window);
    EXPECT_TRUE(syncs.syncedWithFolder(dir + "/" + linearSchedFile("c1"))) << ::testing::PrintToString(syncs.paths());
  }
}

// Only the folder's sync fails: channels.json holds the change, so the
// change is made. The routes' answers, the engine, the files and a restart
// agree, and only the log tells of the unsynced folder.
TEST(LinearStateFiles, AChangeWhoseFolderCannotBeSyncedIsMadeAndAnsweredSo) {
  stateDir state;
  const std::string& dir = state.dir;
  auto engine = state.open();
  http::Router router;
  engine->RegisterRoutes(router);
  auto call = [&router](std::string_view method, std::string_view target, std::string body = {}) {
    tq::testing::ResponseRecorder w;
    http::Request r = tq::testing::makeRequest(method, target, std::move(body));
    router.serve(w, r);
    return w.status();
  };
  ASSERT_EQ(call("POST", "/api/v1/linear/channels",
                 R"({"id":"c1","number":1,"name":"One","enabled":true,"sourceProvider":"archive"})"),
            200);
  ASSERT_TRUE(engine->ensureWindow(Context::background(), "c1").has_value());
  const std::string schedule = dir + "/" + linearSchedFile("c1");
  ASSERT_TRUE(std::filesystem::exists(schedule));

  tq::testing::SyncLog syncs;
  syncs.failSyncOf(dir, EIO);
  tq::testing::LogCapture log;
  EXPECT_EQ(call("POST", "/api/v1/linear/channels",
                 R"({"id":"c2","number":2,"name":"Two","enabled":true,"sourceProvider":"archive"})"),
            200);
  EXPECT_TRUE(engine->Channel("c2"));
  EXPECT_EQ(call("DELETE", "/api/v1/linear/channels?id=c1"), 200);
  EXPECT_FALSE(engine->Channel("c1"));
  EXPECT_FALSE(engine->snapshot("c1"));
  EXPECT_FALSE(std::filesystem::exists(schedule));

  std::vector<std::string> restarted;
  for (const auto& def : state.open()->ChannelDefs()) restarted.push_back(def.id);
  EXPECT_EQ(restarted, std::vector<std::string>{"c2"});
  EXPECT_EQ(log.count("linear: " + dir + "/channels.json holds the change, but its folder could not be synced"), 2u)
      << ::testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace tq::search
