// HTML character-reference decoding as the reference library's
// html.UnescapeString does it: the HTML5 named references, decimal and hex
// numeric references (with the Windows-1252 substitutes for 0x80-0x9F and
// U+FFFD for NUL, surrogates and values past U+10FFFF), and the legacy names
// that need no semicolon. Bytes are passed through as they are, valid UTF-8
// or not. Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tq::text {

// Decodes every character reference of s in one left-to-right pass; anything
// that is not a reference (an unknown name, "&" alone) is kept literally.
std::string unescapeHTML(std::string_view s);

}  // namespace tq::text
