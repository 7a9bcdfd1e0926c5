// How many release names per second parseRelease reads, over a few thousand
// names shaped like real indexer answers (films, episodes, bracketed anime
// names, names with years in their titles, non-ASCII titles).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "search/model/release.h"

namespace {

// Builds `count` names from a generator with a fixed seed, so repeated runs of one build parse the
// same list. The shape draw gives about a quarter bracketed names, a quarter episodes and half
// names with a year.
std::vector<std::string> releaseNames(size_t count) {
  const std::vector<std::string> titles = {
      "The Matrix", "Blade Runner 2049", "2001 A Space Odyssey", "1917", "Spider-Man Into the Spider-Verse",
      "K\u0131rm\u0131z\u0131 Oda", "Am\u00e9lie", "Crouching Tiger Hidden Dragon", "The Office", "Breaking Bad",
      "Planet Earth II", "Le Fabuleux Destin", "Star Trek The Next Generation", "Dune Part Two", "Shogun"};
  const std::vector<std::string> qualities = {"2160p", "1080p", "720p", "480p", "1080i", ""};
  const std::vector<std::string> sources = {"BluRay", "WEB-DL", "WEBRip", "HDTV", "DVDRip", "REMUX", ""};
  const std::vector<std::string> codecs = {"x264", "x265", "HEVC", "H264", "AV1", ""};
  const std::vector<std::string> audio = {"DDP5.1", "DTS-HD", "AAC", "TrueHD.Atmos", "AC3", ""};
  const std::vector<std::string> groups = {"-GROUP", "-NTb", "-FLUX", "-RARBG", "", "-SPARKS.mkv"};
  std::mt19937 rng(42);
  // Returns a reference into the list, which is why the loop over parts below can keep pointers to
  // its picks.
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& { return v[rng() % v.size()]; };

  std::vector<std::string> out;
  out.reserve(count);
  while (out.size() < count) {
    std::string title = pick(titles);
    const int shape = static_cast<int>(rng() % 4);
    std::string name;
    if (shape == 3) {
      // This shape keeps the title's spaces, and an empty quality leaves "()" in the name.
      name = "[SubGroup] " + title + " - " + std::to_string(1 + rng() % 24) + " (" + pick(qualities) + ") [ABCD1234]";
    } else {
      // `title` is a copy, so the dots don't reach `titles`.
      for (char& c : title) {
        if (c == ' ') c = '.';
      }
      name = title;
      if (shape == 1) {
        // The longest result, such as ".S09E22", takes 8 bytes with its terminator.
        char ep[16];
        std::snprintf(ep, sizeof ep, ".S%02uE%02u", unsigned(1 + rng() % 9), unsigned(1 + rng() % 22));
        name += ep;
      } else {
        // Shapes 0 and 2 both land here, with years from 1950 to 2024.
        name += "." + std::to_string(1950 + rng() % 75);
      }
      for (const auto* part : {&pick(qualities), &pick(sources), &pick(codecs), &pick(audio)}) {
        // An empty pick means the part is absent; skipping it avoids a doubled dot.
        if (!part->empty()) name += "." + *part;
      }
      name += pick(groups);
    }
    out.push_back(std::move(name));
  }
  return out;
}

void BM_parseRelease(benchmark::State& state) {
  // Built before the timed loop, so generation isn't measured.
  const auto names = releaseNames(4000);
  size_t i = 0;
  for (auto _ : state) {
    auto p = tq::search::parseRelease(names[i]);
    benchmark::DoNotOptimize(p);
    if (++i == names.size()) i = 0;
  }
  // Each iteration parses one name, so items per second are names per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_parseRelease);

}  // namespace
