// What the tests and benchmarks that act as tq-search's owner send without
// an identity provider: a session token made by hand, and library items of
// a chosen size. Free of any test framework.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/sys/crypto.h"
#include "platform/sys/encoding.h"

namespace tq::e2e {

// A session token signed with `secret` the way tq-search signs one, valid
// for an hour, naming `user` (also its e-mail's local part) and subject `sub`.
inline std::string sessionToken(std::string_view secret, const std::string& user, const std::string& sub) {
  const std::string json = "{\"u\":\"" + user + "\",\"e\":\"" + user + "@example.test\",\"x\":" +
                           std::to_string(std::time(nullptr) + 3600) + ",\"s\":\"" + sub + "\",\"ev\":true}";
  const std::string payload = base64UrlEncode(json);
  return payload + "." + hexEncode(hmacSha256(secret, payload));
}

// A library item of exactly `size` bytes of JSON, its title padded.
inline std::string libraryItem(int n, size_t size) {
  const std::string bare = fmt::format(R"({{"key":"tt{:07}","title":""}})", n);
  return fmt::format(R"({{"key":"tt{:07}","title":"{}"}})", n, std::string(size - bare.size(), 'x'));
}

}  // namespace tq::e2e
