// The state directory's files reach the disk before they count as written:
// each is synced under its temporary name and its folder after the rename.
#include <gtest/gtest.h>

#include "platform/testing/sync_log.h"
#include "platform/testing/temp_dir.h"
#include "search/linear/engine.h"
#include "search/linear/fake_sources_test.h"
#include "search/linear/state.h"

namespace tq::search {
namespace {

// 2023-11-15 15:00:00 UTC.
constexpr int64_t kNow = 1'700'006'400 + 15 * 3600;

TEST(LinearStateFiles, ChannelSavesAndScheduleWritesSyncTheirFileAndFolder) {
  tq::testing::TempDir tmp;
  const std::string dir = tmp.path() + "/linear";
  FakeClock clock{SystemTime(std::chrono::seconds(kNow))};
  auto lib = std::make_shared<testing::FakeLibrary>("archive", "films");
  lib->setItems({testing::testItem("a", 3600), testing::testItem("b", 3600)});
  LinearEngineOptions o;
  o.dir = dir;
  o.clock = &clock;
  LinearEngine engine(std::move(o));
  engine.AddPublicLibrary(lib);
  LinearChannel c;
  c.id = "c1";
  c.name = "Channel";
  c.number = 1;
  c.enabled = true;
  c.sourceProvider = "Archive";
  c.epgDays = 1;

  {
    tq::testing::SyncLog syncs;
    ASSERT_TRUE(engine.SaveChannel(c).has_value());
    EXPECT_TRUE(syncs.syncedWithFolder(dir + "/channels.json")) << ::testing::PrintToString(syncs.paths());
  }
  {
    tq::testing::SyncLog syncs;
    auto window = engine.ensureWindow(Context::background(), "c1");
    ASSERT_TRUE(window.has_value() && *window);
    EXPECT_TRUE(syncs.syncedWithFolder(dir + "/" + linearSchedFile("c1"))) << ::testing::PrintToString(syncs.paths());
  }
}

}  // namespace
}  // namespace tq::search
