// The indexed catalogue searches against a scan of every row, on generated
// catalogues: the same cards in the same order for every query, system
// filter and limit.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/json/writer.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "search/catalogue/catalogue_index.h"
#include "search/catalogue/theromdepot.h"
#include "search/catalogue/vimm.h"
#include "search/model/match.h"

namespace tq::search {
namespace {

// The heads include one word inside another (Mario in SuperMario), accents, Japanese and
// full-width letters, so matches can fall in the middle of words and lower-casing has more than
// ASCII to handle.
const std::vector<std::string> kHeads = {"Super", "Mario", "SuperMario", "Pokémon", "Zelda:", "Link's", "Dragon",
                                         "Street", "Final", "Mega", "Über", "ドラゴン", "Ｆｉｎａｌ", "Sonic &"};
const std::vector<std::string> kTails = {"Bros.", "Kart", "Karting", "Quest", "Fighter II", "Fantasy", "Man 2",
                                         "Adventure", "クエスト", "Edition", "Été", "64", "Knuckles", "[!]"};
const std::vector<std::string> kRegions = {"(USA)", "(Europe)", "(Japan)", "(USA, Europe)", "(Rev 1)"};
struct platform {
  std::string label, slug;
};
// The last one has an empty slug, which gives Vimm entries with no system; no filter used below
// contains it, so vimmByEveryCard keeps them only in unfiltered searches.
const std::vector<platform> kPlatforms = {{"Super Nintendo", "snes"}, {"Nintendo", "nes"}, {"Genesis", "genesis"},
                                          {"Game Boy", "gb"},         {"PlayStation", "psx"}, {"Odd Machine", ""}};

// About one title in three gets a second tail behind a no-break space, and one in four a number
// from 0 to 12. Titles can repeat, so separate draws may fall into one group.
std::string gameTitle(std::mt19937& rng, int i) {
  std::string t = kHeads[rng() % kHeads.size()] + " " + kTails[rng() % kTails.size()];
  if (rng() % 3 == 0) t += "\u00a0" + kTails[rng() % kTails.size()];  // a no-break space between words
  if (rng() % 4 == 0) t += " " + std::to_string(i % 13);
  return t;
}

// Queries: whole words in any case, pieces of words, several words, words
// found nowhere, words in most rows, platform and region words.
const std::vector<std::string> kQueries = {
    "mario", "Super Mario", "MARIO kart", "rio", "kart", "karting", "pokémon", "POKÉMON", "poke", "zelda: link's",
    "(usa)", "usa", "ii", "2", "dragon quest", "ドラゴン", "クエ", "ｆｉｎａｌ", "über", "ÜBER", "été", "&", "[!]",
    "zzz", "o", "e a", "super nintendo", "genesis", "psx", "odd", "europe fantasy", "man 2 (japan)", "1", "12",
    "  mega   man ", "s",
};

// Comparing the JSON covers whatever fields a card writes and makes a mismatch readable. A failed
// encoding marks the test as failed and yields an empty string, so the run goes on.
std::string jsonOf(const std::vector<card>& cards) {
  auto text = json::toJson(cards);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Works for both stores because each offers the same search call. The variants cover no filter, a
// limit of 7 that can cut the answer short, one system, several, and the slug "unknown"; the
// scanning store gives the expected answer.
template <class Store>
void expectSameAsScan(const Store& indexed, const Store& scanned) {
  const systemSet snes{"snes"};
  const systemSet several{"snes", "gb", "psx"};
  const systemSet none{"unknown"};
  struct variant {
    const systemSet* systems;
    int limit;
  };
  const variant variants[] = {{nullptr, 120}, {nullptr, 7}, {&snes, 120}, {&several, 120}, {&none, 120}};
  size_t nonEmpty = 0;
  for (const auto& q : kQueries) {
    for (const auto& v : variants) {
      const auto want = scanned.search(q, "game", v.systems, v.limit);
      if (!want.empty()) ++nonEmpty;
      EXPECT_EQ(jsonOf(indexed.search(q, "game", v.systems, v.limit)), jsonOf(want))
          << "query \"" << q << "\", " << (v.systems ? v.systems->size() : 0) << " systems, limit " << v.limit;
    }
  }
  // Asks for more than one non-empty answer per query on average, out of five variants each.
  EXPECT_GT(nonEmpty, kQueries.size());  // the comparison is not of empty answers
}

// Lower-cases the whole query before splitting it. The pieces are views into lower, so they are
// copied into strings before it goes out of scope.
std::vector<std::string> lowerWords(std::string_view q) {
  std::vector<std::string> terms;
  const std::string lower = text::toLower(q);
  for (std::string_view w : text::fields(lower)) terms.emplace_back(w);
  return terms;
}

// The plain way to answer a Vimm search: every matching group becomes a
// card, then all of them are ranked and the first `limit` kept.
std::vector<card> vimmByEveryCard(const vimmCatalogue& c, std::string_view q, const systemSet* systems, int limit) {
  const auto terms = lowerWords(q);
  // Groups sit in a vector in the order of their first matching row; the map only finds a group's
  // position, since walking it would hand the cards to the ranking in key order.
  std::vector<std::pair<std::string, std::vector<vimmEntry>>> groups;
  std::map<std::string, size_t> slot;
  for (const auto& e : c.entries) {
    // Rows are tested one by one before grouping, so a card is built only from files that match
    // themselves: for "usa", a game's (USA) file can be in and its (Japan) file out.
    if (e.title.empty() || (systems && !systems->contains(e.system))) continue;
    if (!lowerHasAll(text::toLower(e.title), terms)) continue;
    const std::string key = vimmGroupKey(e);
    // The index offered is the size before the push, so it is right for a new key; a known key
    // keeps its old one.
    auto [it, added] = slot.try_emplace(key, groups.size());
    if (added) groups.emplace_back(key, std::vector<vimmEntry>{});
    groups[it->second].second.push_back(e);
  }
  std::vector<card> cards;
  for (auto& [key, entries] : groups) {
    if (auto card = vimmCard(key, entries, "")) cards.push_back(std::move(*card));
  }
  cards = rankByMatch(cards, q);
  // The cut comes after ranking, or a better match late in the catalogue could be lost.
  if (cards.size() > static_cast<size_t>(limit)) cards.resize(static_cast<size_t>(limit));
  return cards;
}

// The same for The ROM Depot, down to the order of the card keys: every
// group ranked as rankDepotCards ranks cards, from the parts ranking reads.
std::vector<std::string> depotKeysByEveryCard(const depotCatalogue& c, std::string_view q, int limit) {
  const auto terms = lowerWords(q);
  std::vector<std::pair<std::string, card>> groups;
  std::map<std::string, size_t> slot;
  for (const auto& item : c.items) {
    const std::string title = depotTitle(item);
    // Serves only as a filter here: a row without a download address is skipped, and the address
    // itself is not used.
    const auto target = depotDownloadURL(item.id);
    if (!target || title.empty() || text::trimSpace(item.platform).empty()) continue;
    // The blanks keep the end of one field and the start of the next from forming a false match,
    // and a word such as "genesis" can match through the platform alone.
    if (!lowerHasAll(text::toLower(title + " " + item.name + " " + item.platform + " " + item.region), terms)) continue;
    const std::string system = depotSystemFor(item.platform);
    // The part before the colon keeps the same title on two systems apart; a platform without a
    // known system falls back to its trimmed, lower-cased label.
    std::string key = (system.empty() ? text::toLower(text::trimSpace(item.platform)) : system) + ":" + decompose(title).Base;
    auto [it, added] = slot.try_emplace(key, groups.size());
    if (added) {
      card fresh;
      fresh.key = key;
      fresh.title = title;
      fresh.platform = item.platform;
      groups.emplace_back(key, std::move(fresh));
    }
    source src;
    src.title = std::string(text::trimSpace(item.name));
    src.source = "Login required · " + item.platform;
    if (auto region = text::trimSpace(item.region); !region.empty()) src.source += " · " + std::string(region);
    groups[it->second].second.sources.push_back(std::move(src));
  }
  std::vector<card> cards;
  for (auto& g : groups) cards.push_back(std::move(g.second));
  rankDepotCards(cards, q);
  std::vector<std::string> keys;
  for (const auto& card : cards) {
    if (keys.size() < static_cast<size_t>(limit)) keys.push_back("theromdepot:" + card.key);
  }
  return keys;
}

TEST(CatalogueSearch, IndexedVimmSearchEqualsFullScan) {
  std::mt19937 rng(21);
  vimmCatalogue c;
  for (int i = 0; i < 900; ++i) {
    const std::string title = gameTitle(rng, i);
    const platform& p = kPlatforms[rng() % kPlatforms.size()];
    const size_t files = 1 + rng() % 3;
    for (size_t f = 0; f < files; ++f) {
      vimmEntry e;
      e.vault_id = std::to_string(c.entries.size() + 1);
      e.title = title + " " + kRegions[rng() % kRegions.size()];
      e.title_from = "page";
      e.platform = p.label;
      e.system = p.slug;
      e.page = "https://vimm.net/vault/" + e.vault_id;
      // Download, play and core are drawn independently, so the cards are built from files with
      // different mixes of the three.
      if (rng() % 5 != 0) e.download = e.page + "/download";
      if (rng() % 3 == 0) e.play = e.page + "/play";
      if (rng() % 4 == 0) e.core = p.slug;
      e.size = static_cast<int64_t>(rng() % 100000);
      c.entries.push_back(std::move(e));
    }
  }
  vimmStore indexed(vimmOptions{.path = "mem"}, catalogueSearch::indexed);
  vimmStore scanned(vimmOptions{.path = "mem"}, catalogueSearch::scan);
  // The catalogue is passed without a move because vimmByEveryCard reads it again below.
  indexed.replace(c);
  scanned.replace(c);
  expectSameAsScan(indexed, scanned);
  // Ranking before the cards are built keeps the answer of building them all.
  const systemSet several{"snes", "gb", "psx"};
  for (const auto& q : kQueries) {
    for (int limit : {120, 5}) {
      EXPECT_EQ(jsonOf(indexed.search(q, "game", nullptr, limit)), jsonOf(vimmByEveryCard(c, q, nullptr, limit)))
          << "query \"" << q << "\", limit " << limit;
    }
    EXPECT_EQ(jsonOf(indexed.search(q, "game", &several, 120)), jsonOf(vimmByEveryCard(c, q, &several, 120))) << q;
  }
}

TEST(CatalogueSearch, IndexedDepotSearchEqualsFullScan) {
  std::mt19937 rng(23);
  depotCatalogue c;
  for (int i = 0; i < 900; ++i) {
    const std::string title = gameTitle(rng, i);
    const platform& p = kPlatforms[rng() % kPlatforms.size()];
    const size_t files = 1 + rng() % 3;
    for (size_t f = 0; f < files; ++f) {
      depotItem item;
      const std::string& region = kRegions[rng() % kRegions.size()];
      // About one title in six is empty, which leaves the file name to carry the game's title.
      item.title = rng() % 6 == 0 ? "" : title + " " + region + ".zip";
      item.name = title + " " + region + (rng() % 2 ? ".zip" : ".7z");
      item.id = "roms/" + (p.slug.empty() ? std::string("misc") : p.slug) + "/" + item.name;
      item.platform = p.label;
      // Drops the brackets: "(USA, Europe)" becomes "USA, Europe".
      item.region = region.substr(1, region.size() - 2);
      item.size = static_cast<int64_t>(rng() % 100000);
      c.items.push_back(std::move(item));
    }
  }
  depotStore indexed("mem", catalogueSearch::indexed);
  depotStore scanned("mem", catalogueSearch::scan);
  indexed.replace(c);
  scanned.replace(c);
  expectSameAsScan(indexed, scanned);
  // Ranking before the cards are built keeps the order of building them all.
  for (const auto& q : kQueries) {
    for (int limit : {120, 5}) {
      std::vector<std::string> got;
      for (const auto& card : indexed.search(q, "game", nullptr, limit)) got.push_back(card.key);
      // Only keys are compared, since depotKeysByEveryCard fills in just part of each card.
      EXPECT_EQ(got, depotKeysByEveryCard(c, q, limit)) << "query \"" << q << "\", limit " << limit;
    }
  }
}

}  // namespace
}  // namespace tq::search
