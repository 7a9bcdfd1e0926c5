/*
 * Quotes a string in one forward pass: goQuote writes undecodable bytes as hex itself and hands
 * decoded runes to appendEscapedRune, where isPrint decides between raw text and an escape.
 */
#include "platform/text/quote.h"

#include "platform/text/chars.h"
#include "platform/text/utf8.h"

namespace tq::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Fixed width, highest nibble first, leading zeros kept: 0x1 with 2 digits gives 01.
void appendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

void appendEscapedRune(std::string& out, char32_t r) {
  // Tested before isPrint, which accepts both as punctuation and would leave them unescaped.
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (isPrint(r)) {
    utf8Append(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    const char32_t r = utf8Next(s, i);
    // A decoded U+FFFD of width one is a bad byte, not a real U+FFFD.
    if (r == kReplacementChar && i - at == 1) {
      out += "\\x";
      // The byte is taken from s because r no longer tells which one it was: 0xE9 gives \xe9.
      appendHex(out, static_cast<unsigned char>(s[at]), 2);
      continue;
    }
    appendEscapedRune(out, r);
  }
  out.push_back('"');
  return out;
}

}  // namespace tq::text
