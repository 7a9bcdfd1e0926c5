/*
 * Binds the command line to BridgeOptions and settles the values that depend on each other.
 * defineFlags only registers targets and defaults, so finishOptions has to run after parsing, when
 * the relay budget is known.
 */
#include "bridge/app/flags.h"

#include <fmt/format.h>

namespace tq::bridge {

void defineFlags(FlagSet& fs, BridgeOptions& o) {
  fs.stringVar(&o.addr, "addr", "127.0.0.1:8801", "listen address");
  fs.intVar(&o.perIP, "per-ip", 40, "max concurrent relayed sockets per client IP");
  fs.intVar(&o.global, "global", 800, "max concurrent relayed sockets overall");
  fs.int64Var(&o.budgetGiB, "budget-gib", 2600, "monthly relay budget in GiB before degrading");
  fs.int64Var(&o.iptvBudgetGiB, "iptv-budget-gib", 0,
              "monthly IPTV proxy budget in GiB, carved out of -budget-gib (0 = a quarter of it)");
  fs.stringVar(&o.state, "state", "/var/lib/tq-bridge/budget.json", "budget state file");
  fs.stringVar(&o.origin, "origin", "",
               "host pattern of the web client's origin allowed to open relays (besides localhost:*)");
}

namespace {

// The upper limit keeps a budget's byte count, GiB times 2^30, within a signed 64-bit integer.
Status checkBudget(std::string_view flag, int64_t gib) {
  if (gib >= 0 && gib <= kMaxBudgetGiB) return {};
  return fail(Error(fmt::format("invalid value \"{}\" for flag -{}: out of range (0 to {} GiB)", gib, flag,
                                kMaxBudgetGiB)));
}

}  // namespace

Status finishOptions(BridgeOptions& o) {
  if (auto st = checkBudget("budget-gib", o.budgetGiB); !st) return st;
  if (auto st = checkBudget("iptv-budget-gib", o.iptvBudgetGiB); !st) return st;
  // An explicit 0 counts the same as an absent flag. The default 2600 gives 650; whole division
  // turns a relay budget of 3 into 0.
  if (o.iptvBudgetGiB == 0) o.iptvBudgetGiB = o.budgetGiB / 4;
  return {};
}

std::vector<std::string> BridgeOptions::originPatterns() const {
  std::vector<std::string> out;
  if (!origin.empty()) out.push_back(origin);
  out.push_back("localhost:*");
  return out;
}

}  // namespace tq::bridge
