// HTTP cookies as the reference library writes and reads them: the
// Set-Cookie line of a response and the Cookie header of a request.
// Plain functions over values; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/headers.h"

namespace tq::http {

class ResponseWriter;

enum class SameSite { Default, Lax, Strict, None };

struct Cookie {
  std::string name, value, path, domain;
  int maxAge = 0;  // 0: no Max-Age; < 0: "Max-Age=0" (delete now); > 0: seconds
  bool secure = false, httpOnly = false;
  SameSite sameSite = SameSite::Default;
};

// The Set-Cookie value: "name=value; Path=/; Domain=d; Max-Age=N; HttpOnly;
// Secure; SameSite=Lax" (attributes present only when set). Bytes a cookie
// may not carry are dropped from the value and path; a value holding a space
// or a comma is quoted. Returns "" when the name is not a valid token; an
// invalid domain is left out.
std::string cookieString(const Cookie& c);

// Adds one Set-Cookie line to the response (nothing for an invalid name).
void setCookie(ResponseWriter& w, const Cookie& c);

// The value of the first valid cookie of this name in the request's Cookie
// lines, with surrounding double quotes removed; nullopt when there is none.
std::optional<std::string> readCookie(const Headers& requestHeader, std::string_view name);

}  // namespace tq::http
