// What the tests and benchmarks that act as tq-search's owner send without
// an identity provider: a session token made by hand, and library items of
// a chosen size. Free of any test framework.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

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

// The settings under which a tq-search signs in, as its owner, whoever brings a
// session token made with sessionToken(secret, USER, "owner-sub"); its
// identity provider is out of reach, so no other sign-in happens.
inline std::vector<std::string> ownerSignIn(std::string_view secret) {
  return {"SSO_BASE=http://127.0.0.1:9", "SSO_CLIENT_ID=owner-requests", "SSO_CLIENT_SECRET=secret",
          "SESSION_SECRET=" + std::string(secret), "AUTH_SCOPE=all", "VESKIT_OWNER_SUB=owner-sub",
          "VESKIT_OWNER_EMAIL="};
}

// A library item of exactly `size` bytes of JSON, its title padded.
inline std::string libraryItem(int n, size_t size) {
  const std::string bare = fmt::format(R"({{"key":"tt{:07}","title":""}})", n);
  return fmt::format(R"({{"key":"tt{:07}","title":"{}"}})", n, std::string(size - bare.size(), 'x'));
}

}  // namespace tq::e2e
