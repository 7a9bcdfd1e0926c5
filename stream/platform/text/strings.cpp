/*
 * Trims, splits, joins and replaces in UTF-8 text, stepping by whole runes where bytes alone would
 * not do. The trimming functions and fields return views into the caller's text, which must
 * outlive them, while split, join and replaceAll build strings of their own. In the rune loops
 * utf8Next and utf8Prev move the index they are given, so a copy is passed wherever the old
 * position is still needed.
 */
#include "platform/text/strings.h"

#include <algorithm>

#include "platform/text/utf8.h"

namespace tq::text {
namespace {

bool isAsciiSpaceByte(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The cutset's characters; an invalid byte in it stands for U+FFFD, as it
// would when decoded.
std::vector<char32_t> runesOf(std::string_view cutset) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < cutset.size();) out.push_back(utf8Next(cutset, i));
  return out;
}

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One body for both join overloads; no parts give an empty string, and a single part gets no
// separator.
template <class Parts>
std::string joinParts(const Parts& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const auto c = static_cast<unsigned char>(s[start]);
    // A byte below 0x80 is a whole character in UTF-8, so it needs no decoding from either end.
    if (c < 0x80) {
      if (!isAsciiSpaceByte(c)) break;
      ++start;
      continue;
    }
    size_t next = start;
    // Decoding advances next only; start follows once the rune has proved to be a space.
    if (!isSpace(utf8Next(s, next))) break;
    start = next;
  }
  size_t end = s.size();
  while (end > start) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!isAsciiSpaceByte(c)) break;
      --end;
      continue;
    }
    size_t prev = end;
    // A rune that would begin before start is refused, since end - start would otherwise wrap
    // around to a huge length.
    if (!isSpace(utf8Prev(s, prev)) || prev < start) break;
    end = prev;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // npos means no field is open, so a run of spaces yields no empty fields: " a  b" gives "a" and
  // "b".
  size_t fieldStart = std::string_view::npos;
  while (i < s.size()) {
    const size_t at = i;
    const char32_t r = utf8Next(s, i);
    if (isSpace(r)) {
      if (fieldStart != std::string_view::npos) out.push_back(s.substr(fieldStart, at - fieldStart));
      fieldStart = std::string_view::npos;
    } else if (fieldStart == std::string_view::npos) {
      fieldStart = at;
    }
  }
  // The last field has no space after it to close it in the loop.
  if (fieldStart != std::string_view::npos) out.push_back(s.substr(fieldStart));
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // Handled apart because find would match an empty separator at the same place forever. Each rune
  // becomes one part, with invalid bytes copied unchanged; empty s gives no parts here, but one
  // empty part with a real separator.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      const size_t at = i;
      utf8Next(s, i);
      out.emplace_back(s.substr(at, i - at));
    }
    return out;
  }
  size_t start = 0;
  for (size_t hit = s.find(sep); hit != std::string_view::npos; hit = s.find(sep, start)) {
    out.emplace_back(s.substr(start, hit - start));
    start = hit + sep.size();
  }
  // The rest is added even when empty: "a,b," split at "," gives "a", "b" and "".
  out.emplace_back(s.substr(start));
  return out;
}

std::string_view trimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

std::string_view trimSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

std::string_view trimLeft(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  // Bytes of multi-byte characters are all 0x80 or above, so a byte search for ASCII characters
  // cannot cut into one.
  if (isAscii(cutset)) {
    const size_t start = s.find_first_not_of(cutset);
    return start == std::string_view::npos ? std::string_view() : s.substr(start);
  }
  const auto set = runesOf(cutset);
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    const char32_t r = utf8Next(s, next);
    // Invalid bytes in s decode to U+FFFD too, so they are trimmed when the cutset holds that rune
    // or an invalid byte.
    if (std::find(set.begin(), set.end(), r) == set.end()) break;
    start = next;
  }
  return s.substr(start);
}

std::string_view trimRight(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  if (isAscii(cutset)) {
    const size_t last = s.find_last_not_of(cutset);
    return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
  }
  const auto set = runesOf(cutset);
  size_t end = s.size();
  while (end > 0) {
    size_t prev = end;
    // Moves prev back to the first byte of the rune that ends at end.
    const char32_t r = utf8Prev(s, prev);
    if (std::find(set.begin(), set.end(), r) == set.end()) break;
    end = prev;
  }
  return s.substr(0, end);
}

bool contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // Inserts before each rune, not each byte, and once at the end: "ab" with "-" gives "-a-b-", and
  // empty s gives "-".
  if (from.empty()) {
    for (size_t i = 0; i < s.size();) {
      const size_t at = i;
      utf8Next(s, i);
      out.append(to);
      out.append(s.substr(at, i - at));
    }
    out.append(to);
    return out;
  }
  size_t start = 0;
  for (size_t hit = s.find(from); hit != std::string_view::npos; hit = s.find(from, start)) {
    out.append(s.substr(start, hit - start));
    out.append(to);
    // Resumes after the match, so matches never overlap: replacing "aa" by "b" in "aaa" gives
    // "ba".
    start = hit + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) { return joinParts(parts, sep); }

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) {
  return joinParts(parts, sep);
}

}  // namespace tq::text
