// The command line of tq-bridge, read once at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/response_writer.h"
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
  // Not a flag: how long the byte proxy waits for its client to take a byte
  // before it drops the transfer. The program keeps it; tests shorten it.
  std::chrono::nanoseconds streamStall = http::kStreamStallLimit;

  // The WebSocket origin allow-list: the web client's host and "localhost:*".
  std::vector<std::string> originPatterns() const;
};

// Defines the flags on fs, writing into opts.
void defineFlags(FlagSet& fs, BridgeOptions& opts);
// The most GiB a budget may hold: its bytes must fit a signed 64-bit count.
inline constexpr int64_t kMaxBudgetGiB = INT64_MAX >> 30;

// After parsing: refuses a budget that is negative or whose bytes would not
// fit 64 bits (the error is the usage complaint), then makes an IPTV budget of
// 0 a quarter of the relay budget in whole GiB.
Status finishOptions(BridgeOptions& opts);

}  // namespace tq::bridge
