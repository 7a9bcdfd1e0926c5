// Start-up of the media servers as channel sources: the Jellyfin server, then
// the Plex server, each discovered
// under one shared 20-second deadline, its provider entered in the registry,
// its libraries handed to the engine as private libraries and its resolver
// kept; and the choice of the engine's one resolver. Called once from
// start-up, on its thread.
#pragma once

#include <functional>
#include <string>

#include "search/linear/source.h"
#include "search/provider/provider.h"

namespace tq::search {

// The resolvers of the configured servers (null when not configured).
struct mediaServerResolvers {
  LinearResolverPtr jellyfin;
  LinearResolverPtr plex;
};

// The media servers' settings, read once at start-up; a server whose address
// is blank is not configured.
struct mediaServerOptions {
  std::string jellyfinURL;
  std::string jellyfinAPIKey;
  std::string jellyfinUserID;
  std::string plexURL;
  std::string plexToken;
};

// A discovery failure is logged ("jellyfin: ..." or "plex: ...") and the
// provider and resolver are still kept; a provider the registry refuses is
// logged the same way and left out.
mediaServerResolvers addMediaServers(const mediaServerOptions& options, Registry& registry,
                                     const std::function<void(LinearLibraryPtr)>& addLibrary);

// The only resolver there is, or a chain of them in the order archive,
// Jellyfin, Plex; null when there is none.
LinearResolverPtr linearResolverOf(LinearResolverPtr archive, const mediaServerResolvers& servers);

}  // namespace tq::search
