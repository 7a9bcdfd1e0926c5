#include "platform/text/utf8.h"

namespace tq::text {
namespace {

// The length and value of a valid sequence at s[i], or 0 when it is invalid.
size_t decodeAt(std::string_view s, size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t need = 0;
  char32_t r = 0;
  // The allowed range of the second byte narrows for E0, ED, F0 and F4 so
  // that overlong forms, surrogates and values above U+10FFFF are refused.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i - 1 < need) return 0;  // truncated
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  out = r;
  return need + 1;
}

}  // namespace

char32_t utf8Next(std::string_view s, size_t& i) {
  char32_t r = 0;
  const size_t n = decodeAt(s, i, r);
  if (n == 0) {
    ++i;
    return kReplacementChar;
  }
  i += n;
  return r;
}

char32_t utf8Prev(std::string_view s, size_t& end) {
  // A sequence is at most four bytes: try the starts from nearest to farthest
  // and take the first whose valid decoding ends exactly at `end`.
  const size_t limit = end >= 4 ? end - 4 : 0;
  for (size_t start = end - 1;; --start) {
    const auto b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) != 0x80) {
      char32_t r = 0;
      const size_t n = decodeAt(s, start, r);
      if (n != 0 && start + n == end) {
        end = start;
        return r;
      }
      break;
    }
    if (start == limit) break;
  }
  --end;
  return kReplacementChar;
}

size_t runeLen(char32_t r) {
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) return 3;  // written as U+FFFD
  if (r < 0x10000) return 3;
  return 4;
}

void utf8Append(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = decodeAt(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t runeCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) utf8Next(s, i);
  return count;
}

}  // namespace tq::text
