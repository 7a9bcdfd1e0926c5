#include "search/link/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tq::search {
namespace {

using namespace std::chrono_literals;

TEST(IpLimiter, BurstOfEightThenOneEveryTwentySeconds) {
  FakeClock clock;
  ipLimiter lim(8, 20s, clock);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(lim.allow("a")) << i;
  EXPECT_FALSE(lim.allow("a"));
  EXPECT_TRUE(lim.allow("b"));  // every address has its own bucket
  clock.advance(19s);
  EXPECT_FALSE(lim.allow("a"));
  // 39 seconds after the burst: one whole period counts, the 19 seconds
  // beyond it are dropped, so the next token comes 20 seconds after this
  // request, not 1 second later.
  clock.advance(20s);
  EXPECT_TRUE(lim.allow("a"));
  EXPECT_FALSE(lim.allow("a"));
  clock.advance(1s);
  EXPECT_FALSE(lim.allow("a"));
  clock.advance(19s);
  EXPECT_TRUE(lim.allow("a"));
}

TEST(IpLimiter, RefillStopsAtCapacity) {
  FakeClock clock;
  ipLimiter lim(8, 20s, clock);
  EXPECT_TRUE(lim.allow("a"));
  clock.advance(24h);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(lim.allow("a")) << i;
  EXPECT_FALSE(lim.allow("a"));
}

TEST(IpLimiter, EvictRemovesIdleBucketsOnly) {
  FakeClock clock;
  ipLimiter lim(8, 20s, clock);
  lim.allow("old");
  clock.advance(20min);
  lim.allow("new");
  clock.advance(11min);
  lim.evict(30min);
  EXPECT_EQ(lim.size(), 1u);
  // The survivor keeps its state: a refused client is not forgiven by a sweep.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(lim.allow("new"));
}

TEST(IpLimiter, ConcurrentCallersShareOneBurst) {
  FakeClock clock;
  ipLimiter lim(8, 20s, clock);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (lim.allow("a")) ++allowed;
        lim.allow("other" + std::to_string(i));
        if (i % 10 == 0) lim.evict(30min);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 8);
}

}  // namespace
}  // namespace tq::search
