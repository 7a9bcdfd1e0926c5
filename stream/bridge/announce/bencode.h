// A tracker reply read with a small scanner: it looks for the first
// occurrence of the few keys it needs anywhere in the reply, not for a full
// bencode structure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/writer.h"

namespace tq::bridge {

struct PeerAddr {
  std::string host;  // dotted IPv4
  int port = 0;
};
void writeJson(json::JsonWriter& w, const PeerAddr& p);

struct AnnounceResp {
  std::optional<std::vector<PeerAddr>> peers;  // null before a tracker reply was read
  int64_t interval = 0;
  int64_t seeders = 0;
  int64_t leechers = 0;
  std::string error;
};
void writeJson(json::JsonWriter& w, const AnnounceResp& r);

// Where the key's bencode form ("5:peers") first occurs, or nothing.
std::optional<size_t> keyIndex(std::string_view data, std::string_view key);
// The byte string that follows the key, or nothing.
std::optional<std::string_view> bencodeBytes(std::string_view data, std::string_view key);
// The integer that follows the key ("i1800e"), or 0.
int64_t bencodeInt(std::string_view data, std::string_view key);

// The failure reason, or the counts and the compact IPv4 peers that are
// public and have a port.
AnnounceResp parseBencodeAnnounce(std::string_view data);

}  // namespace tq::bridge
