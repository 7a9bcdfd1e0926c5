/*
 * Checks the core list and the slugs of each core against the real tables, so a table change that
 * alters what the firmware sources index shows up here.
 */
#include "search/play/firmware/bios_library.h"

#include <gtest/gtest.h>

namespace tq::search {
namespace {

TEST(BiosLibrary, CoresNeedingFirmwareAreSorted) {
  EXPECT_EQ(biosCores(), (std::vector<std::string>{"amiga", "coleco", "psx"}));
}

TEST(BiosLibrary, PlatformSlugsPerCore) {
  struct Case {
    std::string core;
    std::vector<std::string> slugs;
  };
  const Case cases[] = {
      {"coleco", {"colecovision"}},
      {"psx", {"psx"}},
      {"amiga", {"amiga"}},
      {"no-such-core", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(biosPlatformSlugs(c.core), c.slugs) << c.core;
}

}  // namespace
}  // namespace tq::search
