// A client that keeps its receive window shut: a write with no limit of its
// own ends after the server's stall limit, so no handler waits on such a
// client past it; a stream's own idle counts each pause of a player by
// itself, however its pauses and the handler's end fall.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/core/oneshot.h"
#include "platform/http/raw_client_for_test.h"
#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/http/server_for_test.h"
#include "platform/http/socket_io.h"
#include "platform/testing/eventually.h"
#include "platform/testing/own_socket.h"

namespace tq::http {
namespace {

using namespace std::chrono_literals;
using testclient::get;
using testclient::RawConn;
using testclient::RawResponse;
using testclient::TestServer;
using tq::testing::eventually;

uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int userTimeoutMs(int fd) {
  unsigned ms = 0;
  socklen_t len = sizeof ms;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, &len) == 0 ? static_cast<int>(ms) : -1;
}

// The handler writes with no limit of its own to a client that reads
// nothing: with a short stall limit the server gives the connection up and
// the handler's write fails. The server's clock judges it, not the
// kernel's (TCP_USER_TIMEOUT), which counts a reader's pauses together.
TEST(ServerStall, AClientThatKeepsItsWindowShutIsEndedAtTheStallLimit) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds stall;
    bool waitForTheEnd;
  };
  const Case cases[] = {
      {"the programs' limit", kStreamStallLimit, false},
      {"a limit tests shorten", 1s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShot writing, failed;
    std::atomic<bool> gaveUp{false};
    ServerOptions opts;
    opts.stallLimit = c.stall;
    TestServer s(
        [&](ResponseWriter& w, Request& r) {
          dynamic_cast<StreamingControl&>(w).setWriteIdleTimeout(0s);
          writing.fire();
          const std::string piece(256 << 10, 'x');
          while (!gaveUp) {
            if (!w.write(piece)) {
              failed.fire();
              return;
            }
          }
        },
        opts);
    RawConn conn(s.port());
    int small = 4 << 10;
    ASSERT_EQ(::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_TRUE(conn.send(get("/stream")));
    ASSERT_TRUE(writing.waitUntil(std::chrono::steady_clock::now() + 30s));

    const int serverSide = testing::ownSocket(s.port(), localPort(conn.fd()));
    ASSERT_GE(serverSide, 0);
    EXPECT_EQ(userTimeoutMs(serverSide), 0);
    if (c.waitForTheEnd) {
      // The bound only keeps a broken build from hanging.
      EXPECT_TRUE(failed.waitUntil(std::chrono::steady_clock::now() + 60s));
    }
    gaveUp = true;
    conn.close();
  }
}

// A stream as the media relay sends it: no length, so chunked; a chunk
// flushed at a time under a per-write idle; the handler returns once it has
// handed over the last one. The server's socket keeps a small send buffer
// (loopback would grow it to megabytes), so the last bytes wait in the
// server's own buffer while the player pauses.
struct StreamServer {
  static constexpr size_t kStream = 4 << 20;
  static constexpr size_t kChunk = 64 << 10;

  StreamServer(std::chrono::nanoseconds idle, ServerOptions opts) : bytes(kStream, '\0') {
    for (size_t i = 0; i < kStream; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    server = std::make_unique<TestServer>(
        [this, idle](ResponseWriter& w, Request& r) {
          int small = 64 << 10;
          EXPECT_EQ(::setsockopt(testclient::serverSocketFrom(r.remoteAddr), SOL_SOCKET, SO_SNDBUF, &small,
                                 sizeof small),
                    0);
          dynamic_cast<StreamingControl&>(w).setWriteIdleTimeout(idle);
          auto& flusher = dynamic_cast<Flusher&>(w);
          for (size_t at = 0; at < bytes.size(); at += kChunk) {
            if (!w.write(std::string_view(bytes).substr(at, kChunk)) || !flusher.flush()) break;
            if (at + kChunk >= bytes.size()) handedAll = true;
          }
          ended.fire();
        },
        std::move(opts));
  }

  // A player's connection, with a receive buffer of a player's size.
  RawConn play() {
    RawConn conn(server->port(), INADDR_LOOPBACK, 64 << 10);
    EXPECT_TRUE(conn.send(get("/media")));
    return conn;
  }

  std::string bytes;
  OneShot ended;
  std::atomic<bool> handedAll{false};
  std::unique_ptr<TestServer> server;
};

// A server with no idle limit of its own gives up a kept-alive connection
// whose client vanished with the end of its answer unacknowledged at
// keep-alive's span, by the kernel's limit on unacknowledged bytes; that
// limit holds only while the connection waits for its next request, so an
// answer being written is still the stall limit's to judge, and a reader's
// pauses never add up against the kernel's count.
TEST(ServerStall, OnlyAKeptAliveWaitGivesUnacknowledgedBytesUpAtKeepAlivesSpan) {
  ServerOptions opts;
  opts.writeTimeout = 0s;
  opts.idleTimeout = 0s;
  opts.unackedLikeSilent = true;
  std::atomic<int> duringAnswer{-1};
  TestServer server(
      [&](ResponseWriter& w, Request& r) {
        duringAnswer = userTimeoutMs(testclient::serverSocketFrom(r.remoteAddr));
        (void)w.write("ok\n");
      },
      opts);
  RawConn c(server.port());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_EQ(c.readResponse().status, 200);
    EXPECT_EQ(duringAnswer.load(), 0) << "the answer is written without the kernel's limit";
    const int served = tq::testing::ownSocket(server.port(), localPort(c.fd()));
    ASSERT_GE(served, 0);
    EXPECT_TRUE(eventually([&] {
      return userTimeoutMs(served) == static_cast<int>(std::chrono::milliseconds(detail::kKeepAliveLimit).count());
    })) << userTimeoutMs(served);
  }
}

// A file with its length, as a kept-alive player reads it: the player takes
// it until what is left fits in the kernel's buffers of both ends, and then
// pauses. Its window is shut with the end of the answer still queued at the
// server when the handler has handed the last byte over and the connection
// starts waiting for the next request. The server's socket keeps a send
// buffer of a known size (loopback would grow it to megabytes), which holds
// more than the player's receive buffer does.
struct PausedReader {
  static constexpr size_t kFile = 2 << 20;
  static constexpr size_t kLeft = 192 << 10;

  explicit PausedReader(ServerOptions opts) : bytes(kFile, '\0') {
    for (size_t i = 0; i < kFile; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    opts.writeTimeout = 0s;
    opts.idleTimeout = 0s;
    opts.unackedLikeSilent = true;
    server = std::make_unique<TestServer>(
        [this](ResponseWriter& w, Request& r) {
          int sendBuffer = 256 << 10;
          EXPECT_EQ(::setsockopt(testclient::serverSocketFrom(r.remoteAddr), SOL_SOCKET, SO_SNDBUF, &sendBuffer,
                                 sizeof sendBuffer),
                    0);
          w.header().set("Content-Length", std::to_string(bytes.size()));
          for (size_t at = 0; at < bytes.size(); at += 64 << 10) {
            if (!w.write(std::string_view(bytes).substr(at, 64 << 10))) break;
          }
        },
        std::move(opts));
    conn = std::make_unique<RawConn>(server->port(), INADDR_LOOPBACK, 64 << 10);
  }

  // Reads the answer but its last kLeft bytes and waits until the server's
  // process holds none of it: what the player has not read is in its
  // receive buffer or in the server's send queue, part of it there. Gives
  // the server's socket, or -1.
  int pauseWithTheEndQueued() {
    if (!conn->send(get("/file"))) return -1;
    size_t head = std::string::npos;
    while (head == std::string::npos || conn->buffered().size() < head + kFile - kLeft) {
      if (!conn->fill()) return -1;
      if (head == std::string::npos && (head = conn->buffered().find("\r\n\r\n")) != std::string::npos) head += 4;
    }
    const int served = testing::ownSocket(server->port(), localPort(conn->fd()));
    if (served < 0) return -1;
    const size_t unread = head + kFile - conn->buffered().size();
    size_t queued = 0;
    int received = 0;
    const bool inKernel = eventually([&] {
      queued = detail::unacknowledgedBytes(served);
      return ::ioctl(conn->fd(), FIONREAD, &received) == 0 && static_cast<size_t>(received) + queued == unread;
    });
    EXPECT_TRUE(inKernel) << "the server still holds some of the answer: of " << unread << " bytes unread, "
                          << received << " are at the player and " << queued << " queued at the server";
    EXPECT_GT(queued, 0u) << "the end of the answer does not wait behind the player's window";
    return inKernel && queued > 0 ? served : -1;
  }

  std::string bytes;
  std::unique_ptr<TestServer> server;
  std::unique_ptr<RawConn> conn;
};

// The player pauses past the keep-alive span, answering the kernel's probes
// of its window as a live client does, and then takes every byte; once they
// are acknowledged, the span applies to the idle connection.
TEST(ServerStall, AKeptAliveReaderThatPausesWithTheEndOfItsAnswerQueuedGetsEveryByte) {
  constexpr auto kSpan = 300ms;
  ServerOptions opts;
  opts.unheardSpan = kSpan;
  opts.stallLimit = 60s;
  PausedReader p(opts);
  const int served = p.pauseWithTheEndQueued();
  ASSERT_GE(served, 0);
  std::this_thread::sleep_for(kSpan * 6);
  const RawResponse r = p.conn->readResponse();
  EXPECT_TRUE(r.complete);
  EXPECT_TRUE(r.body == p.bytes) << r.body.size() << " of " << p.bytes.size() << " bytes";
  EXPECT_TRUE(eventually([&] { return userTimeoutMs(served) == 300; })) << userTimeoutMs(served);
}

// A player that takes none of those bytes for the stall limit is given up,
// as a write with no limit of its own would be.
TEST(ServerStall, AKeptAliveReaderThatTakesNoneOfItsQueuedEndIsGivenUpAtTheStallLimit) {
  ServerOptions opts;
  opts.unheardSpan = 300ms;
  opts.stallLimit = 2s;
  PausedReader p(opts);
  ASSERT_GE(p.pauseWithTheEndQueued(), 0);
  const uint16_t client = localPort(p.conn->fd());
  EXPECT_TRUE(eventually([&] { return testing::ownSocket(p.server->port(), client) < 0; }, 30s));
  EXPECT_EQ(p.conn->readToEnd(), RawConn::End::reset);
}

// The player takes the stream until what is left fits in the server's
// buffers and stops there until the handler has handed over its end, so the
// rest waits at the server however the threads are scheduled; then it
// pauses twice with a little taken in between: every byte and the last
// chunk arrive. Each pause is well inside the stream's idle and past the
// server's stall limit (which bounds only writes with no limit of their
// own), as two pauses of a player are past it together.
TEST(ServerStall, APlayerThatPausesWithinTheIdleGetsTheWholeStream) {
  ServerOptions opts;
  opts.stallLimit = 300ms;
  StreamServer s(4s, opts);
  RawConn conn = s.play();
  // Well within the connection's ring, and more than the chunk taken below.
  constexpr size_t kLeft = kWriteBehindBytes / 2;
  static_assert(kLeft > 2 * StreamServer::kChunk);
  while (conn.buffered().size() < StreamServer::kStream - kLeft) ASSERT_TRUE(conn.fill());
  ASSERT_TRUE(s.ended.waitUntil(std::chrono::steady_clock::now() + 60s));
  ASSERT_TRUE(s.handedAll);
  for (int pause = 0; pause < 2; ++pause) {
    // The window opens a little, and shuts again.
    for (size_t got = 0; pause > 0 && got < StreamServer::kChunk;) {
      char piece[16 << 10];
      const ssize_t n = ::recv(conn.fd(), piece, sizeof piece, 0);
      ASSERT_GT(n, 0);
      conn.buffered().append(piece, static_cast<size_t>(n));
      got += static_cast<size_t>(n);
    }
    std::this_thread::sleep_for(1s);
  }
  const RawResponse r = conn.readResponse();
  EXPECT_TRUE(r.complete);
  EXPECT_TRUE(r.body == s.bytes) << r.body.size() << " of " << s.bytes.size() << " bytes";
}

// A player that takes nothing for longer than the idle ends the stream.
TEST(ServerStall, APauseLongerThanTheIdleEndsTheStream) {
  StreamServer s(500ms, ServerOptions{});
  RawConn conn = s.play();
  while (conn.buffered().size() < StreamServer::kStream / 2) ASSERT_TRUE(conn.fill());
  const uint16_t client = localPort(conn.fd());
  ASSERT_TRUE(eventually([&] { return testing::ownSocket(s.server->port(), client) < 0; }, 30s));
  EXPECT_TRUE(s.ended.waitUntil(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(conn.readToEnd(), RawConn::End::reset);
  EXPECT_FALSE(conn.readResponse().complete);
}

}  // namespace
}  // namespace tq::http
