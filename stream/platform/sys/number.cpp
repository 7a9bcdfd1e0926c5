/*
 * Turns text into integers and doubles under strict grammar rules, and reports failures as either
 * bad syntax or out of range. Integers go from atoi to parseInt, which strips the sign and leaves
 * the magnitude to parseUint. Floats are first matched against the infinity and NaN words, then
 * checked for shape, and only then converted by the standard library from a copy without
 * underscores. Error texts quote the caller's whole input, so each public function keeps the
 * original view while it works on a shortened one.
 */
#include "platform/sys/number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace tq {

namespace {

// Setting bit 0x20 maps 'A'-'Z' to 'a'-'z' but also alters other characters, so the result is fit
// only for comparing with letters. Nothing but the two cases of a letter lands in 'a'-'z'.
char lower(char c) { return static_cast<char>(c | 0x20); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error syntaxError(std::string_view fn, std::string_view s) {
  return Error(kInvalidSyntax, fmt::format("strconv.{}: parsing \"{}\": invalid syntax", fn, s));
}
Error rangeError(std::string_view fn, std::string_view s) {
  return Error(kValueOutOfRange, fmt::format("strconv.{}: parsing \"{}\": value out of range", fn, s));
}

// Underscores may only sit between digits, or between a base prefix and a digit.
bool underscoreOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // A base prefix counts as a digit, which is why "0x_ff" is accepted while "_1" is not.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (isDigit(s[i]) || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A sign, dot or exponent letter right after an underscore is refused, as in "1_.5".
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", is still pending here.
  return saw != '_';
}

enum class UintError { kNone, kSyntax, kRange, kBase };

// The unsigned part of parseInt; s carries no sign.
UintError parseUint(std::string_view s, int base, uint64_t& out) {
  out = 0;
  if (s.empty()) return UintError::kSyntax;
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix counts only with something after it. "0x" alone falls through to octal, where 'x'
      // has the value 33 and is refused as a digit.
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        // For a lone "0" this leaves nothing to loop over, and the result stays zero.
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return UintError::kBase;
  }
  // The smallest n for which n * base no longer fits. For base 10 it is 1844674407370955162: one
  // less, times ten, gives 18446744073709551610, which still fits.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return UintError::kSyntax;
    }
    // Letters are read as 10 to 35 whatever the base, so this test is what rejects 'x' in "0x10"
    // for base 10.
    if (d >= base) return UintError::kSyntax;
    if (n >= cutoff) return UintError::kRange;  // n * base overflows
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    // The product fitted but adding the digit may wrap: 18446744073709551610 + 6 becomes 0, which
    // is less than n.
    if (n1 < n) return UintError::kRange;
    n = n1;
  }
  // The check runs on s0, which still has its base prefix, because an underscore may follow that
  // prefix.
  if (underscores && !underscoreOk(s0)) return UintError::kSyntax;
  out = n;
  return UintError::kNone;
}

}  // namespace

Result<int64_t> parseInt(std::string_view s, int base) {
  const std::string_view s0 = s;
  if (s.empty()) return fail(syntaxError("ParseInt", s0));
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  switch (parseUint(s, base, un)) {
    case UintError::kNone:
      break;
    case UintError::kRange:
      return fail(rangeError("ParseInt", s0));
    case UintError::kSyntax:
      return fail(syntaxError("ParseInt", s0));
    case UintError::kBase:
      return fail(Error(fmt::format("strconv.ParseInt: parsing \"{}\": invalid base {}", s0, base)));
  }
  // The magnitude of the smallest int64. A negative number may reach it, a positive one must stay
  // below.
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && un >= cutoff) return fail(rangeError("ParseInt", s0));
  if (neg && un > cutoff) return fail(rangeError("ParseInt", s0));
  // Negating while unsigned avoids signed overflow: for un = 2^63, 0 - un is again 2^63, and the
  // cast gives the minimum int64.
  return neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
}

Result<int> atoi(std::string_view s) {
  auto v = parseInt(s, 10);
  if (!v) {
    // The errors are rebuilt rather than passed on, so that their text names Atoi instead of
    // ParseInt.
    if (v.error().is(kValueOutOfRange)) return fail(rangeError("Atoi", s));
    return fail(syntaxError("Atoi", s));
  }
  if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    return fail(rangeError("Atoi", s));
  }
  return static_cast<int>(*v);
}

namespace {

// The length of the common prefix of s and the lower-case word, ignoring case.
size_t commonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && lower(s[n]) == word[n]) ++n;
  return n;
}

// Infinity and NaN spellings that make up the whole text.
std::optional<double> special(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double sign = 1;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    rest.remove_prefix(1);
  } else if (lower(s[0]) == 'n') {
    // NaN is matched only without a sign; "+nan" goes on to the infinity test and fails there.
    if (s.size() == 3 && commonPrefixIgnoreCase(s, "nan") == 3) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    return std::nullopt;
  }
  size_t n = commonPrefixIgnoreCase(rest, "infinity");
  // Only the full words "inf" and "infinity" count: "infin" matches five letters and is refused.
  if ((n == 3 || n == 8) && n == rest.size()) return sign * std::numeric_limits<double>::infinity();
  return std::nullopt;
}

// Checks the shape of a finite float (sign, decimal or 0x mantissa with at
// least one digit, exponent; hexadecimal needs its 'p' exponent).
bool wellFormedFloat(std::string_view s, bool& hex) {
  size_t i = 0;
  bool underscores = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  hex = false;
  char expChar = 'e';
  // In a hexadecimal mantissa 'e' is a digit, so the exponent letter has to change to 'p'.
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    expChar = 'p';
    i += 2;
  }
  bool sawDot = false;
  bool sawDigits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      // A second dot ends the mantissa, and the end-of-text check below then rejects "1.2.3".
      if (sawDot) break;
      sawDot = true;
    } else if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawDigits = true;
    } else {
      break;
    }
  }
  if (!sawDigits) return false;
  if (i < s.size() && lower(s[i]) == expChar) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // The exponent must begin with a digit, which rules out "1e", "1e+" and "1e_5".
    if (i >= s.size() || !isDigit(s[i])) return false;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;
  }
  if (i != s.size()) return false;
  if (underscores && !underscoreOk(s)) return false;
  return true;
}

}  // namespace

Result<double> parseFloat(std::string_view s) {
  if (auto v = special(s)) return *v;
  bool hex = false;
  if (!wellFormedFloat(s, hex)) {
    return fail(syntaxError("ParseFloat", s));
  }
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '_') clean.push_back(c);
  }
  std::string_view body = clean;
  bool neg = false;
  // The shape check guarantees at least one digit, so body is not empty here.
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // from_chars with the hex format expects no "0x", and it takes no leading '+' either.
  if (hex) body.remove_prefix(2);
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v,
                                   hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; only overflow is an
    // error. strtod (in the process's "C" numeric locale) tells them apart.
    std::string text = hex ? "0x" + std::string(body) : std::string(body);
    // from_chars leaves v unchanged when out of range, so the value comes from strtod: "1e-400"
    // gives 0 and is accepted, "1e400" gives infinity.
    v = std::strtod(text.c_str(), nullptr);
    if (std::isinf(v)) return fail(rangeError("ParseFloat", s));
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return fail(syntaxError("ParseFloat", s));
  }
  // Applying the sign last keeps it on zero, so "-0" yields negative zero.
  return neg ? -v : v;
}

std::optional<int64_t> truncateToInt64(double v) {
  // 2^63 is exactly representable; every double below it truncates into range.
  constexpr double kTwo63 = 9223372036854775808.0;
  // The bounds differ on purpose: -2^63 is itself an int64, while 2^63 is one too many.
  if (std::isnan(v) || v >= kTwo63 || v < -kTwo63) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace tq
