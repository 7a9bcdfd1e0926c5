// Both programs behind nginx with the README's site file (deploy/nginx.conf)
// under one https origin, https://app.example with a certificate of a test
// authority, in headless Chromium driven over its DevTools pipe: sign-in
// through a real OpenID Connect provider (tests/oidc), an outside page
// relayed by the bridge that must not act as the site, game files read
// cross-origin byte for byte, a signed-in answer after logout, and the
// WebSocket relay's echo. The process runs in a network namespace of its own
// (bridge_e2e_support.h): nginx takes ports 443 and 80 of the public-looking
// address, the outside origins and the echo peer listen there too, and the
// provider and both programs on loopback.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../bridge/bridge_e2e_support.h"
#include "../nginx_front.h"
#include "../test_certificates.h"
#include "chromium.h"
#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/sys/encoding.h"
#include "platform/testing/raw_origin.h"
#include "platform/url/escape.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kSite = "https://app.example";
constexpr const char* kClientSecret = "browser-client-secret";

// A page that reads /auth/me as whoever shows it and writes what it read
// into itself, synchronously, so that it is there once the page has loaded.
constexpr std::string_view kHostilePage =
    "<!doctype html><html><head><title>untouched</title></head><body><script>"
    "var x = new XMLHttpRequest(); x.open('GET', '/auth/me', false); x.send();"
    "document.body.textContent = 'read ' + x.status + ' ' + x.responseText;"
    "</script></body></html>";

// Bytes of a game file: every byte value, in an order no text decoding keeps.
std::string gameBytes() {
  std::string s(300 * 1024, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 167 + i / 251) & 0xff);
  return s;
}

// An answer with no Content-Type, by hand (our server would name one).
std::string untypedAnswer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

void originRoutes(http::ResponseWriter& w, http::Request& r) {
  const std::string& p = r.url.path;
  if (p == "/evil.html") {
    w.header().set("Content-Type", "text/html");
    (void)w.write(kHostilePage);
  } else if (p == "/game.zip") {
    w.header().set("Content-Type", "application/zip");
    (void)w.write(gameBytes());
  } else if (p == "/emulator.html") {
    // Another site's page, from which the game files are read.
    w.header().set("Content-Type", "text/html");
    (void)w.write("<!doctype html><title>emulator</title>");
  } else {
    w.writeHeader(404);
  }
}

// `text` with each "%NAME%" of `values` replaced.
std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

std::string viaBridge(const std::string& address) { return kSite + "/bridge/iptv?u=" + url::queryEscape(address); }

// The servers, the outside origins and the browser, started once for all
// the cases (each case has a browser context of its own).
struct Stack {
  // "" once everything is up, else what did not come up.
  std::string start(const std::string& chromium, const std::string& node) {
    if (!origin.ok() || echo.port() == 0 || untypedPage.port() == 0 || untypedGame.port() == 0) {
      return "the outside origins could not listen";
    }
    auto cert = makeTestCertificate(dir.path(), "app.example");
    if (!cert) return "openssl: " + tq::testing::readText(dir.path() + "/openssl.log");
    // The browser and the provider start while the rest comes up.
    if (!browser.start(chromium, dir.path(),
                       {"--host-resolver-rules=MAP app.example " + std::string(kPeerIp),
                        "--ignore-certificate-errors-spki-list=" + cert->spki})) {
      return "chromium did not start";
    }
    if (!provider.start({node, std::string(TQ_SOURCE_DIR) + "/tests/oidc/provider.js"},
                        {"OIDC_CLIENT_SECRET=" + std::string(kClientSecret)}, dir.path() + "/provider.log")) {
      return "the provider did not start";
    }
    if (!bridge.start(dir)) return "tq-bridge did not come up: " + bridge.log();
    auto portLine = provider.readLine(20s);
    if (!portLine || !portLine->starts_with("port ")) return "the provider did not come up: " + provider.log();
    const std::string idp = "http://127.0.0.1:" + portLine->substr(5);
    auto ready = provider.writeLine(kSite + "/auth/callback") ? provider.readLine(20s) : std::nullopt;
    if (!ready || *ready != "ready") return "the provider was not ready: " + provider.log();

    const std::string search = startSearch(searchChild, dir,
                                           {
                                               "SSO_BASE=" + idp + "/",
                                               "SSO_CLIENT_ID=veskit-web",
                                               "SSO_CLIENT_SECRET=" + std::string(kClientSecret),
                                               "SSO_REDIRECT_URI=" + kSite + "/auth/callback",
                                               "SESSION_SECRET=browser-session-secret",
                                               "AUTH_SCOPE=all",
                                               "VESKIT_OWNER_SUB=sub-alice-0001",
                                           });
    if (search.empty()) return "tq-search did not come up: " + searchChild.log();

    const std::string web = dir.path() + "/web";
    if (!std::filesystem::create_directory(web) || ::chmod(web.c_str(), 0755) != 0) return "cannot make " + web;
    std::ofstream(web + "/index.html") << "<!doctype html><title>tq</title>";
    if (!front.start(dir, {.search = search,
                           .bridge = "127.0.0.1:" + std::to_string(bridge.port()),
                           .webRoot = web,
                           .tlsAddress = kPeerIp,
                           .certificate = cert})) {
      return "nginx did not come up: " + front.log();
    }
    return "";
  }

  TempDir dir{"tq-browser-e2e"};
  Origin origin{originRoutes};
  tq::testing::RawOrigin untypedPage{untypedAnswer(kHostilePage), *parseIp(kPeerIp)};
  tq::testing::RawOrigin untypedGame{untypedAnswer(gameBytes()), *parseIp(kPeerIp)};
  TcpEcho echo;
  Child provider;
  Child searchChild;
  Bridge bridge;
  NginxFront front;
  Chromium browser;
};

class BrowserTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { stack_.reset(); }

  void SetUp() override {
    TQ_REQUIRE_NAMESPACE();
    const std::string chromium = findProgram("chromium");
    TQ_REQUIRE_PEER(!chromium.empty(), "chromium");
    TQ_REQUIRE_PEER(!findProgram("nginx").empty(), "nginx");
    TQ_REQUIRE_PEER(!findProgram("openssl").empty(), "openssl");
    const std::string node = findProgram("node");
    TQ_REQUIRE_PEER(!node.empty(), "node");
    const std::string modules = std::string(TQ_SOURCE_DIR) + "/tests/oidc/node_modules/oidc-provider";
    TQ_REQUIRE_PEER(std::filesystem::exists(modules), "the oidc-provider package (tests/oidc/node_modules)");
    if (!stack_) {
      stack_ = std::make_unique<Stack>();
      problem_ = stack_->start(chromium, node);
    }
    ASSERT_EQ(problem_, "");
    // The first command waits for the browser.
    ASSERT_TRUE(tab.open(stack_->browser)) << tab.error() << stack_->browser.log();
  }

  // Signs alice in as a person would: the site's sign-in link, the
  // provider's form, back to the site's page.
  void signIn() {
    ASSERT_EQ(tab.navigate(kSite + "/auth/login?next=%2Findex.html"), "");
    const std::string form = tab.value("location.href").str();
    ASSERT_NE(form.find("/interaction/"), std::string::npos) << form;
    tab.value(
        "document.querySelector('input[name=login]').value = 'alice';"
        "document.querySelector('input[name=password]').value = 'alice-password';"
        "document.forms[0].submit(); true");
    ASSERT_EQ(tab.waitLoad(), "");
    ASSERT_EQ(tab.value("location.href").str(), kSite + "/index.html") << stack_->searchChild.log();
  }

  // The status and body of a fetch of `path` from the page shown.
  std::pair<int, std::string> fetch(const std::string& path) {
    const json::Value v =
        tab.value(filled("fetch(%PATH%).then(async r => [r.status, await r.text()])", {{"%PATH%", jsonString(path)}}));
    if (v.items().size() != 2) return {0, ""};
    return {std::stoi(std::string(v.items()[0].numberText())), v.items()[1].str()};
  }

  static inline std::unique_ptr<Stack> stack_;
  static inline std::string problem_;
  Tab tab;
};

TEST_F(BrowserTest, SignInOverHttpsKeepsASecureSessionCookie) {
  // Plain http only sends the browser to https.
  ASSERT_EQ(tab.navigate("http://app.example/index.html"), "");
  EXPECT_EQ(tab.value("location.href").str(), kSite + "/index.html");
  EXPECT_EQ(fetch("/auth/me").first, 401);
  EXPECT_EQ(fetch("/api/categories").first, 401);

  ASSERT_NO_FATAL_FAILURE(signIn());
  EXPECT_EQ(fetch("/auth/me"),
            std::make_pair(200, std::string("{\"authenticated\":true,\"email\":\"alice@example.test\",\"owner\":true,"
                                            "\"user\":\"alice\"}\n")));
  const json::Value cookies = tab.cookies();
  const json::Value* session = nullptr;
  for (const auto& c : cookies.items()) {
    if (c.find("name")->str() == "veskit_session") session = &c;
  }
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->find("domain")->str(), "app.example");
  EXPECT_EQ(session->find("path")->str(), "/");
  EXPECT_TRUE(session->find("secure")->boolean());
  EXPECT_TRUE(session->find("httpOnly")->boolean());
  EXPECT_EQ(session->find("sameSite")->str(), "Lax");
  // The page's script cannot read it.
  EXPECT_EQ(tab.value("document.cookie.includes('veskit_session')").boolean(), false);
}

// A signed-in owner is sent to an outside page through the bridge (a
// top-level navigation, so the session cookie goes along): whatever the page
// is, its script must not run as the site and read what the owner may.
TEST_F(BrowserTest, ARelayedOutsidePageDoesNotRunAsTheSite) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  struct Page {
    std::string name, address;
    bool shown;  // a document the browser shows, not one it takes for a download
  };
  const Page pages[] = {
      {"typed text/html", stack_->origin.url("/evil.html"), true},
      {"untyped", stack_->untypedPage.url() + "/evil", false},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.name);
    ASSERT_EQ(tab.navigate(kSite + "/index.html"), "");
    const std::string outcome = tab.navigate(viaBridge(p.address));
    const std::string html = tab.html();
    // What the browser shows is the relayed page, its script not run; a
    // download (refused here) leaves the site's page as it was.
    if (p.shown) {
      EXPECT_EQ(outcome, "");
      EXPECT_NE(html.find("<title>untouched</title>"), std::string::npos) << html;
    } else {
      EXPECT_EQ(outcome, "net::ERR_ABORTED") << html;
    }
    EXPECT_EQ(html.find("authenticated"), std::string::npos) << outcome << "\n" << html;
  }
}

// An emulator on another site reads game files through the bridge as an
// ArrayBuffer, typed or not by their origin.
TEST_F(BrowserTest, AGameFileArrivesByteForByteCrossOrigin) {
  ASSERT_EQ(tab.navigate(stack_->origin.url("/emulator.html")), "");
  const std::pair<std::string, std::string> files[] = {
      {"typed", stack_->origin.url("/game.zip")},
      {"untyped", stack_->untypedGame.url() + "/game.bin"},
  };
  for (const auto& [name, address] : files) {
    SCOPED_TRACE(name);
    const json::Value v = tab.value(filled(
        "fetch(%URL%).then(r => r.arrayBuffer()).then(b => {"
        "  const u = new Uint8Array(b); let s = '';"
        "  for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode.apply(null, u.subarray(i, i + 0x8000));"
        "  return btoa(s).replace(/\\+/g, '-').replace(/\\//g, '_').replace(/=+$/, '');"
        "})",
        {{"%URL%", jsonString(viaBridge(address))}}));
    ASSERT_TRUE(v.isString());
    auto bytes = base64UrlDecode(v.str());
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(bytes->size(), gameBytes().size());
    EXPECT_TRUE(*bytes == gameBytes()) << "the game file's bytes differ";
  }
}

// With sign-in required everywhere, what a signed-in caller was answered is
// asked for again after logout: neither the browser nor a cache on the way
// may answer it in place of the server.
TEST_F(BrowserTest, ASignedInAnswerIsNotServedAfterLogout) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_EQ(fetch("/api/categories").first, 200);
  ASSERT_EQ(tab.navigate(kSite + "/auth/logout"), "");
  EXPECT_EQ(tab.value("location.href").str(), kSite + "/");
  EXPECT_EQ(fetch("/auth/me").first, 401);
  EXPECT_EQ(fetch("/api/categories").first, 401);
}

// The site's page opens the relay at its own origin; nginx passes the
// upgrade, the host and the client on, and a public TCP peer's echo comes back.
TEST_F(BrowserTest, TheWebSocketRelayEchoesThroughNginx) {
  ASSERT_EQ(tab.navigate(kSite + "/index.html"), "");
  const json::Value v = tab.value(filled(
      "new Promise(done => {"
      "  const ws = new WebSocket('wss://app.example/bridge/socket'); ws.binaryType = 'arraybuffer';"
      "  const sent = new Uint8Array(1000).map((_, i) => (i * 7) & 0xff); let hello = null; const got = [];"
      "  ws.onopen = () => ws.send(JSON.stringify({proto: 'tcp', host: %HOST%, port: %PORT%}));"
      "  ws.onmessage = e => {"
      "    if (hello === null) { hello = e.data; ws.send(sent); return; }"
      "    got.push(...new Uint8Array(e.data));"
      "    if (got.length >= sent.length) { ws.close(); done([hello, got.every((b, i) => b === sent[i]), got.length]); }"
      "  };"
      "  ws.onclose = e => done(['closed ' + e.code + ' ' + e.reason, false, got.length]);"
      "})",
      {{"%HOST%", jsonString(kPeerIp)}, {"%PORT%", std::to_string(stack_->echo.port())}}));
  ASSERT_EQ(v.items().size(), 3u) << stack_->browser.log();
  EXPECT_EQ(v.items()[0].str(), "{\"ok\":true}") << stack_->bridge.log() << stack_->front.log();
  EXPECT_TRUE(v.items()[1].boolean());
  EXPECT_EQ(v.items()[2].numberText(), "1000");
}

}  // namespace
}  // namespace tq::e2e
