#include "search/search/browse_env.h"

#include "platform/sys/env.h"
#include "search/core/server.h"

namespace tq::search {

browseEnv browseEnvOf(server& s) {
  browseEnv env;
  env.cache = &s.browse;
  env.shelves = s.shelves.get();
  env.vimm = s.vimm.get();
  env.tmdb = s.tmdb.get();
  // The same test hook start-up gives the TMDB client, which does not hand
  // its address out.
  if (std::string base = getenv("TQ_TMDB_BASE"); !base.empty()) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    env.tmdbBase = base;
  }
  return env;
}

}  // namespace tq::search
