#include "platform/http/server.h"

#include <sys/resource.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "platform/core/log.h"
#include "platform/core/oneshot.h"
#include "platform/http/raw_client_for_test.h"
#include "platform/http/server_for_test.h"
#include "platform/http/request.h"
#include "platform/http/router.h"
#include "platform/testing/eventually.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/thread_starts.h"

namespace tq::http {
namespace {

using namespace std::chrono_literals;
using testclient::get;
using testclient::RawConn;
using testclient::RawResponse;
using testclient::roundTrip;
using testclient::serverSocketFrom;
using testclient::TestServer;

using LogCapture = tq::testing::LogCapture;

using tq::testing::eventually;

TEST(ServerFraming, SmallCompleteBodyGetsContentLengthAndDate) {
  TestServer s([](ResponseWriter& w, Request&) { (void)w.write("hello"); });
  RawResponse r = roundTrip(s.port(), get("/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.get("Content-Length"), "5");
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.header.get("Content-Type"), "text/plain; charset=utf-8");  // sniffed
  EXPECT_TRUE(r.header.has("Date"));
  EXPECT_FALSE(r.header.has("Server"));
}

TEST(ServerFraming, TheHandlersHeaderIsItsOwnAfterTheAnswerLeaves) {
  // What the server adds on the wire (Date, Content-Length) is not written
  // into the handler's header, and changes after the status do not reach it.
  std::string seen;
  TestServer s([&](ResponseWriter& w, Request&) {
    w.header().set("X-Mine", "1");
    w.writeHeader(200);
    (void)w.write("hello");
    (void)dynamic_cast<Flusher&>(w).flush();
    Headers& h = w.header();
    seen = h.get("X-Mine") + "|" + h.get("Date") + "|" + h.get("Content-Length");
    h.set("X-Late", "1");
  });
  RawResponse r = roundTrip(s.port(), get("/"));
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.header.get("X-Mine"), "1");
  EXPECT_FALSE(r.header.has("X-Late"));
  EXPECT_EQ(seen, "1||");
}

TEST(ServerFraming, TableOfBodies) {
  struct Case {
    const char* name;
    std::function<void(ResponseWriter&)> handler;
    int status;
    bool chunked;
    std::string body;
    std::string contentLength;  // "" for absent
  };
  const std::string big(3000, 'x');
  const std::string exact(2048, 'y');
  std::vector<Case> cases = {
      {"nothing written", [](ResponseWriter&) {}, 200, false, "", "0"},
      {"status only", [](ResponseWriter& w) { w.writeHeader(404); }, 404, false, "", "0"},
      {"2048 bytes fit the buffer", [&](ResponseWriter& w) { (void)w.write(exact); }, 200, false, exact, "2048"},
      {"past the buffer is chunked", [&](ResponseWriter& w) { (void)w.write(big); }, 200, true, big, ""},
      {"many small writes past the buffer",
       [&](ResponseWriter& w) {
         for (int i = 0; i < 30; ++i) (void)w.write(std::string(100, 'z'));
       },
       200, true, std::string(3000, 'z'), ""},
      {"flush makes it chunked",
       [](ResponseWriter& w) {
         (void)w.write("a");
         (void)dynamic_cast<Flusher&>(w).flush();
         (void)w.write("b");
       },
       200, true, "ab", ""},
      {"a large first write is chunked and its type sniffed",
       [&](ResponseWriter& w) { (void)w.write("<html>" + std::string(40000, 'h')); }, 200, true,
       "<html>" + std::string(40000, 'h'), ""},
      {"small writes then a large one keep their order",
       [&](ResponseWriter& w) {
         (void)w.write(big);
         (void)w.write(std::string(20000, 'L'));
         (void)w.write("end");
       },
       200, true, big + std::string(20000, 'L') + "end", ""},
      {"declared length is kept",
       [&](ResponseWriter& w) {
         w.header().set("Content-Length", "3000");
         (void)w.write(big);
       },
       200, false, big, "3000"},
      {"header changes after writeHeader are ignored",
       [](ResponseWriter& w) {
         w.writeHeader(201);
         w.header().set("X-Late", "1");
         (void)w.write("late");
       },
       201, false, "late", "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer s([&](ResponseWriter& w, Request&) { c.handler(w); });
    RawResponse r = roundTrip(s.port(), get("/"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.chunked, c.chunked);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header.get("Content-Length"), c.contentLength);
    EXPECT_FALSE(r.header.has("X-Late"));
    if (c.body.starts_with("<html>")) EXPECT_EQ(r.header.get("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST(ServerFraming, HeadDropsTheBodyAndKeepsTheConnection) {
  TestServer s([](ResponseWriter& w, Request& r) {
    w.header().set("Content-Type", "text/plain");
    (void)w.write(r.method == "HEAD" ? "hello" : "second");
  });
  RawConn c(s.port());
  c.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n");
  RawResponse head = c.readResponse(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.get("Content-Length"), "5");
  // Were the body sent, it would be read as the start of the next response.
  c.send(get("/"));
  RawResponse next = c.readResponse();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "second");
}

TEST(ServerFraming, NoContentAndNotModifiedCarryNoBody) {
  for (int status : {204, 304}) {
    SCOPED_TRACE(status);
    std::atomic<bool> writeFailed{false};
    TestServer s([&](ResponseWriter& w, Request&) {
      w.header().set("Content-Type", "text/plain");
      w.writeHeader(status);
      writeFailed = !w.write("body").has_value();
    });
    RawConn c(s.port());
    c.send(get("/"));
    RawResponse r = c.readResponse();
    EXPECT_EQ(r.status, status);
    EXPECT_FALSE(r.header.has("Content-Length"));
    EXPECT_FALSE(r.header.has("Transfer-Encoding"));
    EXPECT_TRUE(writeFailed);
    c.send(get("/"));
    EXPECT_EQ(c.readResponse().status, status);
  }
}

TEST(ServerFraming, HeaderValuesCannotStartNewLines) {
  TestServer s([](ResponseWriter& w, Request&) {
    w.header().set("X-A", "one\r\nX-Injected: yes");
    (void)w.write("ok");
  });
  RawResponse r = roundTrip(s.port(), get("/"));
  EXPECT_EQ(r.header.get("X-A"), "one  X-Injected: yes");
  EXPECT_FALSE(r.header.has("X-Injected"));
}

TEST(ServerRequests, RequestFieldsAndBodies) {
  TestServer s([](ResponseWriter& w, Request& r) {
    auto body = r.readBody(1 << 20);
    std::string out = r.method + " " + r.target + " " + r.url.path + " q=" + r.queryValue("q") + " host=" + r.host +
                      " len=" + std::to_string(r.contentLength) + " body=" + (body ? *body : "ERR") +
                      " remote=" + (r.remoteAddr.rfind("127.0.0.1:", 0) == 0 ? "ok" : r.remoteAddr);
    (void)w.write(out);
  });
  struct Case {
    std::string request, want;
  };
  std::vector<Case> cases = {
      {get("/a/b?q=1+2"), "GET /a/b?q=1+2 /a/b q=1 2 host=test len=0 body= remote=ok"},
      {"POST /p HTTP/1.1\r\nHost: h:1\r\nContent-Length: 5\r\n\r\nhello",
       "POST /p /p q= host=h:1 len=5 body=hello remote=ok"},
      {"POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "POST /c /c q= host=h len=-1 body=abcde remote=ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawResponse r = roundTrip(s.port(), c.request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
  }
}

TEST(ServerRequests, HeadersUpToAMebibyteAreAccepted) {
  TestServer s([](ResponseWriter& w, Request& r) { (void)w.write(std::to_string(r.header.get("X-Big").size())); });
  const std::string big(1000 * 1000, 'b');
  RawResponse r = roundTrip(s.port(), get("/", "X-Big: " + big + "\r\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(big.size()));
}

TEST(ServerRequests, ExpectContinueIsAnsweredOnFirstRead) {
  TestServer s([](ResponseWriter& w, Request& r) {
    auto body = r.readBody(100);
    (void)w.write(body ? *body : "ERR");
  });
  RawConn c(s.port());
  c.send("PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.readLine().value_or(""), "HTTP/1.1 100 Continue");
  EXPECT_EQ(c.readLine().value_or("x"), "");
  c.send("data");
  RawResponse r = c.readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "data");
}

TEST(ServerRequests, UnreadBodyIsSkippedAndTheConnectionReused) {
  TestServer s([](ResponseWriter& w, Request& r) { (void)w.write(r.url.path); });
  RawConn c(s.port());
  c.send("POST /first HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789" + get("/second"));
  EXPECT_EQ(c.readResponse().body, "/first");
  EXPECT_EQ(c.readResponse().body, "/second");
}

TEST(ServerRequests, MalformedRequestsGetBareErrors) {
  ServerOptions opts;
  opts.maxHeaderBytes = 1024;
  std::atomic<int> handled{0};
  TestServer s([&](ResponseWriter& w, Request&) { ++handled; }, opts);
  struct Case {
    std::string request;
    int status;
  };
  std::vector<Case> cases = {
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(8000, 'b') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx", 417},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    RawConn conn(s.port());
    conn.send(c.request);
    RawResponse r = conn.readResponse();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header.get("Connection"), "close");
    EXPECT_TRUE(conn.closedByPeer());
  }
  EXPECT_EQ(handled, 0);
}

// A request whose body framing cannot be read as one body (a coding that
// does not end in chunked, or that the server does not know, or a folded
// header line) is refused before any handler runs, and the connection
// closes: what follows it is never read as a request of its own.
TEST(ServerRequests, RequestCodingsAreCheckedBeforeAnyHandlerRuns) {
  std::atomic<int> handled{0};
  TestServer s([&](ResponseWriter& w, Request&) {
    ++handled;
    (void)w.write("handled");
  });
  struct Case {
    std::string framing;
    int status;
    std::string proto = "HTTP/1.1";
  };
  const std::vector<Case> cases = {
      {"Transfer-Encoding: chunked, identity\r\n", 400},
      {"Transfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Transfer-Encoding: identity\r\n chunked\r\n", 400},
      {"X-Note: one\r\n\ttwo\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: chunked\r\n", 400, "HTTP/1.0"},
      {"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", 501},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proto + " " + c.framing);
    RawConn conn(s.port());
    // What a reader that ignored the framing would take for a second request.
    const std::string smuggled = get("/smuggled");
    conn.send("POST /first " + c.proto + "\r\nHost: a\r\n" + c.framing + "\r\n" + smuggled);
    RawResponse r = conn.readResponse();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header.get("Connection"), "close");
    EXPECT_TRUE(conn.closedByPeer());
  }
  EXPECT_EQ(handled, 0);
  // The coding the server reads still works, in any case and spacing.
  RawResponse ok = roundTrip(s.port(), "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:  Chunked \r\n\r\n0\r\n\r\n");
  EXPECT_EQ(ok.body, "handled");
}

TEST(ServerConnections, KeepAliveAndConnectionClose) {
  TestServer s([](ResponseWriter& w, Request& r) { (void)w.write(r.url.path); });
  RawConn c(s.port());
  for (const char* p : {"/1", "/2", "/3"}) {
    c.send(get(p));
    EXPECT_EQ(c.readResponse().body, p);
  }
  c.send(get("/last", "Connection: close\r\n"));
  RawResponse r = c.readResponse();
  EXPECT_EQ(r.body, "/last");
  EXPECT_EQ(r.header.get("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

TEST(ServerConnections, IdleKeepAliveConnectionIsClosedAfterTheIdleTimeout) {
  ServerOptions opts;
  opts.idleTimeout = 200ms;
  TestServer s([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, opts);
  RawConn c(s.port());
  c.send(get("/"));
  EXPECT_EQ(c.readResponse().body, "ok");
  EXPECT_TRUE(c.closedByPeer());
}

TEST(ServerConnections, SlowHeaderIsDroppedAfterTheReadHeaderTimeout) {
  ServerOptions opts;
  opts.readHeaderTimeout = 300ms;
  std::atomic<int> handled{0};
  TestServer s([&](ResponseWriter& w, Request&) { ++handled; }, opts);
  RawConn c(s.port());
  // The limit runs from the start of the request: a client that keeps
  // sending header bytes slowly is dropped all the same.
  const std::string partial = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  c.send(partial);
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    if (!c.send("a")) break;
    closed = c.closedByPeer(50);
  }
  EXPECT_TRUE(closed || c.closedByPeer());
  EXPECT_EQ(handled, 0);
  // The server still answers.
  EXPECT_EQ(roundTrip(s.port(), get("/")).status, 200);
}

TEST(ServerConnections, SlowHeaderOnAKeptAliveConnectionIsDroppedToo) {
  // The limit of a later request starts with its first byte, after the limits
  // of the earlier requests on the same connection came and went.
  // Each whole header, sent at once, is read well within the limit even on
  // a slow machine; the three pauses add up to more than it.
  ServerOptions opts;
  opts.readHeaderTimeout = 1s;
  std::atomic<int> handled{0};
  TestServer s(
      [&](ResponseWriter& w, Request&) {
        ++handled;
        (void)w.write("ok");
      },
      opts);
  RawConn c(s.port());
  for (int i = 0; i < 3; ++i) {
    c.send(get("/"));
    EXPECT_EQ(c.readResponse().body, "ok");
    std::this_thread::sleep_for(400ms);  // the earlier limits would have passed by now
  }
  c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  const auto started = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 400 && !closed; ++i) {
    if (!c.send("a")) break;
    closed = c.closedByPeer(50);
  }
  EXPECT_TRUE(closed || c.closedByPeer());
  EXPECT_EQ(handled, 3);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 950ms);
}

TEST(ServerConnections, IdleKeepAliveConnectionsDoNotBlockNewRequests) {
  constexpr int kIdle = 2000;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t need = 2 * kIdle + 256;
  if (lim.rlim_cur < need) {
    lim.rlim_cur = std::min<rlim_t>(need, lim.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < need) GTEST_SKIP() << "descriptor limit too low: " << lim.rlim_cur;

  TestServer s([](ResponseWriter& w, Request& r) { (void)w.write("ok"); });
  std::vector<RawConn> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    idle.emplace_back(s.port());
    ASSERT_TRUE(idle.back().ok()) << i;
    idle.back().send(get("/"));
    ASSERT_EQ(idle.back().readResponse().body, "ok") << i;
  }
  RawResponse r = roundTrip(s.port(), get("/fresh"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  // The idle ones are still usable.
  idle.front().send(get("/"));
  EXPECT_EQ(idle.front().readResponse().body, "ok");
}

TEST(ServerConnections, ClientGoingAwayCancelsTheContext) {
  OneShot started, cancelled;
  TestServer s([&](ResponseWriter& w, Request& r) {
    started.fire();
    if (r.ctx->waitFor(30s)) cancelled.fire();
  });
  {
    RawConn c(s.port());
    c.send(get("/"));
    ASSERT_TRUE(started.waitUntil(std::chrono::steady_clock::now() + 10s));
  }
  EXPECT_TRUE(cancelled.waitUntil(std::chrono::steady_clock::now() + 10s));
}

TEST(ServerConnections, ContextEndsWhenTheHandlerReturns) {
  ContextPtr seen;
  TestServer s([&](ResponseWriter& w, Request& r) {
    seen = r.ctx;
    EXPECT_FALSE(r.ctx->done());
  });
  EXPECT_EQ(roundTrip(s.port(), get("/")).status, 200);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->done());
}

TEST(ServerTimeouts, StreamKeepsGoingPastTheWriteTimeoutWhileItMoves) {
  ServerOptions opts;
  opts.writeTimeout = 300ms;
  TestServer s(
      [](ResponseWriter& w, Request&) {
        dynamic_cast<StreamingControl&>(w).setWriteIdleTimeout(5s);
        for (int i = 0; i < 10; ++i) {
          if (!w.write("tick\n") || !dynamic_cast<Flusher&>(w).flush()) return;
          std::this_thread::sleep_for(100ms);
        }
      },
      opts);
  RawResponse r = roundTrip(s.port(), get("/stream"));
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body.size(), 50u);
}

TEST(ServerTimeouts, OrdinaryResponseIsCutAtTheWriteTimeout) {
  // Long enough for the early bytes to go out on a slow machine; the late
  // ones come after it whatever the machine, since the deadline counts from
  // before the handler started.
  ServerOptions opts;
  opts.writeTimeout = 2s;
  std::atomic<bool> lateWriteFailed{false};
  OneShot handlerDone;
  TestServer s(
      [&](ResponseWriter& w, Request&) {
        (void)w.write("early\n");
        (void)dynamic_cast<Flusher&>(w).flush();
        std::this_thread::sleep_for(2100ms);
        lateWriteFailed = !w.write("late\n").has_value() || !dynamic_cast<Flusher&>(w).flush().has_value();
        handlerDone.fire();
      },
      opts);
  RawConn c(s.port());
  c.send(get("/"));
  RawResponse r = c.readResponse();
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.body, "early\n");
  ASSERT_TRUE(handlerDone.waitUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(lateWriteFailed);
  // The deadline is per request: a new one on a new connection gets its own.
  ServerOptions quick;
  quick.writeTimeout = 2s;
  TestServer s2([](ResponseWriter& w, Request&) { (void)w.write("fine"); }, quick);
  EXPECT_EQ(roundTrip(s2.port(), get("/")).body, "fine");
}

// A response given up mid-body must never end like a whole one: over
// HTTP/1.0 an answer without a length ends with the connection, so only a
// reset tells a cut body from a complete one. Finished answers still end in
// order.
TEST(ServerConnections, AnAnswerGivenUpMidBodyIsResetAndAFinishedOneClosedInOrder) {
  enum class How { finishes, aborts, throws, missesWriteDeadline };
  struct Case {
    const char* name;
    How how;
    const char* proto;
    RawConn::End want;
  };
  const Case cases[] = {
      {"finished 1.0", How::finishes, "HTTP/1.0", RawConn::End::orderly},
      {"aborted 1.0", How::aborts, "HTTP/1.0", RawConn::End::reset},
      {"aborted 1.1", How::aborts, "HTTP/1.1", RawConn::End::reset},
      {"crashed 1.0", How::throws, "HTTP/1.0", RawConn::End::reset},
      {"write deadline 1.0", How::missesWriteDeadline, "HTTP/1.0", RawConn::End::reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions opts;
    opts.writeTimeout = 300ms;
    OneShot handlerDone;
    TestServer s(
        [&](ResponseWriter& w, Request&) {
          (void)w.write("first part\n");
          (void)dynamic_cast<Flusher&>(w).flush();
          switch (c.how) {
            case How::finishes:
              (void)w.write("last part\n");
              break;
            case How::aborts:
              handlerDone.fire();
              abortResponse();
            case How::throws:
              handlerDone.fire();
              throw std::runtime_error("boom");
            case How::missesWriteDeadline:
              // Waits until the server has cut the connection for its deadline.
              while (w.write("more\n") && dynamic_cast<Flusher&>(w).flush()) std::this_thread::sleep_for(50ms);
              break;
          }
          handlerDone.fire();
        },
        opts);
    LogCapture quiet;
    RawConn conn(s.port());
    conn.send(std::string("GET /file ") + c.proto + "\r\nHost: test\r\n\r\n");
    EXPECT_EQ(conn.readToEnd(), c.want);
    EXPECT_TRUE(conn.buffered().starts_with(std::string(c.proto) + " 200 OK\r\n")) << conn.buffered();
    EXPECT_NE(conn.buffered().find("first part"), std::string::npos);
    ASSERT_TRUE(handlerDone.waitUntil(std::chrono::steady_clock::now() + 10s));
  }
}

// A client that reads nothing for a while: writes go on only until the
// response's write-behind buffer is full on top of what the kernel holds,
// then the handler is held back; the server never holds more than that
// buffer for the client, and every byte still arrives, in order.
TEST(ServerStreaming, ASlowReaderHoldsTheServerToItsWriteBehindBuffer) {
  constexpr size_t kTotal = 32 << 20;
  constexpr size_t kPiece = 40000;  // not a divisor of the buffer: its ring wraps mid-piece
  auto byteAt = [](size_t i) { return static_cast<char>((i + i / 4093) % 251); };
  std::atomic<size_t> accepted{0};
  TestServer s([&](ResponseWriter& w, Request&) {
    std::string piece;
    for (size_t at = 0; at < kTotal; at += piece.size()) {
      piece.resize(std::min(kPiece, kTotal - at));
      for (size_t i = 0; i < piece.size(); ++i) piece[i] = byteAt(at + i);
      if (!w.write(piece)) return;
      accepted += piece.size();
    }
  });
  RawConn c(s.port());
  int small = 64 << 10;
  ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  c.send(get("/big"));
  // Bounded wait for the buffer to fill; what the handler got rid of by then
  // is what the kernel holds plus the buffer, far from the whole body.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       s.server().writeBehindPeak() < kWriteBehindBytes && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(s.server().writeBehindPeak(), kWriteBehindBytes);
  EXPECT_LT(accepted.load(), kTotal / 2);

  RawResponse r = c.readResponse();
  EXPECT_TRUE(r.complete);
  ASSERT_EQ(r.body.size(), kTotal);
  size_t firstWrong = kTotal;
  for (size_t i = 0; i < kTotal && firstWrong == kTotal; ++i) {
    if (r.body[i] != byteAt(i)) firstWrong = i;
  }
  EXPECT_EQ(firstWrong, kTotal) << "the body differs from byte " << firstWrong;
  EXPECT_EQ(s.server().writeBehindPeak(), kWriteBehindBytes);
}

// Reads like a player that pauses: `burst` bytes, then nothing for `pause`,
// `pauses` times; then the rest without a pause, until the server ends the
// stream. The bytes stay in the buffer.
RawConn::End readInBursts(RawConn& c, size_t burst, std::chrono::milliseconds pause, int pauses) {
  for (int paused = 0;; ++paused) {
    const size_t want = paused < pauses ? c.buffered().size() + burst : SIZE_MAX;
    while (c.buffered().size() < want) {
      pollfd p{c.fd(), POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return RawConn::End::stillOpen;
      char tmp[16384];
      ssize_t n = ::recv(c.fd(), tmp, std::min(sizeof tmp, want - c.buffered().size()), 0);
      if (n == 0) return RawConn::End::orderly;
      if (n < 0) return errno == ECONNRESET ? RawConn::End::reset : RawConn::End::stillOpen;
      c.buffered().append(tmp, static_cast<size_t>(n));
    }
    std::this_thread::sleep_for(pause);
  }
}

// A stream's write idle limits a stall, not a write: it counts from the last
// byte the client took, for every write of what waits behind the handler and
// for the answer's last bytes alike. A client that pauses often, each time
// for less than the idle, gets the whole answer with its terminator however
// long the pauses add up to, also after the handler has returned; one that
// pauses for longer than the idle is cut.
TEST(ServerTimeouts, AStreamsWriteIdleCountsFromTheLastByteTheClientTook) {
  // Longer than the write-behind buffer, but no more than it and the
  // kernel's buffers hold: the handler returns at once, leaving hundreds of
  // KiB behind it, which take the client many bursts and pauses to read.
  constexpr size_t kTotal = kWriteBehindBytes + (128 << 10);
  constexpr size_t kBurst = 64 << 10;
  std::string body(kTotal, '\0');
  for (size_t i = 0; i < kTotal; ++i) body[i] = static_cast<char>((i + i / 4093) % 251);
  struct Case {
    const char* name;
    std::chrono::milliseconds pause;  // after each burst
    int pauses;
    bool whole;
  };
  const Case cases[] = {
      // Far enough below the idle that a slow machine stays below it.
      {"pauses shorter than the idle", 300ms, INT_MAX, true},
      // Long enough past the idle for the kernel's buffers to have settled.
      {"a pause longer than the idle", 4500ms, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShot handlerReturned;
    TestServer s([&](ResponseWriter& w, Request& r) {
      // Loopback grows a socket's send buffer to megabytes, which would
      // hide the write-behind buffer behind the kernel's.
      int fd = serverSocketFrom(r.remoteAddr);
      int small = 64 << 10;
      EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
      dynamic_cast<StreamingControl&>(w).setWriteIdleTimeout(2s);
      // One write: what the kernel does not take waits as one piece, and
      // the server writes it out in one go.
      (void)w.write(body);
      (void)dynamic_cast<Flusher&>(w).flush();
      handlerReturned.fire();
    });
    LogCapture quiet;
    RawConn conn(s.port());
    int small = 64 << 10;
    ASSERT_EQ(::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    conn.send(get("/stream", "Connection: close\r\n"));
    RawConn::End end = readInBursts(conn, kBurst, c.pause, c.pauses);
    ASSERT_TRUE(handlerReturned.waitUntil(std::chrono::steady_clock::now() + 10s));
    if (!c.whole) {
      EXPECT_EQ(end, RawConn::End::reset);
      EXPECT_LT(conn.buffered().size(), kTotal);
      continue;
    }
    EXPECT_EQ(end, RawConn::End::orderly);
    RawResponse r = conn.readResponse();
    EXPECT_TRUE(r.chunked);
    EXPECT_TRUE(r.complete);
    ASSERT_EQ(r.body.size(), kTotal);
    EXPECT_TRUE(r.body == body);
  }
}

TEST(ServerTakeover, EchoOverTheTakenConnection) {
  TestServer s([](ResponseWriter& w, Request& r) {
    auto* hj = dynamic_cast<Hijacker*>(&w);
    ASSERT_NE(hj, nullptr);
    auto taken = hj->takeover();
    ASSERT_TRUE(taken.has_value()) << taken.error().text();
    std::string hello = "HTTP/1.1 200 Connection established\r\n\r\n" + taken->buffered;
    ASSERT_EQ(::send(taken->fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    char buf[256];
    for (;;) {
      ssize_t n = ::recv(taken->fd, buf, sizeof buf, 0);  // blocking
      if (n <= 0) break;
      ::send(taken->fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
    // Writes through the writer fail once the connection is handed over.
    EXPECT_FALSE(w.write("x").has_value());
  });
  RawConn c(s.port());
  c.send("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\nearly");
  EXPECT_EQ(c.readLine().value_or(""), "HTTP/1.1 200 Connection established");
  EXPECT_EQ(c.readLine().value_or("x"), "");
  EXPECT_EQ(c.readExactly(5), "early");
  c.send("ping");
  EXPECT_EQ(c.readExactly(4), "ping");
}

// Accepted connections carry TCP keep-alive, so the kernel reports a client
// that vanished without FIN or reset: probes after 15 s of silence, one every
// 15 s, 9 unanswered ones end the connection.
TEST(ServerConnections, AcceptedConnectionsProbeAVanishedClient) {
  std::atomic<int> keepAlive{-1}, idle{-1}, interval{-1}, probes{-1};
  TestServer s([&](ResponseWriter& w, Request&) {
    auto taken = dynamic_cast<Hijacker&>(w).takeover();
    ASSERT_TRUE(taken.has_value());
    auto opt = [&](int level, int name) {
      int v = -1;
      socklen_t len = sizeof v;
      return ::getsockopt(taken->fd, level, name, &v, &len) == 0 ? v : -2;
    };
    keepAlive = opt(SOL_SOCKET, SO_KEEPALIVE);
    idle = opt(IPPROTO_TCP, TCP_KEEPIDLE);
    interval = opt(IPPROTO_TCP, TCP_KEEPINTVL);
    probes = opt(IPPROTO_TCP, TCP_KEEPCNT);
    ::close(taken->fd);
  });
  RawConn c(s.port());
  c.send(get("/"));
  (void)c.readLine();  // the handler has run once the connection ends
  EXPECT_EQ(keepAlive.load(), 1);
  EXPECT_EQ(idle.load(), 15);
  EXPECT_EQ(interval.load(), 15);
  EXPECT_EQ(probes.load(), 9);
}

TEST(ServerPanics, ThrowingHandlerClosesTheConnectionAndServingGoesOn) {
  LogCapture logs;
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/boom") {
      (void)w.write("partial");
      throw std::runtime_error("boom");
    }
    (void)w.write("fine");
  });
  RawConn c(s.port());
  c.send(get("/boom"));
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(c.buffered(), "");  // no answer at all
  EXPECT_EQ(roundTrip(s.port(), get("/ok")).body, "fine");
  bool logged = false;
  for (const auto& line : logs.lines()) {
    if (line.find("http: panic serving 127.0.0.1:") != std::string::npos && line.find(": boom") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST(ServerConnections, BlockedHandlersDoNotHoldUpOthers) {
  // Every handler waits until all of them run at once: a pool with a fixed
  // number of threads would stall here.
  constexpr int kParallel = 40;
  std::atomic<int> running{0};
  OneShot all;
  TestServer s([&](ResponseWriter& w, Request&) {
    if (++running == kParallel) all.fire();
    bool ok = all.waitUntil(std::chrono::steady_clock::now() + 20s);
    (void)w.write(ok ? "together" : "alone");
  });
  std::vector<std::thread> clients;
  std::atomic<int> together{0};
  for (int i = 0; i < kParallel; ++i) {
    clients.emplace_back([&] {
      if (roundTrip(s.port(), get("/")).body == "together") ++together;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(together, kParallel);
}

// Under a task limit a handler thread may not start: that request waits for
// the busy handler's thread instead of taking the server down.
TEST(ServerConnections, ARequestWithoutAHandlerThreadIsAnsweredByTheNextFreeOne) {
  LogCapture logs;
  OneShot entered, release;
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/hold") {
      entered.fire();
      (void)release.waitUntil(std::chrono::steady_clock::now() + 20s);
    }
    (void)w.write("served " + r.url.path);
  });
  RawConn held(s.port());
  ASSERT_TRUE(held.send(get("/hold")));
  ASSERT_TRUE(entered.waitUntil(std::chrono::steady_clock::now() + 10s));
  {
    tq::testing::RefuseThreadStarts refuse(0, tq::detail::StartKind::handler);
    RawConn waiting(s.port());
    ASSERT_TRUE(waiting.send(get("/waiting")));
    ASSERT_TRUE(logs.waitFor("http: worker: cannot start a thread", 5s));
    EXPECT_EQ(refuse.refused(), 1u);
    release.fire();
    EXPECT_EQ(held.readResponse().body, "served /hold");
    EXPECT_EQ(waiting.readResponse().body, "served /waiting");
  }
  EXPECT_EQ(roundTrip(s.port(), get("/next")).body, "served /next");
}

// The server's own answer to a request no handler thread took.
void expectBusy(const RawResponse& r, bool head = false) {
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header.get("Retry-After"), "5");
  EXPECT_EQ(r.header.get("Connection"), "close");
  EXPECT_EQ(r.header.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, head ? "" : "server busy\n");
}

// A server whose handler holds its thread for /hold until released, and
// counts the runs of /waiting; a request waits `wait` for a handler thread.
struct HoldingServer {
  explicit HoldingServer(std::chrono::nanoseconds wait) {
    ServerOptions opts;
    opts.handlerThreadWait = wait;
    server = std::make_unique<TestServer>(
        [this](ResponseWriter& w, Request& r) {
          if (r.url.path == "/hold") {
            entered.fire();
            (void)release.waitUntil(std::chrono::steady_clock::now() + 20s);
          } else if (r.url.path == "/waiting") {
            ++waitingRan;
          }
          (void)w.write("served " + r.url.path);
        },
        std::move(opts));
  }
  uint16_t port() const { return server->port(); }
  // The handler of /hold has its thread.
  bool held() { return entered.waitUntil(std::chrono::steady_clock::now() + 10s); }

  std::atomic<int> waitingRan{0};
  OneShot entered, release;
  std::unique_ptr<TestServer> server;
};

// When no handler thread is free and none can be started, a request waits
// only so long; then the server answers it itself, and its handler never
// runs, not even once a thread comes free. Also when no handler thread
// exists at all.
TEST(ServerConnections, ARequestNoHandlerThreadTakesInTimeIsAnsweredBusy) {
  struct Case {
    const char* name;
    std::string request;
    bool head;
  };
  const std::vector<Case> cases = {
      {"GET", get("/waiting"), false},
      {"HEAD", "HEAD /waiting HTTP/1.1\r\nHost: test\r\n\r\n", true},
      {"POST whose body is never read", "POST /waiting HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\n\r\nhello",
       false},
  };
  for (bool threadBusy : {true, false}) {
    SCOPED_TRACE(threadBusy ? "the one thread is busy" : "no thread at all");
    HoldingServer s(300ms);
    std::optional<RawConn> held;
    if (threadBusy) {
      held.emplace(s.port());
      ASSERT_TRUE(held->send(get("/hold")));
      ASSERT_TRUE(s.held());
    }
    {
      tq::testing::RefuseThreadStarts refuse(0, tq::detail::StartKind::handler);
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConn waiting(s.port());
        ASSERT_TRUE(waiting.send(c.request));
        expectBusy(waiting.readResponse(c.head), c.head);
        EXPECT_TRUE(waiting.closedByPeer());
      }
      EXPECT_EQ(refuse.refused(), cases.size());
    }
    s.release.fire();
    if (held) EXPECT_EQ(held->readResponse().body, "served /hold");
    EXPECT_EQ(roundTrip(s.port(), get("/next")).body, "served /next");
    s.server.reset();  // every handler has returned
    EXPECT_EQ(s.waitingRan, 0);
  }
}

// Two requests whose thread starts overlap, the earlier one's failing and
// the later one's working: the new thread takes the earlier request (the
// oldest waiting), and the later one is left waiting while every thread is
// held. It is answered too, busy, after the wait.
TEST(ServerConnections, OverlappingThreadStartsLeaveNoRequestUnanswered) {
  OneShot padEntered, holdEntered, release;
  ServerOptions opts;
  opts.handlerThreadWait = 300ms;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        (r.url.path == "/pad" ? padEntered : holdEntered).fire();
        (void)release.waitUntil(std::chrono::steady_clock::now() + 20s);
        (void)w.write("served " + r.url.path);
      },
      std::move(opts));
  // Connections are dealt to the two I/O threads in turn, and the first
  // one's thread also accepts. The one whose start is held up is the second,
  // so the first I/O thread goes on accepting and reading.
  RawConn pad(s.port());
  ASSERT_TRUE(pad.send(get("/pad")));
  ASSERT_TRUE(padEntered.waitUntil(std::chrono::steady_clock::now() + 10s));
  std::atomic<int> starts{0};
  OneShot secondStarting;
  tq::testing::ThreadStartHook hook(tq::detail::StartKind::handler, [&] {
    if (++starts > 1) return secondStarting.fire();
    (void)secondStarting.waitUntil(std::chrono::steady_clock::now() + 10s);
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
  });
  RawConn earlier(s.port());
  ASSERT_TRUE(earlier.send(get("/hold")));
  ASSERT_TRUE(eventually([&] { return starts == 1; }));
  RawConn later(s.port());
  ASSERT_TRUE(later.send(get("/later")));
  ASSERT_TRUE(holdEntered.waitUntil(std::chrono::steady_clock::now() + 10s));
  expectBusy(later.readResponse());
  release.fire();
  EXPECT_EQ(earlier.readResponse().body, "served /hold");
  EXPECT_EQ(pad.readResponse().body, "served /pad");
}

// A request waiting for a handler thread when the server stops: a shutdown,
// or a call made for a process about to end, answers it busy at once rather
// than after the wait (made long here, so only they can answer it), and
// close() drops it with its connection. The request in progress is left
// alone, and the waiting one is never served later.
TEST(ServerShutdown, ARequestWaitingForAHandlerThreadIsAnsweredBusyOrDropped) {
  enum class Stop { shutdown, answerWaiting, close };
  for (Stop stop : {Stop::shutdown, Stop::answerWaiting, Stop::close}) {
    SCOPED_TRACE(stop == Stop::shutdown ? "shutdown" : stop == Stop::answerWaiting ? "answerWaiting" : "close");
    HoldingServer s(std::chrono::hours(1));
    Server& srv = s.server->server();
    RawConn held(s.port());
    ASSERT_TRUE(held.send(get("/hold")));
    ASSERT_TRUE(s.held());
    std::optional<tq::testing::RefuseThreadStarts> refuse;
    refuse.emplace(0, tq::detail::StartKind::handler);
    RawConn waiting(s.port());
    ASSERT_TRUE(waiting.send(get("/waiting")));
    ASSERT_TRUE(eventually([&] { return refuse->refused() == 1; }));

    Status shutDown;
    std::thread stopper;
    switch (stop) {
      case Stop::shutdown:
        stopper = std::thread([&] { shutDown = srv.shutdown(Context::withTimeout(Context::background(), 20s)); });
        expectBusy(waiting.readResponse());
        break;
      case Stop::answerWaiting:
        srv.answerWaiting(Context::withTimeout(Context::background(), 10s));
        expectBusy(waiting.readResponse());
        break;
      case Stop::close:
        srv.close();
        EXPECT_EQ(waiting.readResponse().status, 0);
        break;
    }
    EXPECT_TRUE(waiting.closedByPeer());
    refuse.reset();
    s.release.fire();
    if (stop != Stop::close) EXPECT_EQ(held.readResponse().body, "served /hold");
    if (stopper.joinable()) {
      stopper.join();
      EXPECT_TRUE(shutDown.has_value()) << shutDown.error().text();
    }
    if (stop == Stop::answerWaiting) EXPECT_EQ(roundTrip(s.port(), get("/next")).body, "served /next");
    s.server.reset();  // every handler has returned
    EXPECT_EQ(s.waitingRan, 0);
  }
}

// Routes known never to block run on the I/O thread; everything about the
// answer stays as on a worker.
class NonBlockingServer {
 public:
  explicit NonBlockingServer(std::function<void(Router&)> routes) {
    routes(router_);
    ServerOptions opts;
    opts.onIoThread = router_.ioThreadAttempt();
    server_ = std::make_unique<TestServer>(router_.handler(), std::move(opts));
  }
  uint16_t port() const { return server_->port(); }

 private:
  Router router_;
  std::unique_ptr<TestServer> server_;
};

TEST(ServerNonBlocking, AnswersKeepTheirFramingOverOneConnection) {
  std::atomic<int> calls{0};
  NonBlockingServer s([&](Router& r) {
    r.handleNonBlocking("GET /small", [&](ResponseWriter& w, Request&) {
      ++calls;
      (void)w.write("small");
    });
    r.handleNonBlocking("GET /big", [&](ResponseWriter& w, Request&) {
      ++calls;
      w.header().set("Content-Type", "application/json");
      (void)w.write(std::string(5000, 'b'));
      // Flushing cannot wait for the thread the handler runs on; the bytes
      // simply go with the rest.
      EXPECT_TRUE(dynamic_cast<Flusher&>(w).flush().has_value());
      (void)w.write(std::string(30000, 'c'));
      EXPECT_FALSE(dynamic_cast<Hijacker&>(w).takeover().has_value());
    });
  });
  RawConn c(s.port());
  for (int i = 0; i < 3; ++i) {
    c.send(get("/small"));
    RawResponse a = c.readResponse();
    EXPECT_EQ(a.body, "small");
    EXPECT_EQ(a.header.get("Content-Length"), "5");
    c.send(get("/big"));
    RawResponse b = c.readResponse();
    EXPECT_TRUE(b.complete);
    EXPECT_TRUE(b.chunked);
    EXPECT_EQ(b.body, std::string(5000, 'b') + std::string(30000, 'c'));
    c.send(get("/nowhere"));
    EXPECT_EQ(c.readResponse().status, 404);
  }
  EXPECT_EQ(calls, 6);
}

TEST(ServerNonBlocking, ASharedBodyOutlivesTheHandlerThatWroteIt) {
  // The handler's own reference is gone when the connection writes the
  // bytes, on the I/O thread; on a worker they are written at once. Either
  // way the answer is whole, with or without a chunked frame around it.
  auto answer = [](ResponseWriter& w, Request& r) {
    auto body = shareBytes(std::string(100000, 'x') + "end");
    if (r.queryValue("chunked") == "1") (void)w.write("start");  // framing decided before the big piece
    auto* shared = dynamic_cast<SharedBodyWriter*>(&w);
    ASSERT_NE(shared, nullptr);
    EXPECT_TRUE(shared->writeShared(body).has_value());
    (void)w.write("tail");
  };
  NonBlockingServer s([&](Router& r) {
    r.handleNonBlocking("GET /io", answer);
    r.handle("GET /worker", answer);
  });
  RawConn c(s.port());
  for (const char* path : {"/io", "/worker", "/io?chunked=1", "/worker?chunked=1"}) {
    SCOPED_TRACE(path);
    const bool chunked = std::string_view(path).ends_with("chunked=1");
    c.send(get(path));
    RawResponse r = c.readResponse();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.body, (chunked ? "start" : "") + std::string(100000, 'x') + "endtail");
  }
  c.send("HEAD /io HTTP/1.1\r\nHost: test\r\n\r\n");
  RawResponse head = c.readResponse(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST(ServerNonBlocking, ARequestWithABodyStillGoesToAWorker) {
  // Reading the body waits for the I/O thread, so on it the read could
  // never finish.
  NonBlockingServer s([](Router& r) {
    r.handleNonBlocking("POST /echo", [](ResponseWriter& w, Request& req) {
      auto body = req.readBody(1 << 20);
      (void)w.write(body ? *body : "read failed");
    });
  });
  RawResponse r = roundTrip(s.port(), "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
}

TEST(ServerNonBlocking, AThrowingHandlerClosesItsConnectionOnly) {
  LogCapture logs;
  NonBlockingServer s([](Router& r) {
    r.handleNonBlocking("GET /boom", [](ResponseWriter& w, Request&) {
      (void)w.write("partial");
      throw std::runtime_error("boom");
    });
    r.handleNonBlocking("GET /fine", [](ResponseWriter& w, Request&) { (void)w.write("fine"); });
  });
  RawConn c(s.port());
  c.send(get("/boom"));
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(c.buffered(), "");  // no answer at all
  EXPECT_EQ(roundTrip(s.port(), get("/fine")).body, "fine");
  EXPECT_TRUE(logs.waitFor("http: panic serving 127.0.0.1:"));
}

// A route with an attempt: a hit is answered on the I/O thread, a miss goes
// to a worker with the usual semantics, and both give the same answer.
class AttemptServer {
 public:
  AttemptServer() {
    auto answer = [](ResponseWriter& w, Request& r) {
      w.header().set("Content-Type", "application/json");
      w.header().set("X-Cache", "HIT");
      (void)w.write("{\"card\":\"" + r.pathValue("id") + "\"}\n");
    };
    router_.handleWithAttempt(
        "GET /cards/{id}",
        [this, answer](ResponseWriter& w, Request& r) {
          attemptThread = std::this_thread::get_id();
          if (r.pathValue("id") == "wait" || r.queryValue("cached") != "1") {
            // Headers set before declining must not reach the worker's answer.
            w.header().set("X-Declined", "yes");
            return false;
          }
          answer(w, r);
          return true;
        },
        [this, answer](ResponseWriter& w, Request& r) {
          handlerThread = std::this_thread::get_id();
          if (r.pathValue("id") == "wait") {
            waiting.fire();
            if (r.ctx->waitFor(30s)) cancelled.fire();
            return;
          }
          answer(w, r);
        });
    ServerOptions opts;
    opts.onIoThread = router_.ioThreadAttempt();
    server_ = std::make_unique<TestServer>(router_.handler(), std::move(opts));
  }
  uint16_t port() const { return server_->port(); }

  std::atomic<std::thread::id> attemptThread, handlerThread;
  OneShot waiting, cancelled;

 private:
  Router router_;
  std::unique_ptr<TestServer> server_;
};

TEST(ServerAttempt, AHitAndAMissGiveTheSameAnswer) {
  AttemptServer s;
  RawConn c(s.port());
  c.send(get("/cards/7?cached=1"));
  RawResponse hit = c.readResponse();
  EXPECT_EQ(s.handlerThread.load(), std::thread::id());  // no worker for a hit
  c.send(get("/cards/7"));
  RawResponse miss = c.readResponse();
  // The miss was tried on the I/O thread, then answered on another one.
  ASSERT_NE(s.handlerThread.load(), std::thread::id());
  EXPECT_NE(s.handlerThread.load(), s.attemptThread.load());
  for (const RawResponse* r : {&hit, &miss}) {
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"card\":\"7\"}\n");
    EXPECT_EQ(r->header.get("Content-Type"), "application/json");
    EXPECT_EQ(r->header.get("Content-Length"), "13");
    EXPECT_EQ(r->header.get("X-Cache"), "HIT");
    EXPECT_EQ(r->header.get("X-Declined"), "");
  }
  Headers a = hit.header, b = miss.header;
  a.del("Date");
  b.del("Date");
  EXPECT_EQ(a.entries(), b.entries());
}

TEST(ServerAttempt, AMissOnAWorkerIsCancelledWhenTheClientGoesAway) {
  AttemptServer s;
  {
    RawConn c(s.port());
    c.send(get("/cards/wait"));
    ASSERT_TRUE(s.waiting.waitUntil(std::chrono::steady_clock::now() + 10s));
  }
  EXPECT_TRUE(s.cancelled.waitUntil(std::chrono::steady_clock::now() + 10s));
  // The connection's I/O thread served other connections meanwhile.
  EXPECT_EQ(roundTrip(s.port(), get("/cards/8?cached=1")).body, "{\"card\":\"8\"}\n");
}

TEST(ServerLifecycle, CloseCancelsRunningHandlers) {
  OneShot started, cancelled;
  auto s = std::make_unique<TestServer>([&](ResponseWriter& w, Request& r) {
    started.fire();
    if (r.ctx->waitFor(30s)) cancelled.fire();
  });
  RawConn c(s->port());
  c.send(get("/"));
  ASSERT_TRUE(started.waitUntil(std::chrono::steady_clock::now() + 10s));
  s.reset();  // closes, and waits for the handler
  EXPECT_TRUE(cancelled.fired());
  EXPECT_TRUE(c.closedByPeer());
}

TEST(ServerLifecycle, CloseEndsServeWithServerClosed) {
  auto s = std::make_unique<TestServer>([](ResponseWriter& w, Request&) {});
  EXPECT_EQ(roundTrip(s->port(), get("/")).status, 200);
  s->server().close();
  s->join();
  ASSERT_FALSE(s->result().has_value());
  EXPECT_TRUE(s->result().error().is(kServerClosed));
  // A connection attempt now fails or is closed at once.
  RawConn c(s->port());
  if (c.ok()) {
    c.send(get("/"));
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST(ServerShutdown, RunningRequestsFinishWhileIdleConnectionsAndTheListenerClose) {
  OneShot slowStarted, releaseSlow;
  auto s = std::make_unique<TestServer>([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/slow") {
      slowStarted.fire();
      (void)w.write("first part ");
      (void)dynamic_cast<Flusher&>(w).flush();
      releaseSlow.waitUntil(std::chrono::steady_clock::now() + 20s);
      (void)w.write("rest");
      return;
    }
    (void)w.write("quick");
  });
  RawConn idle(s->port());
  idle.send(get("/"));
  EXPECT_EQ(idle.readResponse().body, "quick");
  RawConn busy(s->port());
  busy.send(get("/slow"));
  ASSERT_TRUE(slowStarted.waitUntil(std::chrono::steady_clock::now() + 10s));

  Status result;
  OneShot shutDown;
  std::thread t([&] {
    result = s->server().shutdown(Context::withTimeout(Context::background(), 20s));
    shutDown.fire();
  });
  EXPECT_TRUE(idle.closedByPeer()) << "a kept-alive connection waiting for a request is closed at once";
  s->join();
  ASSERT_FALSE(s->result().has_value());
  EXPECT_TRUE(s->result().error().is(kServerClosed));
  RawConn late(s->port());
  EXPECT_FALSE(late.ok() && late.send(get("/")) && !late.closedByPeer()) << "the listener is closed";
  EXPECT_FALSE(shutDown.waitUntil(std::chrono::steady_clock::now() + 200ms)) << "the running request is waited for";

  releaseSlow.fire();
  RawResponse r = busy.readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "first part rest");
  EXPECT_TRUE(r.complete);
  EXPECT_TRUE(busy.closedByPeer()) << "no further request is served";
  ASSERT_TRUE(shutDown.waitUntil(std::chrono::steady_clock::now() + 10s));
  t.join();
  EXPECT_TRUE(result.has_value()) << result.error().text();
}

TEST(ServerShutdown, TakenOverConnectionsAreNotWaitedFor) {
  OneShot taken;
  TestServer s([&](ResponseWriter& w, Request&) {
    auto t = dynamic_cast<Hijacker&>(w).takeover();
    ASSERT_TRUE(t.has_value());
    const std::string hello = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
    (void)::send(t->fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    taken.fire();
    char buf[64];
    ssize_t n;
    while ((n = ::recv(t->fd, buf, sizeof buf, 0)) > 0) ::send(t->fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    ::close(t->fd);
  });
  RawConn relay(s.port());
  relay.send(get("/relay"));
  ASSERT_TRUE(taken.waitUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(relay.readLine().value_or(""), "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(relay.readLine().value_or("x"), "");

  auto st = s.server().shutdown(Context::withTimeout(Context::background(), 10s));
  EXPECT_TRUE(st.has_value()) << st.error().text();
  relay.send("still here");
  EXPECT_EQ(relay.readExactly(10), "still here") << "the taken-over connection lives on";
  relay.close();
}

TEST(ServerShutdown, GivesUpAtTheDeadlineAndCloseStillEndsTheRequest) {
  OneShot started, cancelled;
  TestServer s([&](ResponseWriter&, Request& r) {
    started.fire();
    if (r.ctx->waitFor(30s)) cancelled.fire();
  });
  RawConn busy(s.port());
  busy.send(get("/"));
  ASSERT_TRUE(started.waitUntil(std::chrono::steady_clock::now() + 10s));
  auto st = s.server().shutdown(Context::withTimeout(Context::background(), 300ms));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(kDeadlineExceeded)) << st.error().text();
  EXPECT_FALSE(cancelled.fired()) << "the request is left running at the deadline";
  s.server().close();
  EXPECT_TRUE(cancelled.waitUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(busy.closedByPeer());
}

TEST(ServerLifecycle, ListenReportsTheBoundPortAndFailsOnABusyOne) {
  ServerOptions a;
  a.addr = "127.0.0.1:0";
  a.handler = [](ResponseWriter&, Request&) {};
  Server first(a);
  ASSERT_TRUE(first.listen().has_value());
  std::string bound = first.boundAddress();
  EXPECT_EQ(bound.rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(bound, "127.0.0.1:0");
  ServerOptions b = a;
  b.addr = bound;
  Server second(b);
  EXPECT_FALSE(second.listen().has_value());
}

}  // namespace
}  // namespace tq::http
