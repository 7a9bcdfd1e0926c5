/*
 * Turns the settings of up to two media servers into registry providers, engine libraries and
 * stream resolvers. For each server with a non-blank address, addMediaServers fills a config, runs
 * the discovery, keeps a copy of the resolver and passes the result to enter, which logs,
 * registers and hands the libraries over. linearResolverOf then reduces the archive's resolver and
 * these two to a single pointer.
 */
#include "search/linear/media_setup.h"

#include <chrono>

#include "platform/core/context.h"
#include "platform/core/log.h"
#include "platform/text/strings.h"
#include "search/linear/jellyfin_linear.h"
#include "search/linear/media_linear.h"
#include "search/linear/plex_linear.h"

namespace tq::search {

namespace {

using namespace std::chrono_literals;

constexpr auto kDiscoveryDeadline = 20s;

void enter(std::string_view label, mediaLinear setup, Registry& registry,
           const std::function<void(LinearLibraryPtr)>& addLibrary) {
  if (setup.err) logf("{}: {}", label, *setup.err);
  // A refusal does not return early, so the libraries below still reach the engine.
  if (auto st = registry.Add(setup.provider); !st) logf("{}: {}", label, st.error());
  for (auto& lib : setup.libraries) addLibrary(std::move(lib));
}

}  // namespace

mediaServerResolvers addMediaServers(const mediaServerOptions& options, Registry& registry,
                                     const std::function<void(LinearLibraryPtr)>& addLibrary) {
  mediaServerResolvers out;
  // Both discoveries draw on this one context: 15 seconds spent on Jellyfin leave Plex about 5.
  const ContextPtr ctx = Context::withTimeout(Context::background(), kDiscoveryDeadline);
  if (const std::string& base = options.jellyfinURL; !text::trimSpace(base).empty()) {
    jellyfinConfig cfg;
    cfg.ID = "jellyfin";
    cfg.Name = "Jellyfin";
    cfg.BaseURL = base;
    cfg.APIKey = options.jellyfinAPIKey;
    cfg.UserID = options.jellyfinUserID;
    mediaLinear setup = newJellyfinLinear(ctx, cfg);
    // Copied before setup is moved into enter on the next line.
    out.jellyfin = setup.resolver;
    enter("jellyfin", std::move(setup), registry, addLibrary);
  }
  if (const std::string& base = options.plexURL; !text::trimSpace(base).empty()) {
    plexConfig cfg;
    cfg.ID = "plex";
    cfg.Name = "Plex";
    cfg.BaseURL = base;
    cfg.Token = options.plexToken;
    mediaLinear setup = newPlexLinear(ctx, cfg);
    out.plex = setup.resolver;
    enter("plex", std::move(setup), registry, addLibrary);
  }
  ctx->cancel();
  return out;
}

LinearResolverPtr linearResolverOf(LinearResolverPtr archive, const mediaServerResolvers& servers) {
  std::vector<LinearResolverPtr> all;
  for (const auto& r : {archive, servers.jellyfin, servers.plex}) {
    if (r) all.push_back(r);
  }
  if (all.empty()) return nullptr;
  // A lone resolver is returned as it is, without a chain around it.
  if (all.size() == 1) return all.front();
  return std::make_shared<linearResolverChain>(std::move(all));
}

}  // namespace tq::search
