// Time text in the reference library's layouts ("2006-01-02T15:04:05Z07:00"
// and friends) and its time-zone lookup (LoadLocation), on Howard Hinnant's
// date/tz over the system tzdata. RFC 3339 text writes "Z" whenever the
// offset is zero and never a fraction. All functions are safe from any
// thread; zones are immutable entries of the process-wide tz database.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <date/tz.h>

namespace tq {

// Layouts the programs write.
inline constexpr std::string_view kLayoutRfc3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kLayoutDateTime = "2006/01/02 15:04:05";  // the log prefix
inline constexpr std::string_view kLayoutMonth = "2006-01";
inline constexpr std::string_view kLayoutClockNanos = "150405.000000000";
// The HTTP date; only meaningful in UTC, since "GMT" is literal text.
inline constexpr std::string_view kLayoutHttpDate = "Mon, 02 Jan 2006 15:04:05 GMT";

// An instant as whole seconds since 1970 and nanoseconds, like time.Unix.
// Unlike a nanosecond time_point it reaches years 1 to 9999 and beyond.
struct UnixTime {
  int64_t sec = 0;
  int64_t nsec = 0;  // normalised into [0, 1e9) by the formatter
};
UnixTime toUnixTime(std::chrono::system_clock::time_point t);

// UTC; never null while the tz database has its UTC entry.
const date::time_zone* utcZone();

// The process's zone as the reference library picks it: TZ unset means
// /etc/localtime, TZ="" or an unknown TZ means UTC, otherwise the named zone
// (a leading ':' is ignored; an absolute path works when it lies under
// /usr/share/zoneinfo or is /etc/localtime).
const date::time_zone* localZone();

// "" and "UTC" give UTC, "Local" gives localZone(), any other name is a
// case-sensitive IANA name ("Europe/London"). Names containing "..", or
// starting with '/' or '\', and unknown names give nullptr.
const date::time_zone* loadLocation(std::string_view name);

// Formats with a reference-library layout. Supported elements: 2006 06 01 1
// Jan January 02 2 _2 002 __2 Mon Monday 15 03 3 04 4 05 5 PM pm MST
// Z07:00 Z0700 Z07 Z07:00:00 Z070000 -07:00 -0700 -07 -07:00:00 -070000, and
// fractions .000 / .999 (or with ','); everything else is copied. A null zone is UTC.
std::string formatGoLayout(UnixTime t, const date::time_zone* zone, std::string_view layout);
std::string formatGoLayout(std::chrono::system_clock::time_point t, const date::time_zone* zone,
                           std::string_view layout);

// "2025-07-15T13:00:00+01:00", "2025-01-15T12:00:00Z".
std::string formatRfc3339(std::chrono::system_clock::time_point t, const date::time_zone* zone);
std::string formatRfc3339Utc(std::chrono::system_clock::time_point t);

}  // namespace tq
