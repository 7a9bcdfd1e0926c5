// The JSON tokenizer shared by the reader, the raw-span helpers and the
// writer's raw passthrough. It follows the reference library's grammar
// exactly (white space is only space, tab, CR and LF; no comments, no
// trailing commas; nesting up to 10,000 levels) and hands every token to a
// handler as a view into the input, so callers can keep literal text.
// Internal to platform/json. Stateless functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace tq::json::detail {

// Deeper nesting than this (arrays and objects together) is an error.
inline constexpr std::size_t kMaxDepth = 10000;

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::size_t skipSpace(std::string_view s, std::size_t p) {
  while (p < s.size() && isSpace(s[p])) ++p;
  return p;
}

// Length of the valid UTF-8 sequence starting at p (1..4), or 0 when the
// byte at p does not start one. Surrogates and overlong forms are invalid.
std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end);

// Scans the string token starting at s[p] == '"'. Returns the offset just
// past the closing quote, or npos on a syntax error. *plain is set when the
// token has neither escapes nor non-ASCII bytes (its text is its content).
std::size_t scanString(std::string_view s, std::size_t p, bool* plain);

// Scans the number starting at s[p]; returns the offset just past it, or
// npos when the text is not a JSON number.
std::size_t scanNumber(std::string_view s, std::size_t p);

// Appends the decoded content of a string token (quotes included, already
// checked by scanString) to out. Invalid UTF-8 bytes become one U+FFFD each;
// an escape of a lone surrogate becomes U+FFFD.
void unquote(std::string_view token, std::string& out);

Error syntaxError(std::string_view s, std::size_t p);

// Scans one JSON value starting at p (white space before it is skipped) and
// reports its tokens to h:
//   beginObject() endObject() beginArray() endArray()
//   key(token, plain) string(token, plain) number(text) boolean(b) null()
// String tokens keep their quotes. `depth` is the nesting already entered by
// the caller. Returns the offset just past the value.
template <class H>
Result<std::size_t> scanValue(std::string_view s, std::size_t p, std::size_t depth, H& h) {
  // One byte per open container: '{' or '['.
  std::string open;
  const std::size_t n = s.size();
  enum class Step { Value, Key, After } step = Step::Value;
  for (;;) {
    // The value's own end is reported without the white space after it.
    if (step == Step::After && open.empty()) return p;
    p = skipSpace(s, p);
    if (step == Step::Value) {
      if (p >= n) return fail(syntaxError(s, p));
      const char c = s[p];
      if (c == '{' || c == '[') {
        if (depth + open.size() + 1 > kMaxDepth) return fail(Error("json: nesting too deep"));
        open.push_back(c);
        ++p;
        std::size_t q = skipSpace(s, p);
        if (c == '{') {
          h.beginObject();
          if (q < n && s[q] == '}') {
            open.pop_back();
            h.endObject();
            p = q + 1;
            step = Step::After;
          } else {
            step = Step::Key;
          }
        } else {
          h.beginArray();
          if (q < n && s[q] == ']') {
            open.pop_back();
            h.endArray();
            p = q + 1;
            step = Step::After;
          }
        }
        continue;
      }
      if (c == '"') {
        bool plain = false;
        std::size_t e = scanString(s, p, &plain);
        if (e == std::string_view::npos) return fail(syntaxError(s, p));
        h.string(s.substr(p, e - p), plain);
        p = e;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        std::size_t e = scanNumber(s, p);
        if (e == std::string_view::npos) return fail(syntaxError(s, p));
        h.number(s.substr(p, e - p));
        p = e;
      } else if (c == 't' || c == 'f' || c == 'n') {
        std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (s.substr(p, word.size()) != word) return fail(syntaxError(s, p));
        if (c == 'n') {
          h.null();
        } else {
          h.boolean(c == 't');
        }
        p += word.size();
      } else {
        return fail(syntaxError(s, p));
      }
      step = Step::After;
      continue;
    }
    if (step == Step::Key) {
      if (p >= n || s[p] != '"') return fail(syntaxError(s, p));
      bool plain = false;
      std::size_t e = scanString(s, p, &plain);
      if (e == std::string_view::npos) return fail(syntaxError(s, p));
      h.key(s.substr(p, e - p), plain);
      p = skipSpace(s, e);
      if (p >= n || s[p] != ':') return fail(syntaxError(s, p));
      ++p;
      step = Step::Value;
      continue;
    }
    // After a value: close containers or move to the next member/element.
    if (p >= n) return fail(syntaxError(s, p));
    const char c = s[p];
    if (c == ',') {
      ++p;
      step = open.back() == '{' ? Step::Key : Step::Value;
    } else if (c == '}' && open.back() == '{') {
      ++p;
      open.pop_back();
      h.endObject();
    } else if (c == ']' && open.back() == '[') {
      ++p;
      open.pop_back();
      h.endArray();
    } else {
      return fail(syntaxError(s, p));
    }
  }
}

// A handler that ignores every token (syntax checking only).
struct IgnoreTokens {
  void beginObject() {}
  void endObject() {}
  void beginArray() {}
  void endArray() {}
  void key(std::string_view, bool) {}
  void string(std::string_view, bool) {}
  void number(std::string_view) {}
  void boolean(bool) {}
  void null() {}
};

}  // namespace tq::json::detail
