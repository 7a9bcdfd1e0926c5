// Per-request filters of a search answer: `parseFilters` reads the query of
// /api/search into one `filters` record, `apply` drops the cards and sources
// the filters exclude and sorts the rest, and `buildFacets` counts, over the
// unfiltered cards, the values a client can filter by.
//
// Nothing here keeps state or takes locks; every function works on the
// caller's values (`apply` of a const list only reads it, so a shared cached
// list may be passed as it is).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/writer.h"
#include "platform/url/query.h"
#include "search/model/card.h"

namespace tq::search {

// How a user's language wish reads as a language code, and whether an item's
// stated languages pass a code. The archive music search owns both rules;
// the search endpoint hands them in. An unset rule reads every wish as "no
// filter" and lets every card pass.
struct languageRules {
  std::string (*normalise)(std::string_view want) = nullptr;
  bool (*allows)(std::string_view want, std::string_view stated) = nullptr;
};

struct filters {
  int64_t MinSeeders = 0;
  int64_t MinSizeMB = 0;  // 0 or less: no lower limit
  int64_t MaxSizeMB = 0;  // 0 or less: no upper limit
  std::vector<std::string> Qualities;
  std::vector<std::string> Codecs;
  std::vector<std::string> Indexers;
  std::vector<std::string> Providers;
  bool WebSafe = false;
  std::string Sort = "relevance";
  std::string Query;
  std::vector<std::string> Groups;
  bool ShowAdult = false;
  std::string Kind;    // a canonical media domain, or empty
  std::string Source;  // "instant", "swarm" or anything (no filter)
  std::string Lang;    // a language code, or empty for no language filter
  std::vector<std::string> Systems;
  languageRules Languages;

  // The cards that pass, each with only its kept sources (re-ranked), sorted.
  std::vector<card> apply(const std::vector<card>& cards) const;
  // The same over a list the caller hands over, without copying cards.
  std::vector<card> apply(std::vector<card>&& cards) const;
  // Sorts by `Sort`, then moves exact title matches to the front.
  void sortCards(std::vector<card>& cards) const;
  bool languageAllows(const card& c) const;
};

// The query values of one request; only the first value of a key counts.
filters parseFilters(const url::Values& values, const languageRules& languages);
// The names of every parameter parseFilters reads (their first values are
// all that shape the filters).
const std::vector<std::string_view>& filterParameters();

// The canonical domain of `kind`, else of the one group in `groups`, else "".
std::string kindFor(const url::Values& values);
// The language code of `lang`, else "en" for music, else "".
std::string languageFor(const url::Values& values, std::string_view kind, const languageRules& languages);

// Blank gives none; else the comma-separated pieces trimmed and lower-cased,
// empty pieces dropped.
std::vector<std::string> splitCSV(std::string_view value);
// An optionally signed decimal integer, or `fallback` for anything else.
int64_t atoiDefault(std::string_view text, int64_t fallback);
// True when `list` is empty or holds `value` lower-cased (the list is
// expected in lower case).
bool containsFold(const std::vector<std::string>& list, std::string_view value);

// The score of the relevance sort.
int64_t relevance(const std::vector<std::string>& terms, const card& c);

// The query without the card's platform and region words, so "mario kart
// super nintendo" can match the card "Mario Kart" on the Super Nintendo.
std::string titleOnlyQuery(std::string_view query, const card& c);
bool cardMatchesTitle(std::string_view query, const card& c);
// Stably moves the exact title matches first, unless the query is a single
// word without a year.
void exactFirst(std::string_view query, std::vector<card>& cards);

struct facetCount {
  std::string value;
  int64_t count = 0;
  std::string label;  // optional; only system entries have one
};

struct facets {
  std::vector<facetCount> qualities;
  std::vector<facetCount> codecs;
  std::vector<facetCount> indexers;
  std::vector<facetCount> providers;  // optional
  std::vector<facetCount> groups;
  std::vector<facetCount> languages;  // optional
  std::vector<facetCount> systems;    // optional
  int64_t adultCount = 0;
  int64_t instantCount = 0;
  int64_t swarmCount = 0;
  int64_t externalCount = 0;  // optional
  int64_t maxSeeders = 0;
  int64_t maxSizeMB = 0;
};

void writeJson(tq::json::JsonWriter& w, const facetCount& f);
void writeJson(tq::json::JsonWriter& w, const facets& f);

facets buildFacets(const std::vector<card>& cards, const languageRules& languages);

// The language facet value of a card's stated language.
std::string languageFacet(std::string_view stated, const languageRules& languages);

}  // namespace tq::search
