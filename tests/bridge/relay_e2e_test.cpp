// The WebSocket relay of the real tq-bridge, driven by Node's ws client, to
// TCP and UDP peers at the namespace's public-looking address.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "bridge_e2e_support.h"
#include "platform/http/tcp.h"
#include "platform/http/udp.h"
#include "platform/json/writer.h"
#include "platform/sys/encoding.h"
#include "platform/sys/file.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;

std::string nodePath() { return findProgram("node"); }
bool wsInstalled() { return std::filesystem::exists(std::string(TQ_BRIDGE_PEERS) + "/node_modules/ws"); }

// Node's ws client behind a line protocol (tests/bridge-peers/ws_driver.js).
class WsDriver {
 public:
  WsDriver(const TempDir& dir, const std::string& name) {
    started_ = child_.start({nodePath(), std::string(TQ_BRIDGE_PEERS) + "/ws_driver.js"}, {},
                            dir.path() + "/" + name + ".log");
  }
  bool started() const { return started_; }
  void send(const std::string& json) { child_.writeLine(json); }
  void open(const std::string& url, const std::string& origin = "http://localhost:3000") {
    json::JsonWriter w;
    w.beginObject();
    w.key("op");
    w.value("open");
    w.key("url");
    w.value(url);
    if (!origin.empty()) {
      w.key("origin");
      w.value(origin);
    }
    w.endObject();
    send(w.str());
  }
  void text(const std::string& data) {
    json::JsonWriter w;
    w.beginObject();
    w.key("op");
    w.value("text");
    w.key("data");
    w.value(data);
    w.endObject();
    send(w.str());
  }
  void binaryHex(const std::string& hex) { send(R"({"op":"binary","hex":")" + hex + R"("})"); }
  void binarySize(size_t n, int fill) {
    send(R"({"op":"binary","size":)" + std::to_string(n) + R"(,"fill":)" + std::to_string(fill) + "}");
  }
  // The next event, or a null value after `limit`.
  json::Value next(std::chrono::milliseconds limit = 10s) {
    auto line = child_.readLine(limit);
    if (!line) return {};
    auto v = json::parseWhole(*line);
    return v ? *v : json::Value{};
  }
  std::string log() const { return child_.log(); }

 private:
  Child child_;
  bool started_ = false;
};

std::string str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->isString() ? m->str() : "";
}
int64_t num(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->isNumber() ? std::stoll(std::string(m->numberText())) : -1;
}

// A UDP echo at the public-looking address.
class UdpEcho {
 public:
  UdpEcho() {
    auto l = http::bindUdp(*parseIp(kPeerIp), 0);
    if (!l) return;
    socket_ = std::move(*l);
    thread_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(socket_.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 || stop_) return;
        if (n == 4 && std::string_view(buf, 4) == "big!") {
          std::string reply(1500, '\x07');
          ::sendto(socket_.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
          continue;
        }
        ::sendto(socket_.fd(), buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    socket_.close();
    if (thread_.joinable()) thread_.join();
  }
  int port() const {
    const std::string a = socket_.localAddress();
    return a.empty() ? 0 : std::stoi(a.substr(a.rfind(':') + 1));
  }

 private:
  http::UdpSocket socket_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

std::string hello(std::string_view proto, std::string_view host, int port) {
  return R"({"proto":")" + std::string(proto) + R"(","host":")" + std::string(host) + R"(","port":)" +
         std::to_string(port) + "}";
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TQ_REQUIRE_NAMESPACE();
    TQ_REQUIRE_PEER(!nodePath().empty() && wsInstalled(), "node with the ws package (tests/bridge-peers)");
    ASSERT_TRUE(bridge_.start(dir_)) << bridge_.log();
  }
  TempDir dir_{"tq-bridge-e2e"};
  Bridge bridge_;
};

TEST_F(RelayTest, TcpEchoIsRelayedAndCounted) {
  TcpEcho echo;
  ASSERT_GT(echo.port(), 0);
  WsDriver ws(dir_, "ws");
  ASSERT_TRUE(ws.started());
  ws.open(bridge_.socketUrl());
  ASSERT_EQ(str(ws.next(), "ev"), "open") << ws.log();
  ws.text(hello("tcp", kPeerIp, echo.port()));
  auto ready = ws.next();
  EXPECT_EQ(str(ready, "type"), "text");
  EXPECT_EQ(str(ready, "text"), R"({"ok":true})");
  EXPECT_EQ(bridge_.healthNumber("active"), 1);

  ws.binaryHex("0001020304");
  auto m = ws.next();
  EXPECT_EQ(str(m, "type"), "binary");
  EXPECT_EQ(str(m, "hex"), "0001020304");
  ws.text("text after the hello is not forwarded");
  ws.binarySize(100000, 0x41);
  int64_t got = 0;
  while (got < 100000) {
    auto part = ws.next();
    ASSERT_EQ(str(part, "ev"), "message") << ws.log();
    ASSERT_EQ(str(part, "hex").substr(0, 2), "41");
    got += num(part, "len");
  }
  EXPECT_EQ(got, 100000);

  ws.binaryHex("71756974");  // "quit": the peer hangs up
  auto closed = ws.next();
  EXPECT_EQ(str(closed, "ev"), "close");
  EXPECT_EQ(num(closed, "code"), 1000);
  EXPECT_EQ(str(closed, "reason"), "");

  // Each side's payload is counted once, text messages not at all.
  for (int i = 0; i < 100 && bridge_.healthNumber("active") != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(bridge_.healthNumber("active"), 0);
  EXPECT_EQ(bridge_.healthNumber("dialed"), 1);
  EXPECT_EQ(bridge_.healthNumber("relayed_up"), 5 + 100000 + 4);
  EXPECT_EQ(bridge_.healthNumber("relayed_down"), 5 + 100000);
  EXPECT_EQ(bridge_.healthNumber("budget_used"), 2 * (5 + 100000) + 4);
}

TEST_F(RelayTest, UdpDatagramsAreFramedWithTheirLength) {
  UdpEcho echo;
  ASSERT_GT(echo.port(), 0);
  WsDriver ws(dir_, "ws");
  ws.open(bridge_.socketUrl());
  ASSERT_EQ(str(ws.next(), "ev"), "open") << ws.log();
  ws.text(hello("udp", kPeerIp, echo.port()));
  EXPECT_EQ(str(ws.next(), "text"), R"({"ok":true})");
  ws.binaryHex("deadbeef");
  auto m = ws.next();
  EXPECT_EQ(str(m, "type"), "binary");
  EXPECT_EQ(str(m, "hex"), "0004deadbeef");
  ws.binaryHex(hexEncode("big!"));
  auto big = ws.next();
  EXPECT_EQ(num(big, "len"), 1502);
  EXPECT_EQ(str(big, "hex").substr(0, 6), "05dc07");
  ws.send(R"({"op":"close","code":1000})");
  auto closed = ws.next();
  EXPECT_EQ(str(closed, "ev"), "close");
  EXPECT_EQ(num(closed, "code"), 1000);
  EXPECT_EQ(bridge_.healthNumberWhen("relayed_up", 8), 8);
  EXPECT_EQ(bridge_.healthNumberWhen("relayed_down", 1504), 1504);
}

TEST_F(RelayTest, EachRefusalClosesWithItsCode) {
  TcpEcho echo;
  const int port = echo.port();
  auto closedPort = http::TcpListener::listen(*parseIp(kPeerIp), 0);
  ASSERT_TRUE(closedPort);
  const int deadPort = closedPort->port();
  *closedPort = http::TcpListener();  // nothing listens there: the dial is refused

  struct Case {
    std::string name;
    std::function<void(WsDriver&)> act;
    int code;
    std::string reason;
  } cases[] = {
      {"binary first", [](WsDriver& ws) { ws.binaryHex("00"); }, 1003, "expected hello"},
      {"not json", [](WsDriver& ws) { ws.text("hello?"); }, 1003, "bad hello"},
      {"port as text", [&](WsDriver& ws) { ws.text(R"({"host":"192.88.99.1","port":"80"})"); }, 1003, "bad hello"},
      {"name", [&](WsDriver& ws) { ws.text(hello("tcp", "localhost", port)); }, 1008, "target not permitted"},
      {"private", [&](WsDriver& ws) { ws.text(hello("tcp", "10.0.0.1", port)); }, 1008, "target not permitted"},
      {"loopback", [&](WsDriver& ws) { ws.text(hello("tcp", "127.0.0.1", port)); }, 1008, "target not permitted"},
      {"v6 loopback", [&](WsDriver& ws) { ws.text(hello("udp", "::1", port)); }, 1008, "target not permitted"},
      {"port 0", [&](WsDriver& ws) { ws.text(hello("tcp", kPeerIp, 0)); }, 1008, "bad port"},
      {"port 65536", [&](WsDriver& ws) { ws.text(hello("tcp", kPeerIp, 65536)); }, 1008, "bad port"},
      {"mail port", [&](WsDriver& ws) { ws.text(hello("tcp", kPeerIp, 587)); }, 1008, "port not permitted"},
      {"dial refused", [&](WsDriver& ws) { ws.text(hello("tcp", kPeerIp, deadPort)); }, 1006, ""},
      {"too big",
       [&](WsDriver& ws) {
         ws.text(hello("TCP", kPeerIp, port));  // capitals select TCP
         if (str(ws.next(), "text") != R"({"ok":true})") ADD_FAILURE() << "no ready message";
         ws.binarySize(2 << 20, 1);
       },
       1009, ""},
  };
  for (const auto& c : cases) {
    WsDriver ws(dir_, "ws-" + std::to_string(&c - cases));
    ws.open(bridge_.socketUrl());
    ASSERT_EQ(str(ws.next(), "ev"), "open") << c.name << ws.log();
    c.act(ws);
    json::Value ev;
    do {
      ev = ws.next();
    } while (str(ev, "ev") == "message" || str(ev, "ev") == "error");
    EXPECT_EQ(str(ev, "ev"), "close") << c.name;
    EXPECT_EQ(num(ev, "code"), c.code) << c.name;
    EXPECT_EQ(str(ev, "reason"), c.reason) << c.name;
  }
  EXPECT_EQ(bridge_.healthNumber("refused"), 0) << "refusals after the upgrade are close codes";
  EXPECT_EQ(bridge_.healthNumber("dialed"), 2);
}

// The bridge notices the excess after the first mebibyte while the rest of
// the message is still on its way; the close frame must reach the client all
// the same, every time, and the peer connection must end with the relay.
TEST_F(RelayTest, OversizedMessageClosesWith1009AndEndsThePeer) {
  TcpEcho echo;
  for (int round = 0; round < 5; ++round) {
    WsDriver ws(dir_, "ws-big-" + std::to_string(round));
    ws.open(bridge_.socketUrl());
    ASSERT_EQ(str(ws.next(), "ev"), "open") << ws.log();
    ws.text(hello("tcp", kPeerIp, echo.port()));
    ASSERT_EQ(str(ws.next(), "text"), R"({"ok":true})") << ws.log();
    ws.binarySize((2 << 20) + round * 4099, 1);
    json::Value ev;
    do {
      ev = ws.next();
    } while (str(ev, "ev") == "error");
    EXPECT_EQ(str(ev, "ev"), "close") << "round " << round << ws.log();
    EXPECT_EQ(num(ev, "code"), 1009) << "round " << round << ws.log();
    EXPECT_EQ(bridge_.healthNumberWhen("active", 0), 0) << "round " << round;
  }
  EXPECT_EQ(bridge_.healthNumber("relayed_up"), 0) << "an oversized message is never forwarded";
  EXPECT_EQ(bridge_.healthNumber("dialed"), 5);
}

TEST_F(RelayTest, RefusedBeforeTheUpgrade) {
  // Without an Origin (not a browser), or from a foreign one.
  for (std::string origin : {"", "https://evil.example.com"}) {
    WsDriver ws(dir_, "ws-origin");
    ws.open(bridge_.socketUrl(), origin);
    auto ev = ws.next();
    EXPECT_EQ(str(ev, "ev"), "refused") << origin;
    EXPECT_EQ(num(ev, "status"), 403) << origin;
  }
  EXPECT_EQ(bridge_.healthNumber("refused"), 0);

  // A spent budget: 503 before any upgrade, counted.
  bridge_.stop();
  ASSERT_TRUE(bridge_.start(dir_, {"-budget-gib", "0"}));
  WsDriver ws(dir_, "ws-budget");
  ws.open(bridge_.socketUrl());
  auto ev = ws.next();
  EXPECT_EQ(num(ev, "status"), 503);
  EXPECT_EQ(bridge_.healthNumber("refused"), 1);
  EXPECT_EQ(bridge_.health().find("degraded")->boolean(), true);
}

TEST_F(RelayTest, SlotsPerClient) {
  bridge_.stop();
  ASSERT_TRUE(bridge_.start(dir_, {"-per-ip", "1"}));
  WsDriver first(dir_, "ws-1");
  first.open(bridge_.socketUrl());
  ASSERT_EQ(str(first.next(), "ev"), "open");
  WsDriver second(dir_, "ws-2");
  second.open(bridge_.socketUrl());
  auto ev = second.next();
  EXPECT_EQ(num(ev, "status"), 429);
  EXPECT_EQ(bridge_.healthNumber("refused"), 1);
  first.send(R"({"op":"close","code":1000})");
  EXPECT_EQ(str(first.next(), "ev"), "close");
  WsDriver third(dir_, "ws-3");
  for (int i = 0; i < 50; ++i) {  // the slot comes back once the first handler has returned
    third.open(bridge_.socketUrl());
    auto e = third.next();
    if (str(e, "ev") == "open") break;
    std::this_thread::sleep_for(20ms);
    ASSERT_LT(i, 49) << "the slot was not given back";
  }
}

TEST_F(RelayTest, BudgetsSurviveSigtermAndRestart) {
  TcpEcho echo;
  {
    WsDriver ws(dir_, "ws");
    ws.open(bridge_.socketUrl());
    ASSERT_EQ(str(ws.next(), "ev"), "open");
    ws.text(hello("tcp", kPeerIp, echo.port()));
    ws.next();
    ws.binarySize(1000, 2);
    int64_t got = 0;
    while (got < 1000) got += num(ws.next(), "len");
    ws.send(R"({"op":"close","code":1000})");
    ws.next();
  }
  EXPECT_EQ(bridge_.healthNumber("budget_used"), 2000);
  bridge_.stop();  // SIGTERM: the budgets are written on the way out
  auto saved = readFile(dir_.path() + "/state/budget.json");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find(R"("used":2000)"), std::string::npos) << *saved;
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/state/budget.json.iptv"));
  ASSERT_TRUE(bridge_.start(dir_));
  EXPECT_EQ(bridge_.healthNumber("budget_used"), 2000);
}

TEST_F(RelayTest, AnOpenRelayEndsWithTheProcessWithoutHoldingUpShutdown) {
  TcpEcho echo;
  WsDriver ws(dir_, "ws");
  ws.open(bridge_.socketUrl());
  ASSERT_EQ(str(ws.next(), "ev"), "open") << ws.log();
  ws.text(hello("tcp", kPeerIp, echo.port()));
  ASSERT_EQ(str(ws.next(), "text"), R"({"ok":true})");
  ws.binarySize(500, 3);
  int64_t got = 0;
  while (got < 500) got += num(ws.next(), "len");
  ASSERT_EQ(bridge_.healthNumberWhen("budget_used", 1000), 1000);

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(bridge_.terminate());
  auto status = bridge_.waitExit(4s);
  ASSERT_TRUE(status) << "the open relay held the process past the grace of running requests";
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  auto closed = ws.next();
  EXPECT_EQ(str(closed, "ev"), "close") << "the relay ends with the process";
  auto saved = readFile(dir_.path() + "/state/budget.json");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find(R"("used":1000)"), std::string::npos) << *saved;
}

}  // namespace
}  // namespace tq::e2e
