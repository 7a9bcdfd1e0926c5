/*
 * Turns a tracker's raw reply into an AnnounceResp and writes that as JSON. The readers share
 * keyIndex to find a key, then decode the value right behind it, and parseBencodeAnnounce combines
 * them, with a failure reason ending the work before counts or peers are read. Counts of 0 and an
 * empty error are left out of the JSON, while peers is written each time, as null if unset.
 */
#include "bridge/announce/bencode.h"

#include <charconv>

#include "bridge/fetch/address_policy.h"
#include "platform/sys/ip.h"

namespace tq::bridge {

void writeJson(json::JsonWriter& w, const PeerAddr& p) {
  w.beginObject();
  w.key("host");
  w.value(p.host);
  w.key("port");
  w.value(p.port);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const AnnounceResp& r) {
  w.beginObject();
  w.key("peers");
  w.value(r.peers);
  if (r.interval != 0) {
    w.key("interval");
    w.value(r.interval);
  }
  if (r.seeders != 0) {
    w.key("seeders");
    w.value(r.seeders);
  }
  if (r.leechers != 0) {
    w.key("leechers");
    w.value(r.leechers);
  }
  if (!r.error.empty()) {
    w.key("error");
    w.value(r.error);
  }
  w.endObject();
}

// The length prefix is part of the search, so "8:complete" does not match inside "10:incomplete".
std::optional<size_t> keyIndex(std::string_view data, std::string_view key) {
  const std::string needle = std::to_string(key.size()) + ":" + std::string(key);
  size_t at = data.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

namespace {
// from_chars accepts a minus but no plus, hence the strip. Trailing characters or overflow make
// the whole text invalid.
std::optional<int64_t> atoi64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

// The result is a view into data, so it must not outlive the reply.
std::optional<std::string_view> bencodeBytes(std::string_view data, std::string_view key) {
  auto at = keyIndex(data, key);
  if (!at) return std::nullopt;
  // Skips the key's digits, the colon and the key: for "5:peers" at 0 the value starts at 1 + 1 +
  // 5 = 7.
  const size_t start = *at + std::to_string(key.size()).size() + 1 + key.size();
  size_t colon = std::string_view::npos;
  for (size_t i = start; i < data.size() && i < start + 12; ++i) {
    if (data[i] == ':') {
      colon = i;
      break;
    }
    if (data[i] < '0' || data[i] > '9') return std::nullopt;
  }
  if (colon == std::string_view::npos || colon == start) return std::nullopt;
  auto len = atoi64(data.substr(start, colon - start));
  if (!len || *len < 0) return std::nullopt;
  const size_t from = colon + 1;
  // Compared with the bytes left, not added to from, so a huge length cannot overflow the check.
  if (static_cast<uint64_t>(*len) > data.size() - from) return std::nullopt;
  return data.substr(from, static_cast<size_t>(*len));
}

int64_t bencodeInt(std::string_view data, std::string_view key) {
  auto at = keyIndex(data, key);
  if (!at) return 0;
  size_t i = *at + std::to_string(key.size()).size() + 1 + key.size();
  if (i >= data.size() || data[i] != 'i') return 0;
  ++i;
  size_t e = data.find('e', i);
  auto v = atoi64(data.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i));
  return v.value_or(0);
}

AnnounceResp parseBencodeAnnounce(std::string_view data) {
  AnnounceResp r;
  // Sets an empty list, so a reply without usable peers prints [] and not null.
  r.peers.emplace();
  if (auto reason = bencodeBytes(data, "failure reason"); reason && !reason->empty()) {
    r.error = std::string(*reason);
    return r;
  }
  r.interval = bencodeInt(data, "interval");
  r.seeders = bencodeInt(data, "complete");
  r.leechers = bencodeInt(data, "incomplete");
  auto peers = bencodeBytes(data, "peers");
  if (!peers) return r;
  // A tail shorter than six bytes is ignored: 13 bytes give two peers.
  for (size_t i = 0; i + 6 <= peers->size(); i += 6) {
    auto ip = ipFromBytes(peers->substr(i, 4));
    // The casts keep bytes above 127 from turning negative where char is signed.
    const int port = (static_cast<uint8_t>((*peers)[i + 4]) << 8) | static_cast<uint8_t>((*peers)[i + 5]);
    if (port == 0 || !publicUnicast(ip)) continue;
    r.peers->push_back(PeerAddr{ipString(*ip), port});
  }
  return r;
}

}  // namespace tq::bridge
