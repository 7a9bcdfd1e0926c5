/*
 * Checks the read side of the catalogue: loading a file into a store, the store's counts and
 * statistics, and the way entries become search cards. Loading tests go through real files,
 * whereas the search tests fill a store directly with entries built by the two helpers below. A
 * search groups entries that share a group key, and each group becomes one card whose sources are
 * the play and download links of its entries. The last test covers vimmDeepen, which adds the
 * store's cards to a list that already has some.
 */
#include "search/catalogue/vimm.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testing/temp_dir.h"
#include "search/model/match.h"

namespace tq::search {
namespace {

using tq::testing::readText;

using tq::testing::TempDir;


// Builds an entry that has a page but no play address, download, file or core. A page alone is not
// a source, so such an entry yields no card until the test sets one of the links, or a core
// together with a vault.
vimmEntry entry(std::string id, std::string title, std::string platform, std::string system) {
  vimmEntry e;
  e.vault_id = std::move(id);
  e.title = std::move(title);
  e.title_from = "page";
  e.platform = std::move(platform);
  e.system = std::move(system);
  e.page = "https://vimm.net/vault/" + e.vault_id;
  return e;
}

// Puts the entries in through replace instead of loadVimmStore, so no catalogue file is needed;
// the path "mem" is just a label.
std::unique_ptr<vimmStore> storeOf(std::vector<vimmEntry> entries) {
  auto s = std::make_unique<vimmStore>(vimmOptions{.path = "mem"});
  vimmCatalogue c;
  c.entries = std::move(entries);
  s->replace(c);
  return s;
}

TEST(VimmLoad, MissingEmptyAndBlankPathGiveEmptyStores) {
  TempDir tmp;
  // A zero-byte file is not valid JSON, yet it has to load as an empty store just like a missing
  // file or a blank path. None of the three may be an error, or a server without a catalogue could
  // not start its search.
  for (const std::string path : {std::string(), tmp.path() + "/absent.json", tmp.write("empty.json", "")}) {
    auto s = loadVimmStore({.path = path});
    ASSERT_TRUE(s) << path << ": " << s.error().text();
    ASSERT_NE(*s, nullptr);
    EXPECT_EQ((*s)->count(), 0) << path;
    EXPECT_TRUE((*s)->search("mario", "", nullptr, 0).empty());
  }
}

TEST(VimmLoad, MalformedFileIsAnErrorNamingThePathAndLeavesTheFileAlone) {
  TempDir tmp;
  const std::vector<std::string> bad = {
      "{\"entries\": [",                                                   // cut short
      "{\"entries\": [{\"vault_id\": \"1\", \"title\": \"A\"}]} trailing",  // two values
      "{\"entries\": [{\"vault_id\": \"1\", \"title\": \"A\", \"size\": \"big\"}]}",  // wrong type
      "{\"entries\": {\"vault_id\": \"1\"}}",                              // object, not a list
      "[]",                                                                // not an object
  };
  // Every sample must be refused as a whole. The second one holds a complete, valid object first,
  // so a reader that stops after one value would wrongly accept it, and the third has a single bad
  // field in an otherwise good entry.
  for (const auto& content : bad) {
    const std::string path = tmp.write("vimm.json", content);
    auto s = loadVimmStore({.path = path});
    ASSERT_FALSE(s) << content;
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // scan the rest of the message.
    EXPECT_EQ(s.error().text().rfind("vimm catalogue " + path + " is unreadable: ", 0), 0u) << s.error().text();
    EXPECT_NE(s.error().cause(), nullptr);
    // Loading must not repair, empty or move a bad file, as its content may be all that is left of
    // the catalogue.
    EXPECT_EQ(readText(path), content);
  }
}

// "Unreadable" is kept for content that does not parse. A failure to read the path at all must not
// carry that word, or a maintainer would look for damage in a file that was never opened.
TEST(VimmLoad, OtherReadErrorsComeBackUnchanged) {
  TempDir tmp;
  auto s = loadVimmStore({.path = tmp.path()});  // a directory cannot be read as a file
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().find("unreadable"), std::string::npos) << s.error().text();
}

// Of the seven entries, 6 is dropped for its empty title, which leaves a count of 6. The
// per-system counts are stricter. For snes, files 1 and 2 are one work, 3 has no link and 4 has a
// blank page, which makes 1; for n64 only entry 7 remains; entry 5 has no slug and belongs to no
// system.
TEST(VimmLoad, KeepsTitledEntriesTimesAndCountsGames) {
  TempDir tmp;
  const std::string path = tmp.write("vimm.json", R"json({
    "version": 1, "source": "export", "generated_at": "2026-01-02", "imported_at": "2026-01-03T04:05:06Z",
    "entries": [
      {"vault_id": "1", "title": "Game (USA)", "platform": "Super Nintendo", "system": "snes",
       "page": "https://vimm.net/vault/1", "download": "https://dl/1"},
      {"vault_id": "2", "title": "Game (Europe)", "platform": "Super Nintendo", "system": "snes",
       "page": "https://vimm.net/vault/2", "play": "https://play/2"},
      {"vault_id": "3", "title": "Other", "platform": "Super Nintendo", "system": "snes",
       "page": "https://vimm.net/vault/3"},
      {"vault_id": "4", "title": "Blank Page", "platform": "Super Nintendo", "system": "snes",
       "page": "  ", "download": "https://dl/4"},
      {"vault_id": "5", "title": "Sluggless", "platform": "Odd Box", "page": "p", "download": "d"},
      {"vault_id": "6", "title": "", "platform": "Nintendo 64", "system": "n64", "page": "p", "download": "d"},
      {"vault_id": "7", "title": "Kart", "platform": "Nintendo 64", "system": "n64", "page": "p", "play": "q"}
    ]})json");
  auto s = loadVimmStore({.path = path});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->count(), 6);
  EXPECT_EQ((*s)->path(), path);
  const auto st = (*s)->stats();
  EXPECT_EQ(st.entries, 6);
  EXPECT_EQ(st.generatedAt, "2026-01-02");
  EXPECT_EQ(st.importedAt, "2026-01-03T04:05:06Z");
  EXPECT_EQ(st.vault, "");
  // Two files of one game are one work; no address, a blank page or no slug
  // does not count.
  EXPECT_EQ((*s)->counts(), (systemCounts{{"n64", 1}, {"snes", 1}}));
}

// Empty texts are left out of the JSON, but the number of entries is written even when it is 0. A
// null store must give the same output as an empty one, so callers need not check for it.
TEST(VimmStats, EmptyAndAbsentStores) {
  {
    json::JsonWriter w;
    writeJson(w, vimmStats(nullptr));
    EXPECT_EQ(w.str(), R"({"entries":0})");
    json::JsonWriter w2;
    writeJson(w2, vimmStore(vimmOptions{.path = ""}).stats());
    EXPECT_EQ(w2.str(), R"({"entries":0})");
  }
  json::JsonWriter w;
  writeJson(w, vimmStore(vimmOptions{.path = "", .vault = "http://vault.lan"}).stats());
  EXPECT_EQ(w.str(), R"({"entries":0,"vault":"http://vault.lan"})");
  EXPECT_EQ(vimmCount(nullptr), 0);
}

TEST(VimmGroupKey, SlugElseLowerCasedLabel) {
  const auto usa = entry("1", "Game (USA)", "Super Nintendo", "snes");
  const auto eur = entry("2", "Game (Europe)", "Super Nintendo", "snes");
  EXPECT_EQ(vimmGroupKey(usa), vimmGroupKey(eur));
  // The length 5 is needed because the key holds a NUL between system and title: four letters plus
  // that byte. Without the length the string would end at "snes". The label "odd box" needs 8 for
  // the same reason.
  EXPECT_EQ(vimmGroupKey(usa), std::string("snes\0", 5) + decompose("Game (USA)").Base);
  const auto odd = entry("3", "Game", "Odd Box", "");
  EXPECT_EQ(vimmGroupKey(odd), std::string("odd box\0", 8) + decompose("Game").Base);
}

// The entries go in as 10, then 9, to show that the card follows the order of the ids and not that
// of insertion.
TEST(VimmSearch, GroupsFilesOfOneGameIntoOneCard) {
  auto a = entry("10", "Super Game (Europe)", "Super Nintendo", "snes");
  a.download = "https://dl/10";
  a.file = "Super Game (Europe).zip";
  a.size = 2048;
  auto b = entry("9", "Super Game (USA)", "Super Nintendo", "snes");
  b.play = "https://play/9";
  b.download = "https://dl/9";
  auto s = storeOf({a, b});
  const auto cards = s->search("super game", "", nullptr, 0);
  ASSERT_EQ(cards.size(), 1u);
  const card& c = cards[0];
  // The NUL of the group key becomes a colon in the public card key.
  EXPECT_EQ(c.key, "vimm:snes:" + decompose("Super Game (USA)").Base);
  // "Super Game (USA)" has 16 characters against 19 for the European title, so it names the card.
  EXPECT_EQ(c.title, "Super Game (USA)");  // the shorter title
  EXPECT_EQ(c.kind, "game");
  EXPECT_EQ(c.groups, std::vector<std::string>{"games"});
  EXPECT_EQ(c.platform, "Super Nintendo");
  EXPECT_EQ(c.system, "snes");
  EXPECT_EQ(c.origin, "Vimm's Lair");
  EXPECT_FALSE(c.instant);
  EXPECT_TRUE(c.art.poster.empty());
  ASSERT_TRUE(c.external);
  EXPECT_EQ(c.external->name, "Vimm's Lair");
  EXPECT_EQ(c.external->short_, "Vimm");
  EXPECT_EQ(c.external->host, kVimmHost);
  EXPECT_EQ(c.external->page, "https://vimm.net/vault/9");  // id 9 sorts before 10
  // Entries in vault-id order, site play before site download.
  ASSERT_EQ(c.sources.size(), 3u);
  // Entry 9 gives two sources and entry 10 one, hence three. Both links of an entry come out
  // before the next entry starts.
  EXPECT_EQ(c.sources[0].magnet, "https://play/9");
  EXPECT_EQ(c.sources[0].action, "play");
  EXPECT_EQ(c.sources[0].title, "Super Game (USA)");  // no file name: the title
  EXPECT_EQ(c.sources[1].magnet, "https://dl/9");
  EXPECT_EQ(c.sources[1].action, "download");
  EXPECT_EQ(c.sources[2].title, "Super Game (Europe).zip");
  EXPECT_EQ(c.sources[2].size, 2048);
  // 2048 bytes divided by 1024 gives 2.0 KiB.
  EXPECT_EQ(c.sources[2].sizeHuman, "2.0 KiB");
  for (const auto& src : c.sources) {
    // Links to the site itself are marked as leaving this one, and none may be offered as playable
    // in the browser.
    EXPECT_TRUE(src.offsite);
    EXPECT_FALSE(src.webSafe);
    EXPECT_EQ(src.indexer, "Vimm's Lair");
    EXPECT_EQ(src.source, "Super Nintendo");
    EXPECT_EQ(src.quality, "");
  }
}

// With a vault address and a core, an entry becomes playable without any link of its own. The two
// entries differ in where that link leads: the snes one goes straight to the vault, the psp one to
// a path on this site.
TEST(VimmCard, VaultAndIsolatedLinks) {
  const std::string vault = "http://vault.lan";
  auto snes = entry("12", "Game", "Super Nintendo", "snes");
  snes.core = "snes9x";
  snes.file = "Game (USA).zip";
  auto psp = entry("13", "Game", "PS Portable", "psp");
  psp.core = "psp";
  psp.download = "https://dl/13";

  auto c = vimmCard("snes\0game", {snes}, vault);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->sources.size(), 1u);
  // Core and name travel in the fragment after "#", which browsers do not send to the server. The
  // name is form-encoded, so its blank turns into "+" and its brackets into %28 and %29.
  EXPECT_EQ(c->sources[0].magnet, "http://vault.lan/api/rom/12#ejs=snes9x&name=Game+%28USA%29.zip");
  EXPECT_EQ(c->sources[0].quality, "TOUCH");
  EXPECT_TRUE(c->sources[0].webSafe);
  EXPECT_FALSE(c->sources[0].offsite);
  EXPECT_EQ(c->sources[0].action, "play");
  EXPECT_TRUE(c->instant);
  EXPECT_EQ(c->art.poster, "http://vault.lan/api/art/12");
  EXPECT_TRUE(c->art.found);
  // This card has no source on the outside site, so it carries no block describing that site.
  EXPECT_FALSE(c->external);

  // The explicit length of 8 keeps the NUL and the title after it (3 + 1 + 4 bytes); the key
  // checked below depends on both halves.
  c = vimmCard(std::string("psp\0game", 8), {psp}, vault);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->key, "vimm:psp:game");
  ASSERT_EQ(c->sources.size(), 2u);
  // The entry has no file name, so its title stands in for the name in the link.
  EXPECT_EQ(c->sources[0].magnet, "/play/vimm/13#ejs=psp&name=Game");
  EXPECT_TRUE(c->sources[0].onSite);
  EXPECT_FALSE(c->sources[0].webSafe);
  EXPECT_EQ(c->sources[0].quality, "TOUCH");
  EXPECT_EQ(c->sources[1].action, "download");
  // One playable source is enough to make the card instant, even though the second one is an
  // outside download.
  EXPECT_TRUE(c->instant);

  // A vault id with a blank or slash stays one path segment.
  auto odd = entry("a b/c", "Game", "Super Nintendo", "snes");
  odd.core = "snes9x";
  c = vimmCard("k", {odd}, vault);
  ASSERT_TRUE(c);
  // In the path a blank must be %20 and a slash %2F. An unescaped slash would split the id into
  // two segments and address another resource.
  EXPECT_EQ(c->sources[0].magnet, "http://vault.lan/api/rom/a%20b%2Fc#ejs=snes9x&name=Game");
}

// The core counts only together with a vault: without the vault address there is no card, with it
// there is one, and once the core is cleared the vault alone no longer helps.
TEST(VimmCard, NoSourceNoCard) {
  auto bare = entry("1", "Game", "PS Portable", "psp");
  bare.core = "psp";
  EXPECT_FALSE(vimmCard("k", {bare}, ""));
  EXPECT_TRUE(vimmCard("k", {bare}, "http://vault.lan"));
  bare.core.clear();
  EXPECT_FALSE(vimmCard("k", {bare}, "http://vault.lan"));
}

// Every word of the query has to occur as a whole word, in any case, so "mario64" finds nothing
// although "mario 64" finds two titles. A blank query finds nothing instead of everything, and a
// kind other than a game's excludes all cards.
TEST(VimmSearch, WordTestKindAndLimit) {
  auto m = entry("1", "Super Mario 64", "Nintendo 64", "n64");
  m.download = "d";
  auto k = entry("2", "Mario Kart 64", "Nintendo 64", "n64");
  k.download = "d";
  auto odd = entry("3", "Mario Box", "Odd Box", "");
  odd.download = "d";
  auto s = storeOf({m, k, odd});

  struct Case {
    std::string q, kind;
    std::vector<std::string> titles;
  };
  const std::vector<Case> cases = {
      {"mario 64", "", {"Super Mario 64", "Mario Kart 64"}},
      {"MARIO 64", "game", {"Super Mario 64", "Mario Kart 64"}},
      {"mario64", "", {}},
      {"   ", "", {}},
      {"mario 64", "video", {}},
      {"kart", "", {"Mario Kart 64"}},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> got;
    for (const auto& c : s->search(tc.q, tc.kind, nullptr, 0)) got.push_back(c.title);
    // Both lists are sorted because this table is about which cards match, not about their rank.
    std::sort(got.begin(), got.end());
    auto want = tc.titles;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << tc.q << " / " << tc.kind;
  }
  // A limit of 1 cuts the two matches to one, whereas the 0 passed above means no limit.
  EXPECT_EQ(s->search("mario 64", "", nullptr, 1).size(), 1u);
  EXPECT_EQ(s->search("mario 64", "", nullptr, 1)[0].title, "Super Mario 64");

  const auto box = s->search("mario box", "", nullptr, 0);
  ASSERT_EQ(box.size(), 1u);
  // An entry without a slug is keyed by its platform label in lower case, with the blank kept.
  EXPECT_EQ(box[0].key, "vimm:odd box:" + decompose("Mario Box").Base);

  const systemSet onlySnes{"snes"};
  // All three titles contain "mario", so the filter alone empties the result. The entry without a
  // slug must not slip through it.
  EXPECT_TRUE(s->search("mario", "", &onlySnes, 0).empty());
}

TEST(VimmDeepen, AddsOnlyNewCardsOfTheFilterSystems) {
  auto n64 = entry("1", "Mario Kart 64", "Nintendo 64", "n64");
  n64.download = "d";
  auto snes = entry("2", "Mario Kart", "Super Nintendo", "snes");
  snes.download = "d";
  auto s = storeOf({n64, snes});
  const auto existing = s->search("mario kart", "", nullptr, 0);
  ASSERT_EQ(existing.size(), 2u);

  const std::vector<std::string> f = {"n64", "snes"};
  // Starts from whichever card the search ranked first, so the test does not depend on which of
  // the two that is.
  std::vector<card> start = {existing[0]};
  auto out = vimmDeepen(s.get(), "mario kart", "", start, f);
  ASSERT_EQ(out.size(), 2u);
  // The cards already in the list keep their place and new ones follow, so results a user has seen
  // do not move.
  EXPECT_EQ(out[0].key, existing[0].key);
  EXPECT_NE(out[1].key, existing[0].key);

  // Every card already there: nothing added twice.
  EXPECT_EQ(vimmDeepen(s.get(), "mario kart", "", existing, f).size(), 2u);

  const std::vector<std::string> unknown = {"no such console"};
  // A filter naming no known system must add nothing; treating it as no filter at all would bring
  // in the second card.
  EXPECT_EQ(vimmDeepen(s.get(), "mario kart", "", start, unknown).size(), 1u);
  // Without a store the list comes back as it was given.
  EXPECT_EQ(vimmDeepen(nullptr, "mario kart", "", start, f).size(), 1u);
}

}  // namespace
}  // namespace tq::search
