#include "platform/core/places.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "platform/testing/eventually.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

TEST(Places, AtMostTheLimitAtOnceAndAWaiterGetsAReturnedPlace) {
  Places places(2);
  auto a = places.take(Context::background());
  auto b = places.take(Context::background());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(places.held(), 2);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto c = places.take(Context::background());
    got = c.has_value();
  });
  ASSERT_TRUE(tq::testing::eventually([&] { return places.waiting() == 1; }));
  EXPECT_FALSE(got.load());
  a.reset();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(places.held(), 1);  // the waiter's place went back when it returned
  EXPECT_EQ(places.waiting(), 0);
}

TEST(Places, AWaiterWhoseContextEndsGetsNothing) {
  Places places(1);
  auto held = places.take(Context::background());
  ASSERT_TRUE(held);
  auto ended = Context::withCancel(Context::background());
  ended->cancel();
  EXPECT_FALSE(places.take(ended)) << "an ended context takes no place, even to wait";

  auto ctx = Context::withTimeout(Context::background(), 1h);
  bool late = true;
  std::thread waiter([&] { late = places.take(ctx).has_value(); });
  ASSERT_TRUE(tq::testing::eventually([&] { return places.waiting() == 1; }));
  ctx->expire();
  waiter.join();
  EXPECT_FALSE(late);
  EXPECT_EQ(places.held(), 1);
  held.reset();
  EXPECT_TRUE(places.take(Context::background()));
}

// The waiter learns that its context ended only from its own callback,
// which runs after this test's: the place is free again by then.
TEST(Places, APlaceThatComesBackOnlyAsTheContextEndsIsNotTaken) {
  Places places(1);
  std::optional<Places::Place> held = places.take(Context::background());
  ASSERT_TRUE(held);
  auto ctx = Context::withCancel(Context::background());
  auto giveBack = ctx->onDone([&] { held.reset(); });
  bool got = true;
  std::thread waiter([&] { got = places.take(ctx).has_value(); });
  ASSERT_TRUE(tq::testing::eventually([&] { return places.waiting() == 1; }));
  ctx->cancel();
  waiter.join();
  EXPECT_FALSE(got) << "a caller whose context has ended gets no place";
  EXPECT_EQ(places.held(), 0) << "and the place it found is free for others";
  EXPECT_TRUE(places.take(Context::background()));
}

TEST(Places, TryTakeTakesOnlyAFreePlace) {
  Places places(1);
  auto a = places.tryTake();
  ASSERT_TRUE(a);
  EXPECT_FALSE(places.tryTake());
  EXPECT_EQ(places.held(), 1);
  EXPECT_EQ(places.waiting(), 0) << "it never waits";
  a.reset();
  EXPECT_TRUE(places.tryTake());
}

TEST(Places, ManyThreadsNeverHoldMoreThanTheLimit) {
  Places places(3);
  std::atomic<int> now{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto p = places.take(Context::background());
        ASSERT_TRUE(p);
        int n = ++now;
        int seen = most.load();
        while (n > seen && !most.compare_exchange_weak(seen, n)) {
        }
        --now;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(places.held(), 0);
}

// No two places held at once share an index, however they were taken and
// given back; each index is below the limit. A holder counts as one for the
// whole of its hold, from the moment it has its place until just before it
// gives it back, so two holds of one index that overlap at all are seen.
TEST(Places, PlacesHeldAtOnceHaveIndexesOfTheirOwn) {
  Places places(3);
  std::array<std::atomic<int>, 3> holders{};
  std::atomic<bool> shared{false}, outside{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto p = (i + t) % 2 ? places.take(Context::background()) : places.tryTake();
        if (!p) continue;
        const int at = p->index();
        if (at < 0 || at >= 3) {
          outside = true;
          continue;
        }
        if (++holders[at] != 1) shared = true;
        // The hold lasts while others take and give back places.
        std::this_thread::yield();
        if (holders[at] != 1) shared = true;
        --holders[at];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(outside);
  EXPECT_FALSE(shared);

  // Every place held, one given back and taken again, for each of them:
  // the one free index is the one that comes.
  for (int freed = 0; freed < 3; ++freed) {
    std::array<std::optional<Places::Place>, 3> all;
    const auto takeInto = [&](std::optional<Places::Place>& into) {
      if (auto got = places.tryTake()) into.emplace(std::move(*got));
    };
    for (auto& p : all) takeInto(p);
    std::array<bool, 3> seen{};
    for (const auto& p : all) {
      ASSERT_TRUE(p);
      ASSERT_TRUE(p->index() >= 0 && p->index() < 3);
      EXPECT_FALSE(seen[p->index()]) << "index " << p->index() << " handed out twice";
      seen[p->index()] = true;
    }
    const int index = all[freed]->index();
    all[freed].reset();
    takeInto(all[freed]);
    ASSERT_TRUE(all[freed]);
    EXPECT_EQ(all[freed]->index(), index) << "the index given back is the only free one";
  }
}

TEST(Places, APlaceMayOutliveItsPlaces) {
  std::optional<Places::Place> kept;
  {
    Places places(1);
    auto p = places.take(Context::background());
    ASSERT_TRUE(p);
    kept.emplace(std::move(*p));
  }
  kept.reset();  // gives its place back to state that is still there
}

}  // namespace
}  // namespace tq
