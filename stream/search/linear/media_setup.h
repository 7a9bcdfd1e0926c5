// Start-up of the media servers as channel sources: the Jellyfin server named
// by JELLYFIN_URL, then the Plex server named by PLEX_URL, each discovered
// under one shared 20-second deadline, its provider entered in the registry,
// its libraries handed to the engine as private libraries and its resolver
// kept; and the choice of the engine's one resolver. Called once from
// start-up, on its thread.
#pragma once

#include <functional>

#include "search/linear/source.h"
#include "search/provider/provider.h"

namespace tq::search {

// The resolvers of the configured servers (null when not configured).
struct mediaServerResolvers {
  LinearResolverPtr jellyfin;
  LinearResolverPtr plex;
};

// Reads JELLYFIN_URL, JELLYFIN_API_KEY, JELLYFIN_USER_ID, PLEX_URL and
// PLEX_TOKEN. A discovery failure is logged ("jellyfin: ..." or "plex: ...")
// and the provider and resolver are still kept; a provider the registry
// refuses is logged the same way and left out.
mediaServerResolvers addMediaServersFromEnv(Registry& registry,
                                            const std::function<void(LinearLibraryPtr)>& addLibrary);

// The only resolver there is, or a chain of them in the order archive,
// Jellyfin, Plex; null when there is none.
LinearResolverPtr linearResolverOf(LinearResolverPtr archive, const mediaServerResolvers& servers);

}  // namespace tq::search
