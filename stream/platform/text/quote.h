// Double-quoted, escaped text as the reference library's strconv.Quote (and
// so "%q" of a string) writes it; used in messages that name a user's input.
// Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tq::text {

// Quotes s: \a \b \f \n \r \t \v \\ \" as short escapes, other bytes below
// 0x20 and DEL as \xhh, each invalid UTF-8 byte as \xhh, other non-printable
// runes as \uhhhh or \Uhhhhhhhh (lower-case hex); printable runes stay raw.
std::string goQuote(std::string_view s);

}  // namespace tq::text
