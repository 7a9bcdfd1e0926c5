// Number parsing with the reference library's rules (strconv.ParseInt, Atoi,
// ParseFloat): optional sign, no spaces, overflow is an error, base 0 reads
// the 0x/0o/0b/0 prefixes. Also a checked float-to-integer truncation.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/core/error.h"

namespace tq {

// The kinds of every parse error below: a malformed text, or a well-formed
// number that does not fit.
inline constexpr ErrorKind kInvalidSyntax{"invalid syntax"};
inline constexpr ErrorKind kValueOutOfRange{"value out of range"};

// A 64-bit integer in `base` (2 to 36), or base 0: "0x"/"0X" hexadecimal,
// "0o"/"0O" and a bare leading "0" octal, "0b"/"0B" binary, else decimal; with
// base 0 underscores may separate digits ("1_000"). One leading '+' or '-'.
// Errors for empty text, a bad digit, a bad base and values outside int64.
Result<int64_t> parseInt(std::string_view s, int base = 10);

// Decimal parseInt that also fits the result into int (32 bits here, while the
// reference's int is 64 bits: larger values are out of range).
Result<int> atoi(std::string_view s);

// A double: decimal with optional fraction and exponent, "inf", "infinity"
// and "nan" in any case (signs allowed on the infinities), hexadecimal
// "0x1.8p3" (the exponent is required), underscores between digits. A value
// too large is an error; one too small rounds to zero or a subnormal.
Result<double> parseFloat(std::string_view s);

// The value with its fraction dropped, or nothing for NaN, infinities and
// values outside int64 (where a plain cast would be undefined).
std::optional<int64_t> truncateToInt64(double v);

}  // namespace tq
