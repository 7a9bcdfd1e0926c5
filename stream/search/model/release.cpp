#include "search/model/release.h"

#include <array>
#include <charconv>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/text/regexp.h"
#include "platform/text/strings.h"

namespace tq::search {

namespace {

constexpr std::array<std::string_view, 10> kQuality = {"2160p", "4320p", "1440p", "1080p", "1080i",
                                                       "720p",  "576p",  "480p",  "360p",  "240p"};
constexpr std::array<std::string_view, 16> kSource = {"BluRay", "BDRip",  "BRRip", "WEB-DL", "WEBDL", "WEBRip",
                                                      "WEB",    "HDTV",   "DVDRip", "DVDScr", "HDRip", "CAM",
                                                      "TS",     "TC",     "REMUX", "UHD"};
constexpr std::array<std::string_view, 11> kCodec = {"x265", "H265", "HEVC", "x264", "H264", "AVC",
                                                     "XviD", "DivX", "AV1",  "VP9",  "MPEG2"};
constexpr std::array<std::string_view, 13> kAudio = {"DTS-HD", "TrueHD", "Atmos", "DDP5.1", "DDP",  "EAC3", "AC3",
                                                     "DTS",    "AAC",    "FLAC",  "MP3",    "Opus", "PCM"};
// Exact, case-sensitive: the spellings of the codec table browsers play.
constexpr std::array<std::string_view, 5> kWebSafe = {"x264", "H264", "AVC", "VP9", "AV1"};

// The patterns without (?i) are ASCII-only, so they run in Latin-1 mode: a
// byte that is not valid UTF-8 then still matches a negated class, as one
// replacement character would. The season patterns fold case with Unicode
// rules and so run in UTF-8 mode.
RE2::Options latin1() { return text::byteRegexpOptions(); }

RE2::Options utf8() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

struct patterns {
  RE2 bracket{R"([\[\(][^\]\)]*[\]\)])", latin1()};
  RE2 space{R"([.\_]+)", latin1()};
  RE2 multi{R"(\s{2,})", latin1()};
  RE2 group{R"(-([A-Za-z0-9]+)$)", latin1()};
  RE2 season{R"((?i)\bS(\d{1,2})E(\d{1,3})\b)", utf8()};
  RE2 season2{R"((?i)\b(\d{1,2})x(\d{2})\b)", utf8()};
  RE2 year{R"(\b(19\d{2}|20\d{2})\b)", latin1()};
};

const patterns& re() {
  static const patterns p;
  return p;
}

bool alnumAt(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool tokenByteMatches(char have, char want) {
  // Cleaning turns dots into blanks, so "DDP5.1" must also match "DDP5 1".
  if (want == '.') return have == '.' || have == ' ';
  return asciiUpper(have) == asciiUpper(want);
}

// True when two of the bytes \s stands for (tab, line feed, form feed,
// carriage return, blank) stand side by side.
bool hasSpaceRun(std::string_view s) {
  auto isSpace = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  for (size_t i = 1; i < s.size(); ++i) {
    if (isSpace(s[i]) && isSpace(s[i - 1])) return true;
  }
  return false;
}

int64_t toInt(std::string_view digits) {
  int64_t v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return v;
}

}  // namespace

std::span<const std::string_view> qualityTokens() { return kQuality; }
std::span<const std::string_view> sourceTokens() { return kSource; }
std::span<const std::string_view> codecTokens() { return kCodec; }
std::span<const std::string_view> audioTokens() { return kAudio; }

int64_t tokenIndex(std::string_view name, std::string_view token) {
  if (token.empty() || token.size() > name.size()) return -1;
  const char first = token[0];
  for (size_t i = 0; i + token.size() <= name.size(); ++i) {
    // Most positions fail on the first byte; settle those without the loop.
    if (!tokenByteMatches(name[i], first)) continue;
    if (i > 0 && alnumAt(name, i - 1)) continue;
    size_t k = 1;
    while (k < token.size() && tokenByteMatches(name[i + k], token[k])) ++k;
    if (k < token.size()) continue;
    const size_t end = i + token.size();
    if (end < name.size() && alnumAt(name, end)) continue;
    return static_cast<int64_t>(i);
  }
  return -1;
}

std::string_view findToken(std::string_view name, std::span<const std::string_view> tokens) {
  for (auto token : tokens) {
    if (tokenIndex(name, token) >= 0) return token;
  }
  return {};
}

parsed parseRelease(std::string_view name) {
  const patterns& p = re();
  parsed out;

  // The replacements only run when their pattern can match; most names
  // have no brackets and no runs of white space.
  std::string clean(name);
  if (clean.find_first_of("[(") != std::string::npos) RE2::GlobalReplace(&clean, p.bracket, " ");
  if (clean.find_first_of("._") != std::string::npos) RE2::GlobalReplace(&clean, p.space, " ");
  if (hasSpaceRun(clean)) RE2::GlobalReplace(&clean, p.multi, " ");
  const std::string_view cleaned = text::trimSpace(clean);

  re2::StringPiece group;
  if (RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), p.group, &group)) {
    out.Group = std::string(text::trimSpace(std::string_view(group.data(), group.size())));
  }

  out.Quality = findToken(cleaned, kQuality);
  out.Source = findToken(cleaned, kSource);
  out.Codec = findToken(cleaned, kCodec);
  out.Audio = findToken(cleaned, kAudio);
  for (auto c : kWebSafe) {
    if (out.Codec == c) out.WebSafe = true;
  }

  const re2::StringPiece text(cleaned.data(), cleaned.size());
  std::array<re2::StringPiece, 3> m;
  size_t cut = cleaned.size();
  if (p.season.Match(text, 0, text.size(), RE2::UNANCHORED, m.data(), 3) ||
      p.season2.Match(text, 0, text.size(), RE2::UNANCHORED, m.data(), 3)) {
    out.IsSeries = true;
    out.Season = toInt(std::string_view(m[1].data(), m[1].size()));
    out.Episode = toInt(std::string_view(m[2].data(), m[2].size()));
    cut = static_cast<size_t>(m[0].data() - cleaned.data());
  }

  // Only the first year counts, except that a name that opens with a year
  // ("1917", "2001 A Space Odyssey") keeps it as part of the title and takes
  // the next year instead.
  std::array<re2::StringPiece, 2> y;
  if (p.year.Match(text, 0, text.size(), RE2::UNANCHORED, y.data(), 2)) {
    size_t at = static_cast<size_t>(y[0].data() - cleaned.data());
    bool found = true;
    if (at == 0) {
      const size_t next = y[0].size();
      found = p.year.Match(text, next, text.size(), RE2::UNANCHORED, y.data(), 2);
      if (found) at = static_cast<size_t>(y[0].data() - cleaned.data());
    }
    if (found && at < cut) {
      out.Year = toInt(std::string_view(y[1].data(), y[1].size()));
      cut = at;
    }
  }

  std::string_view title = cleaned.substr(0, cut);
  for (auto list : {std::span<const std::string_view>(kQuality), std::span<const std::string_view>(kSource),
                    std::span<const std::string_view>(kCodec), std::span<const std::string_view>(kAudio)}) {
    for (auto token : list) {
      const int64_t at = tokenIndex(title, token);
      if (at > 0) title = title.substr(0, static_cast<size_t>(at));
    }
  }
  constexpr std::string_view marks = "-\u2013\u2014:|";
  out.Title = std::string(text::trimSpace(text::trimRight(text::trimLeft(text::trimSpace(title), marks), marks)));
  return out;
}

std::string parsed::groupKey() const {
  std::string key = text::join(text::fields(text::toLower(Title)), " ");
  if (IsSeries) return fmt::format("{}|s{}e{}", key, Season, Episode);
  if (Year > 0) return fmt::format("{}|{}", key, Year);
  return key;
}

int qualityRank(std::string_view quality) {
  if (quality == "480p") return 1;
  if (quality == "576p") return 2;
  if (quality == "720p") return 3;
  if (quality == "1080i" || quality == "1080p") return 4;
  if (quality == "1440p") return 5;
  if (quality == "2160p") return 6;
  if (quality == "4320p") return 7;
  return 0;
}

}  // namespace tq::search
