/*
 * Exercises the browse cache of rows and counts, and the key rows are stored under. The row tests
 * drive a fake clock that moves only on advance(), so expiry is checked to the second without
 * sleeping; the sweep loop test alone also waits in real time.
 */
#include "search/browse/browse_cache.h"

#include <gtest/gtest.h>

#include <thread>

namespace tq::search {
namespace {

using namespace std::chrono_literals;

discoverRow rowNamed(std::string title) { return discoverRow{std::move(title), "k", {discoverItm{.title = "x"}}}; }

TEST(BrowseCache, RowsLiveForTheirLifetime) {
  FakeClock clock;
  browseCache cache(&clock);
  cache.putRow("a", 3h, rowNamed("A"), true);
  auto hit = cache.row("a");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->row.title, "A");
  EXPECT_TRUE(hit->more);
  EXPECT_FALSE(cache.row("b").has_value());
  clock.advance(3h);
  EXPECT_TRUE(cache.row("a").has_value());  // stale only after its expiry
  clock.advance(1s);
  EXPECT_FALSE(cache.row("a").has_value());
  // Storing again renews it.
  cache.putRow("a", 1h, rowNamed("A2"), false);
  ASSERT_TRUE(cache.row("a").has_value());
  EXPECT_EQ(cache.row("a")->row.title, "A2");
}

TEST(BrowseCache, SweepDropsExpiredRows) {
  FakeClock clock;
  browseCache cache(&clock);
  cache.putRow("short", 1min, rowNamed("S"), false);
  cache.putRow("long", 3h, rowNamed("L"), false);
  EXPECT_EQ(cache.sweep(), 0u);
  clock.advance(2min);
  EXPECT_EQ(cache.sweep(), 1u);
  EXPECT_EQ(cache.rowCount(), 1u);
  EXPECT_TRUE(cache.row("long").has_value());
}

TEST(BrowseCache, SweepLoopSweepsUntilStopped) {
  FakeClock clock;
  browseCache cache(&clock);
  cache.putRow("a", 1min, rowNamed("A"), false);
  clock.advance(2min);
  auto stop = Context::withCancel(Context::background());
  std::thread loop([&] { cache.sweepLoop(stop, 1ms); });
  // The bound is in real time: a loop that never sweeps makes the test fail instead of hang. The
  // join must come before `cache` and `clock` leave scope, as the thread uses them by reference.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (cache.rowCount() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  stop->cancel();
  loop.join();
  EXPECT_EQ(cache.rowCount(), 0u);
}

TEST(BrowseCache, BoundedRowsDropExpiredThenSoonestToExpire) {
  FakeClock clock;
  browseCache cache(&clock, 3);
  cache.putRow("a", 3h, rowNamed("A"), false);
  clock.advance(1min);
  cache.putRow("b", 3h, rowNamed("B"), false);
  cache.putRow("c", 3h, rowNamed("C"), false);
  cache.putRow("d", 3h, rowNamed("D"), false);  // full: "a" expires first
  EXPECT_EQ(cache.rowCount(), 3u);
  EXPECT_FALSE(cache.row("a").has_value());
  EXPECT_TRUE(cache.row("d").has_value());
  cache.putRow("c", 3h, rowNamed("C2"), false);  // a stored key makes no room
  EXPECT_EQ(cache.rowCount(), 3u);
  EXPECT_TRUE(cache.row("b").has_value());

  // "b", "c" and "d" all expire at 3h 1min, so this eviction settles a tie.
  cache.putRow("x", 1s, rowNamed("X"), false);  // evicts "b"
  clock.advance(2s);
  cache.putRow("e", 3h, rowNamed("E"), false);  // the expired "x" goes first
  EXPECT_FALSE(cache.row("x").has_value());
  // "x" would read as absent from expiry alone; "c" and "d" still being here shows that no live
  // row was evicted for "e".
  EXPECT_TRUE(cache.row("c").has_value());
  EXPECT_TRUE(cache.row("d").has_value());
  EXPECT_TRUE(cache.row("e").has_value());
}

TEST(BrowseCache, CountsMergeAndKeepUnmentionedKeys) {
  browseCache cache;
  EXPECT_TRUE(cache.allCounts().empty());
  cache.putCounts({{"nes", 5}, {"ia:col:pulp", 9}});
  // A count of 0 replaces the 5 and stays stored as a known 0.
  cache.putCounts({{"nes", 0}, {"snes", 3}});
  EXPECT_EQ(cache.allCounts(), (systemCounts{{"ia:col:pulp", 9}, {"nes", 0}, {"snes", 3}}));
}

TEST(RowCacheKey, KeyLimitAndPageApart) {
  // The length, 10+1+2+1+1 = 15, keeps the string from ending at the first NUL. The literal is
  // split so that "\0" and "24" do not join into one octal escape.
  EXPECT_EQ(rowCacheKey("ia:sys:nes", 24, 2), std::string("ia:sys:nes\0" "24\0" "2", 15));
  // Without separators both would read "a121".
  EXPECT_NE(rowCacheKey("a", 12, 1), rowCacheKey("a1", 2, 1));
}

}  // namespace
}  // namespace tq::search
