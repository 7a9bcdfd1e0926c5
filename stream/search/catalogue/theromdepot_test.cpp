/*
 * Checks the ROM Depot catalogue from its small helpers up to whole searches. The first tests run
 * tables of ids, titles and platform labels through the pure functions. The load tests write real
 * files into a temporary directory and go through loadDepotStore, while the search test fills a
 * store directly with storeOf. The ranking test works on hand-made cards and needs no store.
 */
#include "search/catalogue/theromdepot.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testing/temp_dir.h"
#include "search/model/match.h"

namespace tq::search {
namespace {

using tq::testing::readText;

using tq::testing::TempDir;

// The name copies the title, extension included, so it becomes the source title on a card. A test
// that wants the fallback to the id has to clear the name itself.
depotItem item(std::string id, std::string title, std::string platform, std::string region = "") {
  depotItem i;
  i.id = std::move(id);
  i.title = std::move(title);
  i.name = i.title;
  i.platform = std::move(platform);
  i.region = std::move(region);
  return i;
}

// Goes through replace, so the usual dropping and grouping apply. The path is merely stored; no
// file is opened.
std::unique_ptr<depotStore> storeOf(std::vector<depotItem> items) {
  auto s = std::make_unique<depotStore>("mem");
  depotCatalogue c;
  c.items = std::move(items);
  s->replace(c);
  return s;
}

const std::string kBase = "https://" + std::string(kDepotHost) + "/api/download/";

TEST(DepotDownloadURL, EscapesSegmentsAndRefusesUnsafeIds) {
  struct Case {
    std::string id;
    std::optional<std::string> want;
  };
  // The id with a NUL is built with its length, 12, because a plain literal would end at "roms/a"
  // and pass as a usable id. " / " is refused since trimming blanks and then slashes leaves
  // nothing.
  const std::vector<Case> cases = {
      {"roms/gba/Game (USA).zip", kBase + "roms/gba/Game%20%28USA%29.zip"},
      {"  /roms/a+b&c.zip//  ", kBase + "roms/a+b&c.zip"},
      {"roms/100%.zip", kBase + "roms/100%25.zip"},
      {"roms/../etc/passwd", std::nullopt},
      {"roms/./a.zip", std::nullopt},
      {"roms//a.zip", std::nullopt},
      {"roms\\a.zip", std::nullopt},
      {"roms/a\nb.zip", std::nullopt},
      {"roms/a\rb.zip", std::nullopt},
      {std::string("roms/a\0b.zip", 12), std::nullopt},
      {" / ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(depotDownloadURL(tc.id), tc.want) << tc.id;
}

TEST(DepotTitle, StripsStackedExtensionsOnly) {
  struct Case {
    std::string title, name, want;
  };
  // "Dr. Mario" and "Game.txt" have a dot, but their tails ". Mario" and ".txt" are not in the
  // extension set. The blank title is the one case that reads the name.
  const std::vector<Case> cases = {
      {"Game (USA).nes.zip", "", "Game (USA)"},
      {"Game.NES.ZIP", "", "Game"},
      {"Game (v1.1).zip", "", "Game (v1.1)"},
      {"Game .gba ", "", "Game"},
      {"Dr. Mario", "", "Dr. Mario"},
      {"Game.txt", "", "Game.txt"},
      {".zip", "", ""},
      {"  ", "Named.sfc", "Named"},
      {"dir.zip/Game", "", "dir.zip/Game"},
  };
  for (const auto& tc : cases) {
    depotItem i;
    i.title = tc.title;
    i.name = tc.name;
    EXPECT_EQ(depotTitle(i), tc.want) << tc.title;
  }
}

TEST(DepotSystemFor, TableAndUnknownLabels) {
  EXPECT_EQ(depotSystemFor("  Nintendo Game Boy Advance "), "gba");
  EXPECT_EQ(depotSystemFor("SEGA MEGA DRIVE"), "genesis");
  EXPECT_EQ(depotSystemFor("TurboGrafx-16"), "tg16");
  // An unknown label gives an empty slug, not an error, and such items remain searchable.
  EXPECT_EQ(depotSystemFor("Commodore 64"), "");
}

TEST(DepotLoad, MissingEmptyAndBlankPathGiveEmptyStores) {
  TempDir tmp;
  // A blank path, a path with no file and a file of zero bytes all count as nothing captured yet,
  // not as a failure.
  for (const std::string path : {std::string(), tmp.path() + "/absent.json", tmp.write("empty.json", "")}) {
    auto s = loadDepotStore({.path = path});
    ASSERT_TRUE(s) << path << ": " << s.error().text();
    EXPECT_EQ((*s)->count(), 0);
  }
  EXPECT_EQ(depotCount(nullptr), 0);
  json::JsonWriter w;
  writeJson(w, depotStats(nullptr));
  // The generation time is left out of the JSON when it is empty, while a zero entry count is
  // still written.
  EXPECT_EQ(w.str(), R"({"entries":0})");
}

TEST(DepotLoad, MalformedFileIsAnErrorNamingThePathAndLeavesTheFileAlone) {
  TempDir tmp;
  // In order: JSON cut short, a fraction where a whole number is needed, a number where a string
  // is needed, and a top level that is not an object.
  const std::vector<std::string> bad = {
      "{\"items\": [{\"id\": \"a\"",
      "{\"items\": [{\"id\": \"a\", \"size\": 1.5}]}",
      "{\"items\": [{\"id\": 7}]}",
      "\"text\"",
  };
  for (const auto& content : bad) {
    const std::string path = tmp.write("depot.json", content);
    auto s = loadDepotStore({.path = path});
    ASSERT_FALSE(s) << content;
    // rfind with position 0 can match only at the very start, so this tests for a prefix; the
    // detail after the colon is left open.
    EXPECT_EQ(s.error().text().rfind("The ROM Depot catalogue " + path + " is unreadable: ", 0), 0u)
        << s.error().text();
    EXPECT_EQ(readText(path), content);
  }
  // A directory fails while being read, before any parsing, so its error must come without the
  // "unreadable" wording kept for malformed content.
  auto dir = loadDepotStore({.path = tmp.path()});
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text().find("unreadable"), std::string::npos);
}

TEST(DepotLoad, DropsUnusableItemsAndKeepsGeneratedTime) {
  TempDir tmp;
  // Only the first item is usable. The others each fail a different check in replace: a ".."
  // segment in the id, a title that strips to nothing, and a blank platform.
  const std::string path = tmp.write("depot.json", R"json({
    "version": 2, "generated_at": "2026-02-03T00:00:00Z", "source": "capture",
    "items": [
      {"id": "roms/gba/Game (USA).zip", "title": "Game (USA).zip", "name": "Game (USA).zip",
       "platform": "Nintendo Game Boy Advance", "region": "USA", "size": 1048576},
      {"id": "roms/../x.zip", "title": "Bad Path", "name": "x.zip", "platform": "NES"},
      {"id": "roms/y.zip", "title": ".zip", "name": "", "platform": "NES"},
      {"id": "roms/z.zip", "title": "No Platform", "name": "z.zip", "platform": "  "}
    ]})json");
  auto s = loadDepotStore({.path = path});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->count(), 1);
  json::JsonWriter w;
  writeJson(w, (*s)->stats());
  EXPECT_EQ(w.str(), R"({"entries":1,"generatedAt":"2026-02-03T00:00:00Z"})");

  // The limit of 0 selects the default, and the null filter admits every system.
  const auto cards = (*s)->search("game", "", nullptr, 0);
  ASSERT_EQ(cards.size(), 1u);
  const card& c = cards[0];
  EXPECT_EQ(c.title, "Game (USA)");
  EXPECT_EQ(c.key, "theromdepot:gba:" + decompose("Game (USA)").Base);
  EXPECT_EQ(c.kind, "game");
  EXPECT_EQ(c.groups, std::vector<std::string>{"games"});
  EXPECT_EQ(c.platform, "Nintendo Game Boy Advance");
  EXPECT_EQ(c.system, "gba");
  EXPECT_EQ(c.origin, "The ROM Depot");
  EXPECT_FALSE(c.instant);
  EXPECT_TRUE(c.art.poster.empty());
  ASSERT_TRUE(c.external);
  EXPECT_EQ(c.external->name, "The ROM Depot");
  EXPECT_EQ(c.external->short_, "ROM Depot");
  EXPECT_EQ(c.external->host, std::string(kDepotHost) + " (login required)");
  EXPECT_EQ(c.external->page, "");
  ASSERT_EQ(c.sources.size(), 1u);
  const source& src = c.sources[0];
  // The card's title is cleaned, but the source keeps the file name with its extension.
  EXPECT_EQ(src.title, "Game (USA).zip");
  EXPECT_EQ(src.indexer, "The ROM Depot");
  EXPECT_EQ(src.size, 1048576);
  // 1048576 bytes are 1024 × 1024, exactly one MiB.
  EXPECT_EQ(src.sizeHuman, "1.0 MiB");
  EXPECT_EQ(src.magnet, kBase + "roms/gba/Game%20%28USA%29.zip");
  EXPECT_EQ(src.source, "Login required · Nintendo Game Boy Advance · USA");
  EXPECT_TRUE(src.offsite);
  EXPECT_FALSE(src.webSafe);
  EXPECT_EQ(src.action, "download");
}

TEST(DepotSearch, GroupsMatchesAndSearchesNamePlatformAndRegion) {
  auto usa = item("roms/snes/Game (USA).sfc", "Game (USA).sfc", "Super Nintendo", "USA");
  // The blanks around the region must not reach the card; the source text checked below has them
  // trimmed.
  auto eur = item("roms/snes/Game (Europe).sfc", "Game (Europe).sfc", "Super Nintendo", " Europe ");
  eur.name = "";  // the source title falls back to the last id element
  auto other = item("roms/odd/Thing (Europe).bin", "Thing (Europe)", "Odd Box", "Europe");
  auto s = storeOf({usa, eur, other});

  const auto game = s->search("game", "", nullptr, 0);
  // Both files reduce to the same base title and both map to "snes", so they become one card with
  // two sources in file order.
  ASSERT_EQ(game.size(), 1u);
  EXPECT_EQ(game[0].title, "Game (USA)");  // the first row's, not the shortest
  ASSERT_EQ(game[0].sources.size(), 2u);
  EXPECT_EQ(game[0].sources[0].title, "Game (USA).sfc");
  EXPECT_EQ(game[0].sources[1].title, "Game (Europe).sfc");
  EXPECT_EQ(game[0].sources[1].source, "Login required · Super Nintendo · Europe");

  const auto europe = s->search("europe", "", nullptr, 0);
  ASSERT_EQ(europe.size(), 2u);  // the region is searched too, and ranking drops nothing
  std::vector<std::string> keys = {europe[0].key, europe[1].key};
  // Sorted so that the checks do not depend on how the two cards rank against each other.
  std::sort(keys.begin(), keys.end());
  // "Odd Box" has no slug, so the key carries its lower-cased label instead.
  EXPECT_EQ(keys[0], "theromdepot:odd box:" + decompose("Thing (Europe)").Base);
  EXPECT_EQ(keys[1], "theromdepot:snes:" + decompose("Game").Base);

  EXPECT_EQ(s->search("super nintendo", "", nullptr, 0).size(), 1u);  // platform words match
  EXPECT_TRUE(s->search("europe", "video", nullptr, 0).empty());
  EXPECT_TRUE(s->search("  ", "", nullptr, 0).empty());
  EXPECT_EQ(s->search("europe", "", nullptr, 1).size(), 1u);
  // The "Thing" row also matches "europe", but its empty slug is not in the filter.
  const systemSet snes{"snes"};
  const auto only = s->search("europe", "game", &snes, 0);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].system, "snes");
}

TEST(DepotRank, OrdersByScoreThenOverlapAndDropsNothing) {
  card exact;
  exact.title = "Metroid";
  card unrelated;
  unrelated.title = "Zzz Quux";
  card a;
  a.title = "Metroid Fusion";
  a.platform = "Game Boy Advance";
  // Differs from a by platform alone. Scores look only at titles, so the two must tie and the
  // overlap has to decide.
  card b = a;
  b.platform = "Other";
  // Starts with the unrelated card first and b ahead of a, so leaving the input order untouched
  // would fail the checks below.
  std::vector<card> cards = {unrelated, b, a, exact};
  // Confirms the tie first; without it the order of a and b would say nothing about overlap.
  const double sa = matchScore(a.title, "metroid fusion advance");
  ASSERT_EQ(sa, matchScore(b.title, "metroid fusion advance"));
  rankDepotCards(cards, "metroid fusion advance");
  ASSERT_EQ(cards.size(), 4u);
  // a and b tie on score; a shares one more term ("advance") in its text.
  auto pos = [&](const std::string& platform, const std::string& title) {
    // Title and platform are both compared because a and b share a title. The card count stands
    // for not found.
    for (std::size_t i = 0; i < cards.size(); ++i) {
      if (cards[i].title == title && cards[i].platform == platform) return i;
    }
    return cards.size();
  };
  EXPECT_LT(pos("Game Boy Advance", "Metroid Fusion"), pos("Other", "Metroid Fusion"));
  EXPECT_EQ(cards.back().title, "Zzz Quux");
}

}  // namespace
}  // namespace tq::search
