// /bridge/health: the counters and both budgets as one JSON object, for
// monitoring; degraded once the relay budget is spent.
#pragma once

#include "bridge/limits/budget.h"
#include "bridge/limits/counters.h"
#include "platform/http/response_writer.h"

namespace tq::bridge {

struct HealthDeps {
  const Counters& cnt;
  const Budget& relay;
  const Budget& iptv;
};

http::Handler healthHandler(HealthDeps deps);

}  // namespace tq::bridge
