/*
 * Drives the breaker with a fake clock that the tests advance by hand, so the 30-second pause is
 * checked to the millisecond without waiting. Each test has its own clock and breaker.
 */
#include "search/indexer/breaker.h"

#include <gtest/gtest.h>

namespace tq::search {
namespace {

using namespace std::chrono_literals;

TEST(Breaker, ClosedUntilThreeFailuresInARow) {
  FakeClock clock;
  breaker b(clock);
  EXPECT_TRUE(b.allow());
  EXPECT_FALSE(b.open());
  // These four failures are only two in a row on either side of the success, so the breaker is
  // still closed; the fifth is the third in a row and opens it.
  b.failure();
  b.failure();
  b.success();
  b.failure();
  b.failure();
  EXPECT_TRUE(b.allow()) << "a success in between resets the count";
  EXPECT_FALSE(b.open());
  b.failure();
  EXPECT_FALSE(b.allow());
  EXPECT_TRUE(b.open());
}

TEST(Breaker, OpensFor30SecondsThenHalfOpensAndReopensAtOnce) {
  FakeClock clock;
  breaker b(clock);
  for (int i = 0; i < 3; ++i) b.failure();
  clock.advance(30s);
  EXPECT_FALSE(b.allow()) << "still open at the end instant itself";
  clock.advance(1ms);
  EXPECT_TRUE(b.allow());
  EXPECT_FALSE(b.open());
  // The count was not reset by opening: the next failure opens it again.
  b.failure();
  EXPECT_FALSE(b.allow());
  EXPECT_TRUE(b.open());
  clock.advance(30s + 1ms);
  EXPECT_TRUE(b.allow());
  b.success();
  b.failure();
  EXPECT_TRUE(b.allow()) << "a success closes it with no failures counted";
}

TEST(Breaker, FailureWhileOpenMovesTheEnd) {
  FakeClock clock;
  breaker b(clock);
  for (int i = 0; i < 3; ++i) b.failure();
  clock.advance(20s);
  b.failure();
  // The clock is now at 40 s: past the first end of 30 s, but short of 50 s, the end set by the
  // failure at 20 s.
  clock.advance(20s);
  EXPECT_FALSE(b.allow()) << "open until 30 s after the latest failure";
  clock.advance(10s + 1ms);
  EXPECT_TRUE(b.allow());
}

TEST(Breaker, SuccessClosesAnOpenBreaker) {
  FakeClock clock;
  breaker b(clock);
  for (int i = 0; i < 5; ++i) b.failure();
  EXPECT_TRUE(b.open());
  b.success();
  EXPECT_TRUE(b.allow());
  EXPECT_FALSE(b.open());
}

}  // namespace
}  // namespace tq::search
