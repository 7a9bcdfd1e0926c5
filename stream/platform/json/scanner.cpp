/*
 * Checks string and number tokens byte by byte and decodes strings in a separate pass, so syntax
 * checking alone copies nothing. The scanners return the offset past the token or npos, and the
 * caller turns npos into a message with syntaxError. unquote relies on scanString having accepted
 * the token: it reads past each backslash and uses hex digits without checking them again.
 */
#include "platform/json/scanner.h"

#include "platform/text/utf8.h"

#include <fmt/format.h>

namespace tq::json::detail {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at t[i..i+4) as a number, or -1.
long hex4(std::string_view t, std::size_t i) {
  // Checked before any read, since the text may end inside an escape. Results are 0 to 65535,
  // which leaves -1 free to mean failure.
  if (i + 4 > t.size()) return -1;
  long r = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int d = hexDigit(t[i + k]);
    if (d < 0) return -1;
    // For 00e9 the value goes 0, 0, 14, then 14 * 16 + 9 = 233.
    r = r * 16 + d;
  }
  return r;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// p must be before end, because the first byte is read unchecked. E0 80 80 returns 0: it is an
// overlong form, and E0 needs a second byte of at least A0.
std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range allowed for the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no UTF-8 encoded surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (end - p < static_cast<std::ptrdiff_t>(len)) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  }
  return len;
}

std::size_t scanString(std::string_view s, std::size_t p, bool* plain) {
  bool simple = true;
  const std::size_t n = s.size();
  ++p;  // the opening quote
  while (p < n) {
    const auto c = static_cast<unsigned char>(s[p]);
    if (c == '"') {
      *plain = simple;
      return p + 1;
    }
    if (c < 0x20) return std::string_view::npos;
    if (c == '\\') {
      simple = false;
      if (p + 1 >= n) return std::string_view::npos;
      const char e = s[p + 1];
      if (e == 'u') {
        // Only the four digits are checked; a lone surrogate passes here and is replaced in
        // unquote.
        if (hex4(s, p + 2) < 0) return std::string_view::npos;
        p += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't') {
        return std::string_view::npos;
      }
      p += 2;
      continue;
    }
    // The bytes are not checked as UTF-8 here. Clearing the flag tells the caller that the content
    // may differ from the text.
    if (c >= 0x80) simple = false;
    ++p;
  }
  return std::string_view::npos;
}

std::size_t scanNumber(std::string_view s, std::size_t p) {
  const std::size_t n = s.size();
  if (p < n && s[p] == '-') ++p;
  if (p >= n || !isDigit(s[p])) return std::string_view::npos;
  // A leading zero ends the integer part: 012 stops after the 0, and the caller has to deal with
  // the rest.
  if (s[p] == '0') {
    ++p;
  } else {
    while (p < n && isDigit(s[p])) ++p;
  }
  if (p < n && s[p] == '.') {
    ++p;
    if (p >= n || !isDigit(s[p])) return std::string_view::npos;
    while (p < n && isDigit(s[p])) ++p;
  }
  if (p < n && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < n && (s[p] == '+' || s[p] == '-')) ++p;
    if (p >= n || !isDigit(s[p])) return std::string_view::npos;
    while (p < n && isDigit(s[p])) ++p;
  }
  return p;
}

void unquote(std::string_view t, std::string& out) {
  const std::size_t end = t.size() - 1;  // the closing quote
  std::size_t i = 1;
  while (i < end) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == '\\') {
      const char e = t[i + 1];
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned long r = static_cast<unsigned long>(hex4(t, i + 2));
          i += 6;
          if (r >= 0xD800 && r < 0xE000) {
            // Only a high surrogate directly followed by an escaped low one
            // makes a pair; anything else is one replacement character and
            // the next escape is read on its own.
            long r2 = (r < 0xDC00 && i + 1 < end && t[i] == '\\' && t[i + 1] == 'u') ? hex4(t, i + 2) : -1;
            if (r2 >= 0xDC00 && r2 < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<unsigned long>(r2) - 0xDC00);
              i += 6;
            } else {
              r = 0xFFFD;
            }
          }
          text::utf8Append(out, static_cast<char32_t>(r));
          continue;
        }
        default: out.push_back(e); break;  // " \ /
      }
      i += 2;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    auto* p = reinterpret_cast<const unsigned char*>(t.data()) + i;
    // The end passed is the closing quote, so a truncated sequence cannot swallow it.
    std::size_t len = utf8SequenceLength(p, reinterpret_cast<const unsigned char*>(t.data()) + end);
    if (len == 0) {
      out.append(kReplacement);
      // Only one byte is skipped, so the cut sequence E2 82 becomes two replacement characters.
      ++i;
    } else {
      out.append(t.substr(i, len));
      i += len;
    }
  }
}

Error syntaxError(std::string_view s, std::size_t p) {
  if (p >= s.size()) return Error("json: unexpected end of input");
  const auto c = static_cast<unsigned char>(s[p]);
  // Only printable ASCII is quoted as itself; other bytes are shown in hex, which keeps the
  // message readable.
  if (c >= 0x20 && c < 0x7F) return Error(fmt::format("json: invalid character '{}' at offset {}", static_cast<char>(c), p));
  return Error(fmt::format("json: invalid byte 0x{:02x} at offset {}", c, p));
}

}  // namespace tq::json::detail
