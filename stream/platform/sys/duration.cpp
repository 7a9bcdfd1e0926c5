#include "platform/sys/duration.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tq {

namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // |min int64|; the largest magnitude allowed

Error badDuration(std::string_view kind, std::string_view orig) {
  std::string text = "time: ";
  text.append(kind);
  text.append(" \"");
  text.append(orig);
  text.append("\"");
  return Error(std::move(text));
}

// The nanoseconds in one unit, or 0 when the text names no unit.
uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Writes v's lowest `prec` digits as a fraction (without trailing zeros, and
// without the point when all are zero) before `end`, and drops them from v.
char* putFraction(char* end, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* putInt(char* end, uint64_t v) {
  if (v == 0) {
    *--end = '0';
    return end;
  }
  while (v > 0) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return fail(badDuration("invalid duration", orig));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return fail(badDuration("invalid duration", orig));

    // The whole part; more than 2^63 can never be valid.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kLimit / 10) return fail(badDuration("invalid duration", orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return fail(badDuration("invalid duration", orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // The fraction: digits beyond what fits in 63 bits are read and ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return fail(badDuration("invalid duration", orig));

    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return fail(badDuration("missing unit in duration", orig));
    const uint64_t unit = unitNanos(s.substr(0, u));
    if (unit == 0) return fail(badDuration("unknown unit in duration", orig));
    s.remove_prefix(u);

    if (v > kLimit / unit) return fail(badDuration("invalid duration", orig));
    v *= unit;
    if (f > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond;
      // the conversion truncates, as the reference does.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return fail(badDuration("invalid duration", orig));
    }
    total += v;
    if (total > kLimit) return fail(badDuration("invalid duration", orig));
  }
  if (neg) {
    // total <= 2^63, so the negation fits (2^63 becomes the minimum).
    return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  }
  if (total > kLimit - 1) return fail(badDuration("invalid duration", orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string durationString(std::chrono::nanoseconds d) {
  char buf[32];
  char* const end = buf + sizeof buf;
  char* w = end;
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Unsigned negation is defined for the minimum value too.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int prec = 0;
    *--w = 's';
    if (u < 1'000) {
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--w = '\xb5';  // U+00B5 MICRO SIGN in UTF-8
      *--w = '\xc2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = putFraction(w, u, prec);
    w = putInt(w, u);
  } else {
    *--w = 's';
    w = putFraction(w, u, 9);
    w = putInt(w, u % 60);  // u is now whole seconds
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = putInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = putInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  using ns = std::chrono::nanoseconds;
  const int64_t v = d.count();
  const int64_t m = unit.count();
  if (m <= 0) return d;
  int64_t r = v % m;
  auto lessThanHalf = [](int64_t x, int64_t y) {
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  if (v < 0) {
    r = -r;
    if (lessThanHalf(r, m)) return ns(v + r);
    int64_t d1;
    if (!__builtin_sub_overflow(v, m - r, &d1)) return ns(d1);
    return ns(std::numeric_limits<int64_t>::min());
  }
  if (lessThanHalf(r, m)) return ns(v - r);
  int64_t d1;
  if (!__builtin_add_overflow(v, m - r, &d1)) return ns(d1);
  return ns(std::numeric_limits<int64_t>::max());
}

std::chrono::seconds outsideSeconds(int64_t count) {
  return std::chrono::seconds(std::clamp<int64_t>(count, 0, kLongestOutsideSpan.count()));
}

}  // namespace tq
