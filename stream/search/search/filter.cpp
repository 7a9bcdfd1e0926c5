/*
 * Turns request parameters into filters, cuts a list of cards down to what they allow, orders the
 * rest and counts the values a client can filter by. For each card, apply first tests the card,
 * then marks its sources, and only then removes the unmarked ones and recounts seeders; the marks
 * live in a buffer shared by these steps, so their order matters. Sorting works on precomputed
 * keys and an index list, and moves the cards once at the end. Exact title matches are brought
 * forward last, so they lead under any sort order.
 */
#include "search/search/filter.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "platform/sys/number.h"
#include "platform/text/strings.h"
#include "search/base/schema.h"
#include "search/indexer/category.h"
#include "search/model/match.h"
#include "search/model/query.h"
#include "search/model/release.h"
#include "search/model/systems.h"

namespace tq::search {

namespace {

constexpr int64_t kMiB = 1048576;

// Only these two exact spellings switch a flag on; "TRUE" and "yes" count as off.
bool truthy(std::string_view v) { return v == "1" || v == "true"; }

int64_t wholeMiB(int64_t bytes) { return bytes / kMiB; }  // truncates towards zero

// A value that truncateToInt64 cannot convert adds 0 to a score.
int64_t truncated(double v) { return truncateToInt64(v).value_or(0); }

// A stable merge sort that stays well defined for any comparator. The
// "seeders" order is not a strict weak ordering (an instant card that ties a
// torrent card at 250 compares by popularity with other instant cards but by
// title with the torrent), which the standard sorts do not allow.
template <class Less>
void stableMergeSort(std::vector<size_t>& order, Less less) {
  std::vector<size_t> buffer(order.size());
  // Merges runs of doubling width. With five entries the passes use widths 1, 2 and 4; mid and hi
  // are clamped to the size, so a short or missing right run is simply copied.
  for (size_t width = 1; width < order.size(); width *= 2) {
    for (size_t lo = 0; lo < order.size(); lo += 2 * width) {
      size_t mid = std::min(lo + width, order.size());
      size_t hi = std::min(lo + 2 * width, order.size());
      // The right entry is taken only when it is strictly less, so ties keep the left one and the
      // sort is stable. Each pass copies every index exactly once, so even a contradictory
      // comparator cannot lose or repeat a card.
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buffer[k++] = less(order[j], order[i]) ? order[j++] : order[i++];
      while (i < mid) buffer[k++] = order[i++];
      while (j < hi) buffer[k++] = order[j++];
    }
    order.swap(buffer);
  }
}

// What each sort order compares, computed once per card.
struct sortKey {
  // Both numbers sort from high to low; a sort order that needs only one leaves the other at 0.
  int64_t primary = 0;
  int64_t secondary = 0;
  std::string text;
};

// The first source is taken whatever its size, so a card with only negative sizes reports the
// largest of them; a card without sources reports 0.
int64_t biggest(const card& c) {
  int64_t best = 0;
  bool any = false;
  for (const auto& s : c.sources) {
    if (!any || s.size > best) best = s.size;
    any = true;
  }
  return best;
}

int64_t bestQuality(const card& c) {
  int64_t best = 0;
  for (const auto& s : c.sources) best = std::max<int64_t>(best, qualityRank(s.quality));
  return best;
}

// Compares dates as strings, which follows time only while they share a format such as 2021-05-01.
// An empty date is less than any other, so undated cards come last in the "recent" order.
std::string newest(const card& c) {
  std::string best;
  for (const auto& s : c.sources) {
    if (s.published > best) best = s.published;
  }
  return best;
}

// Instant cards have no meaningful swarm, so they take a fixed place among torrents: below 251
// seeders and above 249.
int64_t health(const card& c) { return c.instant ? 250 : c.seeders; }

// Matches whole words only, because a space is required on both sides; the caller must pad the
// text at both ends. One space is put back so that the neighbouring words stay separate.
void replaceWord(std::string& text, std::string_view word) {
  text = text::replaceAll(text, " " + std::string(word) + " ", " ");
}

size_t wordCount(std::string_view s) { return text::fields(s).size(); }

std::vector<facetCount> sortedFacets(const std::map<std::string, int64_t>& counts, bool byQuality) {
  std::vector<facetCount> out;
  out.reserve(counts.size());
  // The map yields values in byte order, and both sorts below are stable, so entries with equal
  // rank or count stay alphabetical.
  for (const auto& [value, count] : counts) out.push_back({value, count, ""});
  if (byQuality) {
    std::stable_sort(out.begin(), out.end(), [](const facetCount& a, const facetCount& b) {
      return qualityRank(a.value) > qualityRank(b.value);
    });
  } else {
    std::stable_sort(out.begin(), out.end(),
                     [](const facetCount& a, const facetCount& b) { return a.count > b.count; });
  }
  return out;
}

}  // namespace

std::vector<std::string> splitCSV(std::string_view value) {
  std::vector<std::string> out;
  if (text::trimSpace(value).empty()) return out;
  for (const auto& piece : text::split(value, ",")) {
    std::string item = text::toLower(text::trimSpace(piece));
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

// Surrounding spaces, fractions and numbers beyond 64 bits are not integers here and give the
// fallback.
int64_t atoiDefault(std::string_view text, int64_t fallback) {
  auto v = parseInt(text, 10);
  return v ? *v : fallback;
}

bool containsFold(const std::vector<std::string>& list, std::string_view value) {
  // An empty list means no restriction. With a non-empty list, an empty value fails, so a source
  // of unknown codec is dropped once a codec is asked for.
  if (list.empty()) return true;
  const std::string lowered = text::toLower(value);
  return std::find(list.begin(), list.end(), lowered) != list.end();
}

std::string kindFor(const url::Values& values) {
  const std::string kind = url::firstValue(values, "kind");
  // A stated kind is final even when it names no known domain: "nonsense" gives "" and the groups
  // are not consulted.
  if (!kind.empty()) return canonicalDomain(kind);
  const auto groups = splitCSV(url::firstValue(values, "groups"));
  // Several groups may span several domains, so only a single one implies a kind.
  if (groups.size() == 1) return canonicalDomain(groups.front());
  return "";
}

std::string languageFor(const url::Values& values, std::string_view kind, const languageRules& languages) {
  const std::string lang = url::firstValue(values, "lang");
  // An explicit wish that reads as no code, such as "any", returns "" and so also switches off the
  // English default for music.
  if (!text::trimSpace(lang).empty()) return languages.normalise ? languages.normalise(lang) : "";
  if (canonicalDomain(kind) == "music") return "en";
  return "";
}

const std::vector<std::string_view>& filterParameters() {
  // Every name parseFilters, kindFor and languageFor read.
  static const std::vector<std::string_view> names{"minSeeders", "minSizeMB", "maxSizeMB", "quality", "codec",
                                                   "indexer",    "provider",  "webSafe",   "sort",    "q",
                                                   "groups",     "adult",     "kind",      "source",  "lang",
                                                   "system"};
  // Built once on first use; the views point at string literals and stay valid. A parameter newly
  // read by parseFilters must be added to the list as well.
  return names;
}

filters parseFilters(const url::Values& values, const languageRules& languages) {
  auto get = [&](std::string_view key) { return url::firstValue(values, key); };
  filters f;
  f.MinSeeders = atoiDefault(get("minSeeders"), 0);
  f.MinSizeMB = atoiDefault(get("minSizeMB"), 0);
  f.MaxSizeMB = atoiDefault(get("maxSizeMB"), 0);
  f.Qualities = splitCSV(get("quality"));
  f.Codecs = splitCSV(get("codec"));
  f.Indexers = splitCSV(get("indexer"));
  f.Providers = splitCSV(get("provider"));
  f.WebSafe = truthy(get("webSafe"));
  f.Sort = get("sort");
  // Only an empty sort is replaced. An unknown one is kept as given and falls into the relevance
  // branch of sortCards.
  if (f.Sort.empty()) f.Sort = "relevance";
  f.Query = get("q");
  f.Groups = splitCSV(get("groups"));
  f.ShowAdult = truthy(get("adult"));
  f.Kind = kindFor(values);
  f.Source = text::toLower(text::trimSpace(get("source")));
  // Needs f.Kind, so it must come after kindFor: a music kind, even one implied by a single group,
  // brings the English default.
  f.Lang = languageFor(values, f.Kind, languages);
  f.Systems = splitCSV(get("system"));
  f.Languages = languages;
  return f;
}

bool filters::languageAllows(const card& c) const {
  if (Lang.empty() || !Languages.allows) return true;
  // A card without music facts is passed on as an empty language; the rule decides what that
  // means.
  return Languages.allows(Lang, c.music ? std::string_view(c.music->language) : std::string_view());
}

namespace {

// The card tests of `apply`, and the source tests with the number of
// sources kept (marked in `keep`).
struct cardFilter {
  // Held by reference, so the filters must outlive this object; apply keeps both within one call.
  const filters& f;
  std::unordered_set<std::string_view> wantedSystems;
  // Written by markSources and read by finish, one card at a time; the buffer is reused between
  // cards.
  std::vector<bool> keep;

  explicit cardFilter(const filters& filters) : f(filters) {
    // Names that resolve to no system add nothing. If none resolves, the set stays empty and the
    // system filter is off.
    for (const auto* row : resolveSystems(f.Systems)) wantedSystems.insert(row->ID);
  }

  bool passes(const card& c) const {
    const bool external = c.external.has_value();
    if (c.adult && !f.ShowAdult) return false;
    if (!f.Groups.empty() && !anyGroupMatches(c.groups, f.Groups)) return false;
    if (!wantedSystems.empty() && !wantedSystems.count(c.system)) return false;
    if (!f.Kind.empty() && !sameDomain(c.kind, f.Kind)) return false;
    if (!f.Providers.empty() && !containsFold(f.Providers, c.origin)) return false;
    // Cards with an external site count as instant here although their instant flag may be unset.
    // Values other than "instant" and "swarm" match neither test and filter nothing.
    if (f.Source == "instant" && !c.instant && !external) return false;
    if (f.Source == "swarm" && (c.instant || external)) return false;
    return f.languageAllows(c);
  }

  size_t markSources(const card& c) {
    const bool external = c.external.has_value();
    keep.assign(c.sources.size(), false);
    size_t kept = 0;
    for (size_t i = 0; i < c.sources.size(); ++i) {
      const source& s = c.sources[i];
      // Instant cards skip the seeder and size limits. External cards skip only the seeder limit,
      // so their sizes are still checked.
      if (!c.instant) {
        if (!external && s.seeders < f.MinSeeders) continue;
        // Limits compare whole MiB: one byte under 2 MiB counts as 1 and passes a maximum of 1,
        // while exactly 2 MiB fails.
        const int64_t mib = wholeMiB(s.size);
        if (f.MinSizeMB > 0 && mib < f.MinSizeMB) continue;
        if (f.MaxSizeMB > 0 && mib > f.MaxSizeMB) continue;
      }
      if (f.WebSafe && !s.webSafe) continue;
      if (!containsFold(f.Qualities, s.quality)) continue;
      if (!containsFold(f.Codecs, s.codec)) continue;
      if (!containsFold(f.Indexers, s.indexer)) continue;
      keep[i] = true;
      ++kept;
    }
    // Zero makes apply drop the card, which also removes cards that had no sources to begin with.
    return kept;
  }

  // Keeps the marked sources of a card that passed, then re-ranks them.
  void finish(card& c) const {
    // Closes the gaps in place, keeping the order. The marks must come from markSources on this
    // same card, with its sources not yet reordered.
    size_t next = 0;
    for (size_t i = 0; i < c.sources.size(); ++i) {
      if (!keep[i]) continue;
      if (next != i) c.sources[next] = std::move(c.sources[i]);
      ++next;
    }
    c.sources.resize(next);
    // Starts at 0, so negative counts never show on the card.
    c.seeders = 0;
    for (const auto& s : c.sources) c.seeders = std::max(c.seeders, s.seeders);
    rankSources(c);
  }
};

}  // namespace

std::vector<card> filters::apply(const std::vector<card>& cards) const {
  cardFilter test(*this);
  std::vector<card> kept;
  kept.reserve(cards.size());
  for (const auto& c : cards) {
    if (!test.passes(c) || test.markSources(c) == 0) continue;
    // Only passing cards are copied. The copy has its sources in the same order, so the marks made
    // on the original still fit.
    kept.push_back(c);
    test.finish(kept.back());
  }
  sortCards(kept);
  return kept;
}

std::vector<card> filters::apply(std::vector<card>&& cards) const {
  cardFilter test(*this);
  size_t next = 0;
  for (size_t i = 0; i < cards.size(); ++i) {
    if (!test.passes(cards[i]) || test.markSources(cards[i]) == 0) continue;
    // Moves the card into the first free slot after its sources were marked; skipping next == i
    // avoids moving a card onto itself.
    if (next != i) cards[next] = std::move(cards[i]);
    test.finish(cards[next]);
    ++next;
  }
  cards.erase(cards.begin() + static_cast<std::ptrdiff_t>(next), cards.end());
  sortCards(cards);
  return std::move(cards);
}

void filters::sortCards(std::vector<card>& cards) const {
  const auto terms = queryTerms(Query);
  // Keys are worked out once per card, since a relevance score would be costly to repeat in every
  // comparison.
  std::vector<sortKey> keys(cards.size());
  for (size_t i = 0; i < cards.size(); ++i) {
    const card& c = cards[i];
    sortKey& k = keys[i];
    if (Sort == "size") {
      k.primary = biggest(c);
    } else if (Sort == "title") {
      k.text = text::toLower(c.title);
    } else if (Sort == "recent") {
      k.text = newest(c);
    } else if (Sort == "quality") {
      k.primary = bestQuality(c);
      k.secondary = c.seeders;
    } else if (Sort == "seeders") {
      k.primary = health(c);
      k.secondary = c.popular;
    } else {
      k.primary = relevance(terms, c);
      k.secondary = c.seeders;
    }
  }

  std::vector<size_t> order(cards.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto byPrimaryThenSecondary = [&](size_t a, size_t b) {
    if (keys[a].primary != keys[b].primary) return keys[a].primary > keys[b].primary;
    return keys[a].secondary > keys[b].secondary;
  };
  if (Sort == "size") {
    stableMergeSort(order, [&](size_t a, size_t b) { return keys[a].primary > keys[b].primary; });
  } else if (Sort == "title") {
    stableMergeSort(order, [&](size_t a, size_t b) { return keys[a].text < keys[b].text; });
  } else if (Sort == "recent") {
    stableMergeSort(order, [&](size_t a, size_t b) { return keys[a].text > keys[b].text; });
  } else if (Sort == "seeders") {
    // Equal health compares popularity between two instant cards, but raw titles otherwise, so "B"
    // comes before "a". This comparison reads the cards themselves, so they must not be moved
    // until the sort is done.
    stableMergeSort(order, [&](size_t a, size_t b) {
      if (keys[a].primary != keys[b].primary) return keys[a].primary > keys[b].primary;
      if (cards[a].instant && cards[b].instant) return keys[a].secondary > keys[b].secondary;
      return cards[a].title < cards[b].title;
    });
  } else {
    stableMergeSort(order, byPrimaryThenSecondary);
  }

  std::vector<card> sorted;
  sorted.reserve(cards.size());
  // The order holds each index once, so no card is moved from twice.
  for (size_t i : order) sorted.push_back(std::move(cards[i]));
  cards = std::move(sorted);
  exactFirst(Query, cards);
}

int64_t relevance(const std::vector<std::string>& terms, const card& c) {
  std::string searchTitle = c.title;
  // With the year added, "dune 1984" matches both of its terms on the card "Dune" of 1984, not
  // just one.
  if (c.year > 0) searchTitle += " " + std::to_string(c.year);
  int64_t matched = titleOverlap(searchTitle, terms);
  if (c.music && !c.music->artist.empty()) {
    // The better of the two overlaps counts, so naming the artist can help a music card but never
    // lowers its score.
    matched = std::max<int64_t>(matched, titleOverlap(c.title + " " + c.music->artist, terms));
  }

  int64_t score = 0;
  // Multiplying before dividing keeps the fraction: two of three terms give 1400 / 3 = 466.
  // Without terms there is no title score at all.
  if (!terms.empty()) score = matched == 0 ? -2000 : matched * 700 / static_cast<int64_t>(terms.size());
  if (looksAdult(c.title) && !queryWantsAdult(terms)) score -= 900;

  if (c.art.found) {
    const bool poster = !c.art.poster.empty();
    // With search terms, artwork only nudges the score: a poster and a rating of 7.9 add 107.
    // Without terms it dominates: 1200, plus 39 for five times the rating.
    if (!terms.empty()) {
      score += poster ? 100 : 80;
      score += truncated(c.art.rating);
    } else {
      score += poster ? 1200 : 1000;
      if (c.year > 0) score += 100;
      score += truncated(5 * c.art.rating);
    }
  }

  // Returns early, so neither seeders nor the number of sources affects an instant card.
  if (c.instant) {
    if (c.popular >= 100000) return score + 1020;
    if (c.popular >= 10000) return score + 980;
    if (c.popular >= 1000) return score + 940;
    return score + 900;
  }

  if (c.seeders >= 500) {
    score += 900;
  } else if (c.seeders >= 100) {
    score += 700;
  } else if (c.seeders >= 50) {
    score += 550;
  } else if (c.seeders >= 20) {
    score += 400;
  } else if (c.seeders >= 5) {
    score += 220;
  } else if (c.seeders >= 1) {
    score += 10;
  }

  if (c.sources.size() >= 5) {
    score += 30;
  } else if (c.sources.size() >= 2) {
    score += 15;
  }
  return score;
}

std::string titleOnlyQuery(std::string_view query, const card& c) {
  // Padded with spaces so that replaceWord also finds the first and last word.
  std::string text = " " + decompose(query).Base + " ";
  const std::string platform = canonicalTitle(c.platform);
  if (!platform.empty()) replaceWord(text, platform);

  // Gathers what the card says of its region. Only a region found here is removed from the query,
  // so "japan tetris" keeps "japan" on a card that never mentions it.
  std::string meta = text::toLower(c.platform + " " + c.system);
  for (const auto& s : c.sources) meta += " " + text::toLower(s.source);
  static constexpr std::string_view regions[] = {"europe", "usa", "japan", "world", "australia", "korea"};
  for (auto region : regions) {
    if (text::contains(meta, region)) replaceWord(text, region);
  }
  return std::string(text::trimSpace(text));
}

bool cardMatchesTitle(std::string_view query, const card& c) {
  if (matchScore(titleOnlyQuery(query, c), c.title) < 0.9) return false;
  // The year is read from the full query. A year missing on either side matches; two known years
  // must be equal.
  const int64_t year = titleYear(query);
  return year == 0 || c.year == 0 || c.year == year;
}

void exactFirst(std::string_view query, std::vector<card>& cards) {
  const titleParts parts = decompose(query);
  // A single word such as "halo" is too vague to reorder by; a second word or a year makes the
  // query specific enough.
  if (significantTokens(query).size() < 2 && wordCount(parts.Base) < 2 && parts.Year == 0) return;
  std::stable_partition(cards.begin(), cards.end(), [&](const card& c) { return cardMatchesTitle(query, c); });
}

std::string languageFacet(std::string_view stated, const languageRules& languages) {
  const std::string_view trimmed = text::trimSpace(stated);
  if (trimmed.empty()) return "unstated";
  if (languages.normalise) {
    std::string code = languages.normalise(trimmed);
    // A language the rule does not know keeps its own lower-cased name as the facet value.
    if (!code.empty()) return code;
  }
  return text::toLower(trimmed);
}

facets buildFacets(const std::vector<card>& cards, const languageRules& languages) {
  std::map<std::string, int64_t> qualities, codecs, indexers, providers, groups, langs, systems;
  facets f;
  for (const auto& c : cards) {
    // Quality, codec and indexer count sources; the counts further down count cards, with a card
    // counted once for each of its groups.
    for (const auto& s : c.sources) {
      if (!s.quality.empty()) ++qualities[s.quality];
      if (!s.codec.empty()) ++codecs[s.codec];
      if (!s.indexer.empty()) ++indexers[s.indexer];
      f.maxSeeders = std::max(f.maxSeeders, s.seeders);
      f.maxSizeMB = std::max(f.maxSizeMB, wholeMiB(s.size));
    }
    if (!c.origin.empty()) ++providers[c.origin];
    for (const auto& g : c.groups) ++groups[g];
    if (c.music) ++langs[languageFacet(c.music->language, languages)];
    if (!c.system.empty()) ++systems[c.system];
    const bool external = c.external.has_value();
    if (c.adult) ++f.adultCount;
    // Each card falls into exactly one of instant and swarm, so the two add up to the number of
    // cards. External cards are also counted separately.
    if (c.instant || external) {
      ++f.instantCount;
    } else {
      ++f.swarmCount;
    }
    if (external) ++f.externalCount;
  }
  f.qualities = sortedFacets(qualities, true);
  f.codecs = sortedFacets(codecs, false);
  f.indexers = sortedFacets(indexers, false);
  f.providers = sortedFacets(providers, false);
  f.groups = sortedFacets(groups, false);
  f.languages = sortedFacets(langs, false);
  f.systems = sortedFacets(systems, false);
  for (auto& entry : f.systems) {
    // A system without a known row keeps its empty label.
    if (const gameSystem* row = systemWithID(entry.value)) entry.label = std::string(row->Name);
  }
  return f;
}

void writeJson(tq::json::JsonWriter& w, const facetCount& f) {
  w.beginObject();
  w.field("value", f.value);
  w.field("count", f.count);
  // An empty label is left out of the JSON; so are the empty lists and the zero externalCount
  // written with fieldOpt below.
  w.fieldOpt("label", f.label);
  w.endObject();
}

void writeJson(tq::json::JsonWriter& w, const facets& f) {
  w.beginObject();
  w.field("qualities", f.qualities);
  w.field("codecs", f.codecs);
  w.field("indexers", f.indexers);
  w.fieldOpt("providers", f.providers);
  w.field("groups", f.groups);
  w.fieldOpt("languages", f.languages);
  w.fieldOpt("systems", f.systems);
  w.field("adultCount", f.adultCount);
  w.field("instantCount", f.instantCount);
  w.field("swarmCount", f.swarmCount);
  w.fieldOpt("externalCount", f.externalCount);
  w.field("maxSeeders", f.maxSeeders);
  w.field("maxSizeMB", f.maxSizeMB);
  w.endObject();
}

}  // namespace tq::search
