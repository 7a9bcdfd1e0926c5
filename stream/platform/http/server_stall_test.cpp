// A client that keeps its receive window shut: the kernel ends its
// connection after the server's stall limit, whatever the answer's own
// write limit, so no handler waits on such a client past it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/core/oneshot.h"
#include "platform/http/raw_client_for_test.h"
#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/http/server_for_test.h"
#include "platform/testing/own_socket.h"

namespace tq::http {
namespace {

using namespace std::chrono_literals;
using testclient::get;
using testclient::RawConn;
using testclient::TestServer;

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
// nothing: with a short stall limit the kernel gives the connection up and
// the handler's write fails; the programs' limit is the streaming routes'.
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
    EXPECT_EQ(userTimeoutMs(serverSide), std::chrono::duration_cast<std::chrono::milliseconds>(c.stall).count());
    if (c.waitForTheEnd) {
      // The bound only keeps a broken build from hanging.
      EXPECT_TRUE(failed.waitUntil(std::chrono::steady_clock::now() + 60s));
    }
    gaveUp = true;
    conn.close();
  }
}

}  // namespace
}  // namespace tq::http
