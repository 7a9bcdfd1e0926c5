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

#include <netinet/tcp.h>

#include "platform/core/oneshot.h"
#include "platform/http/raw_client_for_test.h"
#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/http/server_for_test.h"
#include "platform/testing/eventually.h"
#include "platform/testing/thread_starts.h"

namespace tq::http {
namespace {

using namespace std::chrono_literals;
using testclient::get;
using testclient::RawConn;
using testclient::RawResponse;
using testclient::roundTrip;
using testclient::serverReadAll;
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
// reads; /hold reads its body, then waits for `release`; anything else
// answers "ok" without reading. Counts handler runs, and holders.
struct BodyServer {
  explicit BodyServer(ServerOptions opts = {}) {
    server = std::make_unique<TestServer>(
        [this](ResponseWriter& w, Request& r) {
          ++entered;
          if (r.url.path == "/read") {
            auto body = r.readBody(1 << 20);
            (void)w.write(body ? "read " + std::to_string(body->size()) + " " + body->substr(0, 16)
                               : "read failed: " + body.error().text());
          } else if (r.url.path == "/hold") {
            (void)r.readBody(1 << 20);
            ++held;
            (void)release.waitUntil(std::chrono::steady_clock::now() + 120s);
            (void)w.write("held");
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
  std::atomic<int> held{0};
  OneShot release;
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

// Each byte its own segment, as a client sends them one at a time.
void oneByteSegments(RawConn& c) {
  int on = 1;
  EXPECT_EQ(::setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);
}

// Sends `n` bytes one segment of one byte at a time, each after a pause,
// from a thread of its own, until they are sent or the server answers or
// closes; a client whose body never stalls long enough for the body idle.
class Dripper {
 public:
  Dripper(RawConn& c, size_t n, std::chrono::milliseconds pause) : t_([&c, n, pause, this] {
    oneByteSegments(c);
    for (size_t i = 0; i < n && !stop_; ++i) {
      pollfd p{c.fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 || !c.send("d")) return;
      std::this_thread::sleep_for(pause);
    }
  }) {}
  ~Dripper() {
    stop_ = true;
    t_.join();
  }

 private:
  std::atomic<bool> stop_{false};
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

// The budget for bodies read early counts the bytes they hold: a read gives
// back what it did not fill, and a body's share ends once its handler has
// taken it or its request has ended. So neither bodies dripped a byte a
// segment, nor bodies whose handlers still run, nor those of connections
// kept alive after waiting for a thread spend it: another small body sent
// slowly is still read before a thread is taken.
TEST(ServerBodies, TheEarlyBodyBudgetCountsTheBytesHeld) {
  enum class Fill { dripped, takenByRunningHandlers, keptAliveAfterWaitingForAThread };
  for (Fill fill : {Fill::dripped, Fill::takenByRunningHandlers, Fill::keptAliveAfterWaitingForAThread}) {
    SCOPED_TRACE(static_cast<int>(fill));
    ServerOptions opts;
    opts.earlyBodyBudget = 16 << 10;
    opts.handlerThreadWait = 120s;
    BodyServer s(opts);
    std::optional<testing::RefuseThreadStarts> oneThread;
    std::vector<RawConn> fillers;
    fillers.reserve(64);
    int ran = 0;  // handler runs before the probe's
    const std::string body(5400, 'h');  // three of them fill the budget but for 184 bytes
    switch (fill) {
      case Fill::dripped:
        // 12,000 bytes in all, each in a segment of its own.
        for (int i = 0; i < 40; ++i) {
          fillers.emplace_back(s.port());
          oneByteSegments(fillers.back());
          ASSERT_TRUE(fillers.back().send(post("/read", length(1000))));
        }
        for (int b = 0; b < 300; ++b) {
          for (auto& c : fillers) {
            ASSERT_TRUE(c.send("d"));
          }
        }
        for (auto& c : fillers) ASSERT_TRUE(eventually([&] { return serverReadAll(c); }, 60s));
        break;
      case Fill::takenByRunningHandlers:
        for (int i = 0; i < 3; ++i) {
          fillers.emplace_back(s.port());
          ASSERT_TRUE(fillers.back().send(post("/hold", length(body.size())) + body));
        }
        ASSERT_TRUE(eventually([&] { return s.held == 3; }, 60s));
        ran = 3;
        break;
      case Fill::keptAliveAfterWaitingForAThread:
        // One handler thread, busy while three whole bodies wait for it.
        oneThread.emplace(1, detail::StartKind::handler);
        fillers.emplace_back(s.port());
        ASSERT_TRUE(fillers.back().send(post("/hold", length(1)) + "x"));
        ASSERT_TRUE(eventually([&] { return s.held == 1; }, 60s));
        for (int i = 0; i < 3; ++i) {
          fillers.emplace_back(s.port());
          ASSERT_TRUE(fillers.back().send(post("/read", length(body.size())) + body));
        }
        ASSERT_TRUE(eventually([&] { return oneThread->refused() >= 3; }, 60s));
        s.release.fire();
        EXPECT_EQ(fillers[0].readResponse().body, "held");
        for (size_t i = 1; i < fillers.size(); ++i) {
          const RawResponse r = fillers[i].readResponse();
          EXPECT_EQ(r.body, "read 5400 hhhhhhhhhhhhhhhh");
          EXPECT_FALSE(r.header.has("Connection")) << "kept alive";
        }
        ran = 4;
        break;
    }
    RawConn probe(s.port());
    ASSERT_TRUE(probe.send(post("/read", length(1000)) + std::string(500, 'p')));
    ASSERT_TRUE(eventually([&] { return serverReadAll(probe); }, 60s));
    EXPECT_EQ(roundTrip(s.port(), get("/ping")).body, "ok");
    EXPECT_EQ(s.entered, ran + 1) << "a handler ran for a body still on its way";
    ASSERT_TRUE(probe.send(std::string(500, 'p')));
    EXPECT_EQ(probe.readResponse().body, "read 1000 pppppppppppppppp");
    s.release.fire();
  }
}

// An early read ends within its limit in all, also while the body keeps
// coming fast enough for the body idle: 408, and the connection closes.
TEST(ServerBodies, AnEarlyReadEndsWithinItsLimitHoweverSteadilyTheBodyComes) {
  ServerOptions opts;
  opts.earlyBodyTimeout = 1s;
  BodyServer s(opts);
  RawConn c(s.port());
  ASSERT_TRUE(c.send(post("/read", length(300))));
  RawResponse r;
  {
    Dripper dripping(c, 300, 50ms);
    r = c.readResponse();
  }
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.header.get("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(s.entered, 0);
}

// No read of a body waits past the request's write deadline (or, for a
// server without one, its body read limit), however steadily the body
// comes: not early, not by its handler, not while it is read away. The
// connection ends; with 408 where the answer can still go out.
TEST(ServerBodies, NoBodyReadWaitsPastTheWriteDeadline) {
  struct Case {
    const char* name;
    std::string start;
    bool byLimit;  // no write time-out, the body read limit
  };
  const std::vector<Case> cases = {
      {"read early", post("/read", length(1000)), false},
      {"read by its handler", post("/read", length(100000)) + std::string(70000, 'x'), false},
      {"read by its handler, under the body read limit", post("/read", length(100000)) + std::string(70000, 'x'),
       true},
      {"being read away", post("/ignore", length(100000)) + std::string(1000, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions opts;
    (c.byLimit ? opts.bodyReadTimeout : opts.writeTimeout) = 1s;
    BodyServer s(opts);
    RawConn conn(s.port());
    ASSERT_TRUE(conn.send(c.start));
    Dripper dripping(conn, 100000, 50ms);
    EXPECT_TRUE(conn.closedByPeer(20000));
    const std::string& got = conn.buffered();
    if (!got.empty()) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 408 ") || got.ends_with("\r\n\r\nok")) << got;
    }
  }
}

// A Content-Length past 2^63 - 1 is refused, 400 and a close, as a larger
// one is by the parser: it is never taken for a body of unknown length.
TEST(ServerBodies, AContentLengthPastTheLargestSignedCountIsRefused) {
  BodyServer s;
  const std::vector<std::string> requests = {
      post("/read", "Content-Length: 9223372036854775808\r\n"),
      post("/read", "Content-Length: 18446744073709551615\r\n"),
      post("/read", "Content-Length: 9223372036854775808\r\n") + std::string(70000, 'b'),
      post("/ignore", "Content-Length: 9223372036854775808\r\n") + std::string(70000, 'b'),
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.substr(0, 60));
    RawConn conn(s.port());
    RawResponse r;
    {
      Sender sending(conn, request);
      r = conn.readResponse();
      EXPECT_TRUE(conn.closedByPeer());
      ::shutdown(conn.fd(), SHUT_RDWR);
    }
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header.get("Connection"), "close");
    EXPECT_EQ(r.body, "400 Bad Request");
  }
  EXPECT_EQ(s.entered, 0);
}

}  // namespace
}  // namespace tq::http
