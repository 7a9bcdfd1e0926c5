// Options for RE2 patterns applied to arbitrary bytes (downloaded pages,
// release names from outside). Safe from any thread.
#pragma once

#include <re2/re2.h>

namespace tq::text {

// Latin-1 mode for ASCII-only patterns: each byte is one character, so a
// byte that is not valid UTF-8 still matches `.` and negated classes, as
// one replacement character would, instead of ending the match. Patterns
// that must fold non-ASCII letters with (?i) need UTF-8 mode instead.
inline RE2::Options byteRegexpOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

}  // namespace tq::text
