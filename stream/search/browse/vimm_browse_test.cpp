/*
 * Exercises the choice of a work's fields, the listing per system, paging, the vault or site
 * address of each item, and the counts. entry builds an entry from an id and a title, storeOf
 * loads entries into a store through replace, and the tests compare what the browse functions
 * return. vimmWorkFrom is called directly, without a store, so its cases set out each group by
 * hand.
 */
#include "search/browse/vimm_browse.h"

#include <gtest/gtest.h>

namespace tq::search {
namespace {

// Page and download are built from the id at once, so a case that changes vault_id afterwards must
// set page as well if the two are to agree.
vimmEntry entry(std::string id, std::string title, std::string system, std::string core = "") {
  vimmEntry e;
  e.vault_id = std::move(id);
  e.title = std::move(title);
  e.platform = "Some Console";
  e.system = std::move(system);
  e.page = "https://vimm.net/vault/" + e.vault_id;
  e.download = "https://dl.vimm.net/" + e.vault_id;
  e.core = std::move(core);
  return e;
}

std::unique_ptr<vimmStore> storeOf(std::vector<vimmEntry> entries) {
  auto s = std::make_unique<vimmStore>(vimmOptions{.path = "mem"});
  vimmCatalogue c;
  c.entries = std::move(entries);
  s->replace(c);
  return s;
}

// Joining title and Sort lets one vector comparison check the order, the chosen title and the page
// entry's id together.
std::vector<std::string> titles(const std::vector<vimmWork>& works) {
  std::vector<std::string> out;
  for (const auto& w : works) out.push_back(w.Title + "/" + w.Sort);
  return out;
}

TEST(VimmWorkFrom, TitlePageAndPlayer) {
  struct Case {
    std::string name;
    std::vector<vimmEntry> entries;
    bool some;
    vimmWork want;
  };
  // Has a core but a blank page: alone it gives no work, and in a group it can supply title and
  // player but not the page.
  vimmEntry noPage = entry("30", "Zelda", "nes", "fceumm");
  noPage.page = "  ";
  vimmEntry spacedPage = entry("31", "Zelda", "nes");
  spacedPage.page = "  https://vimm.net/vault/31 ";
  // The blank makes the id three characters long, so it sorts after "30", and Sort gets nine zeros
  // before " 31".
  spacedPage.vault_id = " 31";
  // In the first case id 20 sorts before 100 and has the shortest title, so it gives title, page
  // and Sort, while 100 is the only file with a core and gives VaultID and Core.
  std::vector<Case> cases = {
      {"player file comes first in vault order",
       {entry("100", "Zelda (USA) (Rev 1)", "nes", "fceumm"), entry("20", "Zelda (USA)", "nes")},
       true,
       {"Zelda (USA)", "https://vimm.net/vault/20", "100", "fceumm", "000000000020"}},
      {"isolated cores never play from the vault",
       {entry("7", "Crisis Core", "psp", "psp")},
       true,
       {"Crisis Core", "https://vimm.net/vault/7", "7", "", "000000000007"}},
      {"equal title lengths: the earliest in vault order",
       {entry("9", "Bbbb", "nes"), entry("10", "Aaaa", "nes")},
       true,
       {"Bbbb", "https://vimm.net/vault/9", "9", "", "000000000009"}},
      {"the page entry is the first with a page; its id trimmed", {noPage, spacedPage}, true,
       {"Zelda", "https://vimm.net/vault/31", "30", "fceumm", "000000000 31"}},
      {"no page at all", {noPage}, false, {}},
      {"blank shortest title", {entry("1", "Long Title", "nes"), entry("2", "  ", "nes")}, false, {}},
      {"no entries", {}, false, {}},
  };
  for (auto& c : cases) {
    auto got = vimmWorkFrom(c.entries);
    ASSERT_EQ(got.has_value(), c.some) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->Title, c.want.Title) << c.name;
    EXPECT_EQ(got->Page, c.want.Page) << c.name;
    EXPECT_EQ(got->VaultID, c.want.VaultID) << c.name;
    EXPECT_EQ(got->Core, c.want.Core) << c.name;
    EXPECT_EQ(got->Sort, c.want.Sort) << c.name;
  }
}

TEST(WorksBySystem, OneWorkPerGameInTitleOrder) {
  vimmEntry noAddress = entry("50", "Unplayable", "snes");
  // vimmWorkFrom does not look at download, so the absence of this entry from the expected list
  // rests on the store leaving it out.
  noAddress.download.clear();
  vimmEntry noSlug = entry("51", "Slugless", "");
  auto store = storeOf({
      entry("300", "tetris", "snes"),
      entry("45", "Tetris", "snes"),
      entry("12", "Alpha", "snes"),
      entry("13", "Alpha (Europe)", "snes"),  // same game as Alpha: one work
      entry("14", "Beta", "nes"),
      noAddress,
      noSlug,
  });
  // "tetris" and "Tetris" are one game; of equal lengths the lower vault id
  // names it.
  EXPECT_EQ(titles(worksBySystem(store.get(), "snes")),
            (std::vector<std::string>{"Alpha/000000000012", "Tetris/000000000045"}));
  EXPECT_TRUE(worksBySystem(store.get(), "").empty());
  EXPECT_TRUE(worksBySystem(store.get(), "SNES").empty());  // exact slug only
  EXPECT_TRUE(worksBySystem(nullptr, "snes").empty());
}

// Twelve works, Game A to Game L: offset 10 with limit 5 returns the last two, while offset 12
// equals the size and returns none.
TEST(VimmBrowseItems, PagesOfWorks) {
  std::vector<vimmEntry> entries;
  for (int i = 0; i < 12; ++i) entries.push_back(entry(std::to_string(i + 1), "Game " + std::string(1, 'A' + i), "nes"));
  auto store = storeOf(entries);
  struct Case {
    int64_t offset, limit;
    std::vector<std::string> want;
  } cases[] = {
      {0, 5, {"Game A", "Game B", "Game C", "Game D", "Game E"}},
      {10, 5, {"Game K", "Game L"}},
      {12, 5, {}},
      {0, 0, {}},
      {-1, 5, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& it : vimmBrowseItems(store.get(), "nes", c.offset, c.limit, "")) got.push_back(it.title);
    EXPECT_EQ(got, c.want) << c.offset << "+" << c.limit;
  }
}

// The three entries cover a core that plays from the vault, a core in the thread set and no core.
// Their titles are already in sorted order, so plays[i] belongs to item i.
TEST(VimmBrowseItems, VaultPlayOrSitePage) {
  auto store = storeOf({entry("7", "Mega Man & Co", "nes", "fceumm"), entry("8", "Metal Slug", "nes", "psp"),
                        entry("9", "Zork", "nes")});
  struct Case {
    std::string vault;
    std::vector<std::string> plays;
  } cases[] = {
      {"https://vault.test",
       {"https://vault.test/api/rom/7#ejs=fceumm&name=Mega+Man+%26+Co", "https://vimm.net/vault/8",
        "https://vimm.net/vault/9"}},
      {"", {"https://vimm.net/vault/7", "https://vimm.net/vault/8", "https://vimm.net/vault/9"}},
  };
  for (const auto& c : cases) {
    auto items = vimmBrowseItems(store.get(), "nes", 0, 10, c.vault);
    // A mismatch has to end the test here, since the loop indexes plays by item.
    ASSERT_EQ(items.size(), 3u);
    for (size_t i = 0; i < items.size(); ++i) {
      const auto& it = items[i];
      EXPECT_EQ(it.play, c.plays[i]) << c.vault << " " << i;
      EXPECT_EQ(it.mediaType, "game");
      EXPECT_EQ(it.source, "Vimm's Lair");
      EXPECT_EQ(it.year, 0);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      const bool fromVault = it.play.rfind("https://vault.test", 0) == 0;
      EXPECT_EQ(it.external.has_value(), !fromVault) << it.title;
      if (fromVault) {
        EXPECT_EQ(it.poster, "https://vault.test/api/art/7");
      } else {
        EXPECT_TRUE(it.poster.empty());
        EXPECT_EQ(it.external->name, "Vimm's Lair");
        EXPECT_EQ(it.external->short_, "Vimm");
        EXPECT_EQ(it.external->host, "vimm.net");
        EXPECT_EQ(it.external->page, it.play);
      }
    }
  }
}

// "Two" and "Two (Rev 1)" are one game, so nes counts 2 from three entries.
TEST(VimmSystemCounts, MatchTheListedWorks) {
  auto store = storeOf({entry("1", "One", "nes"), entry("2", "Two", "nes"), entry("3", "Two (Rev 1)", "nes"),
                        entry("4", "Three", "snes"), entry("5", "   ", "snes")});
  const auto counts = vimmSystemCounts(store.get());
  EXPECT_EQ(counts, (systemCounts{{"nes", 2}, {"snes", 2}}));
  EXPECT_EQ(worksBySystem(store.get(), "nes").size(), 2u);
  // A game whose title is only blanks is counted but never listed.
  EXPECT_EQ(worksBySystem(store.get(), "snes").size(), 1u);
  EXPECT_TRUE(vimmSystemCounts(nullptr).empty());
}

}  // namespace
}  // namespace tq::search
