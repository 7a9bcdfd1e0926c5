/*
 * Exercises the streams, the listener, the two-way copy and the UDP socket over real loopback
 * connections. Most copy tests build a chain of two connected pairs with the copy running on its
 * own thread between the inner ends, then act as client and server on the outer ends. Reading
 * until the end of the stream is how they observe a half-close. Tests of waking a blocked call
 * start it on another thread and pause briefly before closing or cancelling.
 */
#include "platform/http/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/http/resolver.h"
#include "platform/testing/closed_port.h"
#include "platform/testing/own_socket.h"
#include "platform/http/udp.h"

namespace tq::http {
namespace {

using namespace std::chrono_literals;

// A loopback listener on a free port; accept() hands out the server side.
class Listener {
 public:
  Listener() {
    // The address below leaves the port at 0, so the kernel picks a free one and getsockname tells
    // which.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // Blocks until a connection is there, so a client must have dialled first when both ends run on
  // one thread.
  TcpStream accept() { return TcpStream(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A connected pair of loopback TCP streams.
std::pair<TcpStream, TcpStream> tcpPair() {
  // The kernel completes the connection from the listen queue, so dialling returns before accept
  // is called and one thread is enough. The listener closes on return; the accepted connection
  // lives on. First is the dialling end, second the accepted one.
  Listener l;
  auto c = dialTcp(Context::background(), {IpAddr::v4(127, 0, 0, 1)}, l.port(), 2s);
  EXPECT_TRUE(c.has_value());
  return {std::move(*c), l.accept()};
}

// Ends at an error as well as at the end of the stream, so a failed read shows up as missing text.
// The default context is made anew for each call, which gives each one its own 10 s.
std::string readAll(TcpStream& s, const ContextPtr& ctx = Context::withTimeout(Context::background(), 10s)) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = s.read(ctx, buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(TcpDial, TriesEachAddressAndReportsTheLastFailure) {
  Listener l;
  const IpAddr lo = IpAddr::v4(127, 0, 0, 1);
  // 127.0.0.2 answers on no port of ours: refused, then the real one.
  auto s = dialTcp(Context::background(), {IpAddr::v4(127, 0, 0, 2), lo}, l.port(), 2s);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  TcpStream server = l.accept();
  ASSERT_TRUE(s->writeAll(Context::background(), "ping").has_value());
  s->closeWrite();
  EXPECT_EQ(readAll(server), "ping");
  EXPECT_EQ(s->remoteAddress(), fmt::format("127.0.0.1:{}", l.port()));

  tq::testing::ClosedPort closed;
  uint16_t dead = closed.port();
  // The same address twice: both attempts fail, yet the text below names one, since only the last
  // error is kept.
  auto none = dialTcp(Context::background(), {lo, lo}, dead, 2s);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(kDial));
  EXPECT_EQ(none.error().text(), fmt::format("dial tcp 127.0.0.1:{}: Connection refused", dead));

  auto empty = dialTcp(Context::background(), {}, 80, 1s);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().is(kDial));
}

// A relay's dial fixes the socket's receive buffer before it connects, so
// what a stalled transfer leaves unread in it stays that small.
TEST(TcpDial, TheReceiveBufferAskedForIsSetOnTheSocket) {
  // Nothing accepts here: both connections can wait in the listen queue, and the buffer is set on
  // the dialling side.
  Listener l;
  for (size_t bytes : {size_t{64} << 10, size_t{256} << 10}) {
    SCOPED_TRACE(bytes);
    auto s = dialTcp(Context::background(), {IpAddr::v4(127, 0, 0, 1)}, l.port(), 5s, bytes);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    // Taking the descriptor out lets the socket option be read directly; the test then has to
    // close it.
    const int fd = s->release();
    // The kernel doubles the requested size and may cap it, so the expected value comes from a
    // helper instead of being `bytes` itself.
    EXPECT_EQ(testing::receiveBufferOf(fd), testing::receiveBufferAfterSetting(bytes));
    ::close(fd);
  }
}

TEST(TcpDial, HostNamesAndLiteralsResolve) {
  Listener l;
  auto s = dialTcpHost(Context::background(), "127.0.0.1", l.port(), 2s);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // The .invalid domain is reserved and does not resolve. The error must answer to both kinds, as
  // the dial error wraps the lookup's.
  auto bad = dialTcpHost(Context::background(), "no-such-host.invalid", l.port(), 2s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is(kDial));
  EXPECT_TRUE(bad.error().is(kLookup));
}

TEST(TcpStream, ReadEndsWithItsContextAndWithClose) {
  auto [a, b] = tcpPair();
  char buf[16];
  auto t0 = std::chrono::steady_clock::now();
  auto r = a.read(Context::withTimeout(Context::background(), 150ms), buf, sizeof buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kStreamIo));
  EXPECT_TRUE(r.error().is(kDeadlineExceeded));
  // 10 ms less than the timeout leaves slack for rounding in the timers.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);

  // `a` comes from a structured binding, so the lambda captures it through a reference of its own.
  auto pending = std::async(std::launch::async, [&a = a, &buf] { return a.read(Context::background(), buf, sizeof buf); });
  std::this_thread::sleep_for(50ms);
  a.close();
  auto closed = pending.get();
  // Woken by the close: either an error or the end of the stream, never a hang.
  EXPECT_TRUE(!closed.has_value() || *closed == 0);
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(readAll(b), "");  // the peer sees the end
}

// client <-> [a relay b] <-> server, copyBoth running between a and b.
struct Relay {
  TcpStream client, a, b, server;
  // Declared last so that it is destroyed first: a future from std::async waits for its thread,
  // which still uses a and b. A test must therefore bring the copy to an end, or the destructor
  // hangs.
  std::future<CopyResult> copy;
  Relay(CopyLimits limits, ContextPtr ctx = Context::background()) {
    auto p1 = tcpPair();
    auto p2 = tcpPair();
    client = std::move(p1.first);
    a = std::move(p1.second);
    b = std::move(p2.first);
    server = std::move(p2.second);
    // Started only after all four streams are in place. The thread keeps `this`, so a Relay must
    // not be moved.
    copy = std::async(std::launch::async, [this, limits, ctx] { return copyBoth(ctx, a, b, limits); });
  }
};

TEST(CopyBoth, CarriesBothDirectionsAndHalfCloses) {
  Relay r({});
  // 3 MiB is more than one splice asks for, so the copy needs several rounds.
  std::string big(3 << 20, 'x');
  // Marks at steps of 4099 bytes, not a power of two, make lost or swapped blocks visible: byte 0
  // is 'a', byte 4099 is 'r' (4099 % 26 = 17).
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  // Sent from another thread, because the data may not fit into the socket buffers and the write
  // would then wait for the reader below.
  auto sent = std::async(std::launch::async, [&] {
    EXPECT_TRUE(r.client.writeAll(Context::background(), big).has_value());
    r.client.closeWrite();
  });
  // The server reads the whole request (end of stream after it), then still answers.
  EXPECT_EQ(readAll(r.server), big);
  sent.get();
  ASSERT_TRUE(r.server.writeAll(Context::background(), "answer").has_value());
  r.server.closeWrite();
  EXPECT_EQ(readAll(r.client), "answer");
  CopyResult res = r.copy.get();
  EXPECT_FALSE(res.error.has_value());
  EXPECT_EQ(res.aToB, big.size());
  EXPECT_EQ(res.bToA, 6u);
}

TEST(CopyBoth, CapStopsOneDirectionOnly) {
  // The cap holds for each direction on its own: the two bytes of the answer stay far below it, so
  // that way ends by the server's half-close instead.
  Relay r({.capPerDirection = 1000});
  auto sent = std::async(std::launch::async, [&] {
    (void)r.client.writeAll(Context::withTimeout(Context::background(), 5s), std::string(5000, 'c'));
  });
  EXPECT_EQ(readAll(r.server).size(), 1000u);  // then end of stream
  ASSERT_TRUE(r.server.writeAll(Context::background(), "ok").has_value());
  r.server.closeWrite();
  EXPECT_EQ(readAll(r.client), "ok");
  CopyResult res = r.copy.get();
  EXPECT_EQ(res.aToB, 1000u);
  r.client.close();
  sent.get();
}

TEST(CopyBoth, EndsOnIdleAndOnItsContext) {
  {
    // Neither outer end closes or half-closes, so the idle limit is what ends the copy. The five
    // delivered bytes must be counted although it ends with an error.
    Relay r({.idle = 200ms});
    ASSERT_TRUE(r.client.writeAll(Context::background(), "hello").has_value());
    char buf[8];
    auto n = r.server.read(Context::withTimeout(Context::background(), 5s), buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    CopyResult res = r.copy.get();  // nothing more moves
    ASSERT_TRUE(res.error.has_value());
    EXPECT_TRUE(res.error->is(kIdle));
    EXPECT_EQ(res.aToB, 5u);
  }
  {
    // With no idle limit and both outer ends open, cancelling is what ends the copy; kCanceled is
    // found through the kStreamIo error that wraps it.
    auto ctx = Context::withCancel(Context::background());
    Relay r({}, ctx);
    std::this_thread::sleep_for(50ms);
    ctx->cancel();
    CopyResult res = r.copy.get();
    ASSERT_TRUE(res.error.has_value());
    EXPECT_TRUE(res.error->is(kCanceled));
  }
}

TEST(CopyBoth, EitherSideClosingEndsTheRelay) {
  Relay r({});
  // The end of the stream at b makes the copy half-close a, which the client sees. The other
  // direction still waits for the client, so the copy needs the second close to end.
  r.server.close();
  EXPECT_EQ(readAll(r.client), "");  // the close reaches the client
  r.client.close();
  CopyResult res = r.copy.get();  // and the relay ends instead of hanging
  EXPECT_EQ(res.aToB + res.bToA, 0u);
}

TEST(TcpStream, EchoWithDeadlinesAndClose) {
  auto l = TcpListener::listen(IpAddr::v4(127, 0, 0, 1), 0);
  ASSERT_TRUE(l) << l.error().text();
  // The echo thread leaves its loop when the client's close ends its read, which the join at the
  // end relies on.
  std::thread echo([&] {
    auto c = l->accept(Context::background());
    if (!c) return;
    char buf[4096];
    for (;;) {
      auto n = c->read(Context::background(), buf, sizeof buf);
      if (!n || *n == 0) return;
      if (!c->writeAll(Context::background(), std::string_view(buf, *n))) return;
    }
  });
  auto c = dialTcp(Context::background(), {IpAddr::v4(127, 0, 0, 1)}, l->port(), 2s);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->writeAll(Context::background(), "ping"));
  char buf[16];
  auto n = c->read(Context::background(), buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "ping");
  // The server has nothing to echo now, so only the deadline can end this read.
  c->setReadDeadline(std::chrono::steady_clock::now() + 50ms);
  auto late = c->read(Context::background(), buf, sizeof buf);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(kIoTimeout));
  EXPECT_TRUE(late.error().is(kStreamIo));
  // A default time point clears the deadline; with the old one in place the next read would fail
  // as a timeout and not show the effect of close().
  c->setReadDeadline({});
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    c->close();
  });
  auto closed = c->read(Context::background(), buf, sizeof buf);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(kStreamIo));
  EXPECT_FALSE(closed.error().is(kIoTimeout));
  // The closer thread uses `c`, so it has to be done before the stream is replaced.
  closer.join();
  *c = TcpStream();
  echo.join();
}

TEST(TcpListener, AcceptEndsWithCloseAndRefusesAfterwards) {
  auto l = TcpListener::listen(IpAddr::v4(127, 0, 0, 1), 0);
  ASSERT_TRUE(l);
  // Read while listening, since the port is needed after the listener is gone.
  const uint16_t port = l->port();
  EXPECT_EQ(l->address(), fmt::format("127.0.0.1:{}", port));
  auto waiting = std::async(std::launch::async, [&] { return l->accept(Context::background()); });
  std::this_thread::sleep_for(50ms);
  l->close();
  // Waits for accept to return before the listener is replaced, as the other thread still works on
  // that object. Replacing it drops the state, and the descriptor with it.
  EXPECT_FALSE(waiting.get());
  *l = TcpListener();  // nothing listens there now
  EXPECT_FALSE(dialTcp(Context::background(), {IpAddr::v4(127, 0, 0, 1)}, port, 1s));
}

TEST(UdpSocket, DatagramsBothWaysWithDeadlinesAndClose) {
  auto server = bindUdp(IpAddr::v4(127, 0, 0, 1), 0);
  ASSERT_TRUE(server) << server.error().text();
  const std::string where = server->localAddress();
  const auto port = static_cast<uint16_t>(std::stoi(where.substr(where.rfind(':') + 1)));
  auto c = dialUdp(Context::background(), IpAddr::v4(127, 0, 0, 1), port);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->write(Context::background(), "one"));
  ASSERT_TRUE(c->write(Context::background(), "two!"));
  // recvfrom fills in the sender's address, which the reply is then sent to.
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  char buf[16];
  // Datagram borders hold, and a reply longer than the buffer is cut.
  EXPECT_EQ(::recvfrom(server->fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 3);
  EXPECT_EQ(::recvfrom(server->fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 4);
  const std::string reply(40, 'r');
  ::sendto(server->fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  // Of the 40 bytes only 10 fit; the rest of a datagram is dropped, not kept for the next read, so
  // the deadline read below finds nothing.
  auto n = c->read(Context::background(), buf, 10);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  c->setReadDeadline(std::chrono::steady_clock::now() + 50ms);
  auto late = c->read(Context::background(), buf, sizeof buf);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(kIoTimeout));
  // Without this the next read could end by the old deadline rather than by close().
  c->setReadDeadline({});
  auto pending = std::async(std::launch::async, [&] { return c->read(Context::background(), buf, sizeof buf); });
  std::this_thread::sleep_for(50ms);
  c->close();
  auto woken = pending.get();
  EXPECT_TRUE(!woken || *woken == 0) << "close wakes the read";
  EXPECT_FALSE(c->write(Context::background(), "after close"));
}

}  // namespace
}  // namespace tq::http
