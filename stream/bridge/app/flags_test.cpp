/*
 * Checks how the bridge's command line turns into its options. The tests run arguments through
 * defineFlags, parseArgs and finishOptions in that order, and look at the options only after the
 * last step, since that is where budgets are judged. They cover the defaults, the IPTV budget
 * derived from the main one, the limits of both budgets and the origin allow-list.
 */
#include "bridge/app/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace tq::bridge {
namespace {

// Parser output goes to a string so that a failed parse shows its complaint in the test's message.
BridgeOptions parse(std::vector<std::string> args) {
  BridgeOptions o;
  FlagSet fs("tq-bridge");
  std::ostringstream out;
  fs.setOutput(&out);
  defineFlags(fs, o);
  EXPECT_EQ(fs.parseArgs(args), FlagOutcome::kContinue) << out.str();
  EXPECT_TRUE(finishOptions(o));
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

// The division drops the fraction: 10 / 4 gives 2 and 3 / 4 gives 0. A value given on the command
// line stands as it is, so 7 is kept although it exceeds a quarter of 10.
TEST(Flags, IptvBudgetIsAQuarterInWholeGiB) {
  EXPECT_EQ(parse({"-budget-gib", "10"}).iptvBudgetGiB, 2);
  EXPECT_EQ(parse({"-budget-gib", "10", "-iptv-budget-gib", "7"}).iptvBudgetGiB, 7);
  EXPECT_EQ(parse({"-budget-gib=3"}).iptvBudgetGiB, 0);
}

// A budget's bytes are GiB times 2^30 in a signed 64-bit count: a value whose
// product does not fit, or a negative one, is refused rather than wrapped.
TEST(Flags, BudgetsOutOfRangeAreRefused) {
  // The limit lies at 2^33 GiB: 8589934591 is 2^33 - 1, and its bytes, 2^63 - 2^30, still fit,
  // while 8589934592 gives exactly 2^63, one more than a signed 64-bit count holds.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string flag;  // named in the complaint
  } cases[] = {
      {{"-budget-gib", "8589934591"}, true, ""},
      {{"-budget-gib", "8589934592"}, false, "-budget-gib"},
      {{"-budget-gib", "9223372036854775807"}, false, "-budget-gib"},
      {{"-budget-gib", "-1"}, false, "-budget-gib"},
      {{"-budget-gib", "0"}, true, ""},
      {{"-iptv-budget-gib", "8589934591"}, true, ""},
      {{"-iptv-budget-gib", "8589934592"}, false, "-iptv-budget-gib"},
      {{"-iptv-budget-gib", "-5"}, false, "-iptv-budget-gib"},
  };
  for (const auto& c : cases) {
    BridgeOptions o;
    FlagSet fs("tq-bridge");
    std::ostringstream out;
    fs.setOutput(&out);
    defineFlags(fs, o);
    // Parsing must accept even the values out of range, because the refusal under test comes from
    // finishOptions.
    ASSERT_EQ(fs.parseArgs(c.args), FlagOutcome::kContinue) << c.args[1];
    auto st = finishOptions(o);
    EXPECT_EQ(st.has_value(), c.ok) << c.args[0] << " " << c.args[1];
    if (!st) {
      EXPECT_NE(st.error().text().find(c.flag + ":"), std::string::npos) << st.error().text();
    } else {
      EXPECT_GE(o.budgetGiB, 0);
      EXPECT_LE(o.iptvBudgetGiB, kMaxBudgetGiB);
    }
  }
}

// A given origin is added in front of the localhost pattern and does not replace it.
TEST(Flags, OriginJoinsTheAllowList) {
  auto o = parse({"-origin", "app.example.org"});
  EXPECT_EQ(o.originPatterns(), (std::vector<std::string>{"app.example.org", "localhost:*"}));
}

}  // namespace
}  // namespace tq::bridge
