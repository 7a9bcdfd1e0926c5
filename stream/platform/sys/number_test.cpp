/*
 * Pins down the number parsers and the float truncation with tables of inputs and expected
 * results, placed mainly around limits and malformed text. An empty expected value stands for an
 * error, and the integer table also separates overflow from bad syntax. The last test covers {fmt}
 * itself rather than the parsers, because code that prints sizes and percentages depends on its
 * rounding.
 */
#include "platform/sys/number.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tq {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// One input with its base; range matters only when want is empty.
struct IntCase {
  const char* in;
  int base;
  std::optional<int64_t> want;  // nothing: an error
  bool range = false;           // the error is "out of range"
};

// Each int64 limit is paired with the first value beyond it, in decimal and again in hexadecimal.
// The same text can change meaning with the base: "1_000" and "0x10" fail in base 10, while base 0
// reads an underscore-separated thousand and a prefix. "017" is 15 in base 0, yet "007" in base 10
// is plain 7.
TEST(ParseInt, Table) {
  const IntCase cases[] = {
      {"0", 10, 0},
      {"42", 10, 42},
      {"+42", 10, 42},
      {"-42", 10, -42},
      {"007", 10, 7},
      {"9223372036854775807", 10, kMax},
      {"-9223372036854775808", 10, kMin},
      {"9223372036854775808", 10, std::nullopt, true},
      {"-9223372036854775809", 10, std::nullopt, true},
      {"99999999999999999999999", 10, std::nullopt, true},
      {"", 10, std::nullopt},
      {"+", 10, std::nullopt},
      {"-", 10, std::nullopt},
      {"+-1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
      {"1_000", 10, std::nullopt},
      {"0x10", 10, std::nullopt},
      {"1e3", 10, std::nullopt},
      {"１", 10, std::nullopt},
      {"ff", 16, 255},
      {"FF", 16, 255},
      {"-z", 36, -35},
      {"12", 1, std::nullopt},
      {"12", 37, std::nullopt},
      // base 0 reads the prefix
      {"0x1F", 0, 31},
      {"0X1f", 0, 31},
      {"-0x10", 0, -16},
      {"0o17", 0, 15},
      {"017", 0, 15},
      {"0b101", 0, 5},
      {"0", 0, 0},
      {"-0", 0, 0},
      {"08", 0, std::nullopt},
      {"0x", 0, std::nullopt},
      {"0b", 0, std::nullopt},
      {"0b2", 0, std::nullopt},
      {"1_000", 0, 1000},
      {"0x_ff", 0, 255},
      {"_1", 0, std::nullopt},
      {"1__0", 0, std::nullopt},
      {"1_", 0, std::nullopt},
      {"0x7fffffffffffffff", 0, kMax},
      {"0x8000000000000000", 0, std::nullopt, true},
      {"-0x8000000000000000", 0, kMin},
  };
  for (const auto& c : cases) {
    auto got = parseInt(c.in, c.base);
    if (c.want) {
      // got.error() is evaluated only when the assertion fails, which is when got holds an error.
      ASSERT_TRUE(got.has_value()) << c.in << " base " << c.base << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.in << " base " << c.base;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in << " base " << c.base << " gave " << *got;
      EXPECT_EQ(got.error().is(kValueOutOfRange), c.range) << c.in << ": " << got.error().text();
      // A bad base, here 1 or 37, is an error of neither kind, so those rows must fail this kind
      // test as well as the range one above.
      EXPECT_EQ(got.error().is(kInvalidSyntax), !c.range && c.base >= 0 && c.base <= 36 && c.base != 1)
          << c.in << ": " << got.error().text();
    }
  }
}

TEST(Atoi, RangeOfInt) {
  EXPECT_EQ(atoi("2147483647").value(), 2147483647);
  // Written as a subtraction because 2147483648 doesn't fit an int literal.
  EXPECT_EQ(atoi("-2147483648").value(), -2147483647 - 1);
  EXPECT_EQ(atoi("+12").value(), 12);
  // This value fits int64, so parseInt accepts it and the refusal comes from atoi's own narrowing
  // check.
  ASSERT_FALSE(atoi("2147483648").has_value());
  EXPECT_TRUE(atoi("2147483648").error().is(kValueOutOfRange));
  ASSERT_FALSE(atoi("12a").has_value());
  EXPECT_TRUE(atoi("12a").error().is(kInvalidSyntax));
  EXPECT_FALSE(atoi("0x10").has_value());
  EXPECT_FALSE(atoi("").has_value());
}

// Unlike IntCase, this doesn't record the kind of error; the test after the table checks that for
// overflow.
struct FloatCase {
  const char* in;
  std::optional<double> want;  // nothing: an error
};

// Overflow and underflow part ways here: "1e400" is an error, while "1e-400" becomes 0 and
// "4.9e-324" survives as the smallest subnormal. In hexadecimal the exponent is a decimal power of
// two, so "0x1.8p1" is 1.5 * 2 = 3 and "0x1p1_0" is 2^10 = 1024.
TEST(ParseFloat, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  const FloatCase cases[] = {
      {"0", 0.0},
      {"1.5", 1.5},
      {"+1.5", 1.5},
      {"-1.5", -1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E-3", 0.001},
      {"1e+3", 1000.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"0.1", 0.1},
      {"1_000.5", 1000.5},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"1e-400", 0.0},
      {"4.9e-324", 4.9e-324},
      {"inf", inf},
      {"+Inf", inf},
      {"-INF", -inf},
      {"infinity", inf},
      {"-Infinity", -inf},
      {"infin", std::nullopt},
      {"0x1p-2", 0.25},
      {"0x1.8p1", 3.0},
      {"-0X10P0", -16.0},
      {"0x.8p1", 1.0},
      {"0x1_0p0", 16.0},
      {"0x1p1_0", 1024.0},
      {"0x1", std::nullopt},
      {"0xp1", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"+", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1,5", std::nullopt},
      {"+nan", std::nullopt},
      {"nanx", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseFloat(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
      // An exact comparison, without tolerance: the parser must return the same double the
      // compiler makes of the literal.
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      EXPECT_FALSE(got.has_value()) << c.in << " gave " << *got;
    }
  }
}

// These two need tests of their own: NaN is unequal even to itself, and -0.0 compares equal to
// 0.0, so a table row could not show either.
TEST(ParseFloat, NanAndNegativeZero) {
  for (const char* s : {"nan", "NaN", "NAN"}) {
    auto got = parseFloat(s);
    ASSERT_TRUE(got.has_value()) << s;
    EXPECT_TRUE(std::isnan(*got)) << s;
  }
  auto z = parseFloat("-0");
  ASSERT_TRUE(z.has_value());
  EXPECT_TRUE(std::signbit(*z));
  EXPECT_TRUE(parseFloat("1e400").error().is(kValueOutOfRange));
}

// Dropping the fraction goes toward zero, so -2.9 gives -2 and not -3.
TEST(TruncateToInt64, DropsTheFractionAndRefusesWhatDoesNotFit) {
  EXPECT_EQ(truncateToInt64(2.9), 2);
  EXPECT_EQ(truncateToInt64(-2.9), -2);
  EXPECT_EQ(truncateToInt64(-9223372036854775808.0), kMin);
  // The largest double below 2^63, where neighbouring doubles are 1024 apart.
  EXPECT_EQ(truncateToInt64(9223372036854774784.0), 9223372036854774784);
  EXPECT_EQ(truncateToInt64(9223372036854775808.0), std::nullopt);
  // The next double below -2^63; the spacing there is 2048.
  EXPECT_EQ(truncateToInt64(-9223372036854777856.0), std::nullopt);
  EXPECT_EQ(truncateToInt64(std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(truncateToInt64(std::nan("")), std::nullopt);
}

// Sizes and percentages are written with {fmt}'s fixed precision, which must
// round the exact binary value with ties to even.
TEST(FixedFormatting, RoundsTheBinaryValueTiesToEven) {
  // 1280 / 1024 is exactly 1.25, a true tie, and goes to the even digit 2.
  EXPECT_EQ(fmt::format("{:.1f}", 1280.0 / 1024), "1.2");
  // 1023.999 rounds up to 1024.0 in the same unit; the formatter doesn't know about units.
  EXPECT_EQ(fmt::format("{:.1f}", 1048575.0 / 1024), "1024.0");
  EXPECT_EQ(fmt::format("{:.0f}", 2.5), "2");
  EXPECT_EQ(fmt::format("{:.1f}", 0.35), "0.3");  // 0.35 is just below the half
}

}  // namespace
}  // namespace tq
