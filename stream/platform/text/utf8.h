// UTF-8 decoding and encoding with the reference library's rules: a byte that
// does not start a valid sequence (bad lead, truncated, overlong, surrogate,
// above U+10FFFF) decodes as U+FFFD of width one, so every bad byte is one
// replacement character. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tq::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// Decodes the rune at byte i of s and advances i past it. An invalid byte is
// U+FFFD and advances i by one. Requires i < s.size().
char32_t utf8Next(std::string_view s, size_t& i);

// Decodes the rune that ends at byte `end` (exclusive) and moves `end` back to
// its first byte; the mirror of utf8Next. Requires end > 0.
char32_t utf8Prev(std::string_view s, size_t& end);

// Appends the UTF-8 form of r; surrogates and values above U+10FFFF are
// written as U+FFFD.
void utf8Append(std::string& out, char32_t r);

// The number of bytes utf8Append writes for r.
size_t runeLen(char32_t r);

bool validUtf8(std::string_view s);

// The number of runes, counting each invalid byte as one.
size_t runeCount(std::string_view s);

}  // namespace tq::text
