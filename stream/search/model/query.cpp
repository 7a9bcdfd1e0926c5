/*
 * Splits a query into lower-case words, counts how many of them a title contains, and tests titles
 * and queries against one shared table of adult markers. The list queryTerms returns suits both
 * titleOverlap and queryWantsAdult, which compare terms as given, so a term holding upper-case
 * letters finds nothing. The two adult tests search in opposite directions: a title must contain a
 * marker, whereas a term must lie inside one.
 */
#include "search/model/query.h"

#include <array>
#include <string_view>

#include "platform/text/strings.h"

namespace tq::search {
namespace {

constexpr std::array<std::string_view, 9> kStopWords{"the", "a", "an", "of", "and", "in", "on", "to", "for"};

// Matched as substrings, in this order. "jav " keeps its trailing blank so
// that "Javelin" is not a match.
constexpr std::array<std::string_view, 31> kAdultMarkers{
    "xxx",          "porn",       "brazzers",     "onlyfans",    "hentai",   "jav ",    "anal",
    "milf",         "creampie",   "blowjob",      "s3xus",       "sexart",   "erotic",  "nsfw",
    "playboy",      "penthouse",  "hustler",      "savita bhabhi", "savita bhabi", "kamasutra",
    "kama sutra",   "lustomic",   "bdsm",         "futanari",    "doujin",   "ecchi",   "nudist",
    "nudie",        "sexploitation", "molester",  "sex madness"};

// Upper-case letters fail this test, so both callers fold case before asking.
bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool isStopWord(std::string_view w) {
  for (auto s : kStopWords) {
    if (s == w) return true;
  }
  return false;
}

// The result is a view into the caller's bytes, and an all-blank input ends up empty.
std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> queryTerms(std::string_view query) {
  const std::string lower = tq::text::toLower(query);
  std::vector<std::string> all;
  std::string cur;
  for (char c : lower) {
    if (isAsciiAlnum(c)) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      all.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it is emptied before the next word.
      cur.clear();
    }
  }
  if (!cur.empty()) all.push_back(std::move(cur));

  std::vector<std::string> kept;
  // Order and repeats survive, so a word typed twice counts twice in titleOverlap.
  for (const auto& w : all) {
    if (w.size() >= 2 && !isStopWord(w)) kept.push_back(w);
  }
  return kept.empty() ? all : kept;
}

int titleOverlap(std::string_view title, const std::vector<std::string>& terms) {
  if (terms.empty()) return 0;
  // Byte by byte: a non-ASCII character becomes several blanks instead of
  // one, which no term (it has no blanks) can tell apart.
  std::string spaced;
  std::string joined;
  spaced.reserve(title.size());
  joined.reserve(title.size());
  for (char c : title) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (isAsciiAlnum(c)) {
      spaced.push_back(c);
      joined.push_back(c);
    } else {
      spaced.push_back(' ');
    }
  }
  int n = 0;
  for (const auto& term : terms) {
    // "Spider-Man 2" gives "spider man 2" and "spiderman2"; the term "spiderman" is found only in
    // the second. A term found in both still adds one.
    if (spaced.find(term) != std::string::npos || joined.find(term) != std::string::npos) ++n;
  }
  return n;
}

bool looksAdult(std::string_view title) {
  const std::string lower = tq::text::toLower(title);
  for (auto marker : kAdultMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool queryWantsAdult(const std::vector<std::string>& terms) {
  for (const auto& term : terms) {
    // An empty term lies inside every marker; it asks for nothing.
    if (term.empty()) continue;
    for (auto marker : kAdultMarkers) {
      // "play" lies inside "playboy", but "porno" is longer than "porn" and fails.
      if (trimBlank(marker).find(term) != std::string_view::npos) return true;
    }
  }
  return false;
}

}  // namespace tq::search
