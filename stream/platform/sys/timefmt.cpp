/*
 * Renders instants as text by a layout that spells out a reference time, and finds the time zones
 * to render them in. An instant is normalised to seconds and nanoseconds, turned into calendar
 * fields for the zone by toCivil, and then formatGoLayout walks the layout, with nextElement
 * cutting it into literal text and elements. A null zone is accepted throughout the formatting and
 * prints as UTC. The zone finders turn a failed database lookup into null or a fallback instead of
 * an exception. The only state kept here between calls is the UTC zone, looked up once.
 */
#include "platform/sys/timefmt.h"

#include <exception>

#include "platform/sys/env.h"

namespace tq {

namespace {

// Indexed by Civil::weekday, so Sunday must stay first. The short day and month names are the
// first three letters of these entries.
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
constexpr std::string_view kLongMonths[] = {"January", "February", "March",     "April",
                                            "May",     "June",     "July",      "August",
                                            "September", "October", "November", "December"};

// locate_zone throws for a name it cannot find; here that becomes null, so callers can try another
// name or fall back.
const date::time_zone* tryLocate(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Appends x in decimal, zero-padded to `width` digits, with '-' before negatives.
void appendInt(std::string& out, int64_t x, int width) {
  // Negating in unsigned arithmetic keeps INT64_MIN well defined, whose magnitude does not fit in
  // int64_t.
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    out.push_back('-');
    u = 0 - u;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  // The sign does not count towards the width: -5 at width 4 gives "-0005". A width of 0 means no
  // padding, and zero itself still yields one digit.
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

bool startsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool digitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

enum class Elem {
  kNone, kLongMonth, kMonth, kNumMonth, kZeroMonth, kLongWeekDay, kWeekDay, kDay, kUnderDay,
  kZeroDay, kUnderYearDay, kZeroYearDay, kHour, kHour12, kZeroHour12, kMinute, kZeroMinute,
  kSecond, kZeroSecond, kLongYear, kYear, kPM, kpm, kTZ,
  kISO8601TZ, kISO8601SecondsTZ, kISO8601ShortTZ, kISO8601ColonTZ, kISO8601ColonSecondsTZ,
  kNumTZ, kNumSecondsTZ, kNumShortTZ, kNumColonTZ, kNumColonSecondsTZ, kFrac0, kFrac9,
};

struct Chunk {
  size_t start = 0;  // where the element begins
  size_t len = 0;    // its length in the layout
  Elem elem = Elem::kNone;
  int digits = 0;  // fractions: how many digits
  char sep = '.';  // fractions: the separator
};

// Needs i <= s.size(), since substr throws beyond that. Near the end substr returns a shorter
// piece, which compares unequal, so no length check is needed.
bool at(std::string_view s, size_t i, std::string_view word) { return s.substr(i, word.size()) == word; }

// The first layout element at or after `from`, scanning as the reference does.
Chunk nextElement(std::string_view l, size_t from) {
  for (size_t i = from; i < l.size(); ++i) {
    auto hit = [&](Elem e, size_t len) { return Chunk{i, len, e}; };
    switch (l[i]) {
      case 'J':
        // The full name is tried before the short one. A short name followed by a lower-case
        // letter is part of a word: "Janet" and "Month" stay literal text.
        if (at(l, i, "Jan")) {
          if (at(l, i, "January")) return hit(Elem::kLongMonth, 7);
          if (!startsWithLower(l.substr(i + 3))) return hit(Elem::kMonth, 3);
        }
        break;
      case 'M':
        if (at(l, i, "Mon")) {
          if (at(l, i, "Monday")) return hit(Elem::kLongWeekDay, 6);
          if (!startsWithLower(l.substr(i + 3))) return hit(Elem::kWeekDay, 3);
        }
        if (at(l, i, "MST")) return hit(Elem::kTZ, 3);
        break;
      case '0':
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          // Indexed by the second digit: "01" is the month, "02" the day, and so on to "06", the
          // two-digit year. The order of the entries is therefore fixed.
          static constexpr Elem kZeroX[] = {Elem::kZeroMonth, Elem::kZeroDay, Elem::kZeroHour12,
                                            Elem::kZeroMinute, Elem::kZeroSecond, Elem::kYear};
          return hit(kZeroX[l[i + 1] - '1'], 2);
        }
        if (at(l, i, "002")) return hit(Elem::kZeroYearDay, 3);
        break;
      case '1':
        // "15" must be tested before the lone "1", or the hour would be read as a month followed
        // by a literal 5. "2006" comes before "2" for the same reason.
        if (at(l, i, "15")) return hit(Elem::kHour, 2);
        return hit(Elem::kNumMonth, 1);
      case '2':
        if (at(l, i, "2006")) return hit(Elem::kLongYear, 4);
        return hit(Elem::kDay, 1);
      case '_':
        if (i + 1 < l.size() && l[i + 1] == '2') {
          // "_2006" is a literal '_' and the year.
          if (at(l, i + 1, "2006")) return Chunk{i + 1, 4, Elem::kLongYear};
          return hit(Elem::kUnderDay, 2);
        }
        if (at(l, i, "__2")) return hit(Elem::kUnderYearDay, 3);
        break;
      case '3':
        return hit(Elem::kHour12, 1);
      case '4':
        return hit(Elem::kMinute, 1);
      case '5':
        return hit(Elem::kSecond, 1);
      case 'P':
        if (at(l, i, "PM")) return hit(Elem::kPM, 2);
        break;
      case 'p':
        if (at(l, i, "pm")) return hit(Elem::kpm, 2);
        break;
      case '-':
        // Longer forms go before their own prefixes: "-0700" also matches the start of "-070000",
        // and would leave "00" behind as literal text. The Z forms below keep the same order.
        if (at(l, i, "-070000")) return hit(Elem::kNumSecondsTZ, 7);
        if (at(l, i, "-07:00:00")) return hit(Elem::kNumColonSecondsTZ, 9);
        if (at(l, i, "-0700")) return hit(Elem::kNumTZ, 5);
        if (at(l, i, "-07:00")) return hit(Elem::kNumColonTZ, 6);
        if (at(l, i, "-07")) return hit(Elem::kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(l, i, "Z070000")) return hit(Elem::kISO8601SecondsTZ, 7);
        if (at(l, i, "Z07:00:00")) return hit(Elem::kISO8601ColonSecondsTZ, 9);
        if (at(l, i, "Z0700")) return hit(Elem::kISO8601TZ, 5);
        if (at(l, i, "Z07:00")) return hit(Elem::kISO8601ColonTZ, 6);
        if (at(l, i, "Z07")) return hit(Elem::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          const char ch = l[i + 1];
          size_t j = i + 1;
          while (j < l.size() && l[j] == ch) ++j;
          // Only a run that no other digit follows is a fraction.
          if (!digitAt(l, j)) {
            Chunk c{i, j - i, ch == '0' ? Elem::kFrac0 : Elem::kFrac9};
            c.digits = static_cast<int>(j - (i + 1));
            c.sep = l[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // Starting at the end of the layout makes the caller copy all that remains as literal text.
  return Chunk{l.size(), 0, Elem::kNone};
}

// An instant as wall-clock fields in one zone, with that zone's offset and abbreviation at that
// instant. toCivil keeps nsec within 0 to 999,999,999, also before 1970.
struct Civil {
  int64_t year;
  unsigned month, day, yday, weekday;  // month 1-12, weekday 0 = Sunday, yday from 1
  int64_t hour, minute, second;
  int64_t nsec;
  int64_t offset;  // seconds east of UTC
  std::string abbrev;
};

// Division rounding down, where C++ rounds toward zero: -1 / 86400 is 0, but floorDiv(-1, 86400)
// is -1. Times before 1970 depend on this.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's
// algorithms, in 64 bits so that any instant works without overflow).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so a leap day falls at the end of its year; January and February
  // belong to the year before. An era is 400 years, or 146097 days, and 719468 is the day number
  // of 1970-01-01 counted from 0000-03-01.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp is the month counted from March as 0. For z = 0, doy is 306 and mp is 10, which gives
  // January 1, and the last line adds the year back: 1970.
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

Civil toCivil(UnixTime t, const date::time_zone* zone) {
  using namespace std::chrono;
  // Nanoseconds outside one second are carried into the seconds: nsec = -1 carries -1 and leaves
  // 999,999,999. If the sum overflows, the seconds stop at the nearest limit.
  const int64_t carry = floorDiv(t.nsec, 1'000'000'000);
  int64_t sec;
  if (__builtin_add_overflow(t.sec, carry, &sec)) sec = carry > 0 ? INT64_MAX : INT64_MIN;
  Civil c{};
  c.nsec = t.nsec - carry * 1'000'000'000;
  if (zone != nullptr) {
    const auto info = zone->get_info(date::sys_seconds{seconds{sec}});
    c.offset = info.offset.count();
    c.abbrev = info.abbrev;
  } else {
    c.abbrev = "UTC";
  }
  // Split before adding the offset, so that no sum can overflow.
  int64_t days = sec / 86400;
  int64_t secOfDay = sec % 86400;
  if (secOfDay < 0) {
    secOfDay += 86400;
    --days;
  }
  secOfDay += c.offset;
  // The offset can push the time into a neighbouring day. With sec = -1 and an offset of 3600, day
  // -1 and second 86399 become second 89999, so shift is 1 and the result is day 0 at 00:59:59.
  const int64_t shift = floorDiv(secOfDay, 86400);
  days += shift;
  secOfDay -= shift * 86400;
  civilFromDays(days, c.year, c.month, c.day);
  c.weekday = static_cast<unsigned>((days + 4) - floorDiv(days + 4, 7) * 7);  // 1970-01-01 was a Thursday
  // Day numbers are subtracted rather than month lengths summed, so leap years need no case here;
  // January 1 gives 1.
  c.yday = static_cast<unsigned>(days - daysFromCivil(c.year, 1, 1) + 1);
  c.hour = secOfDay / 3600;
  c.minute = secOfDay / 60 % 60;
  c.second = secOfDay % 60;
  return c;
}

void appendZone(std::string& out, Elem e, int64_t offset) {
  const bool iso = e == Elem::kISO8601TZ || e == Elem::kISO8601ColonTZ || e == Elem::kISO8601SecondsTZ ||
                   e == Elem::kISO8601ShortTZ || e == Elem::kISO8601ColonSecondsTZ;
  // Only the elements written with Z print it, and only at offset zero; the numeric ones print
  // "+0000" or their own form of it.
  if (offset == 0 && iso) {
    out.push_back('Z');
    return;
  }
  int64_t zone = offset / 60;  // minutes, truncated toward zero
  int64_t abs = offset;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
    abs = -abs;
  } else {
    out.push_back('+');
  }
  // For an offset of -16200 the sign is already out and zone is 270 minutes, giving "04" and "30":
  // "-04:30" with a colon.
  appendInt(out, zone / 60, 2);
  const bool colon = e == Elem::kISO8601ColonTZ || e == Elem::kNumColonTZ ||
                     e == Elem::kISO8601ColonSecondsTZ || e == Elem::kNumColonSecondsTZ;
  if (colon) out.push_back(':');
  if (e != Elem::kNumShortTZ && e != Elem::kISO8601ShortTZ) appendInt(out, zone % 60, 2);
  const bool withSeconds = e == Elem::kISO8601SecondsTZ || e == Elem::kNumSecondsTZ ||
                           e == Elem::kNumColonSecondsTZ || e == Elem::kISO8601ColonSecondsTZ;
  if (withSeconds) {
    if (colon) out.push_back(':');
    appendInt(out, abs % 60, 2);
  }
}

// Expects nsec within 0 to 999,999,999, which fills exactly nine digits. Digits beyond the
// element's count are cut off, not rounded, and a count above nine is held to nine.
void appendFraction(std::string& out, const Chunk& c, int64_t nsec) {
  char digits[9];
  int64_t u = nsec;
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + u % 10);
    u /= 10;
  }
  int n = std::min(c.digits, 9);
  // Nines drop trailing zeros, and the separator too when nothing is left. With 120,000,000 ns,
  // ".999" prints ".12" while ".000" prints ".120".
  if (c.elem == Elem::kFrac9) {
    while (n > 0 && digits[n - 1] == '0') --n;
    if (n == 0) return;
  }
  out.push_back(c.sep);
  out.append(digits, static_cast<size_t>(n));
}

}  // namespace

UnixTime toUnixTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Rounding down keeps the nanoseconds non-negative: 1 ns before 1970 becomes sec -1 and nsec
  // 999,999,999.
  const int64_t sec = floorDiv(ns, 1'000'000'000);
  return UnixTime{sec, ns - sec * 1'000'000'000};
}

// Looked up on the first call and kept; initialising a function-local static is thread-safe. The
// result is null when the database has neither name, which toCivil still renders as UTC.
const date::time_zone* utcZone() {
  static const date::time_zone* const utc = [] {
    const date::time_zone* z = tryLocate("UTC");
    return z != nullptr ? z : tryLocate("Etc/UTC");
  }();
  return utc;
}

namespace {

// The zone /etc/localtime names; UTC when it names none.
const date::time_zone* systemZone() {
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return utcZone();
  }
}

}  // namespace

const date::time_zone* localZone() {
  std::string tz;
  if (!lookupEnv("TZ", &tz)) return systemZone();
  // A leading colon is dropped, so ":Europe/Paris" and "Europe/Paris" name the same zone. A TZ
  // that is set but empty means UTC, unlike one that is not set.
  if (!tz.empty() && tz[0] == ':') tz.erase(0, 1);
  if (tz.empty() || tz == "UTC") return utcZone();
  if (tz[0] == '/') {
    if (tz == "/etc/localtime") return systemZone();
    constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";
    // A path below the zone directory is reduced to its database name:
    // "/usr/share/zoneinfo/Europe/Paris" is looked up as "Europe/Paris". Other absolute paths end
    // as UTC; the file itself is not read here.
    if (tz.compare(0, kZoneDir.size(), kZoneDir) == 0) {
      if (auto z = tryLocate(std::string_view(tz).substr(kZoneDir.size()))) return z;
    }
    return utcZone();
  }
  if (auto z = tryLocate(tz)) return z;
  // An unknown name gives UTC, not the system's zone.
  return utcZone();
}

// Unlike localZone(), this returns null for a name it refuses or cannot find. A caller must check
// for that, because formatting with a null zone silently prints UTC.
const date::time_zone* loadLocation(std::string_view name) {
  if (name.empty() || name == "UTC") return utcZone();
  if (name == "Local") return localZone();
  // Names that look like paths are refused before the lookup. Reading name[0] is valid because the
  // empty name has returned above.
  if (name.find("..") != std::string_view::npos || name[0] == '/' || name[0] == '\\') return nullptr;
  return tryLocate(name);
}

std::string formatGoLayout(UnixTime t, const date::time_zone* zone, std::string_view layout) {
  const Civil c = toCivil(t, zone);
  std::string out;
  out.reserve(layout.size() + 16);
  size_t pos = 0;
  while (pos < layout.size()) {
    // In "2006-01-02" the first element is the year, so pos becomes 4. The next search finds "01"
    // at 5, and the "-" between them is copied as it stands.
    const Chunk ch = nextElement(layout, pos);
    out.append(layout.substr(pos, ch.start - pos));
    if (ch.elem == Elem::kNone) break;
    pos = ch.start + ch.len;
    switch (ch.elem) {
      case Elem::kNone:
        break;
      case Elem::kYear:
        appendInt(out, c.year % 100, 2);
        break;
      case Elem::kLongYear:
        appendInt(out, c.year, 4);
        break;
      case Elem::kMonth:
        out.append(kLongMonths[c.month - 1].substr(0, 3));
        break;
      case Elem::kLongMonth:
        out.append(kLongMonths[c.month - 1]);
        break;
      case Elem::kNumMonth:
        appendInt(out, c.month, 0);
        break;
      case Elem::kZeroMonth:
        appendInt(out, c.month, 2);
        break;
      case Elem::kWeekDay:
        out.append(kLongDays[c.weekday].substr(0, 3));
        break;
      case Elem::kLongWeekDay:
        out.append(kLongDays[c.weekday]);
        break;
      case Elem::kDay:
        appendInt(out, c.day, 0);
        break;
      case Elem::kUnderDay:
        if (c.day < 10) out.push_back(' ');
        appendInt(out, c.day, 0);
        break;
      case Elem::kZeroDay:
        appendInt(out, c.day, 2);
        break;
      case Elem::kUnderYearDay:
        if (c.yday < 100) {
          out.push_back(' ');
          if (c.yday < 10) out.push_back(' ');
        }
        appendInt(out, c.yday, 0);
        break;
      case Elem::kZeroYearDay:
        appendInt(out, c.yday, 3);
        break;
      case Elem::kHour:
        appendInt(out, c.hour, 2);
        break;
      case Elem::kHour12:
      case Elem::kZeroHour12: {
        // Hours 0 and 12 both print as 12, and 15 prints as 3 or "03".
        int64_t hr = c.hour % 12;
        if (hr == 0) hr = 12;
        appendInt(out, hr, ch.elem == Elem::kHour12 ? 0 : 2);
        break;
      }
      case Elem::kMinute:
        appendInt(out, c.minute, 0);
        break;
      case Elem::kZeroMinute:
        appendInt(out, c.minute, 2);
        break;
      case Elem::kSecond:
        appendInt(out, c.second, 0);
        break;
      case Elem::kZeroSecond:
        appendInt(out, c.second, 2);
        break;
      case Elem::kPM:
        out.append(c.hour >= 12 ? "PM" : "AM");
        break;
      case Elem::kpm:
        out.append(c.hour >= 12 ? "pm" : "am");
        break;
      case Elem::kTZ:
        // A zone without an abbreviation prints its numeric offset instead, such as "+0530".
        if (!c.abbrev.empty()) {
          out.append(c.abbrev);
        } else {
          appendZone(out, Elem::kNumTZ, c.offset);
        }
        break;
      case Elem::kFrac0:
      case Elem::kFrac9:
        appendFraction(out, ch, c.nsec);
        break;
      // What remains are the numeric and Z offset elements. A new Elem without a case of its own
      // would end up here and print as an offset.
      default:
        appendZone(out, ch.elem, c.offset);
        break;
    }
  }
  return out;
}

std::string formatGoLayout(std::chrono::system_clock::time_point t, const date::time_zone* zone,
                           std::string_view layout) {
  return formatGoLayout(toUnixTime(t), zone, layout);
}

std::string formatRfc3339(std::chrono::system_clock::time_point t, const date::time_zone* zone) {
  return formatGoLayout(t, zone, kLayoutRfc3339);
}

// Gives UTC even when utcZone() is null, since a null zone is rendered with offset zero.
std::string formatRfc3339Utc(std::chrono::system_clock::time_point t) {
  return formatGoLayout(t, utcZone(), kLayoutRfc3339);
}

}  // namespace tq
