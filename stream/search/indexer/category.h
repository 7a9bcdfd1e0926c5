// Category groups: maps indexer category numbers to the card groups that
// clients filter by ("movies", "tv", "anime", ...), decides whether a result
// is adult content, and tests a card's groups against the wanted ones.
//
// Pure functions over tables fixed at start-up; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/indexer/torrent_result.h"

namespace tq::search {

// A half-open range of category numbers: From included, To excluded.
struct categoryRange {
  int64_t From;
  int64_t To;
};

struct categoryGroup {
  std::string_view Key;  // the group name cards carry
  std::span<const categoryRange> Ranges;
};

// The groups in table order; a number in none of them is "other".
std::span<const categoryGroup> categoryGroups();

// The group of one category number. "anime" and "comics" lie inside "tv"
// and "books" and are tried first.
std::string_view groupForCategory(int64_t number);

// The groups of the result's categories, in category order, each once;
// {"other"} when the result has no categories. Never empty.
std::vector<std::string> groupsFor(const torrentResult& result);

// True for a category in 6000..6999, an indexer whose lower-cased name holds
// an adult indexer fragment, or a title with an adult marker.
bool isAdult(std::string_view title, const torrentResult& result);

// True when `wanted` is empty or some card group equals some wanted group
// under Unicode case folding.
bool anyGroupMatches(std::span<const std::string> cardGroups, std::span<const std::string> wanted);

}  // namespace tq::search
