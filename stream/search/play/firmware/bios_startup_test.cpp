#include "search/play/firmware/bios_startup.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "platform/core/oneshot.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/temp_dir.h"
#include "search/play/firmware/bios_romm.h"

namespace tq::search {
namespace {

using tq::testing::FakeServer;
using tq::testing::TempDir;

TEST(FirmwareSourcesTest, PresentSourcesInOrderWithTheirWarmUps) {
  TempDir dir("tq-bios");
  std::filesystem::create_directories(dir.path() + "/psx");
  dir.write("psx/scph5500.bin", std::string(64, 'p'));
  struct Case {
    bool disk, library;
    std::vector<std::string> want;
  } cases[] = {
      {false, false, {"archive"}},
      {true, false, {"disk", "archive"}},
      {false, true, {"library", "archive"}},
      {true, true, {"disk", "library", "archive"}},
  };
  for (const auto& c : cases) {
    // A server and a signal per case: with one for all, a later case's
    // warm-up could be taken as done by the earlier case's signal and reach
    // the server after the test had ended.
    OneShot platformsAsked;
    FakeServer romm;
    romm.reply("/api/token", 200, R"({"access_token":"t","expires":3600})");
    romm.handle("/api/platforms", [&](http::ResponseWriter& w, http::Request&) {
      (void)w.write("[]");
      platformsAsked.fire();
    });
    firmwareOptions options;
    if (c.disk) options.dir = dir.path();
    if (c.library) {
      options.romm.BaseURL = romm.url();
      options.romm.Username = "u";
      options.romm.Password = "p";
    }
    auto sources = firmwareSources(options);
    startFirmwareWarmUps(sources);
    std::vector<std::string> names;
    for (const auto& s : sources) names.push_back(s.name);
    ASSERT_EQ(names, c.want);
    // The warm-ups run on their own; wait for what each one leaves behind
    // (bounded only so a broken warm-up fails instead of hanging).
    auto guard = Context::withTimeout(Context::background(), std::chrono::seconds(30));
    if (c.library) {
      EXPECT_TRUE(platformsAsked.wait(guard)) << "the RomM index is refreshed at start";
    }
    if (c.disk) {
      auto* disk = dynamic_cast<dirFirmware*>(sources.front().lib.get());
      ASSERT_NE(disk, nullptr);
      // The scan runs on the warm-up task; look until its index lands.
      while (!disk->Cached("psx") && !guard->done()) guard->waitFor(std::chrono::milliseconds(5));
      EXPECT_TRUE(disk->Cached("psx")) << "the directory is scanned at start";
    }
  }
}

}  // namespace
}  // namespace tq::search
