// How the server reads request bodies from clients that send them slowly,
// never, or framed wrongly: no thread waits on a client without a deadline,
// and nothing a client sends grows memory past the request limits.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/raw_client_for_test.h"
#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/http/server_for_test.h"
#include "platform/testing/eventually.h"

namespace tq::http {
namespace {

using namespace std::chrono_literals;
using testclient::get;
using testclient::RawConn;
using testclient::RawResponse;
using testclient::roundTrip;
using testclient::TestServer;
using tq::testing::eventually;

std::string post(std::string_view path, std::string_view framing) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(framing) + "\r\n";
}

std::string length(size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }
constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";

std::string chunk(std::string_view data) {
  return fmt::format("{:x}\r\n", data.size()) + std::string(data) + "\r\n";
}

// /read echoes the body it reads (up to 1 MiB); /flush answers first, then
// reads; anything else answers "ok" without reading. Counts handler runs.
struct BodyServer {
  explicit BodyServer(ServerOptions opts = {}) {
    server = std::make_unique<TestServer>(
        [this](ResponseWriter& w, Request& r) {
          ++entered;
          if (r.url.path == "/read") {
            auto body = r.readBody(1 << 20);
            (void)w.write(body ? "read " + std::to_string(body->size()) + " " + body->substr(0, 16)
                               : "read failed: " + body.error().text());
          } else if (r.url.path == "/flush") {
            (void)w.write("answered first");
            (void)dynamic_cast<Flusher&>(w).flush();
            auto body = r.readBody(1 << 20);
            (void)w.write(body ? "read" : "read failed");
          } else {
            (void)w.write("ok");
          }
        },
        std::move(opts));
  }
  uint16_t port() const { return server->port(); }
  Server& srv() { return server->server(); }
  std::atomic<int> entered{0};
  std::unique_ptr<TestServer> server;
};

// Sends on a thread of its own, so a server that stops reading cannot hold
// the test up; whatever the server cut off is dropped.
class Sender {
 public:
  Sender(RawConn& c, std::string bytes) : t_([&c, bytes = std::move(bytes)] { (void)c.send(bytes); }) {}
  ~Sender() { t_.join(); }

 private:
  std::thread t_;
};

TEST(ServerBodies, ABodyThatIsNotComingIsNotWaitedForAfterTheAnswer) {
  BodyServer s;
  struct Case {
    const char* name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"a declared mebibyte, nothing sent", post("/ignore", length(1000000))},
      {"chunks past what is read early, never ended",
       post("/ignore", kChunked) + fmt::format("{:x}\r\n", 70000) + std::string(70000, 'c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Many at once: none holds a thread while the others are answered.
    std::vector<RawConn> conns;
    for (int i = 0; i < 20; ++i) {
      conns.emplace_back(s.port());
      ASSERT_TRUE(conns.back().send(c.request));
    }
    for (auto& conn : conns) {
      RawResponse r = conn.readResponse();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "ok");
      EXPECT_EQ(r.header.get("Connection"), "close");
      EXPECT_TRUE(conn.closedByPeer());
    }
  }
}

TEST(ServerBodies, ARestWithinTheReadAwayBoundIsReadAwayAndTheConnectionKept) {
  BodyServer s;
  RawConn c(s.port());
  ASSERT_TRUE(c.send(post("/ignore", length(100000)) + std::string(100000, 'x') + get("/next")));
  RawResponse first = c.readResponse();
  EXPECT_EQ(first.body, "ok");
  EXPECT_FALSE(first.header.has("Connection"));
  EXPECT_EQ(c.readResponse().body, "ok");
  // Chunked too, once the handler has read past what came early.
  std::string body = chunk(std::string(70000, 'a')) + chunk(std::string(70000, 'b')) + "0\r\n\r\n";
  ASSERT_TRUE(c.send(post("/read", kChunked) + body + get("/next")));
  EXPECT_EQ(c.readResponse().body, "read 140000 aaaaaaaaaaaaaaaa");
  EXPECT_EQ(c.readResponse().body, "ok");
}

// A small body is taken off the wire on the I/O side, as the header is: a
// client that sends it slowly holds no handler thread, and its handler runs
// once it is whole. With Expect: 100-continue the leave to send comes from
// there too.
TEST(ServerBodies, ASmallBodySentSlowlyHoldsNoThreadUntilItIsWhole) {
  BodyServer s;
  const std::string body(1000, 'j');
  std::vector<RawConn> slow;
  for (int i = 0; i < 40; ++i) {
    slow.emplace_back(s.port());
    const bool chunked = i % 2 == 1;
    ASSERT_TRUE(slow.back().send(chunked ? post("/read", kChunked) + chunk(body.substr(0, 500))
                                         : post("/read", length(body.size())) + body.substr(0, 500)));
  }
  RawConn expecting(s.port());
  ASSERT_TRUE(expecting.send(post("/read", length(body.size()) + "Expect: 100-continue\r\n")));
  EXPECT_EQ(expecting.readLine().value_or(""), "HTTP/1.1 100 Continue");
  EXPECT_EQ(expecting.readLine().value_or("x"), "");
  // Requests that are whole go on meanwhile, on a thread of their own.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(roundTrip(s.port(), get("/ping")).body, "ok");
  EXPECT_EQ(s.entered, 2) << "no handler ran for a body still on its way";
  EXPECT_LE(s.srv().handlerThreads(), 2u);
  for (size_t i = 0; i < slow.size(); ++i) {
    ASSERT_TRUE(slow[i].send(i % 2 == 1 ? chunk(body.substr(500)) + "0\r\n\r\n" : body.substr(500)));
  }
  ASSERT_TRUE(expecting.send(body));
  for (auto& c : slow) EXPECT_EQ(c.readResponse().body, "read 1000 jjjjjjjjjjjjjjjj");
  EXPECT_EQ(expecting.readResponse().body, "read 1000 jjjjjjjjjjjjjjjj");
}

// Any body read that waits the body idle for a byte ends the request: the
// server answers 408 and closes when nothing has been answered yet, and
// cuts the answer off otherwise. Also when the body is past what is read
// early, past the budget for early bodies, or being read away.
TEST(ServerBodies, ABodyThatStopsEndsItsRequest) {
  enum class End { timeout408, cut, answeredThenClosed };
  struct Case {
    const char* name;
    std::string request;
    End end;
    bool handlerRuns;
  };
  const std::vector<Case> cases = {
      {"small, declared", post("/read", length(100)) + std::string(10, 'x'), End::timeout408, false},
      {"small, chunked", post("/read", kChunked) + "5\r\nabc", End::timeout408, false},
      {"in a chunk-size line", post("/read", kChunked) + "5;name", End::timeout408, false},
      {"large, read by its handler", post("/read", length(200000)) + std::string(70000, 'x'), End::timeout408,
       true},
      // More than the server reads away once an answer starts, so the
      // handler's own read is the one that waits.
      {"after the handler answered", post("/flush", length(400000)) + std::string(70000, 'x'), End::cut, true},
      {"being read away", post("/ignore", length(100000)) + std::string(1000, 'x'), End::answeredThenClosed, true},
  };
  for (size_t budget : {kEarlyBodyBudget, size_t{0}}) {
    ServerOptions opts;
    opts.bodyReadIdle = 300ms;
    opts.earlyBodyBudget = budget;
    BodyServer s(opts);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (budget == 0 ? ", no budget for early bodies" : ""));
      const int before = s.entered;
      RawConn conn(s.port());
      ASSERT_TRUE(conn.send(c.request));
      RawResponse r = conn.readResponse();
      switch (c.end) {
        case End::timeout408:
          EXPECT_EQ(r.status, 408);
          EXPECT_EQ(r.header.get("Connection"), "close");
          EXPECT_TRUE(conn.closedByPeer());
          break;
        case End::cut:
          EXPECT_EQ(r.status, 200);
          EXPECT_FALSE(r.complete);
          EXPECT_EQ(r.body.substr(0, 14), "answered first");
          break;
        case End::answeredThenClosed:
          EXPECT_EQ(r.body, "ok");
          EXPECT_TRUE(r.complete);
          EXPECT_TRUE(conn.closedByPeer());
          break;
      }
      EXPECT_EQ(s.entered - before, c.handlerRuns || budget == 0 ? 1 : 0);
    }
  }
}

// What is not body is bounded: a chunk-size line (with its extensions) of
// more than 4 KiB is refused, and the trailer counts against the header
// limit, however much a client sends without a line end.
TEST(ServerBodies, ChunkLinesAndTrailersAreBounded) {
  BodyServer s;
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string atLimit = "1;" + std::string(4096 - 5, 'e') + "\r\nx\r\n0\r\n\r\n";
  const std::vector<Case> cases = {
      {"an extension at the limit", post("/read", kChunked) + atLimit, 200},
      {"an endless extension", post("/read", kChunked) + "1;" + std::string(8 << 20, 'e'), 400},
      {"a long extension before a valid body",
       post("/read", kChunked) + "5;" + std::string(100 << 10, 'e') + "\r\nhello\r\n0\r\n\r\n", 400},
      {"an endless trailer", post("/read", kChunked) + "1\r\nx\r\n0\r\nX-T: " + std::string(8 << 20, 't'), 431},
      {"an endless trailer on a route that reads nothing",
       post("/ignore", kChunked) + "1\r\nx\r\n0\r\nX-T: " + std::string(8 << 20, 't'), 431},
      {"an endless trailer past what is read early",
       post("/read", kChunked) + chunk(std::string(70000, 'a')) + "0\r\nX-T: " + std::string(8 << 20, 't'), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.port());
    RawResponse r;
    {
      Sender sending(conn, c.request);
      r = conn.readResponse();
      if (c.status != 200) EXPECT_TRUE(conn.closedByPeer());
      ::shutdown(conn.fd(), SHUT_RDWR);  // ends a send the server no longer reads
    }
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) EXPECT_EQ(r.header.get("Connection"), "close");
  }
}

}  // namespace
}  // namespace tq::http
