#include <gtest/gtest.h>

#include <string>

#include "search/archive/linear_duration.h"

namespace tq::search {
namespace {

TEST(ArchiveLinearDuration, SecondsAndClockForms) {
  struct Case {
    std::string length;
    int64_t seconds;
  } cases[] = {
      // Plain seconds: fractions dropped, never rounded.
      {"245", 245},
      {"245.6", 245},
      {"  245.999 ", 245},
      {"0.5", 0},
      {"1e2", 100},
      // Clock forms summed in base 60, each part trimmed.
      {"4:05", 245},
      {"1:02:03", 3723},
      {" 1 : 02 : 03.9 ", 3723},
      {"00:00:07", 7},
      {"90:00", 5400},
      {"1:2:3:4", 223384},  // every step multiplies by 60, however many parts
      // No length.
      {"", 0},
      {"   ", 0},
      {"0", 0},
      {"-5", 0},
      {"abc", 0},
      {"4:", 0},
      {":05", 0},
      {"4:x5", 0},
      {"-1:30", 0},
      {"1:-30", 0},
      {"0:00", 0},
      {"nan", 0},
      {"inf", 0},
      {"1e300", 0},  // past any whole number of seconds
  };
  for (const auto& c : cases) EXPECT_EQ(archiveLinearDuration(c.length), c.seconds) << '"' << c.length << '"';
}

}  // namespace
}  // namespace tq::search
