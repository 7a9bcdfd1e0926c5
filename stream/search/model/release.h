// Release names: reads a work's title, year, season and episode and the
// technical tokens (resolution, source, codec, audio, group) out of a torrent
// release name such as "The.Matrix.1999.1080p.BluRay.x264-GROUP", forms the
// key under which releases of one work merge into one card, and ranks
// resolutions for sorting.
//
// Pure functions over tables fixed at start-up; safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tq::search {

// What parseRelease reads out of one release name.
struct parsed {
  std::string Title;    // the work's title; empty when nothing is left
  int64_t Year = 0;     // 1900..2099 found before the season marker; 0 when none
  std::string Quality;  // spelled as in qualityTokens; empty when none
  std::string Source;   // spelled as in sourceTokens
  std::string Codec;    // spelled as in codecTokens
  std::string Audio;    // spelled as in audioTokens
  std::string Group;    // letters and digits after the last hyphen at the very end
  int64_t Season = 0;   // 0 unless IsSeries
  int64_t Episode = 0;  // 0 unless IsSeries
  bool IsSeries = false;
  bool WebSafe = false;  // Codec is one of webSafeCodecs

  // The card key: the lower-cased title with blank runs collapsed, then
  // "|s<season>e<episode>" for a series, else "|<year>" when there is a year.
  std::string groupKey() const;
};

// The token tables, in the order that decides which token wins when a name
// holds several of one list.
std::span<const std::string_view> qualityTokens();
std::span<const std::string_view> sourceTokens();
std::span<const std::string_view> codecTokens();
std::span<const std::string_view> audioTokens();

parsed parseRelease(std::string_view name);

// The order of resolution tokens by exact text: "480p" 1 ... "4320p" 7, and 0
// for anything else (also "360p", "240p" and "").
int qualityRank(std::string_view quality);

// Byte index of the first whole-token occurrence of `token` in `name`, or -1.
// ASCII letters compare without regard to case on `name` as it stands, and a
// "." in the token also matches a blank (cleaned names have their dots turned
// into blanks). An occurrence counts only when the bytes around it are not
// ASCII letters or digits. An empty token is never found.
int64_t tokenIndex(std::string_view name, std::string_view token);

// The first token, in list order, that occurs in `name` as a whole token, as
// spelled in the list; "" when none does.
std::string_view findToken(std::string_view name, std::span<const std::string_view> tokens);

}  // namespace tq::search
