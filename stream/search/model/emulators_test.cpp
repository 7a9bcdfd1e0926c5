/*
 * Pins the emulator tables down by row counts, by agreement between tables that refer to each
 * other, and by spot values read through rowFor. Play rows are held against the core-file table
 * and the game systems, and cores blocked for firmware against the firmware requirements. The last
 * test serialises one firmware row twice, bare and then with its use filled in, to fix the JSON
 * shape.
 */
#include "search/model/emulators.h"

#include <gtest/gtest.h>

#include "search/model/systems.h"

namespace tq::search {
namespace {

TEST(EmulatorTables, Sizes) {
  EXPECT_EQ(emulatorJSSystems().size(), 36u);
  EXPECT_EQ(blockedSystems().size(), 7u);
  EXPECT_EQ(coreROMExtensions().size(), 2u);
  EXPECT_EQ(biosRequirements().size(), 3u);
  EXPECT_EQ(builtInFirmware().size(), 2u);

  const auto& play = archivePlaySystems();
  // Exact counts on purpose: adding or removing a play row, or giving a row a core, means changing
  // 85 or 43 here too.
  EXPECT_EQ(play.size(), 85u);
  int withCore = 0;
  for (const auto& [key, row] : play) {
    // rowFor compares keys exactly, so a capital in a key would hide that row from a lower-cased
    // name.
    for (char c : key) EXPECT_FALSE(c >= 'A' && c <= 'Z') << key;
    EXPECT_FALSE(row.Platform.empty()) << key;
    EXPECT_FALSE(row.Label.empty()) << key;
    // A row may lack a core and still needs a platform and a label, as "intv2" below shows.
    if (!row.Core.empty()) {
      ++withCore;
      // Every core a play row names loads a known core file.
      EXPECT_FALSE(rowFor(emulatorJSSystems(), row.Core).empty()) << key;
    }
  }
  EXPECT_EQ(withCore, 43);
}

// The platform slugs are game-system identifiers, so play rows and the
// system facet name the same machines.
TEST(EmulatorTables, PlatformSlugsAreSystems) {
  for (const auto& [key, row] : archivePlaySystems()) {
    EXPECT_NE(systemWithID(row.Platform), nullptr) << key << " -> " << row.Platform;
  }
}

TEST(EmulatorTables, Lookups) {
  // Core and platform can differ: this machine runs on the "gb" core but keeps its own slug "gbc".
  const auto& gbc = rowFor(archivePlaySystems(), "gbcolor");
  EXPECT_EQ(gbc.Core, "gb");
  EXPECT_EQ(gbc.Platform, "gbc");
  EXPECT_EQ(gbc.Label, "Game Boy Color");

  const auto& intv = rowFor(archivePlaySystems(), "intv2");
  EXPECT_EQ(intv.Core, "");
  EXPECT_EQ(intv.Platform, "intellivision");

  // A missing key gives an empty row; keys are exact.
  EXPECT_EQ(rowFor(archivePlaySystems(), "NES").Platform, "");
  EXPECT_EQ(rowFor(archivePlaySystems(), "no-such").Core, "");

  EXPECT_EQ(rowFor(blockedSystems(), "nes").Reason, "");
  EXPECT_EQ(rowFor(blockedSystems(), "coleco").Reason, "needs_bios");
  EXPECT_EQ(rowFor(blockedSystems(), "psp").Reason, "needs_isolation");
  EXPECT_EQ(rowFor(blockedSystems(), "mame").Reason, "no_core");
  EXPECT_EQ(rowFor(blockedSystems(), "mame").Detail, rowFor(blockedSystems(), "arcade").Detail);

  EXPECT_EQ(rowFor(emulatorJSSystems(), "segaGG"), "genesis_plus_gx");
  EXPECT_EQ(rowFor(emulatorJSSystems(), "segagg"), "");
  EXPECT_EQ(rowFor(coreROMExtensions(), "segaMS"), "sms");
  EXPECT_EQ(rowFor(coreROMExtensions(), "nes"), "");

  EXPECT_EQ(rowFor(biosRequirements(), "coleco").md5, std::vector<std::string>{"2c66f5911e5b42b8ebe113403548eee7"});
  EXPECT_TRUE(rowFor(biosRequirements(), "psx").md5.empty());
  // The order of files carries meaning, the preferred name coming first, so the front is what is
  // checked.
  EXPECT_EQ(rowFor(biosRequirements(), "amiga").files.front(), "kick34005.A500");
  EXPECT_TRUE(rowFor(biosRequirements(), "nes").files.empty());

  EXPECT_EQ(rowFor(builtInFirmware(), "amiga").Options.at("puae_kickstart"), "aros");
  EXPECT_EQ(rowFor(builtInFirmware(), "psx").Options.at("pcsx_rearmed_bios"), "HLE");
  EXPECT_TRUE(rowFor(builtInFirmware(), "coleco").Options.empty());
}

// Every needs_bios core either has a firmware requirement on record or
// firmware built in; a needs_bios core with neither could never be unblocked.
TEST(EmulatorTables, BlockedByFirmwareHaveARequirement) {
  for (const auto& [core, blocked] : blockedSystems()) {
    if (blocked.Reason != "needs_bios") continue;
    EXPECT_FALSE(rowFor(biosRequirements(), core).files.empty()) << core;
  }
}

TEST(PlayBIOS, JsonLeavesOutEmptyUseMembersAndNeverSendsDigests) {
  // A copy, so the members set further down do not reach the shared table.
  playBIOS b = rowFor(biosRequirements(), "coleco");
  // The whole text is compared, so an optional member written while still empty or zero would fail
  // here.
  EXPECT_EQ(tq::json::toJson(b).value(),
            R"({"system":"coleco","label":"ColecoVision BIOS","files":["colecovision.rom","coleco.rom"],)"
            R"("detail":"gearcoleco marks colecovision.rom as required firmware. Supply your own copy and )"
            R"(ColecoVision games play here."})");

  b.source = "romm";
  b.file = "coleco.rom";
  b.url = "/api/play/bios/romm/coleco/coleco.rom";
  b.sizeBytes = 8192;
  // Inserted as b, a but expected as a, b, because std::map keeps its keys sorted.
  b.options = {{"b", "2"}, {"a", "1"}};
  const std::string text = tq::json::toJson(b).value();
  EXPECT_NE(text.find(R"("source":"romm","file":"coleco.rom","url":"/api/play/bios/romm/coleco/coleco.rom",)"
                      R"("sizeBytes":8192,"options":{"a":"1","b":"2"}})"),
            std::string::npos)
      << text;
  // b.md5 still holds this digest, so its absence from the text is the writer's doing.
  EXPECT_EQ(text.find("2c66f5911e5b42b8ebe113403548eee7"), std::string::npos);
}

}  // namespace
}  // namespace tq::search
