// Durations in the reference library's text form: parsing "1h30m", "1.5s",
// "500ms" (time.ParseDuration) and writing "45m0s", "1.5s", "2µs"
// (Duration.String), plus Duration.Round for log lines that round to a unit,
// and the bound on a count of seconds that a service sends.
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace tq {

// A signed sequence of decimal numbers, each with an optional fraction and a
// unit suffix from "ns", "us", "µs" (U+00B5), "μs" (U+03BC), "ms", "s", "m",
// "h". "0" alone needs no unit. No spaces, no day unit, no exponent. A
// fraction below one nanosecond is cut off; a value outside the 64-bit
// nanosecond range is an error.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// "0s", "1ns", "999.999µs", "1.5s", "1m0s", "72h3m0.5s": hours, minutes and
// seconds (with a fraction) from one second upwards, otherwise the largest
// of ms, µs and ns that fits. Works for the whole int64 range.
std::string durationString(std::chrono::nanoseconds d);

// Rounds to the nearest multiple of `unit`, halves away from zero,
// saturating at the int64 limits. A unit of zero or below leaves d as it is.
std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit);

// The longest span a count of seconds from outside stands for. A century: no
// real lifetime comes near it, and now plus it still fits a nanosecond time
// point of either clock (the wall clock's range ends in the year 2262).
inline constexpr std::chrono::seconds kLongestOutsideSpan = std::chrono::years(100);

// A count of seconds read from outside (a token's lifetime, a wait asked
// for), as a span from zero to kLongestOutsideSpan: a negative count is zero,
// a larger one the ceiling. Converting the raw count to nanoseconds or adding
// it to a time point would overflow near the int64 limits.
std::chrono::seconds outsideSeconds(int64_t count);

}  // namespace tq
