// Title matching: one normalisation of titles into plain words and one
// similarity score between a wanted and a candidate title, used wherever the
// server compares what a user typed with what a catalogue, an indexer or the
// Internet Archive calls a work; plus the Internet Archive title clauses built
// from the same words.
//
// Every function is pure: the word tables behind them are built once, on
// first use, and only read afterwards, so all of them may be called from any
// number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "search/model/card.h"

namespace tq::search {

// A title taken apart by `decompose`.
struct titleParts {
  std::string Base;                     // canonical words; empty when the title has none
  std::vector<std::string> Qualifiers;  // meaningful words from bracket groups
  bool Derivative = false;              // hack, demo, soundtrack ... was seen
  int64_t Year = 0;                     // 1900..2199, or 0
};

// The outside text of a title and the texts of its bracket groups.
struct bracketSplit {
  std::string outside;
  std::vector<std::string> groups;
};

// Lower-cased, accent-folded ASCII words: apostrophes vanish, "&" and "+"
// read as "and", anything but a-z and 0-9 separates words.
std::vector<std::string> words(std::string_view text);

// Splits off the top-level bracket groups; each closed group leaves one blank
// in the outside text.
bracketSplit splitBrackets(std::string_view text);

// "Legend of Zelda, The" -> "The Legend of Zelda " (the trailing blank is
// harmless: callers split into words afterwards).
std::string restoreArticle(std::string_view text);

// Four digits from 1900 to 2199.
bool isYear(std::string_view word);

// True for the words that mark a hack, demo, soundtrack and the like.
bool isDerivativeMarker(std::string_view word);

titleParts decompose(std::string_view title);
std::string canonicalTitle(std::string_view title);
int64_t titleYear(std::string_view title);

// The words of the canonical title without articles (all of them when only
// articles remain).
std::vector<std::string> significantTokens(std::string_view title);

// How well `got` answers `want`, from 0 to 1; not symmetric.
double matchScore(std::string_view want, std::string_view got);

// matchScore(want, titles[i]) for every title, with `want` worked out once.
std::vector<double> matchScores(std::string_view want, const std::vector<std::string_view>& titles);

// The lowest score rankByMatch keeps.
inline constexpr double kRankFloor = 0.25;

// The cards whose titles score at least kRankFloor against `want`, best first
// (ties: more popular first, then input order). A blank `want` returns the
// cards unchanged.
std::vector<card> rankByMatch(const std::vector<card>& cards, std::string_view want);

// Title search terms in the Internet Archive's query syntax, with numbers
// widened to their roman or decimal twin: "(2 OR ii)".
std::vector<std::string> archiveQueryTokens(std::string_view text);
// "title:(a AND b ...)", or "" when the text gives no token.
std::string archiveTitleClause(std::string_view text);
// The distinct clauses of several titles joined with OR.
std::string archiveTitleBatch(const std::vector<std::string>& titles);

}  // namespace tq::search
