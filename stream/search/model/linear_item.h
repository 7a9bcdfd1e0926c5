// LinearItem: one schedulable item of a channel library, the record every
// channel source produces and the scheduler consumes. It is a MediaItem (the
// members rules and scheduler read: CanonicalID, Type, Title, Subtitle, Year,
// Overview, Artwork, Season, Episode) plus what scheduling needs. A source
// drops items with a blank CanonicalID before they reach the engine. Plain
// value; no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/writer.h"
#include "search/provider/provider.h"

namespace tq::search {

struct LinearItem : MediaItem {
  // Length in whole seconds; 0 or less means unknown, and such an item is
  // never scheduled. Always written.
  int64_t durationSeconds = 0;
  std::vector<std::string> genres;  // optional
  std::string network;              // optional: network or studio
  std::string collection;           // optional: collection the item came from
  std::string rating;               // optional: content rating or licence label
  std::string seriesId;             // optional: the source's id of the episode's series
  std::string libraryId;            // optional: the engine fills in the library's id when empty
};

// The MediaItem members inline, then the members above.
void writeJson(json::JsonWriter& w, const LinearItem& item);

// The key the scheduler groups a series' episodes by: "s:" + trimmed
// seriesId; else, for an item with a season or episode and a subtitle,
// "n:" + the trimmed subtitle lower-cased; else "one:" + CanonicalID.
std::string seriesKey(const LinearItem& item);

}  // namespace tq::search
