// Helpers of the sign-in end-to-end tests: the child process and port helpers
// of search_child.h, a small cookie jar, and the rule for a missing peer (fail
// in CI, skip elsewhere). Test code only; each object belongs to one test
// thread.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/sys/crypto.h"
#include "platform/sys/encoding.h"
#include "platform/testing/body_limit.h"
#include "search_child.h"
#include "owner_requests.h"

namespace tq::e2e {

// A peer program the test needs is missing: a failure in CI, a skip elsewhere.
#define TQ_REQUIRE_PEER(present, what)                                                  \
  do {                                                                                \
    if (!(present)) {                                                                 \
      if (::tq::e2e::inCI()) FAIL() << (what) << " is missing (scripts/test-peers installs it)"; \
      GTEST_SKIP() << (what) << " is missing; run scripts/test-peers";                \
    }                                                                                 \
  } while (0)

inline bool inCI() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::string_view(ci) != "false" && std::string_view(ci) != "0";
}

// The full path of a program on PATH, or "".
inline std::string findProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  // nginx lives in sbin, which a test's PATH may lack.
  std::string all = std::string(rest) + ":/usr/sbin:/sbin";
  std::stringstream ss(all);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string full = dir + "/" + std::string(name);
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

// Cookies per host:port, as a browser would keep them for these tests: a
// Set-Cookie line stores or (with Max-Age=0, or an empty value) removes one.
// Paths are not looked at: every cookie of a host goes with every request.
class CookieJar {
 public:
  void take(const std::string& hostPort, const std::vector<std::string>& setCookieLines) {
    for (const auto& line : setCookieLines) {
      std::string_view rest(line);
      const auto semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name(pair.substr(0, eq));
      std::string value(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      std::string attrs = semi == std::string_view::npos ? "" : std::string(rest.substr(semi));
      for (char& c : attrs) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const bool expired = attrs.find("max-age=0") != std::string::npos ||
                           attrs.find("max-age=-") != std::string::npos ||
                           attrs.find("expires=thu, 01 jan 1970") != std::string::npos;
      if (expired || value.empty()) {
        cookies_[hostPort].erase(name);
      } else {
        cookies_[hostPort][name] = value;
      }
    }
  }

  // The Cookie header for a host, or "".
  std::string header(const std::string& hostPort) const {
    auto it = cookies_.find(hostPort);
    if (it == cookies_.end()) return {};
    std::string out;
    for (const auto& [k, v] : it->second) {
      if (!out.empty()) out += "; ";
      out += k + "=" + v;
    }
    return out;
  }

  std::optional<std::string> get(const std::string& hostPort, const std::string& name) const {
    auto it = cookies_.find(hostPort);
    if (it == cookies_.end()) return std::nullopt;
    auto c = it->second.find(name);
    if (c == it->second.end()) return std::nullopt;
    return c->second;
  }

 private:
  std::map<std::string, std::map<std::string, std::string>> cookies_;
};

// "127.0.0.1:8080" of "http://127.0.0.1:8080/path?q".
inline std::string hostPortOf(std::string_view address) {
  auto start = address.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  auto end = address.find_first_of("/?#", start);
  return std::string(address.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// The value of a query member of an address (not unescaped), or "".
inline std::string queryMember(std::string_view address, std::string_view name) {
  auto q = address.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = address.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

// One request to the search server at `addr` ("host:port"), signed in as the
// owner (alice, subject owner-sub) with a session of `secret` unless that is
// empty; a JSON `body` goes with its type. A failed exchange is a test
// failure and answers an empty response.
inline http::ClientResponse callSearch(http::HttpClient& client, const std::string& addr, std::string_view secret,
                                       const std::string& method, const std::string& target,
                                       const std::string& body = "") {
  http::ClientRequest req;
  req.method = method;
  req.url = "http://" + addr + target;
  if (!secret.empty()) req.header.set("Cookie", "veskit_session=" + sessionToken(secret, "alice", "owner-sub"));
  if (!body.empty()) {
    req.body = body;
    req.header.set("Content-Type", "application/json");
  }
  auto resp = client.send(Context::withTimeout(Context::background(), std::chrono::seconds(30)), req, tq::testing::kTestBodyLimit);
  EXPECT_TRUE(resp.has_value()) << target << ": " << (resp ? "" : resp.error().text());
  return resp ? std::move(*resp) : http::ClientResponse{};
}

}  // namespace tq::e2e
