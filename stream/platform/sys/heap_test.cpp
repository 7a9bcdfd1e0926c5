#include "platform/sys/heap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "platform/testing/eventually.h"
#include "platform/testing/log_capture.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = size_t{1} << 20;

// Readings a test sets by hand; counts how often the free heap was asked,
// since that question takes every arena's lock.
struct FakeGauge {
  size_t resident = 100 * kMiB;
  size_t freeHeap = 0;
  int freeAsks = 0;
  HeapGauge gauge() {
    return {[this] { return resident; },
            [this] {
              ++freeAsks;
              return freeHeap;
            }};
  }
};

class HeapGiveBackRuleTest : public ::testing::Test {
 protected:
  bool due() { return rule.due(now, gauge); }
  // A pass that leaves the process `resident` bytes large.
  void passLeaving(size_t resident) {
    g.resident = resident;
    rule.passed(now, gauge);
  }

  FakeGauge g;
  HeapGauge gauge = g.gauge();
  HeapGiveBackRule rule;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
};

TEST_F(HeapGiveBackRuleTest, PassesOnlyWithMuchFree) {
  g.freeHeap = kFreeHeapWorthAPass - 1;
  EXPECT_FALSE(due());
  g.freeHeap = kFreeHeapWorthAPass;
  EXPECT_TRUE(due());
}

// Passes are at least the least gap apart, however much is free; within it
// nothing is read, since reading the free heap takes the arenas' locks too.
TEST_F(HeapGiveBackRuleTest, PassesAreTheGapApart) {
  g.freeHeap = 200 * kMiB;
  g.resident = 300 * kMiB;
  ASSERT_TRUE(due());
  passLeaving(100 * kMiB);
  const int asks = g.freeAsks;
  now += kHeapPassGap - 1s;
  g.resident = 300 * kMiB;
  EXPECT_FALSE(due());
  EXPECT_EQ(g.freeAsks, asks);
  now += 1s;
  EXPECT_TRUE(due());
}

// Passes that give back nothing (the free heap is given back already, or in
// pieces smaller than a page) come ever further apart, up to the most; a
// pass that gives back again brings the gap back to the least.
TEST_F(HeapGiveBackRuleTest, PassesThatGiveBackNothingComeFurtherApart) {
  g.freeHeap = 200 * kMiB;
  ASSERT_TRUE(due());
  passLeaving(g.resident);
  std::vector<std::chrono::seconds> gaps = {rule.gap()};
  for (int i = 0; i < 6; ++i) {
    // The look at which the pass is due: the gap, and not a second less.
    now += rule.gap() - 1s;
    EXPECT_FALSE(due()) << "pass " << i;
    now += 1s;
    ASSERT_TRUE(due()) << "pass " << i;
    passLeaving(g.resident);
    gaps.push_back(rule.gap());
  }
  const std::vector<std::chrono::seconds> want = {
      kHeapPassGap * 2, kHeapPassGap * 4, kHeapPassGap * 8, kHeapPassGap * 16, kHeapPassGapMost, kHeapPassGapMost,
      kHeapPassGapMost};
  EXPECT_EQ(gaps, want);

  now += kHeapPassGapMost;
  g.resident += 100 * kMiB;  // freed since, all of it given back
  ASSERT_TRUE(due());
  passLeaving(g.resident - 100 * kMiB);
  EXPECT_EQ(rule.gap(), kHeapPassGap);
}

// A process that grows again after a pass brings the gap back to the least,
// however far apart the passes had come.
TEST_F(HeapGiveBackRuleTest, GrowthBringsTheGapBack) {
  g.freeHeap = 200 * kMiB;
  for (int i = 0; i < 4; ++i) {
    now += rule.gap();
    ASSERT_TRUE(due());
    passLeaving(g.resident);
  }
  ASSERT_GT(rule.gap(), kHeapPassGap * 4);
  now += kHeapPassGap;
  g.resident += kHeapGainWorthAPass - 1;
  EXPECT_FALSE(due());
  g.resident += 1;
  EXPECT_TRUE(due());
}

// The loop asks its rule at each look, with its clock: the first pass is
// due at once; one that gives back nothing doubles the gap, so the least
// gap later brings no pass; growth of the process brings the gap back and
// the next look passes. Its destruction stops it.
TEST(HeapGiveBackLoop, PassesWhenDueAndStops) {
  std::atomic<size_t> resident{100 * kMiB};
  std::atomic<int> looks{0}, passes{0};
  FakeClock clock;
  {
    HeapGiveBackLoop loop({.gauge = {[&] {
                                       looks.fetch_add(1);
                                       return resident.load();
                                     },
                                     [] { return 500 * kMiB; }},
                           .pass = [&] { passes.fetch_add(1); },
                           .clock = &clock,
                           .every = 1ms});
    ASSERT_TRUE(testing::eventually([&] { return passes.load() == 1; }));
    // Past the least gap, not the doubled one: looks read the size, and
    // none passes.
    clock.advance(kHeapPassGap);
    const int seen = looks.load();
    ASSERT_TRUE(testing::eventually([&] { return looks.load() >= seen + 20; }));
    EXPECT_EQ(passes.load(), 1);
    resident = 100 * kMiB + kHeapGainWorthAPass;
    EXPECT_TRUE(testing::eventually([&] { return passes.load() == 2; }));
  }
}

// A pass that fails is logged and the loop goes on, as every background
// task of the programs does: the failure never ends the process.
TEST(HeapGiveBackLoop, AFailingPassIsLoggedAndTheLoopGoesOn) {
  testing::LogCapture log;
  std::atomic<int> passes{0};
  FakeClock clock;
  HeapGiveBackLoop loop({.gauge = {[] { return 100 * kMiB; }, [] { return 500 * kMiB; }},
                         .pass =
                             [&] {
                               if (passes.fetch_add(1) == 0) throw std::runtime_error("madvise refused");
                             },
                         .clock = &clock,
                         .every = 1ms});
  ASSERT_TRUE(log.waitFor("heap give-back: madvise refused"));
  // The failed pass counted as none: the next look passes again.
  clock.advance(kHeapPassGap);
  EXPECT_TRUE(testing::eventually([&] { return passes.load() >= 2; }));
}

}  // namespace
}  // namespace tq
