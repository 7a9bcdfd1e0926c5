#include "search/link/egress/proxy.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/core/oneshot.h"
#include "platform/http/client.h"
#include "platform/http/raw_client_for_test.h"
#include "platform/http/tcp.h"
#include "platform/testing/body_limit.h"
#include "platform/testing/closed_port.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/own_socket.h"
#include "platform/testing/raw_origin.h"
#include "search/link/egress/client.h"
#include "search/link/egress/egress_test_support.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;
using http::testclient::RawConn;

uint16_t portOf(const std::string& addr) { return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))); }

class ProxyFixture : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(egressLimits limits) {
    running_.reset();
    auto p = newEgressProxy(testing::loopbackAdmitted(), limits);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    running_ = std::move(*p);
  }
  egressProxy& proxy() { return *running_->proxy; }
  uint16_t port() { return portOf(proxy().addr()); }

  // A client that sends everything through the proxy.
  http::HttpClient viaProxy() {
    http::ClientOptions o;
    o.proxy = http::ProxyMode::Fixed;
    o.proxyUrl = "http://" + proxy().addr();
    o.redirect = [](const url::Url&, int, http::ClientRequest&) {
      return http::RedirectDecision{http::RedirectAction::UseLast, {}};
    };
    o.timeout = 10s;
    return http::HttpClient(o);
  }

  // A connection that has asked the proxy, by a raw absolute-form request,
  // for /v.mp4 of a raw origin.
  RawConn askFor(const tq::testing::RawOrigin& origin) {
    RawConn c(port());
    if (!c.send(fmt::format(
            "GET http://origin.test:{}/v.mp4 HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n",
            origin.port()))) {
      c.close();
    }
    return c;
  }

  http::testclient::RawResponse raw(const std::string& request) {
    RawConn c(port());
    EXPECT_TRUE(c.send(request));
    return c.readResponse();
  }

  runningEgressProxyPtr running_;
};

TEST_F(ProxyFixture, FreshCountersAreZeroAndNotCounted) {
  auto r = raw("GET /__egress-stats HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.get("Content-Type"), "text/plain");
  EXPECT_EQ(r.body, "0 0");
  r = raw("POST /__egress-stats HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(r.body, "0 0");
  EXPECT_EQ(proxy().stats(), std::make_pair(int64_t{0}, int64_t{0}));
}

TEST_F(ProxyFixture, TunnelsOnlyToPublicHostsOnPorts443And80) {
  struct Case {
    std::string authority;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"origin.test:8443", 403, "port not permitted\n"},
      {"origin.test:22", 403, "port not permitted\n"},
      {"origin.test:0443", 403, "port not permitted\n"},
      {"origin.test:", 403, "port not permitted\n"},
      {"inside.test:443", 403, "refusing non-public address\n"},
      {"mixed.test:443", 403, "refusing non-public address\n"},
      {"unknown.test:443", 403, "refusing non-public address\n"},
      {"10.0.0.1:80", 403, "refusing non-public address\n"},
      {"[::1]:443", 403, "refusing non-public address\n"},
      {"inside.test", 403, "refusing non-public address\n"},  // no port: 443
  };
  int64_t refused = 0;
  for (const auto& c : cases) {
    auto r = raw("CONNECT " + c.authority + " HTTP/1.1\r\nHost: " + c.authority + "\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << c.authority;
    EXPECT_EQ(r.body, c.body) << c.authority;
    EXPECT_EQ(proxy().stats(), std::make_pair(int64_t{0}, ++refused)) << c.authority;
  }
}

TEST_F(ProxyFixture, UnreachableUpstreamIsRefusedWith502) {
  // Port 80 on loopback: only meaningful when nothing listens there.
  if (http::dialTcp(Context::background(), {testing::kLoopback4}, 80, 1s)) GTEST_SKIP() << "something listens on :80";
  auto r = raw("CONNECT origin.test:80 HTTP/1.1\r\nHost: origin.test:80\r\n\r\n");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "upstream unreachable\n");
  r = raw("CONNECT origin.test HTTP/1.1\r\nHost: origin.test\r\n\r\n");  // to 443
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(proxy().stats(), std::make_pair(int64_t{0}, int64_t{2}));
}

TEST_F(ProxyFixture, ForwardsAbsoluteFormWithoutFollowingRedirects) {
  tq::testing::FakeServer origin;
  origin.reply("/page", 200, "hello", "text/html");
  origin.handle("/moved", [](http::ResponseWriter& w, http::Request&) {
    w.header().set("Location", "http://inside.test/secret");
    w.writeHeader(302);
  });
  const std::string base = fmt::format("http://origin.test:{}", origin.port());
  auto client = viaProxy();

  http::ClientRequest req;
  req.url = base + "/page";
  req.header.set("X-Keep", "yes");
  req.header.set("Proxy-Authorization", "Basic c2VjcmV0");
  auto r = client.send(Context::background(), req, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header.get("Content-Type"), "text/html");
  auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.get("X-Keep"), "yes");
  EXPECT_FALSE(seen[0].header.has("Proxy-Authorization"));
  EXPECT_FALSE(seen[0].header.has("Proxy-Connection"));

  auto moved = client.get(Context::background(), base + "/moved", {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->header.get("Location"), "http://inside.test/secret");
  EXPECT_EQ(origin.requestCount("/moved"), 1u);
  EXPECT_EQ(proxy().stats(), std::make_pair(int64_t{2}, int64_t{0}));

  // POST bodies go along.
  http::ClientRequest post;
  post.method = "POST";
  post.url = base + "/page";
  post.body = "a=1&b=2";
  post.header.set("Content-Type", "application/x-www-form-urlencoded");
  ASSERT_TRUE(client.send(Context::background(), post, tq::testing::kTestBodyLimit).has_value());
  EXPECT_EQ(origin.requests().back().body, "a=1&b=2");
}

TEST_F(ProxyFixture, RefusesAbsoluteFormTargetsWithTheirTexts) {
  tq::testing::FakeServer origin;
  tq::testing::ClosedPort closed;
  const uint16_t dead = closed.port();
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET /page HTTP/1.1\r\nHost: x\r\n\r\n", 400, "absolute-form request required\n"},
      {"GET http://inside.test/ HTTP/1.1\r\nHost: inside.test\r\n\r\n", 403, "refusing non-public address\n"},
      {"GET http://127.0.0.2/ HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n", 403, "refusing non-public address\n"},
      {"GET http://nowhere.test/ HTTP/1.1\r\nHost: nowhere.test\r\n\r\n", 403, "refusing non-public address\n"},
      {"GET http://u:p@origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n", 403,
       "URLs with embedded credentials are not accepted\n"},
      {"GET ftp://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n", 403, "only http and https links work here\n"},
      {fmt::format("GET http://origin.test:{}/ HTTP/1.1\r\nHost: origin.test\r\n\r\n", dead), 502,
       "upstream unreachable\n"},
  };
  int64_t refused = 0;
  for (const auto& c : cases) {
    auto r = raw(c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
    EXPECT_EQ(proxy().stats(), std::make_pair(int64_t{0}, ++refused)) << c.request;
  }
}

// A body the proxy cuts, at its cap or because the upstream failed, must
// reach the caller broken, whatever the upstream's framing; a body of exactly
// the cap is whole.
TEST_F(ProxyFixture, ForwardedBodiesCutShortAreBrokenForTheCaller) {
  egressLimits limits;
  limits.bodyCap = 1000;
  start(limits);
  tq::testing::FakeServer origin;
  origin.reply("/long", 200, std::string(5000, 'b'), "application/octet-stream");
  auto chunked = [](size_t size, bool fails) {
    return [size, fails](http::ResponseWriter& w, http::Request&) {
      for (size_t sent = 0; sent < size; sent += 500) {
        (void)w.write(std::string(std::min<size_t>(500, size - sent), 'c'));
        (void)dynamic_cast<http::Flusher&>(w).flush();
      }
      if (fails) http::abortResponse();
    };
  };
  origin.handle("/chunked-long", chunked(5000, false));
  origin.handle("/chunked-at-cap", chunked(1000, false));
  origin.handle("/chunked-fails", chunked(500, true));
  struct Case {
    std::string path;
    size_t whole;  // the body size when it must arrive whole, 0 when broken
  };
  const Case cases[] = {
      {"/long", 0}, {"/chunked-long", 0}, {"/chunked-fails", 0}, {"/chunked-at-cap", 1000},
  };
  auto client = viaProxy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client.get(Context::background(), fmt::format("http://origin.test:{}{}", origin.port(), c.path), {}, tq::testing::kTestBodyLimit);
    if (c.whole == 0) {
      // Broken: a reset, with or without the bytes still in the proxy's
      // buffer, never a whole-looking answer.
      ASSERT_FALSE(r.has_value()) << "a cut body of " << r->body.size() << " bytes looked whole";
      EXPECT_FALSE(r.error().is(http::kTimeout)) << r.error().text();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->body, std::string(c.whole, 'c'));
    }
  }
  EXPECT_EQ(proxy().stats().first, 4);
}

// How a cut body ends for the caller: one that declared its length ends in
// order short of it (ffmpeg reports that for an HLS segment, where it takes a
// reset for the segment's end), one without a length can only be reset.
TEST_F(ProxyFixture, ACutBodyEndsInOrderOnlyWhenItsLengthShowsTheCut) {
  start({});
  tq::testing::FakeServer origin;
  origin.handle("/declared", [](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Length", "5000");
    (void)w.write(std::string(2000, 'd'));  // and the origin ends in order
  });
  origin.handle("/unframed", [](http::ResponseWriter& w, http::Request&) {
    (void)w.write(std::string(5000, 'u'));
    (void)dynamic_cast<http::Flusher&>(w).flush();
    http::abortResponse();
  });
  struct Case {
    std::string path;
    RawConn::End end;
  };
  for (const Case& c : {Case{"/declared", RawConn::End::orderly}, Case{"/unframed", RawConn::End::reset}}) {
    SCOPED_TRACE(c.path);
    RawConn conn(port());
    ASSERT_TRUE(conn.send(fmt::format("GET http://origin.test:{}{} HTTP/1.1\r\nHost: origin.test\r\n\r\n",
                                      origin.port(), c.path)));
    EXPECT_EQ(conn.readToEnd(), c.end);
  }
}

// An upstream that frames its answer by chunks and declares a length too:
// the chunks decide. The length goes no further, cuts nothing short, and a
// body that stops before its last chunk is reset like any cut body without
// a length of its own.
TEST_F(ProxyFixture, AChunkedAnswerIsFramedByItsChunksNotItsDeclaredLength) {
  std::string body(100000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  const std::string chunks = tq::testing::chunksOf(body, 4096);
  struct Case {
    const char* name;
    std::string length, rest;  // the declared length; what follows the chunks
    bool whole;
  };
  const Case cases[] = {
      {"the same length", "100000", std::string(tq::testing::kLastChunk), true},
      {"fewer bytes than the chunks carry", "1000", std::string(tq::testing::kLastChunk), true},
      {"more bytes than the chunks carry", "300000", std::string(tq::testing::kLastChunk), true},
      {"stops inside a chunk", "300000", "1000\r\nabc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tq::testing::RawOrigin origin("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " + c.length +
                                  "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + c.rest);
    ASSERT_NE(origin.port(), 0);
    RawConn conn = askFor(origin);
    ASSERT_TRUE(conn.ok());
    RawConn::End end = conn.readToEnd();
    auto r = conn.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.header.has("Content-Length")) << r.head;
    if (c.whole) {
      EXPECT_EQ(end, RawConn::End::orderly);
      EXPECT_TRUE(r.complete) << r.head;
      EXPECT_EQ(r.body.size(), body.size());
      EXPECT_TRUE(r.body == body);
    } else {
      EXPECT_EQ(end, RawConn::End::reset);
      EXPECT_FALSE(r.complete);
    }
  }
}

// An upstream whose last transfer coding is not chunked ends its answer by
// the close: a length it declares beside it goes no further and cuts
// nothing short; a coding libcurl knows (gzip) comes out decoded.
TEST_F(ProxyFixture, AnAnswerCodedOtherwiseThanInChunksRunsToTheCloseNotItsDeclaredLength) {
  std::string body(100000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  struct Case {
    const char* name;
    std::string coding, wire;
  };
  const Case cases[] = {
      {"identity", "identity", body},
      {"gzip", "gzip", tq::testing::gzipStored(body)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tq::testing::RawOrigin origin("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: " + c.coding +
                                  "\r\nContent-Length: 1000\r\n\r\n" + c.wire);
    ASSERT_NE(origin.port(), 0);
    RawConn conn = askFor(origin);
    ASSERT_TRUE(conn.ok());
    RawConn::End end = conn.readToEnd();
    auto r = conn.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.header.has("Content-Length")) << r.head;
    EXPECT_EQ(end, RawConn::End::orderly);
    EXPECT_TRUE(r.complete) << r.head;
    EXPECT_EQ(r.body.size(), body.size());
    EXPECT_TRUE(r.body == body);
  }
}

// Two different lengths leave the body's unknown: the caller gets a 502 of
// the proxy's own, never the upstream's lengths. So does an answer whose
// chunks come before another coding.
TEST_F(ProxyFixture, AnAnswerWithTwoLengthsIsABadGateway) {
  const std::string body = "helloworld0123456789";
  struct Case {
    const char* name;
    std::string method, framing, wire;
  };
  const Case cases[] = {
      {"two lines", "GET", "Content-Length: 5\r\nContent-Length: 7\r\n", body},
      {"one line", "GET", "Content-Length: 5, 7\r\n", body},
      {"head", "HEAD", "Content-Length: 5\r\nContent-Length: 7\r\n", ""},
      {"chunked before another coding", "GET", "Transfer-Encoding: chunked, identity\r\n",
       tq::testing::chunksOf(body, 4) + std::string(tq::testing::kLastChunk)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tq::testing::RawOrigin origin("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n" + c.framing + "\r\n" + c.wire);
    ASSERT_NE(origin.port(), 0);
    RawConn conn(port());
    ASSERT_TRUE(conn.send(fmt::format(
        "{} http://origin.test:{}/v.mp4 HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n", c.method,
        origin.port())));
    auto r = conn.readResponse(c.method == "HEAD");
    EXPECT_EQ(r.status, 502) << r.head;
    EXPECT_LE(r.header.values("Content-Length").size(), 1u) << r.head;
    EXPECT_NE(r.header.get("Content-Length"), "5, 7") << r.head;
    EXPECT_NE(r.header.get("Content-Type"), "video/mp4") << r.head;
  }
}

// Plain-http files stream whole, as they do through a tunnel: past 48 MiB,
// which once capped every forwarded answer.
TEST_F(ProxyFixture, ForwardedBodiesHaveNoCapOfTheirOwn) {
  tq::testing::FakeServer origin;
  std::string big((48 << 20) + 65537, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 241);
  origin.reply("/big", 200, big, "video/mp4");
  http::ClientOptions o;
  o.proxy = http::ProxyMode::Fixed;
  o.proxyUrl = "http://" + proxy().addr();
  http::HttpClient client(o);
  auto r = client.get(Context::withTimeout(Context::background(), 60s),
                      fmt::format("http://origin.test:{}/big", origin.port()), {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body.size(), big.size());
  EXPECT_TRUE(r->body == big);
}

// The forwarding's limit in all is the tunnel's: a body still flowing when
// it passes is cut there.
TEST_F(ProxyFixture, AForwardedBodyEndsAtTheLimitInAll) {
  egressLimits limits;
  limits.tunnelMax = 500ms;
  start(limits);
  tq::testing::FakeServer origin;
  std::atomic<bool> originCut{false};
  OneShot ended;
  origin.handle("/drip", [&](http::ResponseWriter& w, http::Request& r) {
    int i = 0;
    while (i < 200 && w.write("drop\n") && dynamic_cast<http::Flusher&>(w).flush() && !r.ctx->waitFor(50ms)) ++i;
    originCut = i < 200;  // the proxy let go of it before its end
    ended.fire();
  });
  http::ClientOptions o;
  o.proxy = http::ProxyMode::Fixed;
  o.proxyUrl = "http://" + proxy().addr();
  http::HttpClient client(o);
  auto r = client.get(Context::withTimeout(Context::background(), 30s),
                      fmt::format("http://origin.test:{}/drip", origin.port()), {}, tq::testing::kTestBodyLimit);
  if (r) EXPECT_LT(r->body.size(), 200u * 5);
  ASSERT_TRUE(ended.waitUntil(std::chrono::steady_clock::now() + 20s));
  EXPECT_TRUE(originCut);
}

// A caller that stops reading a forwarded body must not hold the relay and
// its upstream for good: after the tunnel's idle without taking a byte it is
// dropped, and the upstream connection ends with it.
TEST_F(ProxyFixture, ACallerThatStopsReadingIsDroppedAndTheUpstreamWithIt) {
  egressLimits limits;
  limits.tunnelIdle = 500ms;
  start(limits);
  OneShot upstreamEnded;  // outlives the origin, whose handler fires it
  tq::testing::FakeServer origin;
  origin.handle("/endless", [&](http::ResponseWriter& w, http::Request&) {
    const std::string piece(64 << 10, 'e');
    for (int i = 0; i < 16384 && w.write(piece) && dynamic_cast<http::Flusher&>(w).flush(); ++i) {
    }
    upstreamEnded.fire();
  });
  RawConn c(port());
  int small = 16 << 10;
  ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(c.send(
      fmt::format("GET http://origin.test:{}/endless HTTP/1.1\r\nHost: origin.test\r\n\r\n", origin.port())));
  auto status = c.readLine();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, "HTTP/1.1 200 OK");
  // From here on the caller reads nothing.
  ASSERT_TRUE(upstreamEnded.waitUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(c.readToEnd(), RawConn::End::reset);
}

// The forwarding's socket to the host has the receive buffer it set, not
// one the kernel grows with the traffic: a caller that stalls leaves no more
// than that of the host's bytes parked in it.
TEST_F(ProxyFixture, TheSocketToTheHostKeepsTheReceiveBufferItSet) {
  OneShot arrived, checked;  // outlive the origin, whose handler waits on them
  std::atomic<int> upstreamPort{0};
  tq::testing::FakeServer origin;
  origin.handle("/file", [&](http::ResponseWriter& w, http::Request& r) {
    upstreamPort = std::stoi(r.remoteAddr.substr(r.remoteAddr.rfind(':') + 1));
    (void)w.write(std::string(1 << 20, 'f'));
    (void)dynamic_cast<http::Flusher&>(w).flush();
    arrived.fire();
    (void)checked.waitUntil(std::chrono::steady_clock::now() + 30s);
  });
  RawConn c(port());
  ASSERT_TRUE(
      c.send(fmt::format("GET http://origin.test:{}/file HTTP/1.1\r\nHost: origin.test\r\n\r\n", origin.port())));
  ASSERT_TRUE(arrived.waitUntil(std::chrono::steady_clock::now() + 30s));
  const int toHost = tq::testing::ownSocket(static_cast<uint16_t>(upstreamPort.load()), origin.port());
  EXPECT_GE(toHost, 0);
  EXPECT_EQ(tq::testing::receiveBufferOf(toHost), tq::testing::receiveBufferAfterSetting(kRelayReceiveBuffer));
  checked.fire();
}

TEST_F(ProxyFixture, SlowHeadersAreGivenUp) {
  egressLimits limits;
  limits.headerWait = 300ms;
  start(limits);
  tq::testing::FakeServer origin;
  origin.handle("/slow", [](http::ResponseWriter& w, http::Request& r) {
    r.ctx->waitFor(5s);
    w.writeHeader(200);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = raw(fmt::format("GET http://origin.test:{}/slow HTTP/1.1\r\nHost: origin.test\r\n\r\n", origin.port()));
  EXPECT_EQ(r.status, 502);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

}  // namespace
}  // namespace tq::search
