// Canonical ids of the media managers: scheme, type and id joined by ":",
// with a season (and an episode) after the id for the types "season" and
// "episode". Films are tmdb:movie:<id>, series tvdb:series:<id> (or
// tvdb:anime:<id>), seasons tvdb:season:<series>:<n>, episodes
// tvdb:episode:<series>:<season>:<episode>, music mbid:artist|album|track:<id>.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace tq::search {

struct arrRef {
  std::string Scheme;  // as written
  std::string Type;    // as written
  std::string ID;      // as written
  int Season = 0;      // 0 when the id carries none
  int Episode = 0;
};

// Reads a canonical id. The scheme is not checked (each provider decides
// which it serves); the type must be a media word of the vocabulary. Parts
// after those read are ignored. Every error quotes the text as given.
Result<arrRef> parseArrRef(std::string_view text);

// "tvdb:season:<tvdb>:<season>".
std::string arrSeasonID(int64_t tvdbID, int season);
// "tvdb:episode:<tvdb>:<season>:<episode>".
std::string arrEpisodeID(int64_t tvdbID, int season, int episode);

}  // namespace tq::search
