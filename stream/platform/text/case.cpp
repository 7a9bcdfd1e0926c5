#include "platform/text/case.h"

#include <utf8proc.h>

#include "platform/text/utf8.h"

namespace tq::text {
namespace {

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char asciiToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
char asciiToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) utf8Append(out, map(utf8Next(s, i)));
  return out;
}

}  // namespace

char32_t runeToLower(char32_t r) {
  if (r < 0x80) return static_cast<char32_t>(asciiToLower(static_cast<char>(r)));
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t runeToUpper(char32_t r) {
  if (r < 0x80) return static_cast<char32_t>(asciiToUpper(static_cast<char>(r)));
  // utf8proc maps U+00DF to U+1E9E, but the Unicode data gives sharp s no
  // simple upper-case mapping, and neither does the reference.
  if (r > kMaxRune || r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

std::string toLower(std::string_view s) {
  if (isAscii(s)) return asciiLower(s);
  return mapRunes(s, runeToLower);
}

std::string toUpper(std::string_view s) {
  if (isAscii(s)) {
    std::string out(s);
    for (char& c : out) c = asciiToUpper(c);
    return out;
  }
  return mapRunes(s, runeToUpper);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiToLower(c);
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiToLower(a[i]) != asciiToLower(b[i])) return false;
  }
  return true;
}

char32_t foldKey(char32_t r) {
  // Lower-casing the upper-case form lands every member of a simple folding
  // class on the same rune (checked over all of Unicode against the folding
  // data), except the Turkish dotted and dotless i, whose case mappings reach
  // i and I although they do not fold with them.
  if (r == 0x130 || r == 0x131) return r;
  return runeToLower(runeToUpper(r));
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t ra = utf8Next(a, i);
    const char32_t rb = utf8Next(b, j);
    if (ra == rb) continue;
    if (ra < 0x80 && rb < 0x80) {
      if (asciiToLower(static_cast<char>(ra)) != asciiToLower(static_cast<char>(rb))) return false;
      continue;
    }
    if (foldKey(ra) != foldKey(rb)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace tq::text
