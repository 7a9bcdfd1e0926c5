/*
 * Checks formatted time text against shared vectors and literal cases, then the choice of zone by
 * name and by the TZ variable. Formatting cases compare the whole text, so padding and signs count
 * too. Zone cases mostly compare pointers, which works because a zone is one entry of the tz
 * database. The TZ cases change the process environment, so their fixture puts it back.
 */
#include "platform/sys/timefmt.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/testing/vectors.h"

namespace tq {
namespace {

using namespace std::chrono;

TEST(TimeVectors, Format) {
  auto cases = testvec::loadCases("time.jsonl", "time.Time.Format");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto& in = c.in().as_object();
    const date::time_zone* zone = loadLocation(std::string(in.at("zone").as_string()));
    ASSERT_NE(zone, nullptr) << c.where();
    const UnixTime t{in.at("unix").as_int64(), in.at("nsec").as_int64()};
    const std::string layout(in.at("layout").as_string());
    EXPECT_EQ(formatGoLayout(t, zone, layout), c.outText()) << c.where();

    // The time_point overloads agree wherever a nanosecond time_point reaches.
    if (t.sec > -9'000'000'000 && t.sec < 9'000'000'000) {
      // A signed 64-bit nanosecond count ends about 9,223,372,036 s either side of 1970; stopping
      // at 9,000,000,000 s leaves room to add nsec without overflow.
      const system_clock::time_point tp{seconds{t.sec} + nanoseconds{t.nsec}};
      EXPECT_EQ(formatGoLayout(tp, zone, layout), c.outText()) << c.where();
      if (layout == kLayoutRfc3339) {
        EXPECT_EQ(formatRfc3339(tp, zone), c.outText()) << c.where();
      }
    }
  }
}

TEST(TimeFormat, Rfc3339Utc) {
  const system_clock::time_point t{seconds{1740830400} + milliseconds{999}};
  EXPECT_EQ(formatRfc3339Utc(t), "2025-03-01T12:00:00Z");
  EXPECT_EQ(formatRfc3339Utc(system_clock::time_point{seconds{-1}}), "1969-12-31T23:59:59Z");
  const system_clock::time_point beforeEpoch{-nanoseconds{1}};
  EXPECT_EQ(formatRfc3339Utc(beforeEpoch), "1969-12-31T23:59:59Z");  // floors, never rounds up
  // One nanosecond before 1970 is -1 s plus 999,999,999 ns; dividing towards zero would give
  // second 0 and a negative remainder.
  EXPECT_EQ(toUnixTime(beforeEpoch).sec, -1);
  EXPECT_EQ(toUnixTime(beforeEpoch).nsec, 999'999'999);
}

TEST(TimeFormat, LayoutElements) {
  // 2025-07-04T09:05:07.120Z, a Friday, day 185 of the year.
  const UnixTime t{1751619907, 120'000'000};
  const date::time_zone* utc = utcZone();
  const date::time_zone* kolkata = loadLocation("Asia/Kolkata");
  const date::time_zone* stJohns = loadLocation("America/St_Johns");
  ASSERT_NE(kolkata, nullptr);
  ASSERT_NE(stJohns, nullptr);
  struct Case {
    const date::time_zone* zone;
    const char* layout;
    const char* want;
  };
  // In UTC the instant reads 09:05:07.12. Kolkata's +05:30 moves it to 14:35, and St John's is at
  // -02:30 because July has summer time. Zeros in a fraction keep their digits (07.120), nines
  // drop trailing zeros (07.12).
  const Case cases[] = {
      {utc, "Monday January 2 _2 06", "Friday July 4  4 25"},
      {utc, "3:4:5 PM pm 03", "9:5:7 AM am 09"},
      {utc, "002 __2", "185 185"},
      {utc, "05.000 05.999 05,000000 05.9", "07.120 07.12 07,120000 07.1"},
      {utc, ".0001", ".0007"},  // a run followed by another digit is no fraction: "01" is the month
      {utc, "MST Z07:00 Z0700 Z07 -07:00 -0700", "UTC Z Z Z +00:00 +0000"},
      {utc, "Janet Monthly", "Janet Monthly"},  // a lower-case letter after Jan/Mon stays text
      {utc, "_2006", "_2025"},
      {kolkata, "MST -07:00 -0700 -07 Z07:00:00 -070000", "IST +05:30 +0530 +05 +05:30:00 +053000"},
      {stJohns, "-07:00 Z0700 -07", "-02:30 -0230 -02"},
      {kolkata, "15:04 PM", "14:35 PM"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatGoLayout(t, c.zone, c.layout), c.want) << c.layout;

  EXPECT_EQ(formatGoLayout(UnixTime{0, 0}, nullptr, kLayoutRfc3339), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatGoLayout(UnixTime{0, -1}, utc, "2006-01-02 15:04:05.000000000"),
            "1969-12-31 23:59:59.999999999");
  // Midnight and, 43,200 s later, noon: hours 0 and 12 both print as 12, so the AM or PM alone
  // tells them apart.
  EXPECT_EQ(formatGoLayout(UnixTime{1751587200, 0}, utc, "3PM"), "12AM");
  EXPECT_EQ(formatGoLayout(UnixTime{1751630400, 0}, utc, "3PM"), "12PM");
}

TEST(TimeFormat, CalendarFarFromNow) {
  const date::time_zone* utc = utcZone();
  struct Case {
    int64_t sec;
    const char* want;
  };
  // Day 060 is 29 February in a leap year (31 + 29) and 1 March otherwise (31 + 28 + 1), so it
  // shows which rule was applied.
  const Case cases[] = {
      {951825600, "Tue 2000-02-29 060"},       // a leap day of a 400-year leap year
      {4107542400, "Mon 2100-03-01 060"},      // 2100 is no leap year
      {-62135596800, "Mon 0001-01-01 001"},
      {-62162121600, "Tue 0000-02-29 060"},    // year 0 is a leap year
      {-62167305600, "Fri -0001-12-31 365"},
      {253402300799, "Fri 9999-12-31 365"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatGoLayout(UnixTime{c.sec, 0}, utc, "Mon 2006-01-02 002"), c.want) << c.sec;
  }
  // The extremes format without overflow.
  EXPECT_FALSE(formatGoLayout(UnixTime{INT64_MAX, 999'999'999}, utc, kLayoutRfc3339).empty());
  // London's local mean time before 1847 was 75 s behind UTC, so plainly adding that offset to
  // INT64_MIN would leave the int64 range.
  EXPECT_FALSE(formatGoLayout(UnixTime{INT64_MIN, 0}, loadLocation("Europe/London"), kLayoutRfc3339).empty());
}

TEST(LoadLocation, Names) {
  EXPECT_EQ(loadLocation(""), utcZone());
  EXPECT_EQ(loadLocation("UTC"), utcZone());
  // Two null pointers would have passed the comparisons above, so UTC must also exist.
  ASSERT_NE(utcZone(), nullptr);
  ASSERT_NE(loadLocation("Europe/London"), nullptr);
  EXPECT_EQ(loadLocation("Europe/London")->name(), "Europe/London");
  EXPECT_NE(loadLocation("US/Eastern"), nullptr);  // links work
  EXPECT_EQ(loadLocation("europe/london"), nullptr);  // case-sensitive
  EXPECT_EQ(loadLocation("utc"), nullptr);
  EXPECT_EQ(loadLocation("Nowhere/Special"), nullptr);
  EXPECT_EQ(loadLocation("Europe/../Europe/London"), nullptr);
  EXPECT_EQ(loadLocation("../zoneinfo/UTC"), nullptr);
  EXPECT_EQ(loadLocation("/usr/share/zoneinfo/UTC"), nullptr);
  EXPECT_EQ(loadLocation("\\UTC"), nullptr);
}

// Saves TZ before each test and restores it afterwards, even when an assertion ends the test
// early. The flag keeps an unset TZ apart from an empty one, since localZone() treats them
// differently.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (hadTz_) saved_ = tz;
  }
  void TearDown() override {
    if (hadTz_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  bool hadTz_ = false;
  std::string saved_;
};

// The zone is asked for again after each change within one process, so an answer cached from an
// earlier TZ would fail.
TEST_F(LocalZone, FollowsTz) {
  ::setenv("TZ", "Asia/Kathmandu", 1);
  ASSERT_NE(localZone(), nullptr);
  EXPECT_EQ(localZone()->name(), "Asia/Kathmandu");
  EXPECT_EQ(loadLocation("Local"), localZone());

  ::setenv("TZ", ":America/New_York", 1);
  EXPECT_EQ(localZone()->name(), "America/New_York");

  ::setenv("TZ", "/usr/share/zoneinfo/Asia/Tokyo", 1);
  EXPECT_EQ(localZone()->name(), "Asia/Tokyo");

  for (const char* utcLike : {"", "UTC", "No/Such_Zone", "/tmp/not-a-zone"}) {
    ::setenv("TZ", utcLike, 1);
    EXPECT_EQ(localZone(), utcZone()) << utcLike;
  }

  ::unsetenv("TZ");
  // The machine's own zone is unknown here, so the test asks just for some zone.
  EXPECT_NE(localZone(), nullptr);  // /etc/localtime, or UTC without it
}

}  // namespace
}  // namespace tq
