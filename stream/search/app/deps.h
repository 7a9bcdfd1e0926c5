// The narrow dependency records of the handlers and stages, each a view of
// the members of the one server record it needs. Only app/ knows the
// server record; everything below it takes one of these.
#pragma once

#include "search/app/server.h"
#include "search/browse/browse_env.h"
#include "search/discover/discover.h"
#include "search/discover/warmer.h"
#include "search/search/health.h"
#include "search/search/search_endpoint.h"
#include "search/search/search_job.h"
#include "search/search/suggest.h"

namespace tq::search {

browseEnv browseEnvOf(server& s);
discoverDeps discoverDepsOf(server& s);
warmerDeps warmerDepsOf(server& s);
jobSources jobSourcesOf(server& s);
searchDeps searchDepsOf(server& s);
suggestDeps suggestDepsOf(server& s);
healthDeps healthDepsOf(server& s);

}  // namespace tq::search
