// rankByMatch over a result list of the size a busy search produces.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "search/model/match.h"

namespace {

using tq::search::card;

// Titles shaped like indexer, catalogue and archive titles: articles after a
// comma, numerals, years, brackets with regions and markers, accents.
std::vector<card> generatedCards(size_t n) {
  static const char* const heads[] = {"Halo", "The Legend of Zelda", "Final Fantasy", "Pokémon", "Super Mario",
                                      "Sonic the Hedgehog", "Matrix, The", "Street Fighter", "Doom", "Metroid"};
  static const char* const middles[] = {"", " II", " 3", " IV", " Reloaded", " Ocarina of Time", " Red & Blue",
                                        " Wild Hunt", " Origins", " Édition"};
  static const char* const tails[] = {"", " (USA)", " (Europe) (Rev 1)", " [Hack]", " (1997) [Demo]",
                                      " Genesis 1992", " (Japan) (Beta)", " - Soundtrack", " (v1.1)", " 2019"};
  std::mt19937 rng(42);
  std::vector<card> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    card c;
    c.title = std::string(heads[rng() % 10]) + middles[rng() % 10] + tails[rng() % 10];
    c.key = c.title + "|" + std::to_string(i);
    c.popular = static_cast<int64_t>(rng() % 1000);
    out.push_back(std::move(c));
  }
  return out;
}

void BM_RankByMatch1000(benchmark::State& state) {
  const std::vector<card> cards = generatedCards(1000);
  for (auto _ : state) {
    auto ranked = tq::search::rankByMatch(cards, "Final Fantasy VII");
    benchmark::DoNotOptimize(ranked);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(cards.size()));
}
BENCHMARK(BM_RankByMatch1000)->Unit(benchmark::kMillisecond);

}  // namespace
