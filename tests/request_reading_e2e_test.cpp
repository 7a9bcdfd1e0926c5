// How the real tq-search reads request bodies, over raw loopback sockets: a
// client's pace never holds a thread (bodies declared and never sent, bodies
// half sent), a body that stops ends its request, what is not body (chunk
// lines, trailers) stays bounded, refused transfer codings end the
// connection, and the routes' own body limits still hold. The guarded egress
// proxy, the same program's other server, refuses the same framings.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth_e2e_support.h"
#include "raw_requests.h"
#include "request_reading_checks.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;
using http::testclient::RawConn;
using http::testclient::RawResponse;

constexpr const char* kSecret = "request-reading-session-secret";
constexpr const char* kOwnerSub = "owner-sub";
constexpr int kClients = 300;
constexpr size_t kEndless = 64 << 20;

// Waits, polling, for a condition, at most `limit`; it only keeps a stuck
// test from hanging.
template <class F>
bool waitFor(F cond, std::chrono::milliseconds limit = 60s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

std::string post(std::string_view target, std::string_view lines) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(lines) + "\r\n";
}

std::string length(size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }
constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";

std::string chunk(std::string_view data) {
  return fmt::format("{:x}\r\n", data.size()) + std::string(data) + "\r\n";
}

std::string ownerCookie() {
  return "Cookie: veskit_session=" + sessionToken(kSecret, "alice", kOwnerSub) + "\r\n";
}

std::string added(int n) { return fmt::format("{{\"key\":\"tt{:07}\",\"ok\":true}}\n", n); }

class RequestReadingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both ends of every client connection are in this process and its child.
    ASSERT_TRUE(raiseOpenFiles(4 * kClients));
    addr_ = startSearch(child_, dir_,
                        {"SSO_BASE=http://127.0.0.1:9", "SSO_CLIENT_ID=request-reading-e2e",
                         "SSO_CLIENT_SECRET=secret", std::string("SESSION_SECRET=") + kSecret, "AUTH_SCOPE=all",
                         std::string("VESKIT_OWNER_SUB=") + kOwnerSub, "VESKIT_OWNER_EMAIL="});
    ASSERT_FALSE(addr_.empty()) << child_.log();
    port_ = static_cast<uint16_t>(std::stoi(addr_.substr(addr_.find(':') + 1)));
  }

  // The server's threads once it has answered a first request.
  int restThreads() {
    RawConn c(port_);
    EXPECT_TRUE(c.send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(answerOf(c).status, 200);
    return procFigures(child_.pid()).threads;
  }

  TempDir dir_{"tq-request-reading-e2e"};
  Child child_;
  std::string addr_;
  uint16_t port_ = 0;
};

// The route answers without reading the body, and a rest this large is not
// read away: each answer goes out at once and its connection closes, with
// no thread left waiting for bytes the client never sends.
TEST_F(RequestReadingE2E, DeclaredBodiesThatNeverComeAreAnsweredAndClosed) {
  const int rest = restThreads();
  std::vector<RawConn> conns;
  conns.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    conns.emplace_back(port_);
    ASSERT_TRUE(conns.back().ok());
    ASSERT_TRUE(conns.back().send(post("/api/health", length(1000000))));
  }
  EXPECT_EQ(answeredThenClosed(conns), kClients);
  const int threads = procFigures(child_.pid()).threads;
  EXPECT_LT(threads, rest + kThreadSlack) << "at rest " << rest;
}

// Small bodies are read before a handler thread is taken: while hundreds of
// clients are in the middle of theirs, none of them holds a thread and the
// server serves others; once whole, each is stored.
TEST_F(RequestReadingE2E, HalfSentBodiesHoldNoThreadsAndAreServedOnceWhole) {
  const int rest = restThreads();
  const std::string head = post("/api/v1/library", ownerCookie() + "Content-Type: application/json\r\n" + length(1024));
  std::vector<std::string> items;
  std::vector<RawConn> conns;
  conns.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    items.push_back(libraryItem(i, 1024));
    conns.emplace_back(port_);
    ASSERT_TRUE(conns.back().ok());
    ASSERT_TRUE(conns.back().send(head + items.back().substr(0, 512)));
  }
  // The server has taken every byte sent so far, so every request is as far
  // as it can get without the rest of its body.
  ASSERT_TRUE(waitFor([&] { return drainedConnections(port_) >= kClients; })) << drainedConnections(port_);
  EXPECT_LE(procFigures(child_.pid()).threads, rest + kThreadSlack) << "at rest " << rest;
  RawConn other(port_);
  ASSERT_TRUE(other.send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(answerOf(other).status, 200);

  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(conns[i].send(items[i].substr(512)));
  int stored = 0;
  const Deadline deadline(120s);
  for (int i = 0; i < kClients; ++i) {
    const RawResponse r = answerOf(conns[i], deadline.ms());
    if (r.status == 200 && r.body == added(i)) {
      ++stored;
    } else if (stored == i) {
      ADD_FAILURE() << "client " << i << ": " << r.head << r.body;  // the first one only
    }
  }
  EXPECT_EQ(stored, kClients);
}

// The early-body budget counts what bodies hold: clients dripping large
// bodies one byte a segment (16,000 bytes in all) leave it to others, and
// small bodies sent slowly after them still hold no thread.
TEST_F(RequestReadingE2E, BodiesDrippedOneByteASegmentDoNotSpendTheEarlyBodyBudget) {
  const int rest = restThreads();
  const std::string lines = ownerCookie() + "Content-Type: application/json\r\n";
  std::vector<RawConn> drips;
  drips.reserve(40);
  for (int i = 0; i < 40; ++i) {
    drips.emplace_back(port_);
    int on = 1;
    ASSERT_EQ(::setsockopt(drips.back().fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);
    ASSERT_TRUE(drips.back().send(post("/api/v1/library", lines + length(65536))));
  }
  const std::string item = libraryItem(1, 65536);
  for (size_t at = 0; at < 400; ++at) {
    for (auto& c : drips) ASSERT_TRUE(c.send(item.substr(at, 1)));
    // Each byte is read on its own.
    ASSERT_TRUE(waitFor([&] { return drainedConnections(port_) >= 40; })) << drainedConnections(port_);
  }
  constexpr int kSlow = 150;
  std::vector<RawConn> slow;
  slow.reserve(kSlow);
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back(port_);
    ASSERT_TRUE(slow.back().send(post("/api/v1/library", lines + length(1024)) + libraryItem(i, 1024).substr(0, 512)));
  }
  ASSERT_TRUE(waitFor([&] { return drainedConnections(port_) >= 40 + kSlow; })) << drainedConnections(port_);
  // No request here has been dispatched, so no thread has been started.
  EXPECT_LT(procFigures(child_.pid()).threads, rest + 16) << "at rest " << rest;
}

// A body that stops arriving ends its request after the body idle (ten
// seconds): 408, and the connection closes.
TEST_F(RequestReadingE2E, ABodyThatStopsIsAnswered408) {
  const std::string item = libraryItem(1, 1024);
  RawConn c(port_);
  ASSERT_TRUE(c.send(post("/api/v1/library", ownerCookie() + "Content-Type: application/json\r\n" + length(1024)) +
                     item.substr(0, 512)));
  const RawResponse r = answerOf(c, 60000);
  EXPECT_EQ(r.status, 408) << r.head;
  EXPECT_EQ(r.head, bareHead("408 Request Timeout"));
  EXPECT_EQ(r.body, "408 Request Timeout");
  EXPECT_TRUE(c.closedByPeer(60000));
}

// A chunk-size line (extensions included) past 4 KiB is refused, and a
// trailer counts against the header limit, however much a client sends
// without a line end; signed in or not, as no handler sees these. The answer
// comes while the client is still sending.
TEST_F(RequestReadingE2E, ChunkLinesAndTrailersAreBounded) {
  struct Case {
    const char* name;
    bool signedIn;
    std::string start;  // after the header
    size_t fill;        // bytes of `filler` after the start
    char filler;
    std::string tail;
    int status;
  };
  const std::string item = libraryItem(7, 200);
  const std::vector<Case> cases = {
      {"an endless chunk extension", false, "1;", kEndless, 'e', "", 400},
      {"an endless chunk extension, signed in", true, "1;", kEndless, 'e', "", 400},
      {"an endless trailer", false, "1\r\nx\r\n0\r\nX-T: ", kEndless, 't', "", 431},
      {"an endless trailer, signed in", true, "1\r\nx\r\n0\r\nX-T: ", kEndless, 't', "", 431},
      {"a 100 KiB extension before a valid item, signed in", true, fmt::format("{:x};", item.size()), 100 << 10, 'e',
       "\r\n" + item + "\r\n0\r\n\r\n", 400},
  };
  const Deadline deadline(180s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    ASSERT_TRUE(conn.ok());
    const std::string head = post("/api/v1/library", (c.signedIn ? ownerCookie() : "") +
                                                         "Content-Type: application/json\r\n" + std::string(kChunked));
    Streamer sending(conn.fd(), head + c.start, c.fill, c.filler, c.tail);
    const RawResponse r = answerOf(conn, deadline.ms());
    EXPECT_TRUE(conn.closedByPeer(deadline.ms()));
    sending.stop();
    EXPECT_EQ(r.status, c.status) << r.head << r.body;
    EXPECT_EQ(r.header.get("Connection"), "close");
    if (c.fill == kEndless) EXPECT_LT(sending.sent(), sending.total()) << "answered only once all was sent";
  }
}

TEST_F(RequestReadingE2E, OversizedLengthsAreRefused) {
  expectOversizedLengthsRefused(port_, "POST /api/v1/library", "x");
}

// A refused transfer coding is answered once, bare, and the connection ends:
// the request behind it is never read as one.
TEST_F(RequestReadingE2E, RefusedTransferCodingsEndTheConnection) {
  expectRefusedCodings(port_, "POST /api/v1/library", "x", "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
}

// The library route reads at most 64 KiB of its body and decodes the first
// JSON value in it: blanks after an item are fine, an item cut by the limit
// is not. By length and in chunks.
TEST_F(RequestReadingE2E, TheLibraryRouteKeepsItsOwnBodyLimit) {
  struct Case {
    const char* name;
    std::string body;
    bool chunked;
    int status;
    std::string answer;
  };
  const std::string spaces(100000, ' ');
  const std::vector<Case> cases = {
      {"an item and 100 kB of blanks", libraryItem(1, 100) + spaces, false, 200, added(1)},
      {"an item and 100 kB of blanks, in chunks", libraryItem(2, 100) + spaces, true, 200, added(2)},
      {"a 70,000-byte item", libraryItem(3, 70000), false, 400, "{\"error\":\"malformed body\"}\n"},
      {"a 70,000-byte item, in chunks", libraryItem(4, 70000), true, 400, "{\"error\":\"malformed body\"}\n"},
  };
  const Deadline deadline(180s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string framed;
    if (c.chunked) {
      for (size_t at = 0; at < c.body.size(); at += 16 << 10) {
        framed += chunk(std::string_view(c.body).substr(at, 16 << 10));
      }
      framed += "0\r\n\r\n";
    }
    RawConn conn(port_);
    const std::string lines = ownerCookie() + "Content-Type: application/json\r\n" +
                              (c.chunked ? std::string(kChunked) : length(c.body.size()));
    Streamer sending(conn.fd(), post("/api/v1/library", lines) + (c.chunked ? framed : c.body), 0, ' ');
    const RawResponse r = answerOf(conn, deadline.ms());
    EXPECT_EQ(r.status, c.status) << r.head;
    EXPECT_EQ(r.body, c.answer);
  }
  RawConn list(port_);
  ASSERT_TRUE(list.send("GET /api/v1/library HTTP/1.1\r\nHost: x\r\n" + ownerCookie() + "\r\n"));
  const RawResponse listed = answerOf(list);
  EXPECT_NE(listed.body.find("\"key\":\"tt0000001\""), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find("\"key\":\"tt0000002\""), std::string::npos) << listed.body;
  EXPECT_EQ(listed.body.find("\"key\":\"tt0000003\""), std::string::npos) << listed.body;
}

// The guarded egress proxy alone (-egress-proxy), as the link runner reaches
// it: absolute-form requests.
class EgressProxyFraming : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = static_cast<uint16_t>(startOnFreePort(
        proxy_, [](int p) { return std::vector<std::string>{TQ_SEARCH_BIN, "-egress-proxy", "127.0.0.1:" + std::to_string(p)}; },
        {}, dir_.path() + "/proxy.txt"));
    ASSERT_NE(port_, 0) << proxy_.log();
  }
  // Requests allowed and refused so far, as the proxy counts them.
  std::string stats() {
    RawConn c(port_);
    EXPECT_TRUE(c.send("GET /__egress-stats HTTP/1.1\r\nHost: proxy\r\n\r\n"));
    return answerOf(c).body;
  }

  // A host the proxy's guard refuses without a lookup or a connection, so
  // that a request that did reach the proxy shows in its counts.
  static constexpr const char* kTarget = "http://127.0.0.1:9/";
  TempDir dir_{"tq-egress-framing-e2e"};
  Child proxy_;
  uint16_t port_ = 0;
};

TEST_F(EgressProxyFraming, OversizedLengthsAreRefused) {
  expectOversizedLengthsRefused(port_, std::string("POST ") + kTarget, "127.0.0.1:9");
  EXPECT_EQ(stats(), "0 0") << "a refused request reached the proxy";
}

TEST_F(EgressProxyFraming, RefusedTransferCodingsEndTheConnection) {
  const std::string behind = std::string("GET ") + kTarget + " HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n";
  expectRefusedCodings(port_, std::string("POST ") + kTarget, "127.0.0.1:9", behind);
  EXPECT_EQ(stats(), "0 0") << "a refused request or the one behind it reached the proxy";
}

TEST_F(EgressProxyFraming, AnEndlessChunkExtensionIsRefusedWhileItIsSent) {
  RawConn conn(port_);
  ASSERT_TRUE(conn.ok());
  Streamer sending(conn.fd(),
                   std::string("POST ") + kTarget + " HTTP/1.1\r\nHost: 127.0.0.1:9\r\n" + std::string(kChunked) +
                       "\r\n1;",
                   kEndless, 'e');
  const RawResponse r = answerOf(conn);
  EXPECT_TRUE(conn.closedByPeer(60000));
  sending.stop();
  EXPECT_EQ(r.head, bareHead("400 Bad Request"));
  EXPECT_LT(sending.sent(), sending.total()) << "answered only once all was sent";
  EXPECT_EQ(stats(), "0 0");
}

}  // namespace
}  // namespace tq::e2e
