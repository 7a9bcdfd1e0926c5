#include "bridge/app/server.h"
#include "bridge/limits/health.h"
#include "bridge/relay/socket_handler.h"

namespace tq::bridge {

void registerRoutes(http::Router& router, Server& s, const BridgeOptions& opts) {
  router.handle("/bridge/socket", socketHandler(RelayDeps{s.slots, s.cnt, s.budget, opts.originPatterns(), {}}));
  router.handle("/bridge/health", healthHandler(HealthDeps{s.cnt, s.budget, s.iptvBudget}));
}

}  // namespace tq::bridge
