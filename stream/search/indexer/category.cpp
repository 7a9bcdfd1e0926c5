/*
 * Sorts category numbers into named groups by looking them up in fixed range tables.
 * groupForCategory makes the choice for one number and groupsFor gathers the choices for a whole
 * result; isAdult works apart from them, from its own category test, the indexer name and the
 * title. anyGroupMatches compares the group names a card carries with those asked for.
 */
#include "search/indexer/category.h"

#include <algorithm>
#include <array>

#include "platform/text/strings.h"
#include "search/model/query.h"

namespace tq::search {

namespace {

constexpr std::array<categoryRange, 1> kMovies = {{{2000, 3000}}};
constexpr std::array<categoryRange, 1> kTV = {{{5000, 6000}}};
constexpr std::array<categoryRange, 1> kMusic = {{{3000, 4000}}};
constexpr std::array<categoryRange, 2> kGames = {{{1000, 2000}, {4050, 4060}}};
// The gap 4050..4059 belongs to kGames, so no number is in both: 4049 and 4060 are apps, 4050 is
// games.
constexpr std::array<categoryRange, 2> kApps = {{{4000, 4050}, {4060, 5000}}};
constexpr std::array<categoryRange, 1> kComics = {{{7030, 7031}}};
constexpr std::array<categoryRange, 1> kBooks = {{{7000, 8000}}};
constexpr std::array<categoryRange, 1> kAnime = {{{5070, 5081}}};
constexpr std::array<categoryRange, 1> kAdult = {{{6000, 7000}}};

constexpr std::array<categoryGroup, 9> kGroups = {{
    {"movies", kMovies},
    {"tv", kTV},
    {"music", kMusic},
    {"games", kGames},
    {"apps", kApps},
    {"comics", kComics},
    {"books", kBooks},
    {"anime", kAnime},
    {"adult", kAdult},
}};

// Fragments of indexer names whose every result is adult.
constexpr std::array<std::string_view, 13> kAdultIndexers = {
    "jav",     "porn",    "xxx",     "sexy",     "hentai",  "erotic", "sukebei",
    "onejav",  "u3c3",    "sosulki", "ehentai",  "e-hentai", "18+"};

bool holds(const categoryGroup& g, int64_t n) {
  return std::any_of(g.Ranges.begin(), g.Ranges.end(), [n](const categoryRange& r) { return n >= r.From && n < r.To; });
}

}  // namespace

std::span<const categoryGroup> categoryGroups() { return kGroups; }

std::string_view groupForCategory(int64_t number) {
  // Narrow groups that sit inside wider ones win over them.
  for (const auto& g : kGroups) {
    // 5075 is in both kAnime and kTV; in table order alone "tv" would come first and win.
    if ((g.Key == "anime" || g.Key == "comics") && holds(g, number)) return g.Key;
  }
  for (const auto& g : kGroups) {
    if (g.Key != "anime" && g.Key != "comics" && holds(g, number)) return g.Key;
  }
  return "other";
}

std::vector<std::string> groupsFor(const torrentResult& result) {
  std::vector<std::string> out;
  // Numbers outside the tables count as "other" too, so {999, 8000, 7000} gives {"other",
  // "books"}.
  for (int64_t n : result.categories) {
    std::string_view g = groupForCategory(n);
    if (std::find(out.begin(), out.end(), g) == out.end()) out.emplace_back(g);
  }
  if (out.empty()) out.emplace_back("other");
  return out;
}

bool isAdult(std::string_view title, const torrentResult& result) {
  for (int64_t n : result.categories) {
    if (n >= 6000 && n < 7000) return true;
  }
  // The fragments are lower case and the search is case-sensitive, so the name must be lowered
  // first: "SukebeiNyaa" matches only as "sukebeinyaa".
  const std::string indexer = text::toLower(result.indexer);
  for (auto fragment : kAdultIndexers) {
    if (indexer.find(fragment) != std::string::npos) return true;
  }
  return looksAdult(title);
}

bool anyGroupMatches(std::span<const std::string> cardGroups, std::span<const std::string> wanted) {
  if (wanted.empty()) return true;
  for (const auto& c : cardGroups) {
    for (const auto& w : wanted) {
      if (text::equalFold(c, w)) return true;
    }
  }
  return false;
}

}  // namespace tq::search
