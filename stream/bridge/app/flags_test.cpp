#include "bridge/app/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace tq::bridge {
namespace {

BridgeOptions parse(std::vector<std::string> args) {
  BridgeOptions o;
  FlagSet fs("tq-bridge");
  std::ostringstream out;
  fs.setOutput(&out);
  defineFlags(fs, o);
  EXPECT_EQ(fs.parseArgs(args), FlagOutcome::kContinue) << out.str();
  finishOptions(o);
  return o;
}

TEST(Flags, Defaults) {
  auto o = parse({});
  EXPECT_EQ(o.addr, "127.0.0.1:8801");
  EXPECT_EQ(o.perIP, 40);
  EXPECT_EQ(o.global, 800);
  EXPECT_EQ(o.budgetGiB, 2600);
  EXPECT_EQ(o.iptvBudgetGiB, 650);
  EXPECT_EQ(o.state, "/var/lib/tq-bridge/budget.json");
  EXPECT_EQ(o.originPatterns(), std::vector<std::string>{"localhost:*"});
}

TEST(Flags, IptvBudgetIsAQuarterInWholeGiB) {
  EXPECT_EQ(parse({"-budget-gib", "10"}).iptvBudgetGiB, 2);
  EXPECT_EQ(parse({"-budget-gib", "10", "-iptv-budget-gib", "7"}).iptvBudgetGiB, 7);
  EXPECT_EQ(parse({"-budget-gib=3"}).iptvBudgetGiB, 0);
}

TEST(Flags, OriginJoinsTheAllowList) {
  auto o = parse({"-origin", "app.example.org"});
  EXPECT_EQ(o.originPatterns(), (std::vector<std::string>{"app.example.org", "localhost:*"}));
}

}  // namespace
}  // namespace tq::bridge
