/*
 * Turns titles into plain lower-case words and builds both title scoring and archive search
 * clauses on them. For scoring, decompose cuts off bracket groups, restores a trailing article,
 * splits into words and strips noise, leaving a base, qualifiers, a year and a derivative flag;
 * scoreAgainst then compares two such results. The search side starts from the same words but
 * filters them by its own rules and joins them into clauses. The word tables are shared by both
 * sides, so a word added for one can change the other.
 */
#include "search/model/match.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/text/replacer.h"
#include "platform/text/strings.h"

namespace tq::search {
namespace {

using WordSet = std::unordered_set<std::string_view>;

// The fixed word tables. Built once on first use (a thread-safe static) and
// only read afterwards.
struct Tables {
  WordSet trailingArticles{"the", "a",  "an", "le", "la", "les", "l",  "el",  "los", "las", "der",
                           "die", "das", "il", "lo", "gli", "i",  "de", "het", "en",  "ett"};
  // Used in two places: these words are left out of archive queries, and decompose drops them from
  // the end of a title.
  WordSet queryStopwords{"the", "a", "an", "of", "and", "or", "to", "in", "on", "at", "for", "with", "from"};
  // Narrower than queryStopwords, so "of" and "and" still count when two titles are scored.
  WordSet scoreStopwords{"the", "a", "an"};
  WordSet regionNames{"usa",   "america", "ntsc",   "europe", "eur",       "pal",
                      "japan", "jpn",     "korea",  "kor",    "china",     "chn",
                      "taiwan", "brazil", "australia", "canada", "asia", "international"};
  // Consulted for bracket words only. Outside brackets "it", "us" or "de" can belong to the title,
  // so isSuffixNoise leaves this set out.
  WordSet regionCodes{"us", "u",  "e",  "uk", "jp", "j",  "en", "fr", "de", "es", "it", "pt",
                      "nl", "sv", "da", "fi", "ja", "ko", "zh", "pl", "cs", "hu", "tr", "multi"};
  WordSet platformNoise{"snes",      "sfc",       "nes",       "famicom",     "gb",          "gbc",
                        "gba",       "gameboy",   "n64",       "gamecube",    "wii",         "genesis",
                        "megadrive", "sms",       "gamegear",  "saturn",      "dreamcast",   "32x",
                        "psx",       "ps1",       "ps2",       "psp",         "lynx",        "jaguar",
                        "colecovision", "intellivision", "msx", "turbografx", "pce",         "wonderswan",
                        "neogeo",    "amiga",     "c64",       "amstrad",     "spectrum",    "msdos",
                        "mame",      "swf",       "rom",       "roms",        "iso",         "cart",
                        "cartridge", "browser",   "playable",  "compatible",  "retroachievements",
                        "unlicensed"};
  // Also for bracket words only: "game" or "side" at the end of a title proper is kept.
  WordSet bracketNoise{"world",  "rev",     "revision", "ver",     "version",     "alt",      "alternate",
                       "set",    "dump",    "disc",     "disk",    "side",        "cd",       "tape",
                       "part",   "vol",     "volume",   "russia",  "rus",         "russian",  "france",
                       "germany", "spain",  "italy",    "sweden",  "netherlands", "nintendo", "sega",
                       "atari",  "commodore", "playstation", "coleco", "arcade",  "dos",      "pc",
                       "flash",  "game"};
  WordSet derivativeMarkers{"unl",        "unlicensed", "bootleg",  "pirate",     "hack",        "romhack",
                            "hacked",     "beta",       "proto",    "prototype",  "preview",     "demo",
                            "sample",     "trailer",    "teaser",   "translation", "translated", "fanmade",
                            "homebrew",   "soundtrack", "ost",      "manual",     "scan",        "walkthrough",
                            "longplay",   "speedrun",   "playthrough", "review",  "commercial",  "advert",
                            "advertisement", "cheat",   "cheats",   "trainer",    "savegame"};
  std::unordered_map<std::string_view, int> romanValues{
      {"i", 1},   {"ii", 2},   {"iii", 3}, {"iv", 4},  {"v", 5},    {"vi", 6},    {"vii", 7}, {"viii", 8},
      {"ix", 9},  {"x", 10},   {"xi", 11}, {"xii", 12}, {"xiii", 13}, {"xiv", 14}, {"xv", 15}};
  std::unordered_map<std::string_view, std::string_view> arabicToRoman{
      {"1", "i"},   {"2", "ii"},   {"3", "iii"}, {"4", "iv"},   {"5", "v"},
      {"6", "vi"},  {"7", "vii"},  {"8", "viii"}, {"9", "ix"},  {"10", "x"},
      {"11", "xi"}, {"12", "xii"}, {"13", "xiii"}, {"14", "xiv"}, {"15", "xv"}};
  // Applied to lower-cased text in one pass.
  tq::text::Replacer accentFolds{{
      {"á", "a"}, {"à", "a"}, {"â", "a"}, {"ä", "a"}, {"ã", "a"}, {"å", "a"}, {"ā", "a"},
      {"é", "e"}, {"è", "e"}, {"ê", "e"}, {"ë", "e"}, {"ē", "e"},
      {"í", "i"}, {"ì", "i"}, {"î", "i"}, {"ï", "i"}, {"ī", "i"},
      {"ó", "o"}, {"ò", "o"}, {"ô", "o"}, {"ö", "o"}, {"õ", "o"}, {"ø", "o"}, {"ō", "o"},
      {"ú", "u"}, {"ù", "u"}, {"û", "u"}, {"ü", "u"}, {"ū", "u"},
      {"ñ", "n"}, {"ç", "c"}, {"ý", "y"}, {"ÿ", "y"},
      {"æ", "ae"}, {"œ", "oe"}, {"ß", "ss"}, {"þ", "th"}, {"ð", "d"},
      {"\u2018", "'"}, {"\u2019", "'"}, {"\u201c", "\""}, {"\u201d", "\""},
      {"\u2013", "-"}, {"\u2014", "-"}, {"\u2026", " "},
  }};
};

const Tables& tables() {
  static const Tables t;
  return t;
}

bool in(const WordSet& set, std::string_view word) { return set.count(word) != 0; }

// Capitals are not accepted, since words() lower-cases its text first. Bytes of multi-byte UTF-8
// characters fail too and so act as separators.
bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Trailing words that say nothing about the work itself.
bool isSuffixNoise(const Tables& t, std::string_view w) {
  return in(t.platformNoise, w) || in(t.regionNames, w) || in(t.queryStopwords, w);
}

// "2", "17" and "v2" are numeric; "v" and "12b" are not.
bool isNumeric(std::string_view w) {
  // Version marks arrive in pieces: words() splits "v1.9" into "v1" and "9", and both count as
  // numeric.
  if (w.size() > 1 && w[0] == 'v') w.remove_prefix(1);
  if (w.empty()) return false;
  return std::all_of(w.begin(), w.end(), isDigit);
}

// Four-digit years would pass isNumeric and vanish here, so decompose has to take them out before
// it asks.
bool isBracketNoise(const Tables& t, std::string_view w) {
  return in(t.bracketNoise, w) || in(t.regionNames, w) || in(t.regionCodes, w) || in(t.platformNoise, w) ||
         isNumeric(w);
}

// Checks neither digits nor overflow; callers pass only words that isYear has accepted.
int64_t atoiYear(std::string_view w) {
  int64_t v = 0;
  for (char c : w) v = v * 10 + (c - '0');
  return v;
}

std::vector<std::string> splitBlank(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> significantOf(const Tables& t, const std::string& base) {
  std::vector<std::string> all = splitBlank(base);
  std::vector<std::string> kept;
  for (const auto& w : all) {
    if (!in(t.scoreStopwords, w)) kept.push_back(w);
  }
  // A title made up of articles alone keeps its words, so "The" can still be matched and a
  // non-empty base never yields an empty list.
  return kept.empty() ? all : kept;
}

bool contains(const std::vector<std::string>& list, const std::string& w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

}  // namespace

std::vector<std::string> words(std::string_view text) {
  // Lower-casing must come first, because the fold table lists only lower-case letters: "É"
  // becomes "é" and then "e".
  const std::string folded = tables().accentFolds.replace(tq::text::toLower(text));
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    // A moved-from string has an unspecified value, so the clear below is what guarantees that the
    // next word starts empty.
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  // One pass does the rest: apostrophes vanish (joining the word), "&" and
  // "+" stand alone as "and", every other non-alphanumeric byte separates.
  for (char c : folded) {
    // No flush here, so "don't" becomes "dont". A curly apostrophe has been folded to this one
    // already.
    if (c == '\'') continue;
    if (c == '&' || c == '+') {
      flush();
      out.emplace_back("and");
    } else if (isAsciiAlnum(c)) {
      cur.push_back(c);
    } else {
      flush();
    }
  }
  flush();
  return out;
}

bracketSplit splitBrackets(std::string_view text) {
  bracketSplit out;
  std::string group;
  int depth = 0;
  // Brackets are ASCII, so walking bytes never splits a UTF-8 character.
  for (char c : text) {
    if (c == '(' || c == '[' || c == '{') {
      if (depth == 0) {
        group.clear();
      } else {
        // Inner brackets stay in the group's text: "A (b (c) d) e" gives the single group "b (c)
        // d". words() turns them into separators later.
        group.push_back(c);
      }
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (depth == 1) {
        out.groups.push_back(std::move(group));
        group.clear();
        // The blank stands in for the group, so "Halo(USA)3" leaves "Halo 3" and not "Halo3".
        out.outside.push_back(' ');
        depth = 0;
      } else if (depth > 1) {
        --depth;
        group.push_back(c);
      }
      // A stray closing bracket at depth 0 is dropped.
    } else if (depth > 0) {
      group.push_back(c);
    } else {
      out.outside.push_back(c);
    }
  }
  // An unclosed group still counts: "Game (Europe" gives "Europe". An empty one is dropped here,
  // though a closed empty group is kept above.
  if (depth > 0 && !group.empty()) out.groups.push_back(std::move(group));
  return out;
}

std::string restoreArticle(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos || comma == 0) return std::string(text);
  const std::string_view rest = text.substr(comma + 1);
  if (tq::text::trimSpace(rest).empty()) return std::string(text);
  // The text after the comma is known not to be blank, so parts[0] exists.
  const std::vector<std::string_view> parts = tq::text::fields(rest);
  std::string_view first = parts[0];
  // Only the comparison uses the stripped form. The word goes back with its punctuation, so
  // "Matrix, THE!" becomes "THE! Matrix ".
  std::string_view bare = first;
  while (!bare.empty() && (bare.front() == '.' || bare.front() == '!' || bare.front() == '?')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '.' || bare.back() == '!' || bare.back() == '?')) bare.remove_suffix(1);
  if (!in(tables().trailingArticles, tq::text::toLower(bare))) return std::string(text);
  std::string out(first);
  out += ' ';
  // Moves the text before the comma behind the article: "Hombre, El" becomes "El Hombre ". Words
  // after the article follow, joined by single blanks.
  out += text.substr(0, comma);
  out += ' ';
  for (size_t i = 1; i < parts.size(); ++i) {
    if (i > 1) out += ' ';
    out += parts[i];
  }
  return out;
}

bool isYear(std::string_view w) {
  if (w.size() != 4 || !std::all_of(w.begin(), w.end(), isDigit)) return false;
  return (w[0] == '1' && w[1] == '9') || (w[0] == '2' && (w[1] == '0' || w[1] == '1'));
}

// Exact lookup in a lower-case table, so pass words as words() returns them: "hack" is found,
// "Hack" is not.
bool isDerivativeMarker(std::string_view word) { return in(tables().derivativeMarkers, word); }

titleParts decompose(std::string_view title) {
  const Tables& t = tables();
  titleParts p;
  bracketSplit split = splitBrackets(title);
  // The order matters. Cutting the brackets first puts the article of "Zelda, The (USA)" at the
  // end, and restoreArticle needs the comma that words() would remove.
  std::vector<std::string> ws = words(restoreArticle(split.outside));

  // Drop trailing years, platforms, regions and stop words, never the first
  // word. Scanning from the end, the leftmost trailing year is set last.
  while (ws.size() > 1) {
    // "Sonic the Hedgehog 2 Genesis 1992" loses 1992, which becomes the year, then "genesis", and
    // stops at "2". The reference is dead after pop_back, so it is fetched anew each round.
    const std::string& last = ws.back();
    if (isYear(last)) {
      p.Year = atoiYear(last);
    } else if (!isSuffixNoise(t, last)) {
      break;
    }
    ws.pop_back();
  }

  for (size_t i = 0; i < ws.size(); ++i) {
    if (in(t.derivativeMarkers, ws[i])) p.Derivative = true;
    // Numerals are converted from the second word on: "Rocky IV" becomes "rocky 4" while "X Men"
    // keeps its "x". A later lone "i" turns into 1 as well, on both sides of a comparison.
    if (i > 0) {
      auto roman = t.romanValues.find(ws[i]);
      if (roman != t.romanValues.end()) ws[i] = std::to_string(roman->second);
    }
    if (i > 0) p.Base += ' ';
    p.Base += ws[i];
  }

  for (const auto& group : split.groups) {
    for (auto& w : words(group)) {
      if (isYear(w)) {
        // A year found outside the brackets wins, then the first bracket year: "Title 2001 (1995)"
        // gives 2001 and "Title (1990) (1995)" gives 1990.
        if (p.Year == 0) p.Year = atoiYear(w);
        continue;
      }
      // Noise is skipped before it can become a qualifier, so "(USA) (Rev 1)" leaves none and
      // costs nothing in the score.
      if (isBracketNoise(t, w)) continue;
      // A marker in brackets is also stored as a qualifier, so an unwanted "(Hack)" costs both
      // deductions in scoreAgainst.
      if (in(t.derivativeMarkers, w)) p.Derivative = true;
      p.Qualifiers.push_back(std::move(w));
    }
  }
  return p;
}

// Runs the full decomposition; call decompose directly when the year or the qualifiers are needed
// too.
std::string canonicalTitle(std::string_view title) { return decompose(title).Base; }

int64_t titleYear(std::string_view title) { return decompose(title).Year; }

std::vector<std::string> significantTokens(std::string_view title) {
  return significantOf(tables(), canonicalTitle(title));
}

namespace {

// A title decomposed once, with its significant words.
struct scoredTitle {
  titleParts parts;
  std::vector<std::string> significant;
};

scoredTitle prepare(const Tables& t, std::string_view title) {
  scoredTitle s{decompose(title), {}};
  s.significant = significantOf(t, s.parts.Base);
  return s;
}

// Scores in three bands: equal words start at 1.0 or 0.95, a candidate holding all wanted words
// plus others starts below 0.9, and one that lacks a wanted word stays under 0.45. The direction
// matters: "halo" against "halo 3 odst" gives 0.9 - 0.24 = 0.66, the reverse 0.45 / 3 = 0.15.
double scoreAgainst(const Tables& t, const scoredTitle& want, std::string_view gotTitle) {
  // Besides giving 0 for a title without words, this guarantees that W is not empty when its size
  // is divided by below.
  if (want.parts.Base.empty()) return 0;
  const scoredTitle got = prepare(t, gotTitle);
  const titleParts& dw = want.parts;
  const titleParts& dg = got.parts;
  if (dg.Base.empty()) return 0;
  const std::vector<std::string>& W = want.significant;
  const std::vector<std::string>& G = got.significant;
  const bool unwantedDerivative = dg.Derivative && !dw.Derivative;

  const bool sameBase = dw.Base == dg.Base;
  // W == G also compares order. "Red Pokemon" against "Pokemon Red" fails here, covers every word
  // further down and gets 0.9.
  if (sameBase || W == G) {
    double score = sameBase ? 1.0 : 0.95;
    // One flat deduction, however many qualifiers there are.
    if (!dg.Qualifiers.empty()) score -= 0.08;
    if (unwantedDerivative) score -= 0.3;
    return score;
  }

  size_t covered = 0;
  for (const auto& w : W) {
    if (contains(G, w)) ++covered;
  }
  // The share of wanted words found, scaled to 0.45. With kRankFloor at 0.25, one word of two
  // (0.225) is dropped by rankByMatch and two of three (0.30) are kept.
  if (covered < W.size()) return static_cast<double>(covered) * 0.45 / static_cast<double>(W.size());

  size_t extra = 0;
  for (const auto& g : G) {
    if (!contains(W, g)) ++extra;
  }
  double score = 0.9 - 0.12 * static_cast<double>(extra);
  // The floor takes effect from the sixth extra word: 0.9 - 0.72 = 0.18 is raised to 0.3. It comes
  // before the derivative deduction, so a derivative can still fall to 0.1, under kRankFloor.
  if (score < 0.3) score = 0.3;
  if (unwantedDerivative) score -= 0.2;
  return score;
}

}  // namespace

double matchScore(std::string_view want, std::string_view got) {
  const Tables& t = tables();
  return scoreAgainst(t, prepare(t, want), got);
}

std::vector<double> matchScores(std::string_view want, const std::vector<std::string_view>& titles) {
  const Tables& t = tables();
  const scoredTitle wanted = prepare(t, want);
  // The same title often stands for several groups (one game on several
  // systems): each distinct one is worked out once.
  std::unordered_map<std::string_view, double> seen;
  std::vector<double> out;
  out.reserve(titles.size());
  for (std::string_view got : titles) {
    // The 0.0 is a placeholder, overwritten at once when the title is new. The keys are views into
    // the caller's strings, which outlive this map.
    auto [it, added] = seen.try_emplace(got, 0.0);
    if (added) it->second = scoreAgainst(t, wanted, got);
    out.push_back(it->second);
  }
  return out;
}

std::vector<card> rankByMatch(const std::vector<card>& cards, std::string_view want) {
  if (tq::text::trimSpace(want).empty()) return cards;
  // Sorting moves small records instead of whole cards. The pointers refer into `cards`, so that
  // vector must not change before the copies are made at the end.
  struct scored {
    const card* c;
    double score;
  };
  const Tables& t = tables();
  const scoredTitle wanted = prepare(t, want);  // once, not once per card
  std::vector<scored> kept;
  kept.reserve(cards.size());
  for (const auto& c : cards) {
    const double s = scoreAgainst(t, wanted, c.title);
    if (s >= kRankFloor) kept.push_back({&c, s});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const scored& a, const scored& b) {
    // Exact comparison keeps the ordering consistent; a tolerance could make a equal b and b equal
    // c while a and c differ, which std::stable_sort does not allow.
    if (a.score != b.score) return a.score > b.score;
    return a.c->popular > b.c->popular;
  });
  std::vector<card> out;
  out.reserve(kept.size());
  for (const auto& k : kept) out.push_back(*k.c);
  return out;
}

// Filters the words in a fixed order: stop words and years, lone letters, platform names, then
// numbers. Plain words that remain become tokens as they are.
std::vector<std::string> archiveQueryTokens(std::string_view text) {
  const Tables& t = tables();
  const std::vector<std::string> ws = words(text);
  std::vector<std::string> tokens;
  for (const auto& w : ws) {
    if (in(t.queryStopwords, w) || isYear(w)) continue;
    auto roman = t.arabicToRoman.find(w);
    // Single digits 1 to 9 are in the table and survive, lone letters do not: "Rocky V" searches
    // for "rocky" alone.
    if (w.size() == 1 && roman == t.arabicToRoman.end()) continue;
    if (in(t.platformNoise, w)) continue;
    if (roman != t.arabicToRoman.end()) {
      // Skips the length check below, so the list can pass eight: seven words, a number and one
      // more word give nine tokens.
      tokens.push_back("(" + w + " OR " + std::string(roman->second) + ")");
      continue;
    }
    auto value = t.romanValues.find(w);
    // A numeral is widened only after another token: "Rocky IV" gives "(iv OR 4)", but "ii" alone
    // stays a plain word.
    if (value != t.romanValues.end() && !tokens.empty()) {
      tokens.push_back("(" + w + " OR " + std::to_string(value->second) + ")");
      continue;
    }
    tokens.push_back(w);
    // Only plain words end the walk; number clauses never do.
    if (tokens.size() >= 8) break;
  }
  // When the filters leave nothing, they are set aside and only the length rule holds: "The Of
  // 1999 x" gives the, of and 1999, while "a" still gives nothing.
  if (tokens.empty()) {
    for (const auto& w : ws) {
      if (w.size() <= 1) continue;
      tokens.push_back(w);
      if (tokens.size() == 8) break;
    }
  }
  return tokens;
}

// Tokens are built from a-z and 0-9, so brackets, quotes or colons in a title cannot reach the
// query syntax.
std::string archiveTitleClause(std::string_view text) {
  const std::vector<std::string> tokens = archiveQueryTokens(text);
  if (tokens.empty()) return "";
  std::string out = "title:(";
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out += " AND ";
    out += tokens[i];
  }
  out += ')';
  return out;
}

std::string archiveTitleBatch(const std::vector<std::string>& titles) {
  std::vector<std::string> clauses;
  for (const auto& title : titles) {
    std::string clause = archiveTitleClause(title);
    // Duplicates are found by clause and not by title, so "Doom" and "DOOM" are asked for once.
    if (clause.empty() || contains(clauses, clause)) continue;
    clauses.push_back(std::move(clause));
  }
  if (clauses.empty()) return "";
  // A single clause needs no outer brackets; several get them so that the OR stays together when
  // the result is combined with other terms.
  if (clauses.size() == 1) return clauses[0];
  std::string out = "(";
  for (size_t i = 0; i < clauses.size(); ++i) {
    if (i > 0) out += " OR ";
    out += clauses[i];
  }
  out += ')';
  return out;
}

}  // namespace tq::search
