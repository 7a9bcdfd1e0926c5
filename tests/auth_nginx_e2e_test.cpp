// nginx in front of the search server with auth_request on /auth/verify:
// requests without a valid session get 401 from nginx, signed-in ones reach
// the service behind it with X-Veskit-User and X-Veskit-Email set by nginx
// from the verify answer (never from the client).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "auth_e2e_support.h"
#include "nginx_front.h"
#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/sys/crypto.h"
#include "platform/sys/encoding.h"
#include "platform/testing/body_limit.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSessionSecret = "nginx-e2e-session-secret";

// A session cookie value made the way the server signs one, from the outside:
// base64url(JSON) "." hex(HMAC-SHA-256 of the base64 text).
std::string sessionToken(const std::string& json, const std::string& key = kSessionSecret) {
  const std::string payload = base64UrlEncode(json);
  return payload + "." + hexEncode(hmacSha256(key, payload));
}

class NginxForwardAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string nginx = findProgram("nginx");
    TQ_REQUIRE_PEER(!nginx.empty(), "nginx");
    ASSERT_FALSE(dir.path().empty());

    ASSERT_TRUE(server.start({TQ_AUTH_E2E_SERVER_BIN},
                             {
                                 // No identity provider answers here: bearer checks fail fast.
                                 "SSO_BASE=http://127.0.0.1:9",
                                 "SSO_CLIENT_ID=veskit-web",
                                 "SSO_CLIENT_SECRET=client-secret",
                                 std::string("SESSION_SECRET=") + kSessionSecret,
                                 "AUTH_SCOPE=all",
                             },
                             dir.path() + "/server.log"));
    auto portLine = server.readLine(20s);
    ASSERT_TRUE(portLine && portLine->starts_with("port ")) << server.log();
    const std::string upstream = "127.0.0.1:" + portLine->substr(5);

    // The sign-in check in front of another service of the site, added to
    // the README's site.
    const std::string locations =
        "    location = /_verify {\n"
        "      internal;\n"
        "      proxy_pass http://tq_search/auth/verify;\n"
        "      proxy_pass_request_body off;\n"
        "      proxy_set_header Content-Length \"\";\n"
        "    }\n"
        "    location /upstream/ {\n"
        "      auth_request /_verify;\n"
        "      auth_request_set $veskit_user $upstream_http_x_veskit_user;\n"
        "      auth_request_set $veskit_email $upstream_http_x_veskit_email;\n"
        "      proxy_set_header X-Veskit-User $veskit_user;\n"
        "      proxy_set_header X-Veskit-Email $veskit_email;\n"
        "      proxy_pass http://tq_search;\n"
        "    }\n";
    ASSERT_TRUE(proxy.start(dir, {.search = upstream, .extraLocations = locations})) << proxy.log();
    front = proxy.base();

    http::ClientOptions o;
    o.timeout = 15s;
    o.proxy = http::ProxyMode::None;
    client = std::make_unique<http::HttpClient>(o);
  }

  http::ClientResponse get(const std::string& path, const http::Headers& h = {}) {
    auto resp = client->get(Context::background(), front + path, h, tq::testing::kTestBodyLimit);
    if (!resp) {
      ADD_FAILURE() << path << ": " << resp.error().text();
      return {};
    }
    return *resp;
  }

  TempDir dir;
  Child server;
  NginxFront proxy;
  std::string front;
  std::unique_ptr<http::HttpClient> client;
};

TEST_F(NginxForwardAuth, UnauthenticatedRequestsGet401) {
  EXPECT_EQ(get("/upstream/whoami").status, 401);

  http::Headers forged;
  forged.set("X-Veskit-User", "owner");
  forged.set("X-Veskit-Email", "owner@example.test");
  EXPECT_EQ(get("/upstream/whoami", forged).status, 401);

  http::Headers tampered;
  std::string token = sessionToken(R"({"u":"alice","e":"alice@example.test","x":4102444800})");
  token.back() = token.back() == '0' ? '1' : '0';
  tampered.set("Cookie", "veskit_session=" + token);
  EXPECT_EQ(get("/upstream/whoami", tampered).status, 401);

  http::Headers otherKey;
  otherKey.set("Cookie", "veskit_session=" +
                             sessionToken(R"({"u":"alice","e":"alice@example.test","x":4102444800})", "other-key"));
  EXPECT_EQ(get("/upstream/whoami", otherKey).status, 401);

  http::Headers expired;
  expired.set("Cookie", "veskit_session=" + sessionToken(R"({"u":"alice","e":"alice@example.test","x":1000})"));
  EXPECT_EQ(get("/upstream/whoami", expired).status, 401);
}

TEST_F(NginxForwardAuth, SignedInRequestsPassWithTheIdentityHeaders) {
  http::Headers h;
  h.set("Cookie", "veskit_session=" + sessionToken(R"({"u":"alice","e":"alice@example.test","x":4102444800})"));
  auto ok = get("/upstream/whoami", h);
  ASSERT_EQ(ok.status, 200) << proxy.log() << server.log();
  EXPECT_EQ(ok.body, "{\"user\":\"alice\",\"email\":\"alice@example.test\"}\n");

  // Headers a client sends itself are replaced by nginx.
  h.set("X-Veskit-User", "owner");
  h.set("X-Veskit-Email", "owner@example.test");
  auto replaced = get("/upstream/whoami", h);
  EXPECT_EQ(replaced.status, 200);
  EXPECT_EQ(replaced.body, "{\"user\":\"alice\",\"email\":\"alice@example.test\"}\n");

  // An empty address is passed on empty.
  http::Headers bob;
  bob.set("Cookie", "veskit_session=" + sessionToken(R"({"u":"bob","e":"","x":4102444800})"));
  auto noEmail = get("/upstream/whoami", bob);
  EXPECT_EQ(noEmail.status, 200);
  EXPECT_EQ(noEmail.body, "{\"user\":\"bob\",\"email\":\"\"}\n");
}

}  // namespace
}  // namespace tq::e2e
