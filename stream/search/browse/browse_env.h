// What the browse categories and rows read: the browse cache, the archive
// shelves' page fetch, the Vimm's Lair catalogue and the TMDB client. A
// plain view of members of the one `server` record (or of test stand-ins);
// it owns nothing and is as thread-safe as the objects it points to.
#pragma once

#include <string>

#include "search/base/addresses.h"
#include "search/browse/browse_cache.h"
#include "search/catalogue/vimm.h"
#include "search/discover/archive_shelves.h"
#include "search/metadata/tmdb.h"

namespace tq::search {

struct browseEnv {
  browseCache* cache = nullptr;       // never null
  archiveShelves* shelves = nullptr;  // never null
  const vimmStore* vimm = nullptr;    // null: no catalogue
  tmdbClient* tmdb = nullptr;         // null or without a key: TMDB is off
  // TMDB's interface and image addresses, as the TMDB client was given them.
  std::string tmdbBase = std::string(kTmdbBase);
  std::string tmdbImageBase = std::string(kTmdbImageBase);

  bool tmdbOn() const { return tmdb && !tmdb->apiKey().empty(); }
};

}  // namespace tq::search
