/*
 * Tests the slot limits, the byte budget and the client address rule. The budget tests take their
 * time from a fake clock set with utc(), so a month changes only when a test says so, and keep
 * their state files in a temporary directory. The threaded tests check totals and bounds that must
 * hold for any interleaving, not one particular order.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/limits/budget.h"
#include "bridge/limits/client_ip.h"
#include "bridge/limits/slots.h"
#include "platform/sys/file.h"
#include "platform/testing/temp_dir.h"

namespace tq::bridge {
namespace {

using namespace std::chrono_literals;

// sys_days counts whole days since the epoch in UTC, so the hour is added on top of it.
SystemTime utc(int y, unsigned m, unsigned d, int hour = 0) {
  return std::chrono::sys_days{std::chrono::year{y} / m / d} + std::chrono::hours(hour);
}

TEST(Slots, PerClientAndGlobalLimits) {
  Slots s(Limits{.perIP = 2, .global = 3});
  EXPECT_TRUE(s.acquire("a"));
  EXPECT_TRUE(s.acquire("a"));
  EXPECT_FALSE(s.acquire("a")) << "a third slot for one client";
  EXPECT_EQ(s.held("a"), 2);
  EXPECT_TRUE(s.acquire("b"));
  // Here a holds 2 slots and b holds 1, so the global 3 is reached although c itself holds
  // nothing.
  EXPECT_FALSE(s.acquire("c")) << "the global limit counts every client";
  s.release("a");
  EXPECT_TRUE(s.acquire("c"));
  s.release("c");
  EXPECT_FALSE(s.hasEntry("c")) << "a client holding nothing has no entry";
  // There is no entry to lower, so the count of a stays at the 1 left by its own release above.
  s.release("nobody");  // harmless
  EXPECT_EQ(s.held("a"), 1);
}

TEST(Slots, OneIPv6Slash64IsOneClientAndAMappedAddressIsItsIPv4) {
  Slots s(Limits{.perIP = 2, .global = 100});
  EXPECT_TRUE(s.acquire("2001:db8:1:2::1"));
  // Both addresses begin with the 64 bits 2001:db8:1:2, so together they fill the two slots of one
  // key.
  EXPECT_TRUE(s.acquire("2001:db8:1:2:ffff::2"));
  EXPECT_FALSE(s.acquire("2001:db8:1:2::3")) << "a third slot for the same /64";
  EXPECT_EQ(s.held("2001:db8:1:2::99"), 2);
  EXPECT_TRUE(s.acquire("2001:db8:1:3::1")) << "the next /64 is another client";
  EXPECT_TRUE(s.acquire("198.51.100.7"));
  EXPECT_TRUE(s.acquire("::ffff:198.51.100.7"));
  EXPECT_FALSE(s.acquire("198.51.100.7"));
  s.release("2001:db8:1:2::1");
  s.release("2001:db8:1:2::77");  // any address of the /64 gives back its slots
  EXPECT_FALSE(s.hasEntry("2001:db8:1:2::1"));
  s.release("::ffff:198.51.100.7");
  EXPECT_EQ(s.held("198.51.100.7"), 1);
}

TEST(Slots, GuardReleasesOnEveryPath) {
  Slots s(Limits{.perIP = 1, .global = 10});
  {
    SlotGuard g(s, "a");
    EXPECT_TRUE(g.held());
    // Guards are destroyed in reverse order: this one took no slot, so its destructor gives none
    // back, and the first guard then frees the only one.
    SlotGuard second(s, "a");
    EXPECT_FALSE(second.held());
  }
  EXPECT_FALSE(s.hasEntry("a"));
}

TEST(Slots, ConcurrentClientsNeverPassTheLimits) {
  Slots s(Limits{.perIP = 3, .global = 8});
  std::atomic<int> held{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Eight threads share the names c0 to c3, so threads 0 and 4, for example, both count for
      // c0.
      const std::string client = "c" + std::to_string(t % 4);
      for (int i = 0; i < 2000; ++i) {
        SlotGuard g(s, client);
        if (!g.held()) continue;
        int now = ++held;
        int seen = most.load();
        // Raises most to now without a lock: a failed exchange reloads seen, and the loop ends
        // once some thread has stored a value at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        EXPECT_LE(s.held(client), 3);
        // Lowered before the guard's destructor gives the slot back, so held never exceeds the
        // slots really taken.
        --held;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(most.load(), 8);
  // All guards are gone after the joins, so each count is back at 0 and its entry erased.
  for (int c = 0; c < 4; ++c) EXPECT_FALSE(s.hasEntry("c" + std::to_string(c)));
}

TEST(Budget, ChargesFromManyThreadsAllCount) {
  testing::TempDir dir;
  FakeClock clock(utc(2025, 3, 1));
  Budget b(dir.path() + "/b.json", 1 << 30, clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) b.charge(3);
    });
  }
  // Runs rollover and persist beside the charges. The clock stays in March, so no rollover may
  // reset the count, and the total must still be exact.
  std::thread persister([&] {
    for (int i = 0; i < 20; ++i) {
      b.rollover();
      (void)b.persist();
    }
  });
  for (auto& th : threads) th.join();
  persister.join();
  EXPECT_EQ(b.used(), 4 * 10000 * 3);
}

// Shutdown writes the budget while the minute loops may be writing it too;
// the file that stays must be whole and hold at least the count of the last
// write, every time.
TEST(Budget, ConcurrentPersistsAndTheFinalOneLeaveAWholeFile) {
  testing::TempDir dir;
  FakeClock clock(utc(2025, 3, 1));
  const std::string path = dir.path() + "/state/b.json";
  Budget b(path, int64_t{1} << 40, clock);
  // Gives the count in the file, -1 when the file can't be read, or -2 when its text isn't one
  // whole object for March. Both lie below every count compared here, so either one fails the
  // check.
  auto fileUsed = [&]() -> int64_t {
    auto raw = readFile(path);
    if (!raw) return -1;
    Budget reread(path, 1, clock);  // reads the file as a restart would
    return raw->starts_with(R"({"month":"2025-03","used":)") && raw->ends_with("}") ? reread.used() : -2;
  };
  for (int round = 0; round < 30; ++round) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> loops;
    for (int t = 0; t < 3; ++t) {
      loops.emplace_back([&] {
        while (!stop.load()) {
          b.charge(1);
          b.rollover();
          (void)b.persist();
        }
      });
    }
    std::this_thread::sleep_for(1ms);
    b.charge(1000);
    // Taken before the write. The write reads the count when its turn comes and the loops only add
    // to it, so the file may show more than this but never less.
    const int64_t before = b.used();
    ASSERT_TRUE(b.persist());  // the final write, with the loops still running
    const int64_t seen = fileUsed();
    EXPECT_GE(seen, before) << "round " << round;
    stop = true;
    for (auto& th : loops) th.join();
    // With the loops joined nothing charges any more, so the file and the count must now be equal.
    ASSERT_TRUE(b.persist());
    EXPECT_EQ(fileUsed(), b.used()) << "round " << round;
  }
}

TEST(ClientAddress, ForwardedOnlyBehindLoopback) {
  struct Case {
    std::string remote;
    std::vector<std::string> xff;  // header lines; none: no header
    std::string want;
  } cases[] = {
      {"127.0.0.1:5000", {"198.51.100.1, 203.0.113.9"}, "203.0.113.9"},
      {"127.0.0.1:5000", {" 203.0.113.9 "}, "203.0.113.9"},
      {"[::1]:5000", {"203.0.113.9"}, "203.0.113.9"},
      {"127.0.0.1:5000", {}, "127.0.0.1"},
      {"127.0.0.1:5000", {"203.0.113.9, "}, "127.0.0.1"},
      {"127.0.0.1:5000", {""}, "127.0.0.1"},
      // The client sent a line of its own; the proxy added its peer on a
      // line after it, and only that line counts.
      {"127.0.0.1:5000", {"192.0.2.66, 192.0.2.67", "203.0.113.9"}, "203.0.113.9"},
      {"127.0.0.1:5000", {"192.0.2.66", "198.51.100.1, 203.0.113.9"}, "203.0.113.9"},
      {"127.0.0.1:5000", {"192.0.2.66", ""}, "127.0.0.1"},
      {"198.51.100.7:5000", {"203.0.113.9"}, "198.51.100.7"},
      {"198.51.100.7:5000", {"192.0.2.66", "203.0.113.9"}, "198.51.100.7"},
      {"[2001:db8::1]:443", {"203.0.113.9"}, "2001:db8::1"},
      {"garbage", {"203.0.113.9"}, "garbage"},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const auto& line : c.xff) h.add("X-Forwarded-For", line);
    EXPECT_EQ(clientAddress(c.remote, h), c.want) << c.remote << " / " << c.xff.size() << " lines, the last "
                                             << (c.xff.empty() ? "-" : c.xff.back());
  }
}

TEST(Budget, MonthText) {
  EXPECT_EQ(monthOf(utc(2025, 3, 1)), "2025-03");
  EXPECT_EQ(monthOf(utc(2025, 12, 31, 23)), "2025-12");
  EXPECT_EQ(monthOf(utc(1999, 1, 5)), "1999-01");
}

TEST(Budget, LoadKeepsOnlyThisMonth) {
  testing::TempDir dir;
  FakeClock clock(utc(2025, 3, 10));
  struct Case {
    std::string content;
    int64_t want;
  } cases[] = {
      {R"({"month":"2025-03","used":12345})", 12345},
      {R"({"month":"2025-02","used":12345})", 0},
      {"not json", 0},
      {R"({"month":"2025-03","used":"lots"})", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("b.json", c.content);
    Budget b(path, 100, clock);
    EXPECT_EQ(b.used(), c.want) << c.content;
    // The month comes from the clock even when the file names another, as in the 2025-02 case.
    EXPECT_EQ(b.month(), "2025-03");
  }
  Budget missing(dir.path() + "/none/b.json", 100, clock);
  EXPECT_EQ(missing.used(), 0);
}

TEST(Budget, SpentAtTheCapAndRollsOverWithTheMonth) {
  testing::TempDir dir;
  // At 23:00 on 31 March, the two hours added further down lead to 01:00 on 1 April.
  FakeClock clock(utc(2025, 3, 31, 23));
  const std::string path = dir.path() + "/state/b.json";
  Budget b(path, 100, clock);
  // One byte short of the cap of 100; the next charge reaches it, and equality already counts as
  // spent.
  b.charge(99);
  EXPECT_FALSE(b.spent());
  b.charge(1);
  EXPECT_TRUE(b.spent());
  b.charge(50);
  EXPECT_EQ(b.used(), 150) << "charges go on past the cap";
  ASSERT_TRUE(b.persist());
  EXPECT_EQ(*readFile(path), R"({"month":"2025-03","used":150})");

  b.rollover();
  EXPECT_EQ(b.used(), 150) << "same month";
  clock.advance(2h);
  b.rollover();
  EXPECT_EQ(b.used(), 0);
  EXPECT_EQ(b.month(), "2025-04");
  ASSERT_TRUE(b.persist());
  EXPECT_EQ(*readFile(path), R"({"month":"2025-04","used":0})");

  // A restart within the month picks the count up again.
  b.charge(7);
  ASSERT_TRUE(b.persist());
  // Loads the 7 because the month in the file is still the clock's 2025-04.
  Budget again(path, 100, clock);
  EXPECT_EQ(again.used(), 7);
}

TEST(Budget, FailedPersistKeepsTheOldFile) {
  testing::TempDir dir;
  FakeClock clock(utc(2025, 3, 1));
  // The directory of the state file is a regular file: nothing can be written.
  const std::string blocker = dir.write("blocker", "x");
  Budget b(blocker + "/b.json", 100, clock);
  EXPECT_FALSE(b.persist());
  const std::string path = dir.path() + "/b.json";
  Budget ok(path, 100, clock);
  ok.charge(3);
  ASSERT_TRUE(ok.persist());
  ASSERT_TRUE(mkdirAll(path + ".tmp", 0755));  // the temporary name is taken by a directory
  // Raises the count to 6 in memory only; the failed write must leave the 3 already in the file.
  ok.charge(3);
  EXPECT_FALSE(ok.persist());
  EXPECT_EQ(*readFile(path), R"({"month":"2025-03","used":3})");
}

}  // namespace
}  // namespace tq::bridge
