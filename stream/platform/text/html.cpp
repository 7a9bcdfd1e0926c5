#include "platform/text/html.h"

#include <algorithm>
#include <cstdint>

#include "platform/text/html_entities_table.h"
#include "platform/text/utf8.h"

namespace tq::text {
namespace {

// What numeric references 0x80-0x9F stand for: the Windows-1252 characters
// at those bytes; the five bytes Windows-1252 leaves undefined stay as the
// C1 control of the same number.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

const detail::HtmlEntity* findEntity(std::string_view name) {
  const detail::HtmlEntity* begin = detail::kHtmlEntities;
  const detail::HtmlEntity* end = begin + detail::kHtmlEntityCount;
  const auto* it = std::lower_bound(begin, end, name,
                                    [](const detail::HtmlEntity& e, std::string_view n) { return e.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

bool isAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "&#..." at the start of s (s[0] == '&', s[1] == '#'). Appends the
// decoded text, or the "&" alone when this is no reference, and returns the
// number of bytes consumed.
size_t numericReference(std::string_view s, std::string& out) {
  // At least "&#" and two more bytes: "&#9" alone is kept as text, while
  // "&#x9" counts the x and is decoded.
  if (s.size() <= 3) {
    out.push_back('&');
    return 1;
  }
  size_t i = 2;
  bool hex = false;
  if (s[i] == 'x' || s[i] == 'X') {
    hex = true;
    ++i;
  }
  // Wraps past 32 bits as the reference does; anything that large is
  // U+FFFD either way until it wraps, which is undefined input.
  uint32_t x = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    ++i;
    if (hex) {
      if (int h = hexValue(c); h >= 0) {
        x = 16 * x + static_cast<uint32_t>(h);
        continue;
      }
    } else if (c >= '0' && c <= '9') {
      x = 10 * x + (c - '0');
      continue;
    }
    if (c != ';') --i;
    break;
  }
  // Nothing matched past "&#" (or "&#x" with not even a ";").
  if (i <= 3) {
    out.push_back('&');
    return 1;
  }
  char32_t r = x;
  if (x >= 0x80 && x <= 0x9F) {
    r = kWindows1252[x - 0x80];
  } else if (x == 0 || (x >= 0xD800 && x <= 0xDFFF) || x > kMaxRune) {
    r = kReplacementChar;
  }
  utf8Append(out, r);
  return i;
}

// Decodes the reference at the start of s (s[0] == '&'); see numericReference.
size_t entity(std::string_view s, std::string& out) {
  if (s.size() <= 1) {
    out.push_back('&');
    return 1;
  }
  if (s[1] == '#') return numericReference(s, out);

  // The longest run of letters and digits, with a ";" that ends it.
  size_t i = 1;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    ++i;
    if (isAsciiAlnum(c)) continue;
    if (c != ';') --i;
    break;
  }
  const std::string_view name = s.substr(1, i - 1);
  if (!name.empty()) {
    if (const auto* e = findEntity(name)) {
      utf8Append(out, e->first);
      if (e->second != 0) utf8Append(out, e->second);
      return i;
    }
    // A legacy name may run straight into the text after it ("&copy2023"):
    // take the longest one that starts the name.
    const size_t maxLen = std::min(name.size() - 1, detail::kLongestLegacyEntity);
    for (size_t j = maxLen; j > 1; --j) {
      const auto* e = findEntity(name.substr(0, j));
      if (e != nullptr && e->second == 0) {
        utf8Append(out, e->first);
        return j + 1;
      }
    }
  }
  out.append(s.substr(0, i));
  return i;
}

}  // namespace

std::string unescapeHTML(std::string_view s) {
  size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.substr(0, amp));
  size_t i = amp;
  while (i < s.size()) {
    if (s[i] == '&') {
      i += entity(s.substr(i), out);
      continue;
    }
    const size_t next = s.find('&', i);
    const size_t stop = next == std::string_view::npos ? s.size() : next;
    out.append(s.substr(i, stop - i));
    i = stop;
  }
  return out;
}

}  // namespace tq::text
