/*
 * Exercises the gate through scoped places: filling it, timing out against it, and handing a freed
 * place from one thread to another.
 */
#include "search/discover/count_gate.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tq::search {
namespace {

using namespace std::chrono_literals;

TEST(CountGate, PlacesAreSharedAndReleased) {
  countGate gate(2);
  auto ctx = Context::background();
  {
    gatePlace a(gate, ctx), b(gate, ctx);
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    auto soon = Context::withTimeout(Context::background(), 20ms);
    gatePlace c(gate, soon);
    EXPECT_FALSE(c) << "a full gate gives up with the waiter's context";
  }
  // The inner scope returned the places of a and b; c never held one, so its destructor returns
  // nothing and the count is back at 2.
  gatePlace again(gate, ctx);
  EXPECT_TRUE(again);
}

TEST(CountGate, WaitersWhoseDeadlinePassesWhileWaitingGiveUp) {
  // Deadlines that pass just as the waiter looks: the context may end on the
  // waiter's own thread, which must not deadlock against the gate's lock.
  countGate gate(1);
  gatePlace held(gate, Context::background());
  std::atomic<int> gaveUp{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        // Cycles through 0 to 6 microseconds, so some contexts end before the wait and others
        // around it.
        auto ctx = Context::withTimeout(Context::background(), std::chrono::microseconds(k % 7));
        gatePlace p(gate, ctx);
        if (!p) ++gaveUp;
      }
    });
  }
  for (auto& t : waiters) t.join();
  // Exact because held keeps the only place until after the joins.
  EXPECT_EQ(gaveUp.load(), 8 * 200);
}

TEST(CountGate, AReleasedPlaceReachesAWaiter) {
  countGate gate(1);
  auto first = std::make_unique<gatePlace>(gate, Context::background());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    // The 20s limit turns a lost wakeup into a failed expectation instead of a hang.
    gatePlace p(gate, Context::withTimeout(Context::background(), 20s));
    got = static_cast<bool>(p);
  });
  std::this_thread::sleep_for(20ms);
  first.reset();
  waiter.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace tq::search
