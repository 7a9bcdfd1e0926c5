/*
 * Checks the game-system table, its lookup maps and the query text built from them. The shape and
 * size tests pin exact numbers and positions, so adding, moving or removing a row means updating
 * them together with the table. The remaining tests run names, identifiers and counts through the
 * public functions and compare identifiers or whole query strings.
 */
#include "search/model/systems.h"

#include <gtest/gtest.h>

#include <set>

namespace tq::search {
namespace {

// Copies the identifiers out so that a failed comparison prints readable names and not pointers.
std::vector<std::string> idsOf(const std::vector<const gameSystem*>& rows) {
  std::vector<std::string> ids;
  for (const auto* row : rows) ids.emplace_back(row->ID);
  return ids;
}

TEST(GameSystems, TableShape) {
  const auto& table = gameSystems();
  // ASSERT stops the test here on a wrong size, before the fixed indexes below could read past the
  // end.
  ASSERT_EQ(table.size(), 62u);
  EXPECT_EQ(table.front().ID, "nes");
  EXPECT_EQ(table[18].ID, "c64");
  EXPECT_EQ(table[20].ID, "cpet");
  EXPECT_EQ(table[60].ID, "arcade");
  EXPECT_EQ(table.back().ID, "flash");

  std::set<std::string_view> families;
  for (const auto& f : systemFamilies()) families.insert(f.Key);
  ASSERT_EQ(systemFamilies().size(), 8u);
  EXPECT_EQ(systemFamilies()[7].Title, "Arcade & the web");

  int withCollection = 0, withExclusions = 0;
  for (const auto& row : table) {
    EXPECT_TRUE(families.count(row.Family)) << row.ID;
    for (auto alias : row.Aliases) {
      // lookupSystem searches with lower-cased text, so an alias holding a capital could never be
      // found.
      for (char c : alias) EXPECT_FALSE(c >= 'A' && c <= 'Z') << row.ID << " alias " << alias;
    }
    if (!row.Collection.empty()) ++withCollection;
    if (!row.Exclude.empty()) ++withExclusions;
    // Compares two booleans, so it fails both when another row has no emulator values and when
    // arcade gains some.
    EXPECT_EQ(row.Emulators.empty(), row.ID == "arcade") << row.ID;
  }
  // The one row with a Collection is arcade, and the one with an Exclude list is c64.
  EXPECT_EQ(withCollection, 1);
  EXPECT_EQ(withExclusions, 1);
  EXPECT_EQ(collectionSystems().size(), 6u);
  EXPECT_EQ(collectionSystems().back().id, "");
}

// Every name and emulator value reaches exactly one row: no key is entered
// twice by different rows.
TEST(GameSystems, MapSizes) {
  EXPECT_EQ(systemByID().size(), 62u);
  // Counts distinct keys, so names a row repeats, such as its identifier given again as an alias,
  // count once.
  EXPECT_EQ(systemByAlias().size(), 255u);
  EXPECT_EQ(systemByEmulator().size(), 118u);
  size_t emulatorValues = 0;
  for (const auto& row : gameSystems()) emulatorValues += row.Emulators.size();
  // The sum over the rows equals the map size only if no value is listed twice; emplace would
  // otherwise drop the second one silently.
  EXPECT_EQ(emulatorValues, 118u);
}

// Covers each kind of key (identifier, Name, Short, alias), the trimming and lower-casing, and
// input that must find nothing.
TEST(GameSystems, LookupSystem) {
  struct Case {
    std::string name;
    const char* want;  // nullptr: no row
  };
  const Case cases[] = {
      {"  Super Famicom\t", "snes"},
      {"SFC", "snes"},
      {"snes", "snes"},
      {"Sega Genesis / Mega Drive", "genesis"},  // lower-cased Name is a key
      {"master system", "sms"},                  // lower-cased Short is a key
      {"Atari 800", "atari8bit"},                // Short
      {"vice-pet", nullptr},                     // an emulator value is not a name
      {"pet", "cpet"},
      {"game.com", "game-dot-com"},
      {"super a'can", "super-acan"},
      {"coin op", "arcade"},
      {"", nullptr},
      {"   ", nullptr},
      {"klingon console", nullptr},
  };
  for (const auto& c : cases) {
    const gameSystem* row = lookupSystem(c.name);
    if (c.want == nullptr) {
      EXPECT_EQ(row, nullptr) << c.name;
    } else {
      // Stops before the next line would dereference a null row.
      ASSERT_NE(row, nullptr) << c.name;
      EXPECT_EQ(row->ID, c.want) << c.name;
    }
  }
}

TEST(GameSystems, ResolveSystemsDropsUnknownAndRepeats) {
  // Three spellings of one system collapse into its first place, and the unknown name leaves no
  // gap before gb.
  EXPECT_EQ(idsOf(resolveSystems({"snes", "SNES", "sfc", "no such system", "gb"})),
            (std::vector<std::string>{"snes", "gb"}));
  EXPECT_TRUE(resolveSystems({}).empty());
  EXPECT_EQ(idsOf(resolveSystems({"gb", "nes", "famicom"})), (std::vector<std::string>{"gb", "nes"}));
}

TEST(GameSystems, EmulatorLookup) {
  // c64 excludes this value from its query, yet the map gives it to cpet, because Exclude lists
  // are not indexed.
  EXPECT_EQ(systemByEmulator().at("vice-pet")->ID, "cpet");
  EXPECT_EQ(systemByEmulator().at("vice")->ID, "c64");
  EXPECT_EQ(systemByEmulator().at("ruffle.swf")->ID, "flash");
  EXPECT_EQ(systemByEmulator().count("internetarcade"), 0u);
  EXPECT_EQ(systemWithID("apple-iigs")->Name, "Apple IIgs");
  EXPECT_EQ(systemWithID("Apple-IIgs"), nullptr);  // identifiers are exact
}

TEST(GameSystems, QuotedOrEscapes) {
  EXPECT_EQ(quotedOr({}), "");
  EXPECT_EQ(quotedOr({"a"}), "\"a\"");
  // Covers a quote mark, a backslash and a newline, each of which must come out escaped inside its
  // quotes.
  EXPECT_EQ(quotedOr({"a\"b", "c\\d", "e\nf"}), R"("a\"b" OR "c\\d" OR "e\nf")");
}

TEST(GameSystems, SystemQuery) {
  EXPECT_EQ(systemQuery(*systemWithID("nes")), R"(emulator:("nes" OR "nesp" OR "nespal") AND mediatype:(software))");
  EXPECT_EQ(systemQuery(*systemWithID("c64")),
            R"(emulator:("vice-resid" OR "vice-cassette" OR "vice" OR "vice-c64" OR "vice32" OR "c64"))"
            R"( AND NOT emulator:("vice-pet") AND mediatype:(software))");
  EXPECT_EQ(systemQuery(*systemWithID("arcade")), "collection:(internetarcade) AND mediatype:(software)");
  EXPECT_EQ(systemQuery(*systemWithID("flash")),
            R"(emulator:("ruffle-swf" OR "ruffle_swf" OR "ruffle" OR "ruffle.swf") AND mediatype:(software))");
}

TEST(GameSystems, SystemsClause) {
  EXPECT_EQ(systemsClause({}), "");
  const auto* nes = systemWithID("nes");
  const auto* arcade = systemWithID("arcade");
  // A single system still gets both pairs of parentheses, so the form does not depend on the
  // number of rows.
  EXPECT_EQ(systemsClause({nes}), "((" + systemQuery(*nes) + "))");
  EXPECT_EQ(systemsClause({nes, arcade}), "((" + systemQuery(*nes) + ") OR (" + systemQuery(*arcade) + "))");
}

// The sega cases cover no counts at all, a tie at 5 settled by Name, a count for a system outside
// the family, which is ignored, and a negative count, which sorts below the missing ones taken as
// 0.
TEST(GameSystems, SystemsInFamily) {
  struct Case {
    std::string family;
    systemCounts counts;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"sega", {}, {"sega32", "gamegear", "genesis", "sms", "sg1000"}},
      {"sega", {{"sms", 5}, {"genesis", 5}, {"gamegear", 9}}, {"gamegear", "genesis", "sms", "sega32", "sg1000"}},
      {"sega", {{"nes", 100}, {"sg1000", -1}}, {"sega32", "gamegear", "genesis", "sms", "sg1000"}},
      {"elsewhere", {}, {"arcade", "flash"}},
      {"Sega", {}, {}},  // keys are byte-exact
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(idsOf(systemsInFamily(c.family, c.counts)), c.want) << c.family;
}

}  // namespace
}  // namespace tq::search
