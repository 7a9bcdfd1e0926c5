// Query terms: a search query split into the words that carry meaning, the
// count of those words found in a title, and the adult-marker tests of
// titles and queries.
//
// Pure functions over a fixed, read-only table; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tq::search {

// The lower-cased ASCII words of the query (a-z and 0-9; everything else
// separates) of two or more bytes that are not stop words; all the words when
// that leaves none.
std::vector<std::string> queryTerms(std::string_view query);

// How many of the terms occur as substrings of the title, read as lower-case
// ASCII letters and digits with blanks elsewhere, or of the same text with
// the blanks removed (so "spiderman" counts in "Spider-Man").
int titleOverlap(std::string_view title, const std::vector<std::string>& terms);

// True when the lower-cased title contains an adult marker.
bool looksAdult(std::string_view title);

// True when some term lies inside (or equals) an adult marker.
bool queryWantsAdult(const std::vector<std::string>& terms);

}  // namespace tq::search
