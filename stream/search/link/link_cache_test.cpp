#include "search/link/link_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tq::search {
namespace {

using namespace std::chrono_literals;

TEST(LinkCache, FiveMinutesExactlyAsStored) {
  FakeClock clock;
  linkCache c(clock);
  EXPECT_FALSE(c.cached("https://x.test/a").has_value());
  c.putCache("https://x.test/a", "{\"kind\":\"video\"}");
  clock.advance(5min);
  EXPECT_EQ(c.cached("https://x.test/a"), "{\"kind\":\"video\"}");
  EXPECT_FALSE(c.cached("https://x.test/a ").has_value());  // keys are exact
  clock.advance(1ns);
  EXPECT_FALSE(c.cached("https://x.test/a").has_value());
}

TEST(LinkCache, ExpiredEntriesGoWhenAStoreFindsMoreThan500) {
  FakeClock clock;
  linkCache c(clock);
  for (int i = 0; i < 501; ++i) c.putCache("old" + std::to_string(i), "x");
  clock.advance(6min);
  c.putCache("fresh0", "y");  // 501 entries: more than 500, so the expired go
  EXPECT_EQ(c.size(), 1u);
  for (int i = 1; i < 500; ++i) c.putCache("fresh" + std::to_string(i), "y");
  clock.advance(6min);
  c.putCache("last", "z");  // exactly 500 before the store: nothing is swept
  EXPECT_EQ(c.size(), 501u);
}

TEST(LinkCache, ConcurrentReadersAndWriters) {
  FakeClock clock;
  linkCache c(clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string key = "k" + std::to_string((i + t) % 600);
        if (auto hit = c.cached(key)) EXPECT_EQ(*hit, key);
        c.putCache(key, key);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(c.size(), 600u);
}

}  // namespace
}  // namespace tq::search
