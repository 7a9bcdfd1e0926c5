// Hexadecimal and URL-safe Base64 without padding, with the reference
// library's decoding rules (hex: either case, odd length or a bad digit is an
// error; base64: '=' and characters outside the URL alphabet are errors, CR
// and LF are skipped, non-zero trailing bits are accepted).
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace tq {

// Lower-case hexadecimal, two digits per byte.
std::string hexEncode(std::string_view bytes);
Result<std::string> hexDecode(std::string_view text);

// The URL alphabet ('-' and '_') without '=' padding: 24 bytes give 32 characters.
std::string base64UrlEncode(std::string_view bytes);
Result<std::string> base64UrlDecode(std::string_view text);

}  // namespace tq
