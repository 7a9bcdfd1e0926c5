// Sign-in through a real OpenID Connect provider (the oidc-provider package,
// tests/oidc) on loopback: login, the provider's login form, the callback,
// /auth/me, a bearer call with the provider's own access token, the owner
// policy by verified address, and logout, driven like a browser with a jar.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "auth_e2e_support.h"
#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/testing/body_limit.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kClientSecret = "test-client-secret";

// A browser's view: every answer's cookies go into the jar, redirects are
// returned rather than followed.
class Browser {
 public:
  Browser() {
    http::ClientOptions o;
    o.timeout = 20s;
    o.proxy = http::ProxyMode::None;
    o.redirect = [](const url::Url&, int, http::ClientRequest&) {
      return http::RedirectDecision{http::RedirectAction::UseLast, ""};
    };
    client_ = std::make_unique<http::HttpClient>(o);
  }

  http::ClientResponse send(const std::string& method, const std::string& address, const std::string& body = "",
                            http::Headers extra = {}) {
    http::ClientRequest req;
    req.method = method;
    req.url = address;
    req.header = extra;
    if (auto c = jar.header(hostPortOf(address)); !c.empty()) req.header.set("Cookie", c);
    if (!body.empty()) {
      req.header.set("Content-Type", "application/x-www-form-urlencoded");
      req.body = body;
    }
    auto resp = client_->send(Context::background(), req, tq::testing::kTestBodyLimit);
    if (!resp) {
      ADD_FAILURE() << method << " " << address << ": " << resp.error().text();
      return {};
    }
    jar.take(hostPortOf(address), resp->header.values("Set-Cookie"));
    return *resp;
  }
  http::ClientResponse get(const std::string& address, http::Headers extra = {}) {
    return send("GET", address, "", std::move(extra));
  }

  CookieJar jar;

 private:
  std::unique_ptr<http::HttpClient> client_;
};

// An address of a Location header, made absolute against `base`.
std::string absolute(const std::string& base, const std::string& location) {
  if (location.starts_with("http://") || location.starts_with("https://")) return location;
  return "http://" + hostPortOf(base) + location;
}

class OidcSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string node = findProgram("node");
    const std::string script = std::string(TQ_SOURCE_DIR) + "/tests/oidc/provider.js";
    const std::string modules = std::string(TQ_SOURCE_DIR) + "/tests/oidc/node_modules/oidc-provider";
    struct stat st{};
    TQ_REQUIRE_PEER(!node.empty(), "node");
    TQ_REQUIRE_PEER(::stat(modules.c_str(), &st) == 0, "the oidc-provider package (tests/oidc/node_modules)");
    ASSERT_FALSE(dir.path().empty());

    ASSERT_TRUE(provider.start({node, script}, {"OIDC_CLIENT_SECRET=" + std::string(kClientSecret)},
                               dir.path() + "/provider.log"));
    auto portLine = provider.readLine(20s);
    ASSERT_TRUE(portLine && portLine->starts_with("port ")) << provider.log();
    idp = "http://127.0.0.1:" + portLine->substr(5);

    ASSERT_TRUE(server.start({TQ_AUTH_E2E_SERVER_BIN},
                             {
                                 "SSO_BASE=" + idp + "/",
                                 "SSO_APP_SLUG=veskit-web",
                                 "SSO_CLIENT_ID=veskit-web",
                                 "SSO_CLIENT_SECRET=" + std::string(kClientSecret),
                                 "SSO_REDIRECT_URI=",
                                 "SESSION_SECRET=e2e-session-secret",
                                 "AUTH_SCOPE=all",
                                 "VESKIT_OWNER_SUB=",
                                 "VESKIT_OWNER_EMAIL=Alice@Example.test, owner@example.test",
                             },
                             dir.path() + "/server.log"));
    auto serverPort = server.readLine(20s);
    ASSERT_TRUE(serverPort && serverPort->starts_with("port ")) << server.log();
    site = "http://127.0.0.1:" + serverPort->substr(5);

    ASSERT_TRUE(provider.writeLine(site + "/auth/callback"));
    auto ready = provider.readLine(20s);
    ASSERT_TRUE(ready && *ready == "ready") << provider.log();
  }

  // Signs `login` in at the search server through the provider's form, as
  // a browser would; returns the callback's answer.
  http::ClientResponse signIn(Browser& b, const std::string& login, const std::string& password,
                              const std::string& next) {
    auto start = b.get(site + "/auth/login?next=" + next);
    EXPECT_EQ(start.status, 302);
    const std::string authorize = start.header.get("Location");
    EXPECT_TRUE(authorize.starts_with(idp + "/application/o/authorize/?client_id=veskit-web&")) << authorize;
    EXPECT_TRUE(b.jar.get(hostPortOf(site), "veskit_state"));

    auto toLogin = b.get(authorize);
    EXPECT_EQ(toLogin.status / 100, 3) << toLogin.body;
    const std::string interaction = absolute(idp, toLogin.header.get("Location"));
    EXPECT_NE(interaction.find("/interaction/"), std::string::npos) << interaction;
    EXPECT_EQ(b.get(interaction).status, 200);

    auto loggedIn = b.send("POST", interaction + "/login", "login=" + login + "&password=" + password);
    EXPECT_EQ(loggedIn.status / 100, 3) << loggedIn.body;
    auto resumed = b.get(absolute(idp, loggedIn.header.get("Location")));
    EXPECT_EQ(resumed.status / 100, 3) << resumed.body;
    const std::string callback = absolute(idp, resumed.header.get("Location"));
    EXPECT_TRUE(callback.starts_with(site + "/auth/callback?")) << callback;
    EXPECT_FALSE(queryMember(callback, "code").empty()) << callback;
    return b.get(callback);
  }

  // An access token of the provider for `b`'s signed-in provider session: the
  // test acts as the client once more and exchanges the code itself.
  std::string accessToken(Browser& b) {
    auto again = b.get(idp + "/application/o/authorize/?client_id=veskit-web&redirect_uri=" + escapedCallback() +
                       "&response_type=code&scope=openid+profile+email&state=e2e-state");
    std::string location = absolute(idp, again.header.get("Location"));
    // The provider may pass through its resume step once more.
    for (int hops = 0; hops < 3 && !location.starts_with(site); ++hops) {
      location = absolute(idp, b.get(location).header.get("Location"));
    }
    const std::string code = queryMember(location, "code");
    EXPECT_FALSE(code.empty()) << location;
    Browser direct;
    auto tok = direct.send("POST", idp + "/application/o/token/",
                           "client_id=veskit-web&client_secret=" + std::string(kClientSecret) + "&code=" + code +
                               "&grant_type=authorization_code&redirect_uri=" + escapedCallback());
    EXPECT_EQ(tok.status, 200) << tok.body;
    const auto at = tok.body.find("\"access_token\":\"");
    if (at == std::string::npos) return {};
    const auto from = at + 16;
    return tok.body.substr(from, tok.body.find('"', from) - from);
  }

  std::string escapedCallback() const {
    std::string out;
    for (char c : site + "/auth/callback") {
      if (c == ':') out += "%3A";
      else if (c == '/') out += "%2F";
      else out += c;
    }
    return out;
  }

  TempDir dir;
  Child provider;
  Child server;
  std::string idp;
  std::string site;
};

TEST_F(OidcSignIn, LoginCallbackMeBearerAndLogout) {
  Browser b;
  // Before sign-in the protected routes refuse.
  auto anonymous = b.get(site + "/api/search?q=dune");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, "{\"error\":\"sign-in required\",\"login\":\"/auth/login\"}\n");
  EXPECT_EQ(b.get(site + "/auth/me").status, 401);

  auto done = signIn(b, "alice", "alice-password", "%2Flibrary%3Ftab%3D2");
  ASSERT_EQ(done.status, 302) << done.body << server.log();
  EXPECT_EQ(done.header.get("Location"), "/library?tab=2");
  ASSERT_TRUE(b.jar.get(hostPortOf(site), "veskit_session"));

  auto me = b.get(site + "/auth/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, "{\"authenticated\":true,\"email\":\"alice@example.test\",\"owner\":true,\"user\":\"alice\"}\n");
  EXPECT_EQ(b.get(site + "/api/search?q=dune").status, 200);
  auto library = b.get(site + "/api/v1/library");
  EXPECT_EQ(library.status, 200);
  EXPECT_EQ(library.body, "{\"user\":\"alice\"}\n");
  EXPECT_EQ(library.header.get("Cache-Control"), "no-store, private");

  // The provider's access token, without any cookie, names the same user.
  const std::string token = accessToken(b);
  ASSERT_FALSE(token.empty());
  Browser tv;
  http::Headers bearer;
  bearer.set("Authorization", "Bearer " + token);
  auto meByToken = tv.get(site + "/auth/me", bearer);
  EXPECT_EQ(meByToken.status, 200) << server.log();
  EXPECT_EQ(meByToken.body,
            "{\"authenticated\":true,\"email\":\"alice@example.test\",\"owner\":true,\"user\":\"alice\"}\n");
  auto libraryByToken = tv.get(site + "/api/v1/library", bearer);
  EXPECT_EQ(libraryByToken.status, 200);
  EXPECT_EQ(libraryByToken.body, "{\"user\":\"alice\"}\n");
  http::Headers wrong;
  wrong.set("Authorization", "Bearer not-a-token-of-the-provider");
  EXPECT_EQ(tv.get(site + "/auth/me", wrong).status, 401);
  EXPECT_EQ(tv.get(site + "/api/v1/library", wrong).status, 404);

  // Logout ends the cookie session.
  auto out = b.get(site + "/auth/logout");
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.header.get("Location"), "/");
  EXPECT_FALSE(b.jar.get(hostPortOf(site), "veskit_session"));
  auto after = b.get(site + "/auth/me");
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, "{\"authenticated\":false}\n");
  EXPECT_EQ(b.get(site + "/api/v1/library").status, 404);
}

TEST_F(OidcSignIn, AnUnverifiedOwnerAddressIsNotTheOwner) {
  // mallory's account carries the listed owner address, unverified.
  Browser b;
  auto done = signIn(b, "mallory", "mallory-password", "%2F");
  ASSERT_EQ(done.status, 302) << done.body << server.log();
  auto me = b.get(site + "/auth/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, "{\"authenticated\":true,\"email\":\"owner@example.test\",\"owner\":false,\"user\":\"mallory\"}\n");
  auto library = b.get(site + "/api/v1/library");
  EXPECT_EQ(library.status, 404);
  EXPECT_EQ(library.body, "{\"error\":\"not found\"}\n");

  const std::string token = accessToken(b);
  ASSERT_FALSE(token.empty());
  Browser tv;
  http::Headers bearer;
  bearer.set("Authorization", "Bearer " + token);
  auto meByToken = tv.get(site + "/auth/me", bearer);
  EXPECT_EQ(meByToken.body,
            "{\"authenticated\":true,\"email\":\"owner@example.test\",\"owner\":false,\"user\":\"mallory\"}\n");
  EXPECT_EQ(tv.get(site + "/api/v1/library", bearer).status, 404);
}

TEST_F(OidcSignIn, ACallbackWithAnotherStateIsRefused) {
  Browser b;
  auto start = b.get(site + "/auth/login");
  ASSERT_EQ(start.status, 302);
  auto refused = b.get(site + "/auth/callback?code=whatever&state=not-the-state");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "sign-in expired or was tampered with; start again\n");
  auto noCode = b.get(site + "/auth/callback?error=access_denied&state=" +
                      b.jar.get(hostPortOf(site), "veskit_state").value_or(""));
  EXPECT_EQ(noCode.status, 400);
  EXPECT_EQ(noCode.body, "no authorization code returned\n");
  // A made-up code reaches the provider, which refuses it.
  auto badCode = b.get(site + "/auth/callback?code=made-up&state=" +
                       b.jar.get(hostPortOf(site), "veskit_state").value_or(""));
  EXPECT_EQ(badCode.status, 403);
  EXPECT_EQ(badCode.body, "sign-in was refused\n");
}

}  // namespace
}  // namespace tq::e2e
