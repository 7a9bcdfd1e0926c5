/*
 * Points the browse view at the server's own members, so it must not outlive that server.
 */
#include "search/browse/browse_env.h"

#include "search/app/server.h"

namespace tq::search {

browseEnv browseEnvOf(server& s) {
  browseEnv env;
  env.cache = &s.browse;
  env.shelves = s.shelves.get();
  env.vimm = s.vimm.get();
  env.tmdb = s.tmdb.get();
  if (s.tmdb) env.tmdbBase = s.tmdb->base();
  return env;
}

}  // namespace tq::search
