// Per-character Unicode properties with the reference library's meanings:
// white space is the Unicode White_Space set, printable is a letter, mark,
// number, punctuation or symbol, or the ASCII space. Categories come from
// utf8proc. Pure functions; safe from any thread.
#pragma once

namespace tq::text {

// Unicode White_Space: \t \n \v \f \r, space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isSpace(char32_t r);

// True for categories L, M, N, P, S and for U+0020; false for every other
// space, control, format, surrogate, private-use or unassigned code point.
bool isPrint(char32_t r);

}  // namespace tq::text
