// The byte proxy, the page reader and the announce proxy of the real
// tq-bridge, against origins and a real tracker at the namespace's
// public-looking address.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "../hangup_ignored.h"
#include "../nginx_front.h"
#include "bridge_e2e_support.h"
#include "platform/http/raw_client_for_test.h"
#include "platform/http/request.h"
#include "platform/http/resolver.h"
#include "platform/http/server.h"
#include "platform/http/udp.h"
#include "platform/sys/file.h"
#include "platform/sys/ip.h"
#include "platform/testing/body_limit.h"
#include "platform/testing/raw_origin.h"
#include "platform/url/escape.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 7919) & 0xff);
  return s;
}

// 64 KiB of zeros as gzip -9 sends them: 96 bytes.
std::string gzippedZeros() {
  std::string s("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xed\xc1\x01\x01\x00\x00\x00\x80\x90\xfe\xaf\xee\x08\x0a", 24);
  s.append(63, '\0');
  s.append("\x6a\xeb\x8e\x97\xd7\x00\x00\x01\x00", 9);
  return s;
}
// /gzipped answers them whatever it was asked for, and keeps the
// Accept-Encoding it was asked with.
std::mutex gzippedMu;
std::string gzippedAskedWith;

// /slow-page tells it was asked, and answers only once released (or after
// ten seconds).
std::atomic<bool> slowPageAsked{false};
std::atomic<bool> releaseSlowPage{false};
// /slow-file sends kSlowFile bytes over about two seconds.
constexpr int64_t kSlowFile = 1 << 20;
std::atomic<bool> slowFileAsked{false};

void originRoutes(http::ResponseWriter& w, http::Request& r) {
  const std::string& p = r.url.path;
  if (p == "/slow-page") {
    slowPageAsked = true;
    for (int i = 0; i < 1000 && !releaseSlowPage; ++i) std::this_thread::sleep_for(10ms);
    w.header().set("Content-Type", "text/html");
    (void)w.write("<a href=\"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567\">m</a>");
  } else if (p == "/slow-file") {
    static const std::string body = pattern(kSlowFile);
    w.header().set("Content-Type", "application/x-test");
    w.writeHeader(200);
    auto* flush = dynamic_cast<http::Flusher*>(&w);
    for (size_t off = 0; off < body.size(); off += kSlowFile / 8) {
      if (!w.write(std::string_view(body).substr(off, kSlowFile / 8)) || !flush->flush()) return;
      slowFileAsked = true;
      std::this_thread::sleep_for(250ms);
    }
  } else if (p == "/file.bin") {
    static const std::string body = pattern(10 * kMiB);
    w.header().set("Content-Type", "application/x-test");
    w.header().set("X-Secret", "not copied");
    w.writeHeader(200);
    for (size_t off = 0; off < body.size(); off += 256 * 1024) {
      if (!w.write(std::string_view(body).substr(off, 256 * 1024))) return;
    }
  } else if (p == "/cut-file") {
    // No length, the first half, then a reset.
    static const std::string body = pattern(2 * kMiB);
    w.header().set("Content-Type", "application/x-test");
    w.writeHeader(200);
    (void)w.write(std::string_view(body).substr(0, kMiB));
    (void)dynamic_cast<http::Flusher&>(w).flush();
    http::abortResponse();
  } else if (p == "/gzipped") {
    {
      std::lock_guard<std::mutex> lock(gzippedMu);
      gzippedAskedWith = r.header.get("Accept-Encoding");
    }
    w.header().set("Content-Type", "application/x-test");
    w.header().set("Content-Encoding", "gzip");
    (void)w.write(gzippedZeros());
  } else if (p == "/missing") {
    w.header().set("Content-Type", "text/plain");
    w.writeHeader(404);
    (void)w.write("no such file here");
  } else if (p == "/to-private") {
    w.header().set("Location", "http://127.0.0.1:1/secret");
    w.writeHeader(302);
    (void)w.write("moved");
  } else if (p == "/to-file") {
    w.header().set("Location", "/file.bin");
    w.writeHeader(302);
  } else if (p == "/page") {
    w.header().set("Content-Type", "text/html");
    (void)w.write(
        "<html><title>Free &amp; Open</title><body>"
        "<a href=\"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&amp;dn=Big%20Buck%20Bunny\">m</a>"
        "<a href=\"https://files.example/bbb.torrent\">t</a></body></html>");
  } else if (p == "/page-1252") {
    // A page in windows-1252, as many torrent sites still serve: é is 0xE9,
    // the dash 0x96, not UTF-8.
    w.header().set("Content-Type", "text/html; charset=windows-1252");
    (void)w.write(
        "<html><title>Caf\xe9 \x96 Cin\xe9ma</title><body>"
        "<a href=\"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&amp;dn=Caf\xe9&amp;tr=udp\">m</a>"
        "<a href=\"https://files.example/Am\xe9lie.torrent?x=1\">t</a></body></html>");
  } else if (p == "/empty-page") {
    w.header().set("Content-Type", "text/html");
    (void)w.write("<html><title>Nothing</title><body>no links at all</body></html>");
  } else if (p == "/blocked") {
    w.writeHeader(403);
    (void)w.write("bot check");
  } else {
    w.writeHeader(404);
  }
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TQ_REQUIRE_NAMESPACE();
    ASSERT_TRUE(origin_.ok());
  }
  void startBridge(std::vector<std::string> flags = {}) { ASSERT_TRUE(bridge_.start(dir_, std::move(flags))) << bridge_.log(); }
  std::string proxied(const std::string& address, std::string_view route = "/bridge/iptv") const {
    return bridge_.base() + std::string(route) + "?u=" + url::queryEscape(address);
  }
  TempDir dir_{"tq-bridge-e2e"};
  Bridge bridge_;
  Origin origin_{originRoutes};
  static http::ClientOptions direct() {
    http::ClientOptions o;
    o.proxy = http::ProxyMode::None;
    return o;
  }
  http::HttpClient client_{direct()};
};

TEST_F(FetchTest, ByteProxyStreamsTheOriginAndChargesBothBudgetsTwice) {
  startBridge();
  auto r = client_.get(Context::background(), proxied(origin_.url("/file.bin")), {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r->header.get("Content-Type"), "application/x-test");
  EXPECT_EQ(r->header.get("X-Secret"), "");
  EXPECT_TRUE(r->body == pattern(10 * kMiB)) << "body of " << r->body.size() << " bytes differs";
  EXPECT_EQ(bridge_.healthNumberWhen("budget_used", 20 * kMiB), 20 * kMiB);
  EXPECT_EQ(bridge_.healthNumberWhen("iptv_budget_used", 20 * kMiB), 20 * kMiB);

  // A redirect to a public host is followed.
  auto via = client_.get(Context::background(), proxied(origin_.url("/to-file")), {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(via);
  EXPECT_EQ(via->body.size(), static_cast<size_t>(10 * kMiB));

  // HEAD goes upstream as HEAD and moves no body.
  const int64_t before = bridge_.healthNumberWhen("iptv_budget_used", 40 * kMiB);
  EXPECT_EQ(before, 40 * kMiB);
  http::ClientRequest head;
  head.method = "HEAD";
  head.url = proxied(origin_.url("/file.bin"));
  auto h = client_.send(Context::background(), head, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(bridge_.healthNumber("iptv_budget_used"), before);
  http::ClientRequest post;
  post.method = "POST";
  post.url = proxied(origin_.url("/file.bin"));
  auto p = client_.send(Context::background(), post, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 405);
  EXPECT_EQ(p->header.get("Allow"), "GET, HEAD");
}

// An origin that compresses its answer though it was asked for the bytes as
// they are: the client gets them as they were sent, with their
// Content-Encoding, and both budgets are charged for the bytes that crossed
// the wire, not for what they inflate to.
TEST_F(FetchTest, ByteProxyRelaysAndChargesACompressedAnswerAsSent) {
  startBridge();
  http::ClientRequest req;
  req.url = proxied(origin_.url("/gzipped"));
  req.header.set("Accept-Encoding", "gzip");  // so that this client hands the body on as it came
  auto r = client_.send(Context::background(), req, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.get("Content-Encoding"), "gzip");
  EXPECT_EQ(r->header.get("Content-Type"), "application/x-test");
  EXPECT_TRUE(r->body == gzippedZeros()) << "a body of " << r->body.size() << " bytes";
  {
    std::lock_guard<std::mutex> lock(gzippedMu);
    EXPECT_EQ(gzippedAskedWith, "identity");
  }
  const int64_t charged = 2 * static_cast<int64_t>(gzippedZeros().size());
  EXPECT_EQ(bridge_.healthNumberWhen("iptv_budget_used", charged), charged);
  EXPECT_EQ(bridge_.healthNumber("budget_used"), charged);
}

TEST_F(FetchTest, ByteProxyRefusalsAndOriginAnswers) {
  startBridge();
  struct Case {
    std::string target;  // query after "?", already encoded
    int status;
    std::string body;
    bool cors;
  } cases[] = {
      {"", 400, "missing u\n", false},
      {"u=" + url::queryEscape("ftp://192.88.99.1/file"), 400, "u must be an http(s) URL\n", false},
      {"u=" + url::queryEscape("http:///nohost"), 400, "u must be an http(s) URL\n", false},
      {"u=" + url::queryEscape("http://192.168.1.10/file"), 403, "refusing non-public address\n", false},
      {"u=" + url::queryEscape("http://127.0.0.1:1/file"), 403, "refusing non-public address\n", false},
      {"u=" + url::queryEscape("http://no-such-host.invalid/file"), 403, "refusing non-public address\n", false},
      {"u=" + url::queryEscape(origin_.url("/missing")), 404, "no such file here", true},
      {"u=" + url::queryEscape(origin_.url("/to-private")), 302, "moved", true},
      {"u=" + url::queryEscape("http://192.88.99.1:1/closed"), 502, "upstream unreachable\n", false},
  };
  for (const auto& c : cases) {
    auto r = client_.get(Context::background(), bridge_.base() + "/bridge/iptv?" + c.target, {}, tq::testing::kTestBodyLimit);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
    EXPECT_EQ(r->header.get("Access-Control-Allow-Origin"), c.cors ? "*" : "") << c.target;
    EXPECT_EQ(r->header.get("Location"), "") << c.target;
  }
}

// The byte proxy answers under the site's origin, where the sign-in cookie
// goes along with a navigation: no answer of it, relayed or its own, may run
// as a page of the site, and none is typed by sniffing the origin's bytes.
TEST_F(FetchTest, ByteProxyAnswersNeverRunAsPagesOfTheSite) {
  startBridge();
  const std::string page = "<html><body><script>fetch('/auth/me')</script></body></html>";
  tq::testing::RawOrigin untyped(
      fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", page.size(), page),
      *parseIp(kPeerIp));
  ASSERT_NE(untyped.port(), 0);
  struct Case {
    std::string name, method, url;
    int status;
    std::string type, body;
    bool relayed;  // an origin's answer, with the open cross-origin header
  };
  const Case cases[] = {
      {"a typed page keeps its type", "GET", proxied(origin_.url("/page")), 200, "text/html", "", true},
      {"an untyped page is not sniffed", "GET", proxied(untyped.url() + "/evil"), 200, "application/octet-stream",
       page, true},
      {"nor is its head", "HEAD", proxied(untyped.url() + "/evil"), 200, "application/octet-stream", "", true},
      {"an origin's error keeps its type", "GET", proxied(origin_.url("/missing")), 404, "text/plain",
       "no such file here", true},
      {"our refusal", "GET", bridge_.base() + "/bridge/iptv", 400, "text/plain; charset=utf-8", "missing u\n", false},
      {"a refused address", "GET", proxied("http://127.0.0.1:1/x"), 403, "text/plain; charset=utf-8",
       "refusing non-public address\n", false},
      {"a wrong method", "POST", proxied(origin_.url("/page")), 405, "text/plain; charset=utf-8",
       "method not allowed\n", false},
      {"an unreachable origin", "GET", proxied("http://192.88.99.1:1/closed"), 502, "text/plain; charset=utf-8",
       "upstream unreachable\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::ClientRequest req;
    req.method = c.method;
    req.url = c.url;
    auto r = client_.send(Context::background(), req, tq::testing::kTestBodyLimit);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header.values("Content-Type"), std::vector<std::string>{c.type});
    EXPECT_EQ(r->header.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->header.get("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(r->header.get("Access-Control-Allow-Origin"), c.relayed ? "*" : "");
    if (!c.body.empty()) EXPECT_EQ(r->body, c.body);
  }
}

TEST_F(FetchTest, ATransferCutByTheBudgetIsBrokenForTheClient) {
  // Start the month with all but 3 MiB of a 1 GiB byte-proxy budget spent.
  const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  const std::string month = fmt::format("{:04d}-{:02d}", static_cast<int>(today.year()), static_cast<unsigned>(today.month()));
  ASSERT_TRUE(mkdirAll(dir_.path() + "/state", 0755));
  ASSERT_TRUE(writeFileAtomic(dir_.path() + "/state/budget.json.iptv",
                              R"({"month":")" + month + R"(","used":)" + std::to_string(kGiB - 3 * kMiB) + "}"));
  startBridge({"-iptv-budget-gib", "1"});
  auto r = client_.get(Context::background(), proxied(origin_.url("/file.bin")), {}, tq::testing::kTestBodyLimit);
  ASSERT_FALSE(r) << "a cut transfer must not look complete (got " << (r ? r->body.size() : 0) << " bytes)";
  EXPECT_TRUE(r.error().is(http::kBodyRead)) << r.error().text();
  EXPECT_GE(bridge_.healthNumber("iptv_budget_used"), kGiB);
  EXPECT_LT(bridge_.healthNumber("iptv_budget_used"), kGiB + 2 * kMiB);

  auto next = client_.get(Context::background(), proxied(origin_.url("/file.bin")), {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 503);
  EXPECT_EQ(next->body, "iptv relay budget exhausted\n");
  auto page = client_.get(Context::background(), proxied(origin_.url("/page"), "/bridge/page"), {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 503);
  EXPECT_EQ(page->body, "relay budget exhausted\n");
}

// Over HTTP/1.0, which nginx speaks to its upstream by default, an answer
// without a length ends with the connection: only a reset keeps a transfer
// the origin cut from passing for a whole file, behind nginx and straight.
TEST_F(FetchTest, ATransferTheOriginCutIsBrokenBehindNginxAndStraight) {
  TQ_REQUIRE_PEER(!findProgram("nginx").empty(), "nginx");
  TQ_REQUIRE_PEER(!findProgram("curl").empty(), "curl");
  startBridge();
  NginxFront front;
  ASSERT_TRUE(front.start(dir_, {.bridge = "127.0.0.1:" + std::to_string(bridge_.port())})) << front.log();
  const std::string cut = "/bridge/iptv?u=" + url::queryEscape(origin_.url("/cut-file"));
  struct Case {
    std::string name, base, proto;
  };
  const Case cases[] = {
      {"behind nginx", front.base(), "--http1.1"},
      {"straight over HTTP/1.1", bridge_.base(), "--http1.1"},
      {"straight over HTTP/1.0", bridge_.base(), "--http1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const curlOutcome got = curlGet(dir_, c.base + cut, c.proto);
    EXPECT_NE(got.rc, 0) << "a cut transfer came through as whole: " << got.bytes << " bytes";
    EXPECT_LT(got.bytes, static_cast<size_t>(2 * kMiB));
  }
  // The same route and proxy deliver a whole file whole.
  const curlOutcome whole = curlGet(dir_, front.base() + "/bridge/iptv?u=" + url::queryEscape(origin_.url("/file.bin")),
                                    "--http1.1");
  EXPECT_EQ(whole.rc, 0) << whole.error << front.log();
  EXPECT_EQ(whole.bytes, static_cast<size_t>(10 * kMiB));
}

TEST_F(FetchTest, PageLinks) {
  startBridge();
  auto r = client_.get(Context::background(), proxied(origin_.url("/page"), "/bridge/page"), {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r->body, R"({"source":")" + origin_.url("/page") +
                         R"(","title":"Free \u0026 Open","links":[{"url":"https://files.example/bbb.torrent","kind":"torrent","name":"bbb.torrent"},)"
                         R"({"url":"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567\u0026dn=Big%20Buck%20Bunny","kind":"magnet","name":"Big Buck Bunny"}]})"
                         "\n");
  const int64_t pageBytes = bridge_.healthNumber("iptv_budget_used");
  EXPECT_GT(pageBytes, 200);
  EXPECT_EQ(bridge_.healthNumber("budget_used"), 0) << "page reads charge the byte-proxy budget only";

  auto empty = client_.get(Context::background(), proxied(origin_.url("/empty-page"), "/bridge/page"), {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 404);
  EXPECT_EQ(empty->body, "{\"error\":\"no magnet or .torrent link found on that page\"}\n");
  EXPECT_GT(bridge_.healthNumber("iptv_budget_used"), pageBytes) << "an empty page is still charged";

  auto blocked = client_.get(Context::background(), proxied(origin_.url("/blocked"), "/bridge/page"), {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, 502);
  EXPECT_EQ(blocked->body,
            "{\"error\":\"that page answered 403 Forbidden \u2014 it may be behind a bot check, so open it in a tab "
            "and paste the magnet instead\"}\n");
  auto unreachable = client_.get(Context::background(), proxied("http://192.88.99.1:1/", "/bridge/page"), {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(unreachable->status, 502);
  EXPECT_EQ(unreachable->body, "{\"error\":\"could not reach that page\"}\n");
}

// A byte that is not UTF-8 neither hides the title nor cuts a link: each is
// answered as one replacement character in its place.
TEST_F(FetchTest, APageInWindows1252KeepsItsTitleAndWholeLinks) {
  startBridge();
  auto r = client_.get(Context::background(), proxied(origin_.url("/page-1252"), "/bridge/page"), {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, R"({"source":")" + origin_.url("/page-1252") +
                         R"(","title":"Caf\ufffd \ufffd Cin\ufffdma","links":[)"
                         R"({"url":"https://files.example/Am\ufffdlie.torrent?x=1","kind":"torrent","name":"Am\ufffdlie.torrent"},)"
                         R"({"url":"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567\u0026dn=Caf\ufffd\u0026tr=udp",)"
                         R"("kind":"magnet","name":"Caf\ufffd"}]})"
                         "\n");
}

TEST_F(FetchTest, APageFetchHoldsItsSlotUntilItEnds) {
  startBridge({"-per-ip", "1"});
  slowPageAsked = false;
  releaseSlowPage = false;
  auto first = std::async(std::launch::async, [&] {
    http::HttpClient c(direct());
    return c.get(Context::background(), proxied(origin_.url("/slow-page"), "/bridge/page"), {}, tq::testing::kTestBodyLimit);
  });
  for (int i = 0; i < 500 && !slowPageAsked; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(slowPageAsked) << "the first fetch never reached the origin";
  // The second request from the same address while the first is fetching.
  auto second = client_.get(Context::background(), proxied(origin_.url("/page"), "/bridge/page"), {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 429);
  EXPECT_EQ(second->body, "too many concurrent relays\n");
  releaseSlowPage = true;
  auto firstAnswer = first.get();
  ASSERT_TRUE(firstAnswer);
  EXPECT_EQ(firstAnswer->status, 200);
  // Once the first handler has returned its slot is back (the answer can
  // reach the client a moment before that).
  int after = 0;
  for (int i = 0; i < 100 && after != 200; ++i) {
    auto third = client_.get(Context::background(), proxied(origin_.url("/page"), "/bridge/page"), {}, tq::testing::kTestBodyLimit);
    ASSERT_TRUE(third);
    after = third->status;
    if (after != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(after, 200);
}

// Behind the loopback proxy, the addresses of one IPv6 /64 are one client:
// they share its slots, and another /64 has slots of its own.
TEST_F(FetchTest, OneIPv6Slash64SharesOneClientsSlots) {
  startBridge({"-per-ip", "1"});
  slowPageAsked = false;
  releaseSlowPage = false;
  auto pageFor = [&](http::HttpClient& c, const std::string& page, const std::string& client) {
    http::ClientRequest req;
    req.url = proxied(origin_.url(page), "/bridge/page");
    req.header.set("X-Forwarded-For", client);
    return c.send(Context::background(), req, tq::testing::kTestBodyLimit);
  };
  auto first = std::async(std::launch::async, [&] {
    http::HttpClient c(direct());
    return pageFor(c, "/slow-page", "2001:db8:1:2::1");
  });
  for (int i = 0; i < 500 && !slowPageAsked; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(slowPageAsked) << "the first fetch never reached the origin";
  auto sameNet = pageFor(client_, "/page", "2001:db8:1:2:aaaa:bbbb:cccc:dddd");
  ASSERT_TRUE(sameNet);
  EXPECT_EQ(sameNet->status, 429);
  EXPECT_EQ(sameNet->body, "too many concurrent relays\n");
  auto otherNet = pageFor(client_, "/page", "2001:db8:1:3::1");
  ASSERT_TRUE(otherNet);
  EXPECT_EQ(otherNet->status, 200) << otherNet->body;
  releaseSlowPage = true;
  auto firstAnswer = first.get();
  ASSERT_TRUE(firstAnswer);
  EXPECT_EQ(firstAnswer->status, 200);
}

TEST_F(FetchTest, AnnounceToARealTracker) {
  const std::string node = findProgram("node");
  const std::string script = std::string(TQ_BRIDGE_PEERS) + "/tracker.mjs";
  TQ_REQUIRE_PEER(!node.empty() && std::filesystem::exists(std::string(TQ_BRIDGE_PEERS) + "/node_modules/bittorrent-tracker"),
                  "node with the bittorrent-tracker package (tests/bridge-peers)");
  Child tracker;
  ASSERT_TRUE(tracker.start({node, script, kPeerIp, "0"}, {}, dir_.path() + "/tracker.log"));
  auto line = tracker.readLine(20s);
  ASSERT_TRUE(line && line->rfind("listening ", 0) == 0) << tracker.log();
  const std::string announce = "http://" + std::string(kPeerIp) + ":" + line->substr(10) + "/announce";
  startBridge();

  // A seeder announces itself straight to the tracker.
  const std::string ih = "0123456789abcdef0123456789abcdef01234567";
  std::string rawHash;
  for (size_t i = 0; i < ih.size(); i += 2) rawHash.push_back(static_cast<char>(std::stoi(ih.substr(i, 2), nullptr, 16)));
  auto seed = client_.get(Context::background(), announce + "?info_hash=" + url::queryEscape(rawHash) +
                                                     "&peer_id=-XX0001-aaaaaaaaaaaa&port=51413&uploaded=0&downloaded=0"
                                                     "&left=0&event=started&compact=1", {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(seed && seed->status == 200) << tracker.log();

  auto r = client_.get(Context::background(), bridge_.base() + "/bridge/announce?ih=%20" + std::string("0123456789ABCDEF0123456789ABCDEF01234567") +
                                                   "%20&tr=" + url::queryEscape(announce + "#frag"), {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r->header.get("Content-Type"), "application/json");
  EXPECT_NE(r->body.find(R"({"host":"192.88.99.1","port":51413})"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(R"("interval":)"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(R"("seeders":)"), std::string::npos) << r->body;

  struct Case {
    std::string query, want;
  } cases[] = {
      {"ih=0123&tr=" + url::queryEscape(announce), R"({"peers":null,"error":"bad infohash"})"},
      {"ih=0123456789abcdef0123456789abcdef0123456g&tr=" + url::queryEscape(announce),
       R"({"peers":null,"error":"bad infohash"})"},
      {"ih=" + ih + "&tr=" + url::queryEscape("udp://192.88.99.1:6969"), R"j({"peers":null,"error":"tracker must be http(s)"})j"},
      {"ih=" + ih + "&tr=" + url::queryEscape("http://127.0.0.1:1/announce"), R"({"peers":null,"error":"tracker not permitted"})"},
      {"ih=" + ih + "&tr=" + url::queryEscape("http://192.88.99.1:1/announce"), R"({"peers":null,"error":"tracker unreachable"})"},
  };
  for (const auto& c : cases) {
    auto a = client_.get(Context::background(), bridge_.base() + "/bridge/announce?" + c.query, {}, tq::testing::kTestBodyLimit);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, c.want + "\n") << c.query;
  }
}

// Whether a new connection to the bridge is refused (its listener closed)
// within a few seconds.
bool listenerCloses(int port) {
  for (int i = 0; i < 200; ++i) {
    http::testclient::RawConn c(static_cast<uint16_t>(port));
    if (!c.ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string savedBudget(const TempDir& dir, std::string_view file) {
  return readFile(dir.path() + "/state/" + std::string(file)).value_or("(missing)");
}

TEST_F(FetchTest, SigtermLetsARunningTransferFinishBeforeTheBudgetsAreWritten) {
  startBridge();
  slowFileAsked = false;
  auto transfer = std::async(std::launch::async, [&] {
    http::HttpClient c(direct());
    return c.get(Context::background(), proxied(origin_.url("/slow-file")), {}, tq::testing::kTestBodyLimit);
  });
  for (int i = 0; i < 500 && !slowFileAsked; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(slowFileAsked) << "the transfer never started";
  ASSERT_TRUE(bridge_.terminate());
  EXPECT_TRUE(listenerCloses(bridge_.port())) << "the bridge still accepts connections after SIGTERM";

  auto r = transfer.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == pattern(kSlowFile)) << "body of " << r->body.size() << " bytes differs";
  auto status = bridge_.waitExit(5s);
  ASSERT_TRUE(status) << "the bridge did not end once the transfer was done";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // Written after the transfer: every byte of it is counted.
  const std::string used = R"("used":)" + std::to_string(2 * kSlowFile);
  EXPECT_NE(savedBudget(dir_, "budget.json").find(used), std::string::npos) << savedBudget(dir_, "budget.json");
  EXPECT_NE(savedBudget(dir_, "budget.json.iptv").find(used), std::string::npos)
      << savedBudget(dir_, "budget.json.iptv");
}

// A hang-up ends the bridge the same orderly way: what was counted is
// written before the process ends.
TEST_F(FetchTest, SighupWritesTheBudgetsLikeSigterm) {
  startBridge();
  http::HttpClient c(direct());
  auto r = c.get(Context::background(), proxied(origin_.url("/file.bin")), {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->status, 200);
  const int64_t used = 2 * 10 * kMiB;
  ASSERT_EQ(bridge_.healthNumberWhen("budget_used", used), used);
  ASSERT_TRUE(bridge_.signal(SIGHUP));
  auto status = bridge_.waitExit(10s);
  ASSERT_TRUE(status) << "the bridge still runs 10 seconds after SIGHUP";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << bridge_.log();
  const std::string written = R"("used":)" + std::to_string(used);
  EXPECT_NE(savedBudget(dir_, "budget.json").find(written), std::string::npos) << savedBudget(dir_, "budget.json");
  EXPECT_NE(savedBudget(dir_, "budget.json.iptv").find(written), std::string::npos)
      << savedBudget(dir_, "budget.json.iptv");
}

// Started under nohup, the bridge keeps ignoring hang-ups; SIGTERM still
// ends it in order.
TEST_F(FetchTest, StartedUnderNohupAHangUpIsIgnoredAndSigtermStillEndsInOrder) {
  const std::string nohup = findProgram("nohup");
  TQ_REQUIRE_PEER(!nohup.empty(), "nohup");
  ASSERT_TRUE(bridge_.start(dir_, {}, {nohup})) << bridge_.log();
  expectHangUpIgnored(bridge_.pid(), [&] {
    auto r = client_.get(Context::background(), bridge_.base() + "/bridge/health", {}, tq::testing::kTestBodyLimit);
    return r.has_value() && r->status == 200;
  });
  ASSERT_TRUE(bridge_.terminate());
  auto status = bridge_.waitExit(10s);
  ASSERT_TRUE(status) << "the bridge still runs 10 seconds after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << bridge_.log();
}

// A budget that cannot be written at the end is a failed end, for the
// service manager to see: its folder has become a file.
TEST_F(FetchTest, AFailedLastBudgetWriteEndsWithStatusOne) {
  startBridge();
  std::error_code none;  // the folder may not have been made yet
  std::filesystem::rename(dir_.path() + "/state", dir_.path() + "/state.moved", none);
  dir_.write("state", "not a folder");
  ASSERT_TRUE(bridge_.terminate());
  auto status = bridge_.waitExit(10s);
  ASSERT_TRUE(status) << "the bridge still runs 10 seconds after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << "\n" << bridge_.log();
  EXPECT_NE(bridge_.log().find("budget: persist " + dir_.path() + "/state/budget.json: "), std::string::npos)
      << bridge_.log();
}

TEST_F(FetchTest, SigtermCutsARequestThatOutlastsFiveSeconds) {
  startBridge();
  slowPageAsked = false;
  releaseSlowPage = false;
  auto fetch = std::async(std::launch::async, [&] {
    http::HttpClient c(direct());
    return c.get(Context::background(), proxied(origin_.url("/slow-page"), "/bridge/page"), {}, tq::testing::kTestBodyLimit);
  });
  for (int i = 0; i < 500 && !slowPageAsked; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(slowPageAsked) << "the page fetch never reached the origin";
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(bridge_.terminate());
  auto status = bridge_.waitExit(9s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  releaseSlowPage = true;
  ASSERT_TRUE(status) << "the bridge still runs 9 seconds after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_GE(took, 4500ms) << "the request was not given its grace";
  auto r = fetch.get();
  EXPECT_FALSE(r && r->status == 200) << "the cut request must not look answered";
  EXPECT_NE(savedBudget(dir_, "budget.json").find(R"("used":0)"), std::string::npos);
  EXPECT_NE(savedBudget(dir_, "budget.json.iptv").find(R"("used":0)"), std::string::npos);
}

TEST_F(FetchTest, AKeptAliveConnectionHasNoIdleLimit) {
  startBridge();
  http::testclient::RawConn c(static_cast<uint16_t>(bridge_.port()));
  ASSERT_TRUE(c.ok());
  const std::string health = "GET /bridge/health HTTP/1.1\r\nHost: bridge\r\n\r\n";
  ASSERT_TRUE(c.send(health));
  EXPECT_EQ(c.readResponse().status, 200);
  // Longer than the 10-second limit on reading a request's header, which
  // starts only with the next request's first byte.
  std::this_thread::sleep_for(11s);
  ASSERT_TRUE(c.send(health));
  EXPECT_EQ(c.readResponse().status, 200);
}

// A name server at the namespace's address that reads every query and never
// answers, counting them and keeping the first label of each name asked.
class SilentNameServer {
 public:
  SilentNameServer() {
    auto s = http::bindUdp(*parseIp(kPeerIp), 53);
    if (!s) return;
    socket_ = std::move(*s);
    thread_ = std::thread([this] {
      char buf[1500];
      for (ssize_t n; (n = ::recv(socket_.fd(), buf, sizeof buf, 0)) >= 0 && !stop_;) {
        ++queries_;
        // The question's name follows the 12-byte header, its first label
        // first, after its length byte.
        if (n > 13 && 13 + static_cast<unsigned char>(buf[12]) <= n) {
          std::lock_guard<std::mutex> lock(mu_);
          firstLabels_.emplace(buf + 13, static_cast<unsigned char>(buf[12]));
        }
      }
    });
  }
  ~SilentNameServer() {
    stop_ = true;
    ::shutdown(socket_.fd(), SHUT_RDWR);  // wakes the blocked recv
    socket_.close();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return thread_.joinable(); }
  int queries() const { return queries_.load(); }
  // How many different names were asked, told apart by their first label.
  int names() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(firstLabels_.size());
  }

 private:
  http::UdpSocket socket_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::mutex mu_;
  std::set<std::string> firstLabels_;  // guarded by mu_
};

// A launcher for the bridge: a mount namespace whose resolv.conf (written
// into `dir`) sends every lookup to the silent name server and has the system
// resolver wait a minute for it. `hosts` (lines of "address names"), when
// given, joins localhost in the hosts file there, which answers its names
// without asking a name server.
std::vector<std::string> behindSilentNameServer(const TempDir& dir, const std::string& hosts = "") {
  const std::string conf =
      dir.write("resolv.conf", std::string("nameserver ") + kPeerIp + "\noptions timeout:30 attempts:2\n");
  std::string mounts = "mount --bind " + conf + " /etc/resolv.conf";
  if (!hosts.empty()) {
    mounts += " && mount --bind " + dir.write("hosts", "127.0.0.1 localhost\n" + hosts) + " /etc/hosts";
  }
  return {"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c", mounts + " && exec \"$0\" \"$@\""};
}

// Name lookups run under the request's context. Behind the silent name
// server the announce still answers within its 12-second limit, and a page
// fetch whose client leaves gives its slot back instead of waiting for the
// lookup.
TEST_F(FetchTest, ALookupThatNeverAnswersIsBoundByTheRequest) {
  SilentNameServer dns;
  ASSERT_TRUE(dns.ok()) << "cannot listen on " << kPeerIp << ":53";
  ASSERT_TRUE(bridge_.start(dir_, {"-per-ip", "1"}, behindSilentNameServer(dir_))) << bridge_.log();

  http::ClientOptions o = direct();
  o.timeout = 50s;  // the lookup alone would take a minute
  http::HttpClient c(o);
  const auto asked = std::chrono::steady_clock::now();
  auto a = c.get(Context::background(), bridge_.base() + "/bridge/announce?ih=0123456789abcdef0123456789abcdef01234567&tr=" +
                                            url::queryEscape("http://tracker.silent.test/announce"), {}, tq::testing::kTestBodyLimit);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->body, "{\"peers\":null,\"error\":\"tracker not permitted\"}\n");
  EXPECT_LT(took, 30s) << "the announce waited for the lookup past its limit";
  EXPECT_GT(dns.queries(), 0) << "the lookup never reached the name server";

  // A page fetch whose client leaves while its name is being looked up.
  const int before = dns.queries();
  {
    http::testclient::RawConn leaving(static_cast<uint16_t>(bridge_.port()));
    ASSERT_TRUE(leaving.send("GET /bridge/page?u=" + url::queryEscape("http://page.silent.test/") +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    for (int i = 0; i < 500 && dns.queries() == before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(dns.queries(), before) << "the page's lookup never started";
  }  // the client hangs up
  // Its one slot comes back: the next request is answered, not refused.
  int status = 429;
  for (int i = 0; i < 100 && status == 429; ++i) {
    auto next = c.get(Context::background(), proxied("http://192.88.99.1:1/", "/bridge/page"), {}, tq::testing::kTestBodyLimit);
    ASSERT_TRUE(next);
    status = next->status;
    if (status == 429) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 502) << "the slot stayed with a client that left";
}

// The threads of a process, as /proc lists them.
int threadsOf(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// A lookup's thread outlives the request that gave up on it, for as long as
// the name server takes, so the lookups in flight are bounded for the
// process. More announces at once than the bound, each for a name the silent
// name server never answers: the bridge holds no more threads than its own,
// one per request and one per place, and every announce, with a place or
// waiting for one, answers its failure once its 12 seconds are up.
TEST_F(FetchTest, LookupsInFlightAreBoundedForTheProcess) {
  SilentNameServer dns;
  ASSERT_TRUE(dns.ok()) << "cannot listen on " << kPeerIp << ":53";
  ASSERT_TRUE(bridge_.start(dir_, {}, behindSilentNameServer(dir_))) << bridge_.log();
  const std::string announce = "/bridge/announce?ih=0123456789abcdef0123456789abcdef01234567&tr=";
  const std::string notPermitted = "{\"peers\":null,\"error\":\"tracker not permitted\"}\n";
  {
    // Once through an announce that looks nothing up, so the threads every
    // request uses exist before the count is taken.
    http::HttpClient c(direct());
    auto r = c.get(Context::background(), bridge_.base() + announce + url::queryEscape("http://127.0.0.1/announce"), {}, tq::testing::kTestBodyLimit);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->body, notPermitted);
  }
  const int own = threadsOf(bridge_.pid());
  ASSERT_GT(own, 0);

  std::atomic<bool> measuring{true};
  std::atomic<int> peak{0};
  std::thread monitor([&] {
    while (measuring) {
      peak = std::max(peak.load(), threadsOf(bridge_.pid()));
      std::this_thread::sleep_for(20ms);
    }
  });
  constexpr int kAnnounces = http::kMaxLookupsInFlight + 36;
  std::vector<std::unique_ptr<http::testclient::RawConn>> conns;
  std::vector<std::chrono::steady_clock::time_point> sent;
  for (int i = 0; i < kAnnounces; ++i) {
    // Each from a client of its own (as the loopback proxy names it), so
    // that only the bound of the process holds them back.
    auto c = std::make_unique<http::testclient::RawConn>(static_cast<uint16_t>(bridge_.port()));
    ASSERT_TRUE(c->send("GET " + announce + url::queryEscape("http://t" + std::to_string(i) + ".silent.test/announce") +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 198.51.100." + std::to_string(i + 1) +
                        "\r\n\r\n"));
    sent.push_back(std::chrono::steady_clock::now());
    conns.push_back(std::move(c));
  }
  // When each answer arrives, watching all of them at once.
  std::vector<std::optional<std::chrono::nanoseconds>> took(kAnnounces);
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (int left = kAnnounces; left > 0 && std::chrono::steady_clock::now() < until;) {
    std::vector<pollfd> fds;
    std::vector<int> which;
    for (int i = 0; i < kAnnounces; ++i) {
      if (!took[i]) {
        fds.push_back({conns[i]->fd(), POLLIN, 0});
        which.push_back(i);
      }
    }
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      took[which[k]] = std::chrono::steady_clock::now() - sent[which[k]];
      --left;
    }
  }
  measuring = false;
  monitor.join();
  for (int i = 0; i < kAnnounces; ++i) {
    ASSERT_TRUE(took[i]) << "announce " << i << " was never answered";
    EXPECT_GE(*took[i], 11s) << "announce " << i << " gave up before its limit";
    auto r = conns[i]->readResponse();
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, notPermitted) << i;
  }
  EXPECT_GT(dns.queries(), 0) << "the lookups never reached the name server";
  EXPECT_GT(peak.load(), own + http::kMaxLookupsInFlight) << "the announces did not run at once";
  EXPECT_LE(peak.load(), own + kAnnounces + http::kMaxLookupsInFlight)
      << "more lookup threads than places (" << own << " threads before " << kAnnounces << " announces)";
}

// One client (as the reverse proxy on loopback names it) sends 100 announces
// at once for names behind the silent name server. Its lookups hold only its
// own share of the places: the name server hears of no more of its names
// than that, and the bridge holds no more threads than its own, one per
// request and one per place of that share. Meanwhile a second client's page
// fetch, whose host the hosts file answers, still finds a place and is
// answered while every announce is still waiting for its name.
TEST_F(FetchTest, OneClientsSilentLookupsLeaveOtherClientsAPlace) {
  SilentNameServer dns;
  ASSERT_TRUE(dns.ok()) << "cannot listen on " << kPeerIp << ":53";
  ASSERT_TRUE(bridge_.start(dir_, {}, behindSilentNameServer(dir_, std::string(kPeerIp) + " origin.answers.test\n")))
      << bridge_.log();
  const std::string announce = "/bridge/announce?ih=0123456789abcdef0123456789abcdef01234567&tr=";
  const std::string notPermitted = "{\"peers\":null,\"error\":\"tracker not permitted\"}\n";
  std::string page = origin_.url("/page");
  page.replace(page.find(kPeerIp), std::string_view(kPeerIp).size(), "origin.answers.test");
  auto fetchPage = [&](http::HttpClient& c, const std::string& address) {
    http::ClientRequest req;
    req.url = proxied(address, "/bridge/page");
    req.header.set("X-Forwarded-For", "198.51.100.2");
    return c.send(Context::background(), req, tq::testing::kTestBodyLimit);
  };
  http::HttpClient warm(direct());
  {
    // Once through each route without a lookup, so the threads every
    // request uses exist before the count is taken.
    auto a = warm.get(Context::background(), bridge_.base() + announce + url::queryEscape("http://127.0.0.1/announce"), {}, tq::testing::kTestBodyLimit);
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_EQ(a->body, notPermitted);
    auto p = fetchPage(warm, origin_.url("/page"));
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_EQ(p->status, 200) << p->body;
  }
  const int own = threadsOf(bridge_.pid());
  ASSERT_GT(own, 0);

  std::atomic<int> peak{0};
  std::jthread monitor([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      peak = std::max(peak.load(), threadsOf(bridge_.pid()));
      std::this_thread::sleep_for(20ms);
    }
  });
  constexpr int kAnnounces = 100;
  std::vector<std::unique_ptr<http::testclient::RawConn>> conns;
  for (int i = 0; i < kAnnounces; ++i) {
    auto c = std::make_unique<http::testclient::RawConn>(static_cast<uint16_t>(bridge_.port()));
    ASSERT_TRUE(c->send("GET " + announce + url::queryEscape("http://t" + std::to_string(i) + ".silent.test/announce") +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 198.51.100.1\r\n\r\n"));
    conns.push_back(std::move(c));
  }
  // Until the client's lookups have reached the name server and no more
  // names come: with every place open to one client that would be all the
  // places of the process.
  for (int i = 0; i < 500 && dns.names() < http::kMaxLookupsPerClient; ++i) std::this_thread::sleep_for(10ms);
  for (int seen = -1; seen != dns.names();) {
    seen = dns.names();
    std::this_thread::sleep_for(500ms);
  }
  auto unanswered = [&] {
    int n = 0;
    for (const auto& c : conns) {
      pollfd p{c->fd(), POLLIN, 0};
      n += ::poll(&p, 1, 0) == 0 ? 1 : 0;
    }
    return n;
  };
  ASSERT_EQ(unanswered(), kAnnounces) << "announces answered before their lookups could have ended";

  http::ClientOptions o = direct();
  o.timeout = 30s;  // a lookup that waits for a place waits until a silent one returns, a minute
  http::HttpClient second(o);
  auto r = fetchPage(second, page);
  const int stillWaiting = unanswered();
  ASSERT_TRUE(r) << "the second client's page fetch: " << r.error().text();
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_NE(r->body.find("Big Buck Bunny"), std::string::npos) << r->body;
  EXPECT_EQ(stillWaiting, kAnnounces) << "the second client waited for the first one's lookups to give up";

  for (size_t i = 0; i < conns.size(); ++i) {
    pollfd p{conns[i]->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "announce " << i << " was never answered";
    auto a = conns[i]->readResponse();
    EXPECT_EQ(a.status, 200) << i;
    EXPECT_EQ(a.body, notPermitted) << i;
  }
  monitor.request_stop();
  monitor.join();
  EXPECT_GT(dns.names(), 0) << "the lookups never reached the name server";
  EXPECT_LE(dns.names(), http::kMaxLookupsPerClient) << "one client looked up more names at once than its share";
  // Besides: the second client's handler and its lookup.
  EXPECT_LE(peak.load(), own + kAnnounces + http::kMaxLookupsPerClient + 2)
      << "more lookup threads than one client's places (" << own << " threads before " << kAnnounces << " announces)";
}

}  // namespace
}  // namespace tq::e2e
