/*
 * usableMagnet turns one search result into a link, trying the stored links before the hash. A
 * stored link goes through withDefaultTrackers, which first works out which trackers it already
 * names. A link built from a hash names none, so the whole table is appended without that check.
 * Both routes walk kTrackers in the same order.
 */
#include "search/indexer/magnet.h"

#include <algorithm>
#include <array>
#include <set>

#include <re2/re2.h>

#include "platform/text/strings.h"
#include "platform/url/escape.h"

namespace tq::search {

namespace {

// The host names are a setting; scheme, port and path of each slot are fixed.
constexpr std::array<std::string_view, 9> kTrackers = {
    "udp://tracker.opentrackr.org:1337/announce",
    "udp://open.demonii.com:1337/announce",
    "udp://exodus.desync.com:6969/announce",
    "udp://open.stealth.si:80/announce",
    "udp://explodie.org:6969/announce",
    "udp://tracker.torrent.eu.org:451/announce",
    "http://bt1.archive.org:6969/announce",
    "http://bt2.archive.org:6969/announce",
    "http://tracker.files.fm:7777/announce",
};

bool hasMagnetPrefix(std::string_view s) {
  constexpr std::string_view prefix = "magnet:?";
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool isInfoHash(std::string_view s) {
  // A static local is compiled once, on the first call, and reused after that.
  static const RE2 re("(?i)^[a-f0-9]{40}$");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::span<const std::string_view> defaultTrackers() { return kTrackers; }

std::string usableMagnet(const torrentResult& result) {
  for (const std::string* link : {&result.magnetUrl, &result.guid}) {
    if (hasMagnetPrefix(*link)) return withDefaultTrackers(*link);
  }
  // Trimming comes before the length test, so 40 digits with spaces or a newline around them still
  // pass.
  const std::string_view hash = text::trimSpace(result.infoHash);
  if (!isInfoHash(hash)) return {};
  std::string out = "magnet:?xt=urn:btih:" + asciiLower(hash);
  if (!result.title.empty()) out += "&dn=" + url::queryEscape(result.title);
  for (auto tracker : kTrackers) out += "&tr=" + url::queryEscape(tracker);
  return out;
}

std::string withDefaultTrackers(std::string_view magnet) {
  // Holds decoded addresses, so an escaped and a raw spelling of one tracker compare equal.
  // std::less<> lets contains take a string_view without building a string.
  std::set<std::string, std::less<>> present;
  for (const auto& part : text::split(magnet, "&")) {
    std::string_view p = part;
    if (!p.starts_with("tr=")) continue;
    // A part that fails to decode is left out of the set but stays in the link, because out starts
    // as a full copy.
    if (auto decoded = url::queryUnescape(p.substr(3))) present.insert(std::move(*decoded));
  }
  std::string out(magnet);
  for (auto tracker : kTrackers) {
    if (!present.contains(tracker)) out += "&tr=" + url::queryEscape(tracker);
  }
  return out;
}

}  // namespace tq::search
