/*
 * Decides which music cards answer a search text and in what order. rankMusic drives the rest: it
 * scores each card, drops weak ones, asks longer searches for every significant word, and sorts
 * what is left. A score is the best match over several readings of the card, such as the work
 * title, the artist in both name orders, and the artist together with work or venue. The title and
 * name helpers make those readings and keep no state between calls.
 */
#include "search/archive/music_match.h"

#include <algorithm>
#include <utility>

#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "search/model/match.h"

namespace tq::search {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// YYYY-MM-DD by shape only.
bool isDateWord(std::string_view w) {
  // The length is checked first, which makes the fixed positions valid to read. Month and day
  // ranges are not checked, so "2024-99-99" also passes.
  if (w.size() != 10 || w[4] != '-' || w[7] != '-') return false;
  for (size_t i = 0; i < w.size(); ++i) {
    if (i != 4 && i != 7 && !isDigit(w[i])) return false;
  }
  return true;
}

bool containsToken(const std::vector<std::string>& tokens, const std::string& t) {
  return std::find(tokens.begin(), tokens.end(), t) != tokens.end();
}

}  // namespace

std::string musicTrimTrailingDate(std::string_view title) {
  std::vector<std::string_view> words = text::fields(title);
  // Stopping at one word keeps a title that is only a date from becoming empty.
  while (words.size() > 1 && isDateWord(words.back())) {
    const size_t before = words.size();  // counted with the date still in place
    words.pop_back();
    // "Show on 1977-05-08" has three words and loses the "on"; "on 1977-05-08" has two and keeps
    // it, so at least one word is left either way.
    if (before >= 3 && text::equalFold(words.back(), "on")) words.pop_back();
  }
  return text::join(words, " ");
}

std::string musicWorkTitle(std::string_view title) {
  // After trimming, a title that begins with "Live at" has no space in front of it, so it does not
  // match and stays whole.
  const std::string_view t = text::trimSpace(title);
  // ASCII folding keeps byte offsets, so the cut lands in the original text.
  const size_t at = text::asciiLower(t).find(" live at ");
  if (at != std::string::npos && at > 0) return std::string(text::trimSpace(t.substr(0, at)));
  return musicTrimTrailingDate(t);
}

std::string musicUninvert(std::string_view name) {
  const size_t comma = name.find(',');
  if (comma == std::string_view::npos) return "";
  const std::string_view last = text::trimSpace(name.substr(0, comma));
  const std::string_view first = text::trimSpace(name.substr(comma + 1));
  // A second comma means a list or a suffix, as in "Smith, John, Jr.", which can't simply be
  // swapped.
  if (last.empty() || first.empty() || first.find(',') != std::string_view::npos) return "";
  const size_t lastWords = text::fields(last).size();
  const size_t firstWords = text::fields(first).size();
  if (lastWords < 1 || lastWords > 3 || firstWords < 1 || firstWords > 2) return "";
  return std::string(first) + " " + std::string(last);
}

std::string musicDepossess(std::string_view name) {
  std::string out(name);
  // The second ending is the typographic apostrophe in UTF-8. Inside the text only a space counts
  // as the end of a word; the end of the string is handled separately.
  for (std::string_view ending : {std::string_view("'s"), std::string_view("\xE2\x80\x99s")}) {
    out = text::replaceAll(out, std::string(ending) + " ", " ");
    if (out.size() >= ending.size() && std::string_view(out).substr(out.size() - ending.size()) == ending) {
      out.resize(out.size() - ending.size());
    }
  }
  return out;
}

bool musicSharesAToken(std::string_view want, std::string_view got) {
  const auto wanted = significantTokens(want);
  if (wanted.empty()) return false;
  const auto have = significantTokens(got);
  return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& t) { return containsToken(have, t); });
}

double musicScore(std::string_view want, const card& c) {
  const std::string work = musicWorkTitle(c.title);
  double best = matchScore(want, work);
  auto score = [&](std::string_view candidate) { best = std::max(best, matchScore(want, candidate)); };
  if (!c.music) {
    score(c.title);
    return best;
  }
  const std::string& artist = c.music->artist;
  std::string identity = work;
  if (!artist.empty()) {
    score(artist);
    if (std::string u = musicUninvert(artist); !u.empty()) score(u);
    if (std::string d = musicDepossess(artist); !d.empty()) score(d);
    // Without this check a card titled like its artist would be scored on the name written twice.
    if (!text::equalFold(artist, work)) score(artist + " " + work);
    identity = artist + " " + work;
  }
  // The venue counts only if the search also shares a word with the artist or work, so a venue
  // name alone gains nothing here.
  if (!text::trimSpace(c.music->venue).empty() && musicSharesAToken(want, identity)) {
    score(artist + " " + c.music->venue);
  }
  return best;
}

bool musicHasEveryTerm(std::string_view want, const card& c) {
  std::string haystack = c.title;
  if (c.music) {
    const std::string& artist = c.music->artist;
    haystack += " " + artist + " " + c.music->venue;
    if (std::string u = musicUninvert(artist); !u.empty()) haystack += " " + u;
    if (std::string d = musicDepossess(artist); d != artist) haystack += " " + d;
  }
  const auto have = significantTokens(haystack);
  const auto wanted = significantTokens(want);
  // With no significant words in want this is true. rankMusic asks only when there are at least
  // three.
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& t) { return containsToken(have, t); });
}

std::vector<card> rankMusic(const std::vector<card>& cards, std::string_view want) {
  if (text::trimSpace(want).empty()) return cards;
  const bool everyTerm = significantTokens(want).size() >= 3;
  std::vector<std::pair<double, card>> kept;
  for (const auto& c : cards) {
    const double s = musicScore(want, c);
    if (s < 0.25) continue;
    if (everyTerm && !musicHasEveryTerm(want, c)) continue;
    kept.emplace_back(s, c);
  }
  // The stable sort keeps the given order for cards equal in both score and popularity.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second.popular > b.second.popular;
  });
  std::vector<card> out;
  out.reserve(kept.size());
  for (auto& [s, c] : kept) out.push_back(std::move(c));
  return out;
}

}  // namespace tq::search
