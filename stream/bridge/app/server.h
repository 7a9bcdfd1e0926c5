// The bridge's process state: built once at start-up, shared by every route.
#pragma once

#include "bridge/app/flags.h"
#include "bridge/limits/budget.h"
#include "bridge/limits/counters.h"
#include "bridge/limits/slots.h"
#include "platform/http/router.h"

namespace tq::bridge {

constexpr int64_t kGiB = int64_t{1} << 30;

struct Server {
  explicit Server(const BridgeOptions& o)
      : lim{o.perIP, o.global},
        slots(lim),
        budget(o.state, o.budgetGiB * kGiB),
        iptvBudget(o.state + ".iptv", o.iptvBudgetGiB * kGiB) {}
  Limits lim;
  Counters cnt;
  Slots slots;
  Budget budget;      // WebSocket relays and the byte proxy
  Budget iptvBudget;  // the byte proxy and page reads
};

// Registers the five routes on the router.
void registerRoutes(http::Router& router, Server& s, const BridgeOptions& opts);

}  // namespace tq::bridge
