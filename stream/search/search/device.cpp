/*
 * Narrows result cards to what a named playback device can show. deviceProfileFor turns a device
 * name into a profile or null, and the free applyDevice passes cards through unfiltered when it is
 * null. Otherwise the profile tests each source by its title and codec, drops those that fail and
 * recomputes what the card derived from them. The input cards are never changed.
 */
#include "search/search/device.h"

#include <algorithm>
#include <array>

namespace tq::search {
namespace {

// Changes ASCII letters only; other bytes, such as those of UTF-8 letters, pass through untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool containsAny(std::string_view text, const std::vector<std::string>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const std::string& n) { return text.find(n) != std::string_view::npos; });
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Video codecs every supported television decodes; used only when the title
// names no container.
constexpr std::array<std::string_view, 6> kSafeVideoCodecs = {"avc", "h264", "h265", "hevc", "x264", "x265"};

}  // namespace

const deviceProfile& rokuProfile() {
  // Values are given by position and must follow the order of the profile's members. The name and
  // list entries are lower case because they are compared with lowered text.
  static const deviceProfile p{
      "roku",
      {".mp4", ".m4v", ".mkv", ".mov", ".ts", ".m2ts"},
      {".avi", ".wmv", ".flv", ".rmvb", ".ogv", ".ogm", ".divx", ".iso", ".img"},
      {"xvid", "divx", "av1", "mpeg2", "vc1", "wmv"},
      true,
      false,
      true,
  };
  return p;
}

const deviceProfile* deviceProfileFor(std::string_view name) {
  // " Roku " matches too. The pointer stays valid, since the profile is a function-local static.
  if (lower(trim(name)) == "roku") return &rokuProfile();
  return nullptr;
}

const std::vector<std::string>& audiobookMarkers() {
  static const std::vector<std::string> m = {"audiobook", "audio book", "unabridged", "abridged",
                                             "narrated",  "audible",    "m4b"};
  return m;
}

bool looksLikeAudiobook(const card& c) {
  std::string text = lower(c.title);
  for (const auto& s : c.sources) {
    text += ' ';
    text += lower(s.title);
  }
  return containsAny(text, audiobookMarkers());
}

// Refusals come first: "film.avi.mkv" fails on .avi despite .mkv, and an .mkv with codec av1 fails
// on the codec. A title without a known container passes only with a safe codec, so an empty codec
// then means no.
bool deviceProfile::playable(const source& s) const {
  const std::string title = lower(s.title);
  if (containsAny(title, BadContainers)) return false;
  const std::string codec = lower(s.codec);
  if (!codec.empty() && std::find(BadCodecs.begin(), BadCodecs.end(), codec) != BadCodecs.end()) return false;
  if (containsAny(title, Containers)) return true;
  return std::find(kSafeVideoCodecs.begin(), kSafeVideoCodecs.end(), codec) != kSafeVideoCodecs.end();
}

// Games and stills are settled by kind alone. For other cards a group can only accept; without a
// match the sources decide.
bool deviceProfile::kindPlayable(const card& c) const {
  if (c.kind == "game") return AllowInteractive;
  if (c.kind == "image" || c.kind == "comic") return AllowStills;
  for (const auto& g : c.groups) {
    if (g == "tv" || g == "anime" || g == "movies") return true;
    if (g == "music" && AllowAudio) return true;
    if (g == "books" && AllowAudio && looksLikeAudiobook(c)) return true;
  }
  return std::any_of(c.sources.begin(), c.sources.end(), [&](const source& s) { return playable(s); });
}

std::vector<card> deviceProfile::applyDevice(const std::vector<card>& cards) const {
  std::vector<card> out;
  out.reserve(cards.size());
  for (const auto& c : cards) {
    if (c.kind == "image" || c.kind == "comic") {
      // Stills keep all their sources, since the container and codec tests are not applied to
      // them.
      if (kindPlayable(c)) out.push_back(c);
      continue;
    }
    card kept = c;
    kept.sources.clear();
    for (const auto& s : c.sources) {
      if (playable(s)) kept.sources.push_back(s);
    }
    // With a playable source left, kindPlayable can only turn down a game here.
    if (kept.sources.empty() || !kindPlayable(kept)) continue;
    // The old count may come from a dropped source: with 120 on an .avi and 35 on an .mkv, the
    // card now shows 35.
    kept.seeders = 0;
    for (const auto& s : kept.sources) kept.seeders = std::max(kept.seeders, s.seeders);
    rankSources(kept);
    out.push_back(std::move(kept));
  }
  return out;
}

std::vector<card> applyDevice(const deviceProfile* profile, const std::vector<card>& cards) {
  if (profile == nullptr) return cards;
  return profile->applyDevice(cards);
}

}  // namespace tq::search
