/*
 * Splits a whole JSON text into the spans of its top-level members or elements. Only the outermost
 * object or array is walked here; each value goes to detail::scanValue, which checks its syntax
 * and returns where it ends. Both functions take the same path: a top-level null gives an empty
 * list, a wrong opening character fails, a loop alternates values and commas up to the closing
 * bracket, and only white space may follow. The spans point into the caller's text, which must
 * outlive them.
 */
#include "platform/json/raw.h"

#include "platform/json/scanner.h"
#include "platform/json/value.h"

namespace tq::json {

Result<std::vector<RawMember>> rawMembers(std::string_view s) {
  using detail::skipSpace;
  std::vector<RawMember> members;
  std::size_t p = skipSpace(s, 0);
  // p is at most s.size() here, so substr cannot throw on empty input; it yields a shorter view
  // that does not match.
  if (s.substr(p, 4) == "null") {
    p = skipSpace(s, p + 4);
    if (p != s.size()) return fail(detail::syntaxError(s, p));
    return members;
  }
  if (p >= s.size() || s[p] != '{') {
    // Not an object: a syntax error, or the wrong type.
    if (!valid(s)) return fail(detail::syntaxError(s, p));
    return fail(Error("json: cannot read a non-object into raw members"));
  }
  p = skipSpace(s, p + 1);
  if (p < s.size() && s[p] == '}') {
    ++p;
  } else {
    detail::IgnoreTokens ignore;
    for (;;) {
      if (p >= s.size() || s[p] != '"') return fail(detail::syntaxError(s, p));
      bool plain = false;
      const std::size_t keyEnd = detail::scanString(s, p, &plain);
      if (keyEnd == std::string_view::npos) return fail(detail::syntaxError(s, p));
      RawMember m;
      detail::unquote(s.substr(p, keyEnd - p), m.key);
      p = skipSpace(s, keyEnd);
      if (p >= s.size() || s[p] != ':') return fail(detail::syntaxError(s, p));
      const std::size_t start = skipSpace(s, p + 1);
      // Depth 1 stands for the object already entered, so a value may open 9,999 further levels
      // before kMaxDepth stops it.
      auto end = detail::scanValue(s, start, 1, ignore);
      if (!end) return fail(end.error());
      m.raw = s.substr(start, *end - start);
      members.push_back(std::move(m));
      p = skipSpace(s, *end);
      if (p < s.size() && s[p] == ',') {
        // The loop then demands a quote again, so {"a":1,} fails at its brace.
        p = skipSpace(s, p + 1);
        continue;
      }
      if (p < s.size() && s[p] == '}') {
        ++p;
        break;
      }
      return fail(detail::syntaxError(s, p));
    }
  }
  p = skipSpace(s, p);
  if (p != s.size()) return fail(Error(detail::syntaxError(s, p).text() + " after the top-level value"));
  return members;
}

Result<std::vector<std::string_view>> rawElements(std::string_view s) {
  using detail::skipSpace;
  std::vector<std::string_view> elements;
  std::size_t p = skipSpace(s, 0);
  if (s.substr(p, 4) == "null") {
    p = skipSpace(s, p + 4);
    if (p != s.size()) return fail(detail::syntaxError(s, p));
    return elements;
  }
  if (p >= s.size() || s[p] != '[') {
    if (!valid(s)) return fail(detail::syntaxError(s, p));
    return fail(Error("json: cannot read a non-array into raw elements"));
  }
  p = skipSpace(s, p + 1);
  if (p < s.size() && s[p] == ']') {
    ++p;
  } else {
    detail::IgnoreTokens ignore;
    for (;;) {
      // After a comma a value must follow: for [1,] the scan starts at the bracket and fails.
      const std::size_t start = skipSpace(s, p);
      auto end = detail::scanValue(s, start, 1, ignore);
      if (!end) return fail(end.error());
      elements.push_back(s.substr(start, *end - start));
      p = skipSpace(s, *end);
      if (p < s.size() && s[p] == ',') {
        ++p;
        continue;
      }
      if (p < s.size() && s[p] == ']') {
        ++p;
        break;
      }
      return fail(detail::syntaxError(s, p));
    }
  }
  p = skipSpace(s, p);
  if (p != s.size()) return fail(Error(detail::syntaxError(s, p).text() + " after the top-level value"));
  return elements;
}

}  // namespace tq::json
