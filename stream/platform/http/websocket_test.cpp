/*
 * Runs both ends of a WebSocket connection over loopback TCP and checks what each one sees, above
 * all how connections close. A small server hands the accepted socket to a lambda, which plays the
 * server's half while the test body plays the client's. What the lambda learns comes back through
 * promises, atomics or the code the client's readClose gives after a failed read. The relay tests
 * add a TCP listener as the peer behind pipeTcp. Lambdas hold the test's locals by reference, so
 * what they use is declared before the server, whose destructor stops it first.
 */
#include "platform/http/websocket.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/http/raw_client_for_test.h"
#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/http/tcp.h"
#include "platform/testing/body_limit.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/thread_starts.h"

namespace tq::http {
namespace {

using namespace std::chrono_literals;

TEST(OriginAllowed, Table) {
  const std::vector<std::string> patterns = {"app.example.org", "localhost:*", "https://*.example.net"};
  struct Case {
    std::string origin, host;
    bool want;
  } cases[] = {
      {"", "bridge.example.org", true},
      {"https://bridge.example.org", "bridge.example.org", true},
      {"https://BRIDGE.example.org", "bridge.example.org", true},
      {"https://app.example.org", "bridge.example.org", true},
      {"https://APP.Example.org", "bridge.example.org", true},
      {"http://localhost:3000", "bridge.example.org", true},
      {"http://localhost", "bridge.example.org", false},
      {"https://a.example.net", "bridge.example.org", true},
      {"http://a.example.net", "bridge.example.org", false},
      {"https://evil.example.com", "bridge.example.org", false},
      {"https://app.example.org.evil.com", "bridge.example.org", false},
      {"null", "bridge.example.org", false},
      {"%zz", "bridge.example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(originAllowed(c.origin, c.host, patterns), c.want) << c.origin;
}

// A server whose handler is given each accepted WebSocket.
class WsServer {
 public:
  // The order matters: listen() binds port 0 to a free port, only then does boundAddress() know
  // the number, and serve() blocks, so it gets a thread of its own. The handler copies fn and opts
  // because it outlives this constructor's arguments.
  explicit WsServer(std::function<void(WebSocket&)> fn, AcceptOptions opts = {}) {
    ServerOptions so;
    so.addr = "127.0.0.1:0";
    so.handler = [fn, opts](ResponseWriter& w, Request& r) {
      auto ws = acceptWebSocket(w, r, opts);
      // A refused handshake never reaches fn. The socket lives until the handler returns, so fn
      // must finish its work with it before returning.
      if (ws) fn(**ws);
    };
    server_ = std::make_unique<Server>(std::move(so));
    EXPECT_TRUE(server_->listen());
    addr_ = server_->boundAddress();
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  // close() comes first because it is what makes serve() return; join() before it would wait
  // forever. Without the join, destroying a thread that is still joinable would terminate the
  // process.
  ~WsServer() {
    server_->close();
    thread_.join();
  }
  std::string url() const { return "ws://" + addr_ + "/ws"; }
  std::string httpUrl() const { return "http://" + addr_ + "/ws"; }

 private:
  std::unique_ptr<Server> server_;
  std::string addr_;
  std::thread thread_;
};

TEST(WebSocket, EchoesTextAndBinaryThenClosesWithCodeAndReason) {
  // Echoes each message with the type it came in, until "bye" asks for a close with a code and
  // reason the client can check.
  WsServer srv([](WebSocket& ws) {
    std::string msg;
    for (;;) {
      auto t = ws.read(Context::background(), msg);
      if (!t) return;
      if (msg == "bye") {
        (void)ws.close(4000, "see you");
        return;
      }
      (void)ws.write(*t, msg);
    }
  });
  auto c = dialWebSocket(Context::background(), srv.url());
  ASSERT_TRUE(c) << c.error().text();
  std::string got;
  ASSERT_TRUE((*c)->write(MessageType::Text, "hello"));
  ASSERT_EQ((*c)->read(Context::background(), got), MessageType::Text);
  EXPECT_EQ(got, "hello");
  // More than the 65535 bytes that a 16-bit frame length can express. As 7 is odd, i * 7 runs
  // through all 256 byte values, zero included, before it repeats, so a byte lost or altered on
  // the way shows up.
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE((*c)->write(MessageType::Binary, big));
  ASSERT_EQ((*c)->read(Context::background(), got), MessageType::Binary);
  EXPECT_EQ(got, big);
  ASSERT_TRUE((*c)->write(MessageType::Text, "bye"));
  // The close arrives as a failed read with its own error, which tells an orderly end from a
  // broken connection; the code and reason are then kept for readClose.
  auto end = (*c)->read(Context::background(), got);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(kWebSocketClosed));
  EXPECT_EQ((*c)->readClose(), (std::pair<int, std::string>{4000, "see you"}));
}

// The WebSocket threads start once per process, on first use; only a fresh
// process (the death test's child, started anew) shows that start failing.
TEST(WebSocketRuntime, ThreadsThatCannotStartFailThatUseAndTheNextTriesAgain) {
  // The threadsafe style runs the test binary again for the child. A plain fork would inherit a
  // runtime that an earlier test had already started, and no start would be left to refuse.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells which step went wrong; everything is gone by then,
  // as the runtime's own end at exit expects.
  const auto steps = [] {
    WsServer srv([](WebSocket& ws) {
      std::string msg;
      if (auto t = ws.read(Context::background(), msg)) (void)ws.write(*t, msg);
    });
    {
      // The first of the two threads starts, the second is refused.
      tq::testing::RefuseThreadStarts refuse(1);
      testclient::RawConn c(static_cast<uint16_t>(std::stoi(srv.url().substr(srv.url().rfind(':') + 1))));
      c.send("GET /ws HTTP/1.1\r\nHost: test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
      if (c.readResponse().status != 503) return 1;
      if (dialWebSocket(Context::background(), srv.url())) return 2;
      // Two uses, two refusals: the dial tried to start the threads anew instead of repeating the
      // upgrade's failure.
      if (refuse.refused() != 2) return 3;
    }
    // The refusal ended with the block above, so the same process must now get its threads and
    // serve a full exchange.
    auto c = dialWebSocket(Context::background(), srv.url());
    if (!c) return 4;
    std::string got;
    if (!(*c)->write(MessageType::Text, "again")) return 5;
    if (!(*c)->read(Context::background(), got) || got != "again") return 6;
    return 0;
  };
  // steps() returns before std::exit is called, so its server and client are already destroyed
  // when the exit handlers run.
  EXPECT_EXIT(std::exit(steps()), ::testing::ExitedWithCode(0), "");
}

// A completion handler on the WebSocket threads that throws (here the
// caller's byte counter of a relay) is logged and drops only what it
// belonged to: the thread goes on, and WebSockets opened later are served.
TEST(WebSocketRuntime, AnExceptionOnAnIoThreadIsLoggedAndLaterWebSocketsAreServed) {
  tq::testing::LogCapture log;
  auto l = TcpListener::listen(IpAddr::v4(127, 0, 0, 1), 0);
  ASSERT_TRUE(l);
  // The relay's direction whose handler threw never ends by itself; its
  // context ends it.
  auto relay = Context::withCancel(Context::background());
  WsServer srv([&](WebSocket& ws) {
    std::string msg;
    auto t = ws.read(Context::background(), msg);
    if (!t) return;
    // The first message picks the role: "relay" turns the connection into the pipe that breaks,
    // anything else is echoed once. One server can thus serve both the failing connection and the
    // later one.
    if (msg != "relay") {
      (void)ws.write(*t, msg);
      return;
    }
    // The connect completes through the listener's backlog, so it does not wait for the test body
    // to call accept.
    auto p = dialTcp(Context::background(), {IpAddr::v4(127, 0, 0, 1)}, l->port(), 2s);
    if (!p) return;
    PipeOptions o;
    // down is called with the bytes going from the peer to the client, so the single byte the peer
    // writes below is enough to make it throw.
    o.down = [](size_t) { throw std::runtime_error("byte counter broke"); };
    ws.pipeTcp(std::move(*p), relay, o);
  });
  auto relayed = dialWebSocket(Context::background(), srv.url());
  ASSERT_TRUE(relayed) << relayed.error().text();
  ASSERT_TRUE((*relayed)->write(MessageType::Text, "relay"));
  auto peer = l->accept(Context::withTimeout(Context::background(), 10s));
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->writeAll(Context::background(), "x"));
  // Waiting for the log line before the cancel proves that the handler has thrown; a cancel sent
  // earlier could end the relay before the byte was counted.
  ASSERT_TRUE(log.waitFor("websocket: I/O thread: byte counter broke")) << ::testing::PrintToString(log.lines());
  relay->cancel();
  // A client and its server end sit on the two threads in turn, so one
  // exchange is served by both.
  auto later = dialWebSocket(Context::background(), srv.url());
  ASSERT_TRUE(later) << later.error().text();
  ASSERT_TRUE((*later)->write(MessageType::Text, "still served"));
  std::string got;
  ASSERT_EQ((*later)->read(Context::withTimeout(Context::background(), 10s), got), MessageType::Text);
  EXPECT_EQ(got, "still served");
}

TEST(WebSocket, MessageOverTheLimitClosesWith1009) {
  // The close frame can reach the client before the server's read has
  // returned, so the server's side is awaited rather than sampled.
  std::promise<bool> readFailedPromise;
  auto readFailedLater = readFailedPromise.get_future();
  WsServer srv([&](WebSocket& ws) {
    ws.setReadLimit(1024);
    std::string msg;
    // Carries true when the read failed, which is the outcome wanted here.
    readFailedPromise.set_value(!ws.read(Context::background(), msg));
  });
  auto c = dialWebSocket(Context::background(), srv.url());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->write(MessageType::Binary, std::string(2048, 'x')));
  std::string got;
  auto r = (*c)->read(Context::background(), got);
  EXPECT_FALSE(r);
  EXPECT_EQ((*c)->readClose().first, closecode::kMessageTooBig);
  // get() would block without limit, so the wait before it is bounded and a stuck handler shows as
  // a failure at this line.
  ASSERT_EQ(readFailedLater.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(readFailedLater.get());
}

TEST(WebSocket, MessageFarOverTheLimitStillReachesTheClientAs1009) {
  // The server notices the excess after the first kilobyte while megabytes
  // are still on their way: it must read past them to the client's close
  // reply, or the reset that answers the unread bytes destroys its frame.
  WsServer srv([](WebSocket& ws) {
    ws.setReadLimit(1024);
    std::string msg;
    auto r = ws.read(Context::background(), msg);
    EXPECT_FALSE(r);
    // Nothing goes out after the close frame.
    EXPECT_FALSE(ws.write(MessageType::Binary, "late"));
  });
  // Whether a reset overtakes the close frame depends on timing, so one lucky round proves little.
  for (int round = 0; round < 5; ++round) {
    auto c = dialWebSocket(Context::background(), srv.url());
    ASSERT_TRUE(c);
    // 4 << 20 is 4 MiB, 4096 times the limit. The write can block while the server is not reading,
    // so it runs beside the client's read instead of before it.
    std::thread writer([&] { (void)(*c)->write(MessageType::Binary, std::string(4 << 20, 'x')); });
    std::string got;
    auto r = (*c)->read(Context::withTimeout(Context::background(), 10s), got);
    // The writer uses c by reference and must be done before the round ends and c is destroyed.
    writer.join();
    EXPECT_FALSE(r);
    EXPECT_EQ((*c)->readClose().first, closecode::kMessageTooBig) << "round " << round;
  }
}

// The limit is inclusive: 1024 bytes pass and 1025 do not. An empty message is still a message, so
// size 0 must come back as "0" and not end the server's loop. The server answers with the size it
// read, which keeps the replies short whatever was sent.
TEST(WebSocket, MessageAtTheLimitIsRead) {
  WsServer srv([](WebSocket& ws) {
    ws.setReadLimit(1024);
    std::string msg;
    while (ws.read(Context::background(), msg)) (void)ws.write(MessageType::Binary, std::to_string(msg.size()));
  });
  auto c = dialWebSocket(Context::background(), srv.url());
  ASSERT_TRUE(c);
  std::string got;
  for (size_t n : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}}) {
    ASSERT_TRUE((*c)->write(MessageType::Binary, std::string(n, 'y')));
    ASSERT_TRUE((*c)->read(Context::background(), got)) << n;
    EXPECT_EQ(got, std::to_string(n));
  }
  ASSERT_TRUE((*c)->write(MessageType::Binary, std::string(1025, 'y')));
  EXPECT_FALSE((*c)->read(Context::background(), got));
  EXPECT_EQ((*c)->readClose().first, closecode::kMessageTooBig);
}

TEST(WebSocket, AbandonedReadStillClosesWithAFrame) {
  WsServer srv([](WebSocket& ws) {
    std::string msg;
    // The client sends nothing, so this read can only run into its 100 ms limit. The timeout must
    // leave the connection fit to send a close frame, or the client would never learn the code and
    // reason.
    auto t = ws.read(Context::withTimeout(Context::background(), 100ms), msg);
    EXPECT_FALSE(t);
    auto st = ws.close(closecode::kUnsupportedData, "expected hello");
    if (!st) ADD_FAILURE() << st.error().text();
  });
  auto c = dialWebSocket(Context::background(), srv.url());
  ASSERT_TRUE(c);
  std::string got;
  auto r = (*c)->read(Context::background(), got);
  EXPECT_FALSE(r);
  EXPECT_EQ((*c)->readClose(), (std::pair<int, std::string>{1003, "expected hello"}));
}

// closeNow ends the connection without the closing handshake. The client's read still fails, but
// its close code stays 0, which is how a caller tells this from a close that carried a code.
TEST(WebSocket, CloseNowSendsNoFrame) {
  WsServer srv([](WebSocket& ws) { ws.closeNow(); });
  auto c = dialWebSocket(Context::background(), srv.url());
  ASSERT_TRUE(c);
  std::string got;
  auto r = (*c)->read(Context::background(), got);
  EXPECT_FALSE(r);
  EXPECT_EQ((*c)->readClose().first, 0) << "no close frame arrived";
}

TEST(WebSocket, RefusesForeignOriginsAndPlainRequests) {
  WsServer srv([](WebSocket&) {}, AcceptOptions{{"app.example.org"}});
  Headers foreign;
  foreign.set("Origin", "https://evil.example.com");
  EXPECT_FALSE(dialWebSocket(Context::background(), srv.url(), foreign));
  Headers allowed;
  allowed.set("Origin", "https://app.example.org");
  EXPECT_TRUE(dialWebSocket(Context::background(), srv.url(), allowed));

  // Goes straight to the loopback server, whatever proxy the environment names.
  ClientOptions direct;
  direct.proxy = ProxyMode::None;
  HttpClient client(direct);
  auto plain = client.get(Context::background(), srv.httpUrl(), {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(plain);
  // 426 is Upgrade Required: the request is a plain GET without the upgrade headers.
  EXPECT_EQ(plain->status, 426);
  // dialWebSocket above only shows that the handshake failed. Sending the same handshake by hand
  // shows the status: the upgrade headers are complete, so the foreign Origin alone brings the
  // 403.
  ClientRequest req;
  req.url = srv.httpUrl();
  req.header.set("Connection", "Upgrade");
  req.header.set("Upgrade", "websocket");
  req.header.set("Sec-WebSocket-Version", "13");
  req.header.set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  req.header.set("Origin", "https://evil.example.com");
  auto refused = client.send(Context::background(), req, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
}

TEST(WebSocket, PipeTcpCarriesBinaryBothWaysSkipsTextAndClosesWith1000AtThePeersEnd) {
  auto l = TcpListener::listen(IpAddr::v4(127, 0, 0, 1), 0);
  ASSERT_TRUE(l);
  // The peer echoes until it reads "quit", then hangs up.
  std::thread peer([&] {
    auto c = l->accept(Context::background());
    if (!c) return;
    char buf[65536];
    for (;;) {
      auto n = c->read(Context::background(), buf, sizeof buf);
      // "quit" is recognised only when it fills a whole read. That holds because the client sends
      // it after all earlier bytes have been echoed, so nothing is left in the stream for it to
      // join.
      if (!n || *n == 0 || std::string_view(buf, *n) == "quit") return;
      if (!c->writeAll(Context::background(), std::string_view(buf, *n))) return;
    }
  });
  // Atomic because the pipe's callbacks may run on another thread than the test body that reads
  // the totals.
  std::atomic<size_t> up{0}, down{0};
  WsServer srv([&](WebSocket& ws) {
    auto p = dialTcp(Context::background(), {IpAddr::v4(127, 0, 0, 1)}, l->port(), 2s);
    if (!p) return;
    PipeOptions o;
    o.readChunk = 1000;
    o.up = [&](size_t n) { up += n; };
    o.down = [&](size_t n) { down += n; };
    ws.pipeTcp(std::move(*p), Context::background(), o);
  });
  auto c = dialWebSocket(Context::background(), srv.url());
  ASSERT_TRUE(c);
  std::string got;
  // Sent first on purpose: if text were passed on, the peer would echo it and the read below would
  // get it instead of "abc".
  ASSERT_TRUE((*c)->write(MessageType::Text, "not for the peer"));
  ASSERT_TRUE((*c)->write(MessageType::Binary, "abc"));
  ASSERT_EQ((*c)->read(Context::background(), got), MessageType::Binary);
  EXPECT_EQ(got, "abc");
  // Reads from the peer become messages of at most readChunk bytes.
  std::string big(5000, 'b');
  ASSERT_TRUE((*c)->write(MessageType::Binary, big));
  size_t echoed = 0;
  // Counts bytes and not messages: 5000 bytes in pieces of at most 1000 make five or more,
  // depending on how TCP splits the stream.
  while (echoed < big.size()) {
    ASSERT_EQ((*c)->read(Context::background(), got), MessageType::Binary);
    EXPECT_LE(got.size(), 1000u);
    echoed += got.size();
  }
  EXPECT_EQ(echoed, big.size());
  ASSERT_TRUE((*c)->write(MessageType::Binary, "quit"));
  EXPECT_FALSE((*c)->read(Context::background(), got));
  EXPECT_EQ((*c)->readClose().first, closecode::kNormal);
  peer.join();
  // up holds "abc", the 5000 bytes and "quit", but not the text message. down lacks the 4 bytes of
  // "quit", which the peer takes without echoing.
  EXPECT_EQ(up.load(), 3u + 5000u + 4u);
  EXPECT_EQ(down.load(), 3u + 5000u);
}

TEST(WebSocket, PipeTcpKeepsEveryByteInOrderAcrossMessagesOfEverySize) {
  auto l = TcpListener::listen(IpAddr::v4(127, 0, 0, 1), 0);
  ASSERT_TRUE(l);
  std::thread peer([&] {  // echoes until the pipe closes it
    auto c = l->accept(Context::background());
    if (!c) return;
    char buf[7000];  // reads of odd sizes cut the stream at other places than the messages
    for (;;) {
      auto n = c->read(Context::background(), buf, sizeof buf);
      if (!n || *n == 0 || !c->writeAll(Context::background(), std::string_view(buf, *n))) return;
    }
  });
  std::atomic<size_t> up{0}, down{0};
  WsServer srv([&](WebSocket& ws) {
    // 1 << 20 is exactly the largest message sent below, so that one sits on the limit and must
    // still pass.
    ws.setReadLimit(1 << 20);
    auto p = dialTcp(Context::background(), {IpAddr::v4(127, 0, 0, 1)}, l->port(), 2s);
    if (!p) return;
    PipeOptions o;
    o.readChunk = 4096;
    o.up = [&](size_t n) { up += n; };
    o.down = [&](size_t n) { down += n; };
    ws.pipeTcp(std::move(*p), Context::background(), o);
  });
  auto c = dialWebSocket(Context::background(), srv.url());
  ASSERT_TRUE(c);
  // Sizes from one byte to the whole read limit; the large ones grow the
  // pipe's buffers and give them back.
  std::vector<size_t> sizes;
  // Gives sizes from 1 to 70000 in a scattered order: i = 0 gives 1, i = 1 gives 7920, i = 9 gives
  // 1272. Large and small messages follow each other without a pattern.
  for (size_t i = 0; i < 200; ++i) sizes.push_back(1 + (i * 7919) % 70000);
  sizes.insert(sizes.begin() + 50, 1 << 20);
  sizes.insert(sizes.begin() + 120, 300000);
  std::string sent;
  for (size_t n : sizes) {
    // Each byte depends on its position in the whole stream. Multiplying by 131 alone would repeat
    // every 256 bytes and hide a shift of that length; the division breaks this, so byte 0 is 0
    // but byte 256 is 1.
    for (size_t i = 0; i < n; ++i) sent.push_back(static_cast<char>((sent.size() * 131 + sent.size() / 251) & 0xff));
  }
  // Writing and reading must overlap. If the client sent everything first, the unread echo could
  // fill the buffers along the way and stall both directions.
  std::thread writer([&] {
    size_t off = 0;
    for (size_t n : sizes) {
      if (!(*c)->write(MessageType::Binary, std::string_view(sent).substr(off, n))) return;
      off += n;
      if (off == sizes[5]) (void)(*c)->write(MessageType::Text, "skipped");
    }
  });
  std::string got, msg;
  while (got.size() < sent.size()) {
    auto t = (*c)->read(Context::withTimeout(Context::background(), 20s), msg);
    ASSERT_TRUE(t) << "after " << got.size() << " of " << sent.size() << " bytes";
    ASSERT_EQ(*t, MessageType::Binary);
    ASSERT_LE(msg.size(), 4096u);
    got += msg;
  }
  writer.join();
  // Compared as a bool so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(got == sent) << "the echoed stream differs";
  EXPECT_EQ(up.load(), sent.size());
  EXPECT_EQ(down.load(), sent.size());
  // The peer loops until its connection ends. The client's close ends the pipe, which closes that
  // connection, and only then can the join return.
  ASSERT_TRUE((*c)->close(closecode::kNormal, ""));
  peer.join();
}

TEST(WebSocket, PipeTcpEndsThePeerAtTheClientsCloseAndAtAMessageOverTheLimit) {
  auto l = TcpListener::listen(IpAddr::v4(127, 0, 0, 1), 0);
  ASSERT_TRUE(l);
  WsServer srv([&](WebSocket& ws) {
    ws.setReadLimit(1024);
    auto p = dialTcp(Context::background(), {IpAddr::v4(127, 0, 0, 1)}, l->port(), 2s);
    if (p) ws.pipeTcp(std::move(*p), Context::background(), PipeOptions{});
  });
  // Both rounds share the server and the listener. Each dials anew and accepts the matching peer
  // connection, so the second round does not depend on the state of the first.
  for (bool tooBig : {false, true}) {
    auto c = dialWebSocket(Context::background(), srv.url());
    ASSERT_TRUE(c);
    auto peer = l->accept(Context::withTimeout(Context::background(), 5s));
    ASSERT_TRUE(peer);
    std::string got;
    if (tooBig) {
      std::thread writer([&] { (void)(*c)->write(MessageType::Binary, std::string(3 << 20, 'x')); });
      EXPECT_FALSE((*c)->read(Context::withTimeout(Context::background(), 10s), got));
      writer.join();
      EXPECT_EQ((*c)->readClose().first, closecode::kMessageTooBig);
    } else {
      ASSERT_TRUE((*c)->close(closecode::kNormal, ""));
    }
    // The peer sees the end of its stream, without a byte of the oversized message.
    char buf[64];
    auto n = peer->read(Context::withTimeout(Context::background(), 10s), buf, sizeof buf);
    EXPECT_TRUE(!n || *n == 0) << "too big: " << tooBig;
  }
}

// A client that answers the closing handshake but keeps its socket: the
// server closes the connection once the handshake is done, and what waits on
// the client's side (a read, or the pipe to the peer) ends with it instead
// of lasting until the client hangs up.
TEST(WebSocket, ClientCloseEndsTheConnectionWhileTheClientKeepsItsSocket) {
  auto l = TcpListener::listen(IpAddr::v4(127, 0, 0, 1), 0);
  ASSERT_TRUE(l);
  for (bool pipe : {true, false}) {
    std::promise<bool> readEnded;  // the read failed as closed (read case)
    WsServer srv([&](WebSocket& ws) {
      if (pipe) {
        auto p = dialTcp(Context::background(), {IpAddr::v4(127, 0, 0, 1)}, l->port(), 2s);
        if (p) ws.pipeTcp(std::move(*p), Context::background(), PipeOptions{});
        return;
      }
      std::string msg;
      auto t = ws.read(Context::background(), msg);
      readEnded.set_value(!t && t.error().is(kWebSocketClosed));
    });
    const std::string addr = srv.url().substr(5);
    testclient::RawConn c(static_cast<uint16_t>(std::stoi(addr.substr(addr.find(':') + 1))));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(testclient::wsUpgradeRequest("/ws")));
    ASSERT_EQ(c.readLine().value_or(""), "HTTP/1.1 101 Switching Protocols") << pipe;
    // Skips the remaining response headers up to the blank line, so that the next bytes read are
    // WebSocket frames. A failed read counts as empty and ends the loop too.
    while (!c.readLine().value_or("").empty()) {
    }
    // Kept outside the block below so that the peer's connection stays open until its end is
    // checked.
    std::optional<TcpStream> peer;
    if (pipe) {
      auto accepted = l->accept(Context::withTimeout(Context::background(), 5s));
      ASSERT_TRUE(accepted);
      peer = std::move(*accepted);
    }
    ASSERT_TRUE(c.send(testclient::wsClientClose(1000)));
    auto reply = testclient::wsReadFrame(c);
    EXPECT_EQ(reply.opcode, 0x8) << "the close is answered; pipe " << pipe;
    // The payload is the code in network byte order: 0x03e8 is 3 * 256 + 232 = 1000, the code the
    // client sent.
    EXPECT_EQ(reply.payload, std::string("\x03\xe8", 2));
    EXPECT_TRUE(c.closedByPeer(10000)) << "the server closes the connection; pipe " << pipe;
    if (pipe) {
      char buf[16];
      // Wants a successful read of 0 bytes, an orderly end of stream; an error such as a reset
      // does not count.
      auto n = peer->read(Context::withTimeout(Context::background(), 10s), buf, sizeof buf);
      EXPECT_TRUE(n && *n == 0) << "the peer sees the end of its stream";
    } else {
      auto ended = readEnded.get_future();
      ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(ended.get());
    }
  }
}

TEST(WebSocket, PipeTcpIdlePeerClosesWith1000) {
  auto l = TcpListener::listen(IpAddr::v4(127, 0, 0, 1), 0);
  ASSERT_TRUE(l);
  WsServer srv([&](WebSocket& ws) {
    auto p = dialTcp(Context::background(), {IpAddr::v4(127, 0, 0, 1)}, l->port(), 2s);
    PipeOptions o;
    // Neither side sends anything and the peer stays open in this scope, so only the idle limit
    // can end the pipe.
    o.idle = 200ms;
    if (p) ws.pipeTcp(std::move(*p), Context::background(), o);
  });
  auto c = dialWebSocket(Context::background(), srv.url());
  ASSERT_TRUE(c);
  auto peer = l->accept(Context::withTimeout(Context::background(), 5s));
  ASSERT_TRUE(peer);
  std::string got;
  EXPECT_FALSE((*c)->read(Context::withTimeout(Context::background(), 10s), got));
  EXPECT_EQ((*c)->readClose().first, closecode::kNormal);
}

}  // namespace
}  // namespace tq::http
