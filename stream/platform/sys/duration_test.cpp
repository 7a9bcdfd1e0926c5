/*
 * Runs the duration functions against recorded cases from duration.jsonl, where each test picks
 * its cases by operation name, and then against hand-written edges. The hand-written tests cover a
 * parse and print round trip, error text, rounding of halves and unusable units, and the clamp on
 * outside counts of seconds. Failures in the recorded cases print where(), which tells which case
 * broke.
 */
#include "platform/sys/duration.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/testing/vectors.h"

namespace tq {
namespace {

using std::chrono::nanoseconds;

TEST(DurationVectors, String) {
  auto cases = testvec::loadCases("duration.jsonl", "time.Duration.String");
  // Without this check, a load that finds no cases would skip the loop and pass.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    EXPECT_EQ(durationString(nanoseconds(c.in().as_int64())), c.outText()) << c.where();
  }
}

TEST(DurationVectors, RoundToSecondThenString) {
  auto cases = testvec::loadCases("duration.jsonl", "time.Duration.Round(time.Second).String");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto rounded = roundDuration(nanoseconds(c.in().as_int64()), std::chrono::seconds(1));
    EXPECT_EQ(durationString(rounded), c.outText()) << c.where();
  }
}

TEST(DurationVectors, Parse) {
  auto cases = testvec::loadCases("duration.jsonl", "time.ParseDuration");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto got = parseDuration(c.in().as_string());
    if (c.err()) {
      EXPECT_FALSE(got.has_value()) << c.where() << " gave " << (got ? got->count() : 0);
    } else {
      // ASSERT leaves the test here on failure, so the dereference below never touches an error
      // result.
      ASSERT_TRUE(got.has_value()) << c.where() << ": " << got.error().text();
      EXPECT_EQ(got->count(), c.out().as_int64()) << c.where();
    }
  }
}

TEST(Duration, CacheLifetimeRoundTrip) {
  auto d = parseDuration("45m");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, std::chrono::minutes(45));
  EXPECT_EQ(durationString(*d), "45m0s");
  EXPECT_EQ(durationString(std::chrono::seconds(45)), "45s");
}

TEST(Duration, ParseErrorNamesTheInput) {
  // The unit runs up to the next digit or point, so it is " parsecs" with its space, which is
  // unknown.
  auto d = parseDuration("5 parsecs");
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().text().find("5 parsecs"), std::string::npos);
}

TEST(Duration, RoundEdges) {
  using std::chrono::milliseconds;
  // 1499 leaves 499, and twice that is below 1000, so it rounds down. -2500 leaves exactly half,
  // which goes away from zero to -3000.
  EXPECT_EQ(roundDuration(milliseconds(1499), std::chrono::seconds(1)), std::chrono::seconds(1));
  EXPECT_EQ(roundDuration(milliseconds(-2500), std::chrono::seconds(1)), std::chrono::seconds(-3));
  EXPECT_EQ(roundDuration(milliseconds(1234), nanoseconds(0)), milliseconds(1234));
  EXPECT_EQ(roundDuration(milliseconds(1234), nanoseconds(-5)), milliseconds(1234));
}

TEST(Duration, OutsideSecondsStayWithinWhatATimePointHolds) {
  using std::chrono::seconds;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t ceiling = kLongestOutsideSpan.count();
  const struct {
    int64_t in;
    int64_t want;
  } cases[] = {
      {kMin, 0}, {-1, 0}, {0, 0}, {3600, 3600}, {5'184'000, 5'184'000},
      {ceiling, ceiling}, {ceiling + 1, ceiling}, {kMax, ceiling},
  };
  // A century is about 3.16e18 ns and int64 ends near 9.22e18, so the sums below have room; kMax
  // seconds unclamped would overflow.
  const auto steady = std::chrono::steady_clock::now();
  const auto wall = std::chrono::system_clock::now();
  for (const auto& c : cases) {
    const seconds got = outsideSeconds(c.in);
    EXPECT_EQ(got, seconds(c.want)) << c.in;
    // Added to now on either clock, the span still lies ahead.
    EXPECT_GE(steady + got, steady) << c.in;
    EXPECT_GE(wall + got, wall) << c.in;
  }
}

}  // namespace
}  // namespace tq
