// A local catalogue search over generated catalogues of 10,000 and 100,000
// games (two files per game, on a spread of systems), as the catalogue stage
// of every search job runs it: the word-index lookup and the check of its
// candidate rows, grouping, cards and ranking. Reports the time per query at
// each size.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "search/catalogue/theromdepot.h"
#include "search/catalogue/vimm.h"

namespace {

using tq::search::depotCatalogue;
using tq::search::depotItem;
using tq::search::depotStore;
using tq::search::vimmCatalogue;
using tq::search::vimmEntry;
using tq::search::vimmStore;

const char* const kHeads[] = {"Super", "Legend of", "Final", "Mega", "Street", "Mortal", "Castle", "Star",
                              "Dragon", "Metal", "Sonic", "Donkey", "Crash", "Spyro", "Tomb", "Chrono"};
const char* const kTails[] = {"Quest", "Fighter", "Warrior", "Kart", "Racer", "Adventure", "Saga", "Force",
                              "Knight", "Hunter", "Tales", "Wars", "Island", "Kingdom", "Legends", "Odyssey"};
const char* const kRegions[] = {"USA", "Europe"};
struct platform {
  const char* label;
  const char* slug;
};
const platform kPlatforms[] = {{"Super Nintendo", "snes"}, {"Nintendo", "nes"},   {"Genesis", "genesis"},
                               {"Game Boy", "gb"},         {"PlayStation", "psx"}, {"Nintendo 64", "n64"}};

// Game i: two head/tail words and a number, so titles are distinct and a
// word query hits a realistic slice of the catalogue.
std::string gameTitle(std::mt19937& rng, int i) {
  return std::string(kHeads[rng() % 16]) + " " + kTails[rng() % 16] + " " + std::to_string(i % 97);
}

vimmStore& vimmOf(int games) {
  static std::map<int, std::unique_ptr<vimmStore>> stores;
  auto& s = stores[games];
  if (!s) {
    std::mt19937 rng(11);
    vimmCatalogue c;
    c.entries.reserve(static_cast<size_t>(games) * 2);
    for (int i = 0; i < games; ++i) {
      const std::string title = gameTitle(rng, i);
      const platform& p = kPlatforms[rng() % 6];
      for (const char* region : kRegions) {
        vimmEntry e;
        e.vault_id = std::to_string(c.entries.size() + 1);
        e.title = title + " (" + region + ")";
        e.platform = p.label;
        e.system = p.slug;
        e.page = "https://vimm.net/vault/" + e.vault_id;
        e.download = e.page + "/download";
        e.size = 1 << 20;
        c.entries.push_back(std::move(e));
      }
    }
    s = std::make_unique<vimmStore>(tq::search::vimmOptions{.path = ""});
    s->replace(c);
  }
  return *s;
}

depotStore& depotOf(int games) {
  static std::map<int, std::unique_ptr<depotStore>> stores;
  auto& s = stores[games];
  if (!s) {
    std::mt19937 rng(13);
    depotCatalogue c;
    c.items.reserve(static_cast<size_t>(games) * 2);
    for (int i = 0; i < games; ++i) {
      const std::string title = gameTitle(rng, i);
      const platform& p = kPlatforms[rng() % 6];
      for (const char* region : kRegions) {
        depotItem item;
        item.title = title + " (" + region + ").zip";
        item.name = item.title;
        item.id = std::string("roms/") + p.slug + "/" + item.name;
        item.platform = p.label;
        item.region = region;
        item.size = 1 << 20;
        c.items.push_back(std::move(item));
      }
    }
    s = std::make_unique<depotStore>("");
    s->replace(c);
  }
  return *s;
}

// Two words: a few hundred matching files at 10,000 games.
constexpr std::string_view kQuery = "dragon quest";

// One catalogue search per iteration, over a catalogue of state.range(0) games.
template <class Store>
void searchBench(benchmark::State& state, const Store& s) {
  size_t cards = 0;
  for (auto _ : state) {
    auto out = s.search(kQuery, "game", nullptr, 120);
    cards = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["cards"] = static_cast<double>(cards);
  state.counters["rows"] = static_cast<double>(s.count());
}

void BM_VimmSearch(benchmark::State& state) { searchBench(state, vimmOf(static_cast<int>(state.range(0)))); }
void BM_DepotSearch(benchmark::State& state) { searchBench(state, depotOf(static_cast<int>(state.range(0)))); }

// A query that matches nothing: the bare cost of finding the rows.
void BM_VimmScanOnly(benchmark::State& state) {
  const vimmStore& s = vimmOf(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(s.search("zzzz", "game", nullptr, 120));
}

BENCHMARK(BM_VimmSearch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DepotSearch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VimmScanOnly)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
