// The cached time-zone lookup of channels and guide requests. It never fails:
// an empty, "UTC" (any case) or unloadable name is UTC. Only names that
// loaded are remembered, so callers cannot grow the cache with made-up names;
// a name is only ever looked up in the zone database's own list of zones,
// never opened as a path. Safe from any thread (one process-wide mutex).
#pragma once

#include <string_view>

#include <date/tz.h>

namespace tq::search {

const date::time_zone* linearLocation(std::string_view name);

// How many names the cache holds (for tests).
size_t linearLocationCacheSize();

}  // namespace tq::search
