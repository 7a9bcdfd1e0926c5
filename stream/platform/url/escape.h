// Percent-encoding with the reference library's character sets. A path
// segment keeps A-Z a-z 0-9 - _ . ~ $ & + : = @ and writes a space as %20; a
// query component keeps only A-Z a-z 0-9 - _ . ~ and writes a space as "+".
// Escapes use upper-case hex. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace tq::url {

// Which part of a URL a text belongs to; each part escapes a different set.
enum class Component { path, pathSegment, host, zone, userPassword, queryComponent, fragment };

// True when byte c must be written as %XX in that component.
bool shouldEscape(unsigned char c, Component mode);

std::string escape(std::string_view s, Component mode);

// Decodes %XX (either case of hex) and, in a query component, "+" as a space.
// A "%" without two hex digits is an error; in a host only non-ASCII bytes
// (and %25) may be escaped and the ASCII bytes must be host characters.
Result<std::string> unescape(std::string_view s, Component mode);

// url.QueryEscape / url.PathEscape.
std::string queryEscape(std::string_view s);
std::string pathEscape(std::string_view s);

// url.QueryUnescape / url.PathUnescape (a path keeps "+" as it is).
Result<std::string> queryUnescape(std::string_view s);
Result<std::string> pathUnescape(std::string_view s);

}  // namespace tq::url
