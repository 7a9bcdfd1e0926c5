#include "search/metadata/tmdb_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/core/oneshot.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;

// Waits (boundedly) until `done` holds.
template <class F>
void waitUntil(F done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
}

// Enters the gate on a thread of its own; `result` is set when it returns.
struct Entry {
  std::optional<tmdbGate::Pass> pass;
  OneShot returned;
  std::thread th;
  Entry(tmdbGate& gate, ContextPtr ctx = Context::background()) : th([this, &gate, ctx] {
    pass = gate.enter(ctx);
    returned.fire();
  }) {}
  ~Entry() { th.join(); }
  bool ended() { return returned.waitUntil(std::chrono::steady_clock::now() + 10s); }
};

TEST(TmdbGateWait, AWaiterGetsTheNextTokenTheClockEarns) {
  FakeClock clock;
  tmdbGate gate(tmdbLimits{.inFlight = 8, .perSecond = 40, .burst = 1, .maxWait = 1s, .clock = &clock});
  auto first = gate.enter(Context::background());
  ASSERT_TRUE(first);
  Entry next(gate);
  waitUntil([&] { return gate.waiting() == 1; });
  ASSERT_EQ(gate.waiting(), 1u);
  clock.advance(25ms);
  ASSERT_TRUE(next.ended());
  EXPECT_TRUE(next.pass);
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(TmdbGateWait, AWaiterForAPlaceInFlightGetsItWhenOneIsGivenBack) {
  FakeClock clock;
  tmdbGate gate(tmdbLimits{.inFlight = 1, .perSecond = 1000, .burst = 100, .maxWait = 1s, .clock = &clock});
  auto first = gate.enter(Context::background());
  ASSERT_TRUE(first);
  Entry next(gate);
  waitUntil([&] { return gate.waiting() == 1; });
  first.reset();
  ASSERT_TRUE(next.ended());
  EXPECT_TRUE(next.pass);
}

TEST(TmdbGateWait, AWaiterGivesUpWhenTheClockPassesItsWaitOrItsContextEnds) {
  FakeClock clock;
  tmdbGate gate(tmdbLimits{.inFlight = 1, .perSecond = 1000, .burst = 100, .maxWait = 1s, .clock = &clock});
  auto held = gate.enter(Context::background());
  ASSERT_TRUE(held);
  {
    Entry late(gate);
    waitUntil([&] { return gate.waiting() == 1; });
    clock.advance(1s);
    ASSERT_TRUE(late.ended());
    EXPECT_FALSE(late.pass);
  }
  auto ctx = Context::withCancel(Context::background());
  Entry cancelled(gate, ctx);
  waitUntil([&] { return gate.waiting() == 1; });
  ctx->cancel();
  ASSERT_TRUE(cancelled.ended());
  EXPECT_FALSE(cancelled.pass);
  EXPECT_EQ(gate.waiting(), 0u);
}

}  // namespace
}  // namespace tq::search
