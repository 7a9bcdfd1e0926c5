/*
 * Binds the bridge's paths to their handlers and hands them the parts of the shared Server they
 * work on. The relay and both proxy routes draw on the same slots and main budget, so their
 * traffic counts together.
 */
#include "bridge/announce/announce_handler.h"
#include "bridge/app/server.h"
#include "bridge/limits/client_ip.h"
#include "bridge/limits/health.h"
#include "bridge/page/proxy_routes.h"
#include "bridge/relay/socket_handler.h"

namespace tq::bridge {

// The handlers refer to the state in s, whose budgets hold mutexes and cannot be copied, so s must
// outlive the router.
void registerRoutes(http::Router& router, Server& s, const BridgeOptions& opts) {
  const Resolver resolve = systemResolver();
  router.handle("/bridge/socket", socketHandler(RelayDeps{s.slots, s.cnt, s.budget, opts.originPatterns(), {}}));
  router.handle("/bridge/announce", lookupsForClient(announceHandler(AnnounceDeps{resolve, announceClient(resolve)})));
  router.handle("/bridge/health", healthHandler(HealthDeps{s.cnt, s.budget, s.iptvBudget}));
  const ProxyDeps proxy{s.slots, s.budget, s.iptvBudget, resolve, opts.streamStall};
  router.handle("/bridge/iptv", lookupsForClient(iptvHandler(proxy)));
  router.handle("/bridge/page", lookupsForClient(pageHandler(proxy)));
}

}  // namespace tq::bridge
