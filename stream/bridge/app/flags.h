// The command line of tq-bridge, read once at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sys/flags.h"

namespace tq::bridge {

struct BridgeOptions {
  std::string addr;
  int perIP = 0;
  int global = 0;
  int64_t budgetGiB = 0;
  int64_t iptvBudgetGiB = 0;  // after parsing: never 0 unless the relay budget is below 4 GiB
  std::string state;
  std::string origin;  // host pattern of the web client's public origin; "" = same host and localhost only

  // The WebSocket origin allow-list: the web client's host and "localhost:*".
  std::vector<std::string> originPatterns() const;
};

// Defines the flags on fs, writing into opts.
void defineFlags(FlagSet& fs, BridgeOptions& opts);
// After parsing: an IPTV budget of 0 is a quarter of the relay budget in whole GiB.
void finishOptions(BridgeOptions& opts);

}  // namespace tq::bridge
