// Filtering, sorting and facet counting of one large search answer: 2,000
// generated cards mixing torrent, instant archive, catalogue and music cards,
// as the search endpoint handles them on every request and every poll.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "search/search/filter.h"

namespace {

using tq::search::card;
using tq::search::filters;
using tq::search::source;

std::string noNormalise(std::string_view) { return ""; }
bool allowAll(std::string_view, std::string_view) { return true; }
// Both rules are stubs that ignore their input, so the timings hold next to no language work. The
// facets and the filters must share them to be measured on the same terms.
const tq::search::languageRules kRules{noNormalise, allowAll};

// The generator has a fixed seed, so a build measures the same cards on each run. Every field
// draws from the one stream: adding, removing or moving a draw changes all later cards and makes
// old timings incomparable.
std::vector<card> generatedCards(size_t n) {
  static const char* const heads[] = {"Halo", "The Legend of Zelda", "Final Fantasy", "Dune", "Super Mario",
                                      "Sonic the Hedgehog", "The Matrix", "Street Fighter", "Doom", "Metroid"};
  static const char* const tails[] = {"", " II", " 3", " Reloaded", " Origins", " (USA)", " 2019", " Redux"};
  static const char* const qualities[] = {"2160p", "1080p", "720p", "480p", "", "360p"};
  static const char* const codecs[] = {"x264", "x265", "HEVC", "AV1", ""};
  static const char* const indexers[] = {"One", "Two", "Three", "Four", "Five", "Six"};
  static const char* const systems[] = {"snes", "nes", "gb", "genesis", "psx", "", "mystery"};
  std::mt19937 rng(7);
  std::vector<card> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    card c;
    c.title = std::string(heads[rng() % 10]) + tails[rng() % 8];
    // Ten heads and eight tails give only 80 titles, so titles repeat heavily among 2,000 cards;
    // the index keeps each key unique.
    c.key = c.title + "|" + std::to_string(i);
    // About a third of the cards get year 0, the rest 1980 to 2024.
    c.year = (rng() % 3) ? 1980 + static_cast<int64_t>(rng() % 45) : 0;
    // Of ten values, 0 to 5 make a torrent card, 6 and 7 an instant game, 8 a catalogue game that
    // is not instant, and 9 music.
    const unsigned type = rng() % 10;
    if (type < 6) {  // torrent
      c.kind = (rng() % 2) ? "video" : "movies";
      c.groups = {(rng() % 2) ? "movies" : "tv"};
      c.adult = rng() % 40 == 0;
      const size_t sources = 1 + rng() % 8;
      for (size_t s = 0; s < sources; ++s) {
        source src;
        src.title = c.title + " release " + std::to_string(s);
        src.indexer = indexers[rng() % 6];
        // Widened before multiplying: 7999 MiB is 8,387,559,424 bytes, more than 32 bits hold.
        src.size = static_cast<int64_t>(rng() % 8000) * 1048576;
        src.seeders = static_cast<int64_t>(rng() % 900);
        src.quality = qualities[rng() % 6];
        src.codec = codecs[rng() % 5];
        src.webSafe = rng() % 3 == 0;
        // Months run 01 to 09 and days 10 to 19, so each date has the same width, as in
        // "2024-03-17", and text order is date order.
        src.published = "2024-0" + std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10);
        // A torrent card carries the seeders of its best source, not their sum.
        c.seeders = std::max(c.seeders, src.seeders);
        c.sources.push_back(std::move(src));
      }
      c.art.found = rng() % 2;
      c.art.rating = (rng() % 100) / 10.0;
      if (c.art.found) c.art.poster = "p.jpg";
    } else {  // archive, catalogue or music
      c.kind = type == 9 ? "music" : "game";
      c.groups = {type == 9 ? "music" : "games"};
      c.instant = type != 8;
      c.popular = static_cast<int64_t>(rng() % 200000);
      c.origin = type == 8 ? "Vimm's Lair" : "Internet Archive";
      c.system = type == 9 ? "" : systems[rng() % 7];
      if (type == 8) c.external = tq::search::externalSite{"Vimm's Lair", "Vimm", "vimm.net", ""};
      if (type == 9) c.music = tq::search::musicFacts{.artist = "Artist", .language = "English"};
      source src;
      src.title = c.title;
      src.indexer = type == 8 ? "Vimm's Lair" : "EmulatorJS";
      src.size = static_cast<int64_t>(rng() % 64) * 1048576;
      c.sources.push_back(std::move(src));
    }
    out.push_back(std::move(c));
  }
  return out;
}

filters makeFilters(std::string sort, std::string q) {
  filters f;
  f.Sort = std::move(sort);
  f.Query = std::move(q);
  f.Languages = kRules;
  return f;
}

// Built on the first call and then shared read-only, so every benchmark works on the same 2,000
// cards.
const std::vector<card>& cards() {
  static const std::vector<card> list = generatedCards(2000);
  return list;
}

// The whole per-request work: facets over the answer, then filters and sort.
void BM_FacetsApplyRelevance(benchmark::State& state) {
  filters f = makeFilters("relevance", "final fantasy 2019");
  f.MinSeeders = 5;
  for (auto _ : state) {
    auto facets = tq::search::buildFacets(cards(), kRules);
    auto kept = f.apply(cards());
    benchmark::DoNotOptimize(facets);
    benchmark::DoNotOptimize(kept);
  }
  // Counts cards, not calls: 10 iterations report 20,000 items.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(cards().size()));
}
BENCHMARK(BM_FacetsApplyRelevance)->Unit(benchmark::kMillisecond);

// The filter is built before the loop, so its strings are not part of the timing; only the sort
// name differs between the captures below.
void BM_ApplyBySort(benchmark::State& state, const char* sort) {
  const filters f = makeFilters(sort, "halo");
  for (auto _ : state) {
    auto kept = f.apply(cards());
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(cards().size()));
}
BENCHMARK_CAPTURE(BM_ApplyBySort, relevance, "relevance")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApplyBySort, seeders, "seeders")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApplyBySort, title, "title")->Unit(benchmark::kMillisecond);

// A narrow filter: most cards are dropped before any copying.
void BM_ApplyNarrow(benchmark::State& state) {
  filters f = makeFilters("relevance", "");
  // Instant games are 2 in 10 cards and these are 2 of 7 systems, so some 114 of 2,000 cards fit
  // both.
  f.Systems = {"snes", "gb"};
  f.Source = "instant";
  for (auto _ : state) {
    auto kept = f.apply(cards());
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_ApplyNarrow)->Unit(benchmark::kMicrosecond);

// Facets alone, to tell their share of the combined benchmark from that of filtering and sorting.
void BM_BuildFacets(benchmark::State& state) {
  for (auto _ : state) {
    auto facets = tq::search::buildFacets(cards(), kRules);
    benchmark::DoNotOptimize(facets);
  }
}
BENCHMARK(BM_BuildFacets)->Unit(benchmark::kMicrosecond);

}  // namespace
