// How the real tq-bridge reads request bodies, over raw loopback sockets:
// bodies declared and never sent hold no thread, a body that stops ends its
// request, chunk lines and trailers stay bounded, and refused transfer
// codings end the connection.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../raw_requests.h"
#include "../request_reading_checks.h"
#include "bridge_e2e_support.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;
using http::testclient::RawConn;
using http::testclient::RawResponse;

constexpr int kClients = 300;
constexpr size_t kEndless = 64 << 20;
constexpr std::string_view kHealth = "GET /bridge/health HTTP/1.1\r\nHost: bridge\r\n\r\n";

std::string post(std::string_view lines) {
  return "POST /bridge/health HTTP/1.1\r\nHost: bridge\r\n" + std::string(lines) + "\r\n";
}

class BridgeRequestReading : public ::testing::Test {
 protected:
  void SetUp() override {
    TQ_REQUIRE_NAMESPACE();
    // Both ends of every client connection are in this process and its child.
    ASSERT_TRUE(raiseOpenFiles(4 * kClients));
    ASSERT_TRUE(bridge_.start(dir_)) << bridge_.log();
  }
  uint16_t port() const { return static_cast<uint16_t>(bridge_.port()); }

  // The bridge's threads once it has answered a first request.
  int restThreads() {
    RawConn c(port());
    EXPECT_TRUE(c.send(kHealth));
    EXPECT_EQ(answerOf(c).status, 200);
    return procFigures(bridge_.pid()).threads;
  }

  TempDir dir_{"tq-bridge-request-reading"};
  Bridge bridge_;
};

// The health route reads no body, and a rest this large is not read away:
// each answer goes out at once and its connection closes, with no thread
// left waiting for bytes the client never sends.
TEST_F(BridgeRequestReading, DeclaredBodiesThatNeverComeAreAnsweredAndClosed) {
  const int rest = restThreads();
  std::vector<RawConn> conns;
  conns.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    conns.emplace_back(port());
    ASSERT_TRUE(conns.back().ok());
    ASSERT_TRUE(conns.back().send(post("Content-Length: 1000000\r\n")));
  }
  EXPECT_EQ(answeredThenClosed(conns), kClients);
  const int threads = procFigures(bridge_.pid()).threads;
  EXPECT_LT(threads, rest + kThreadSlack) << "at rest " << rest;
}

// A body that stops arriving ends its request after the body idle (ten
// seconds): 408, and the connection closes.
TEST_F(BridgeRequestReading, ABodyThatStopsIsAnswered408) {
  RawConn c(port());
  ASSERT_TRUE(c.send(post("Content-Length: 100\r\n") + std::string(50, 'b')));
  const RawResponse r = answerOf(c, 60000);
  EXPECT_EQ(r.status, 408) << r.head;
  EXPECT_EQ(r.head, bareHead("408 Request Timeout"));
  EXPECT_EQ(r.body, "408 Request Timeout");
  EXPECT_TRUE(c.closedByPeer(60000));
}

// A chunk-size line past 4 KiB is refused, and a trailer counts against the
// header limit, however much a client sends without a line end; the answer
// comes while the client is still sending.
TEST_F(BridgeRequestReading, ChunkLinesAndTrailersAreBounded) {
  struct Case {
    const char* name;
    std::string start;  // after the header, before the endless bytes
    char filler;
    int status;
  };
  const std::vector<Case> cases = {
      {"an endless chunk extension", "1;", 'e', 400},
      {"an endless trailer", "1\r\nx\r\n0\r\nX-T: ", 't', 431},
  };
  const Deadline deadline(180s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port());
    ASSERT_TRUE(conn.ok());
    Streamer sending(conn.fd(), post("Transfer-Encoding: chunked\r\n") + c.start, kEndless, c.filler);
    const RawResponse r = answerOf(conn, deadline.ms());
    EXPECT_TRUE(conn.closedByPeer(deadline.ms()));
    sending.stop();
    EXPECT_EQ(r.status, c.status) << r.head << r.body;
    EXPECT_EQ(r.header.get("Connection"), "close");
    EXPECT_LT(sending.sent(), sending.total()) << "answered only once all was sent";
  }
}

// A refused transfer coding is answered once, bare, and the connection ends:
// the request behind it is never read as one.
TEST_F(BridgeRequestReading, OversizedLengthsAreRefused) {
  expectOversizedLengthsRefused(port(), "POST /bridge/health", "bridge");
}

TEST_F(BridgeRequestReading, RefusedTransferCodingsEndTheConnection) {
  expectRefusedCodings(port(), "POST /bridge/health", "bridge", kHealth);
}

}  // namespace
}  // namespace tq::e2e
