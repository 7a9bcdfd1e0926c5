#include "platform/http/websocket.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/http/netconn.h"
#include "platform/http/request.h"
#include "platform/http/server.h"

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
  explicit WsServer(std::function<void(WebSocket&)> fn, AcceptOptions opts = {}) {
    ServerOptions so;
    so.addr = "127.0.0.1:0";
    so.handler = [fn, opts](ResponseWriter& w, Request& r) {
      auto ws = acceptWebSocket(w, r, opts);
      if (ws) fn(**ws);
    };
    server_ = std::make_unique<Server>(std::move(so));
    EXPECT_TRUE(server_->listen());
    addr_ = server_->boundAddress();
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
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
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE((*c)->write(MessageType::Binary, big));
  ASSERT_EQ((*c)->read(Context::background(), got), MessageType::Binary);
  EXPECT_EQ(got, big);
  ASSERT_TRUE((*c)->write(MessageType::Text, "bye"));
  auto end = (*c)->read(Context::background(), got);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(kWebSocketClosed));
  EXPECT_EQ((*c)->readClose(), (std::pair<int, std::string>{4000, "see you"}));
}

TEST(WebSocket, MessageOverTheLimitClosesWith1009) {
  // The close frame can reach the client before the server's read has
  // returned, so the server's side is awaited rather than sampled.
  std::promise<bool> readFailedPromise;
  auto readFailedLater = readFailedPromise.get_future();
  WsServer srv([&](WebSocket& ws) {
    ws.setReadLimit(1024);
    std::string msg;
    readFailedPromise.set_value(!ws.read(Context::background(), msg));
  });
  auto c = dialWebSocket(Context::background(), srv.url());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->write(MessageType::Binary, std::string(2048, 'x')));
  std::string got;
  auto r = (*c)->read(Context::background(), got);
  EXPECT_FALSE(r);
  EXPECT_EQ((*c)->readClose().first, closecode::kMessageTooBig);
  ASSERT_EQ(readFailedLater.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(readFailedLater.get());
}

TEST(WebSocket, AbandonedReadStillClosesWithAFrame) {
  WsServer srv([](WebSocket& ws) {
    std::string msg;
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

  ClientOptions direct;
  direct.proxy = ProxyMode::None;
  HttpClient client(direct);
  auto plain = client.get(Context::background(), srv.httpUrl());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 426);
  ClientRequest req;
  req.url = srv.httpUrl();
  req.header.set("Connection", "Upgrade");
  req.header.set("Upgrade", "websocket");
  req.header.set("Sec-WebSocket-Version", "13");
  req.header.set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  req.header.set("Origin", "https://evil.example.com");
  auto refused = client.send(Context::background(), req);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
}

TEST(NetConn, TcpEchoWithDeadlinesAndClose) {
  auto l = NetListener::listen(NetProto::Tcp, "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::thread echo([&] {
    auto c = (*l)->accept();
    if (!c) return;
    char buf[4096];
    for (;;) {
      auto n = (*c)->read(buf, sizeof buf);
      if (!n || *n == 0) return;
      if (!(*c)->write(std::string_view(buf, *n))) return;
    }
  });
  auto c = dialNet(Context::background(), NetProto::Tcp, (*l)->address(), 2s);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE((*c)->write("ping"));
  char buf[16];
  auto n = (*c)->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "ping");
  (*c)->setReadDeadline(std::chrono::steady_clock::now() + 50ms);
  auto late = (*c)->read(buf, sizeof buf);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(kNetTimeout));
  (*c)->setReadDeadline({});
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (*c)->close();
  });
  auto closed = (*c)->read(buf, sizeof buf);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(kNetClosed));
  closer.join();
  c->reset();
  echo.join();
}

TEST(NetConn, DialFailsForBadAddressesAndRefusedPorts) {
  EXPECT_FALSE(dialNet(Context::background(), NetProto::Tcp, "example.org:80", 1s));
  EXPECT_FALSE(dialNet(Context::background(), NetProto::Tcp, "127.0.0.1:99999", 1s));
  auto l = NetListener::listen(NetProto::Tcp, "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->address();
  l->reset();  // nothing listens there now
  EXPECT_FALSE(dialNet(Context::background(), NetProto::Tcp, addr, 1s));
}

}  // namespace
}  // namespace tq::http
