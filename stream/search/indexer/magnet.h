// Magnet links for indexer results: picks the result's own magnet link, or
// builds one from its info hash, and adds a fixed list of public trackers
// the link does not already name.
//
// Pure functions over a table fixed at start-up; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "search/indexer/torrent_result.h"

namespace tq::search {

// The nine public tracker announce addresses, in the order they are added.
std::span<const std::string_view> defaultTrackers();

// The result's magnet link: its magnetUrl or guid (the first that begins
// "magnet:?" in any letter case, kept as written), or one built from a
// 40-digit hexadecimal info hash; either with the default trackers added.
// "" when the result has none that can be used.
std::string usableMagnet(const torrentResult& result);

// The link followed by "&tr=" and the escaped address of every default
// tracker that no "tr=" part of the link names yet (compared after
// decoding), in table order.
std::string withDefaultTrackers(std::string_view magnet);

}  // namespace tq::search
