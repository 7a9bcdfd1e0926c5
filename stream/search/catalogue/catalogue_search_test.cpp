// The indexed catalogue searches against a scan of every row, on generated
// catalogues: the same cards in the same order for every query, system
// filter and limit.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/json/writer.h"
#include "search/catalogue/catalogue_index.h"
#include "search/catalogue/theromdepot.h"
#include "search/catalogue/vimm.h"

namespace tq::search {
namespace {

const std::vector<std::string> kHeads = {"Super", "Mario", "SuperMario", "Pokémon", "Zelda:", "Link's", "Dragon",
                                         "Street", "Final", "Mega", "Über", "ドラゴン", "Ｆｉｎａｌ", "Sonic &"};
const std::vector<std::string> kTails = {"Bros.", "Kart", "Karting", "Quest", "Fighter II", "Fantasy", "Man 2",
                                         "Adventure", "クエスト", "Edition", "Été", "64", "Knuckles", "[!]"};
const std::vector<std::string> kRegions = {"(USA)", "(Europe)", "(Japan)", "(USA, Europe)", "(Rev 1)"};
struct platform {
  std::string label, slug;
};
const std::vector<platform> kPlatforms = {{"Super Nintendo", "snes"}, {"Nintendo", "nes"}, {"Genesis", "genesis"},
                                          {"Game Boy", "gb"},         {"PlayStation", "psx"}, {"Odd Machine", ""}};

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

std::string jsonOf(const std::vector<card>& cards) {
  auto text = json::toJson(cards);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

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
  EXPECT_GT(nonEmpty, kQueries.size());  // the comparison is not of empty answers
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
      if (rng() % 5 != 0) e.download = e.page + "/download";
      if (rng() % 3 == 0) e.play = e.page + "/play";
      if (rng() % 4 == 0) e.core = p.slug;
      e.size = static_cast<int64_t>(rng() % 100000);
      c.entries.push_back(std::move(e));
    }
  }
  vimmStore indexed(vimmOptions{.path = "mem"}, catalogueSearch::indexed);
  vimmStore scanned(vimmOptions{.path = "mem"}, catalogueSearch::scan);
  indexed.replace(c);
  scanned.replace(c);
  expectSameAsScan(indexed, scanned);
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
      item.title = rng() % 6 == 0 ? "" : title + " " + region + ".zip";
      item.name = title + " " + region + (rng() % 2 ? ".zip" : ".7z");
      item.id = "roms/" + (p.slug.empty() ? std::string("misc") : p.slug) + "/" + item.name;
      item.platform = p.label;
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
}

}  // namespace
}  // namespace tq::search
