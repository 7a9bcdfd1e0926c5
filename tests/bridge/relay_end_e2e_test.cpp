// How relays of the real tq-bridge end when their client does: a client that
// sends its close frame and keeps its socket, and a client that vanishes
// without a word, with or without data on its way to it. The client is a WebSocket spoken by hand, so it does
// exactly that and nothing more. A kept-alive HTTP client that vanishes
// before its answer is written ends as such a relay does.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "../netns_support.h"
#include "bridge_e2e_support.h"
#include "platform/core/oneshot.h"
#include "platform/http/raw_client_for_test.h"
#include "platform/http/request.h"
#include "platform/http/tcp.h"
#include "platform/http/udp.h"
#include "platform/url/escape.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;
using http::testclient::RawConn;

std::string hello(std::string_view proto, int port) {
  return R"({"proto":")" + std::string(proto) + R"(","host":")" + kPeerIp + R"(","port":)" + std::to_string(port) +
         "}";
}

// Opens a relay over `c` (connected to the bridge) to `helloText`'s peer and
// waits for the ready message; empty when that worked, else what went wrong.
std::string openRelay(RawConn& c, const std::string& helloText) {
  if (!c.ok()) return "no connection";
  if (!c.send(http::testclient::wsUpgradeRequest("/bridge/socket", "http://localhost:3000"))) return "send failed";
  auto status = c.readLine();
  if (status.value_or("") != "HTTP/1.1 101 Switching Protocols") return "no upgrade: " + status.value_or("(none)");
  while (!c.readLine().value_or("").empty()) {
  }
  if (!c.send(http::testclient::wsClientFrame(0x1, helloText))) return "send failed";
  auto ready = http::testclient::wsReadFrame(c);
  if (ready.opcode != 0x1 || ready.payload != R"({"ok":true})") return "no ready message: " + ready.payload;
  return "";
}

class RelayEndTest : public ::testing::Test {
 protected:
  void SetUp() override { TQ_REQUIRE_NAMESPACE(); }
  TempDir dir_{"tq-bridge-end"};
  Bridge bridge_;
};

// The close is answered, the peer sees the end of its stream and the relay's
// slot comes back at once, while the client still holds its socket open;
// the bridge then closes the connection itself, as the server should.
TEST_F(RelayEndTest, AClientsCloseFrameEndsThePeerAndTheRelayAtOnce) {
  ASSERT_TRUE(bridge_.start(dir_, {"-per-ip", "1"})) << bridge_.log();
  auto listener = http::TcpListener::listen(*parseIp(kPeerIp), 0);
  ASSERT_TRUE(listener);
  RawConn c(static_cast<uint16_t>(bridge_.port()));
  ASSERT_EQ(openRelay(c, hello("tcp", listener->port())), "");
  auto peer = listener->accept(Context::withTimeout(Context::background(), 10s));
  ASSERT_TRUE(peer);
  ASSERT_EQ(bridge_.healthNumber("active"), 1);

  ASSERT_TRUE(c.send(http::testclient::wsClientClose(1000)));
  auto reply = http::testclient::wsReadFrame(c);
  EXPECT_EQ(reply.opcode, 0x8);
  EXPECT_EQ(reply.payload, std::string("\x03\xe8", 2));
  char buf[64];
  auto n = peer->read(Context::withTimeout(Context::background(), 20s), buf, sizeof buf);
  EXPECT_TRUE(n && *n == 0) << "the peer connection ends with the client's close";
  EXPECT_EQ(bridge_.healthNumberWhen("active", 0), 0);
  EXPECT_TRUE(c.closedByPeer(20000)) << "the bridge closes the connection once the handshake is done";

  // The one slot of this client is free again: a new relay opens.
  RawConn again(static_cast<uint16_t>(bridge_.port()));
  EXPECT_EQ(openRelay(again, hello("tcp", listener->port())), "");
}

// A holder process keeps a network namespace of its own alive; the test's
// threads can enter it to make sockets there.
class ClientNamespace {
 public:
  bool start(const TempDir& dir) {
    if (!holder_.start({"/usr/bin/unshare", "-n", "--", "/bin/sleep", "600"}, {}, dir.path() + "/holder.log")) {
      return false;
    }
    const std::string pid = std::to_string(holder_.pid());
    // The kernel makes the namespace while unshare runs; wait until the
    // holder's namespace differs from ours.
    for (int i = 0; i < 200; ++i) {
      const std::string theirs = readLink("/proc/" + pid + "/ns/net");
      if (!theirs.empty() && theirs != readLink("/proc/self/ns/net")) break;
      std::this_thread::sleep_for(10ms);
    }
    return sh("ip link add tqb0 type veth peer name tqc0 netns " + pid) == 0 &&
           sh("ip addr add 10.77.0.1/24 dev tqb0 && ip link set tqb0 up") == 0 &&
           inside("ip link set lo up && ip addr add 10.77.0.2/24 dev tqc0 && ip link set tqc0 up") == 0;
  }
  int inside(const std::string& cmd) {
    return sh("nsenter -t " + std::to_string(holder_.pid()) + " -n sh -c '" + cmd + "'");
  }
  // A connection made from inside the namespace.
  std::unique_ptr<RawConn> connect(uint16_t port, uint32_t ipv4) {
    std::unique_ptr<RawConn> c;
    std::thread([&] {
      const int ns = ::open(("/proc/" + std::to_string(holder_.pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) return;
      if (::setns(ns, CLONE_NEWNET) == 0) c = std::make_unique<RawConn>(port, ipv4);  // this thread only
      ::close(ns);
    }).join();
    return c;
  }
  ~ClientNamespace() { (void)sh("ip link del tqb0 2>/dev/null"); }

 private:
  static std::string readLink(const std::string& path) {
    char buf[256] = {0};
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  Child holder_;
};

// The client's end of its link goes down: nothing of it answers any more,
// no FIN, no reset. The UDP peer is silent too, so nothing moves on the relay.
// TCP keep-alive finds the client gone (15 s of silence, then 9 probes 15 s
// apart: 150 s) and the relay ends; without it the relay would stay forever.
TEST_F(RelayEndTest, AUdpRelayOfAVanishedClientEnds) {
  ASSERT_TRUE(bridge_.start(dir_, {}, {}, "0.0.0.0")) << bridge_.log();
  ClientNamespace ns;
  ASSERT_TRUE(ns.start(dir_)) << "cannot make the client's namespace and link";
  auto silent = http::bindUdp(*parseIp(kPeerIp), 0);  // reads nothing, answers nothing
  ASSERT_TRUE(silent);
  const std::string local = silent->localAddress();
  const int udpPort = std::stoi(local.substr(local.rfind(':') + 1));

  auto c = ns.connect(static_cast<uint16_t>(bridge_.port()), 0x0a4d0001);  // 10.77.0.1
  ASSERT_TRUE(c);
  ASSERT_EQ(openRelay(*c, hello("udp", udpPort)), "");
  ASSERT_EQ(bridge_.healthNumber("active"), 1);

  // The bridge's side of the connection, as the kernel sees it.
  const std::string sockets = dir_.path() + "/sockets.txt";
  const auto bridgeSocket = [&] {
    (void)sh(fmt::format("ss -tnoeH state established '( sport = :{} )' >{} 2>&1", bridge_.port(), sockets));
    return tq::testing::readText(sockets);
  };
  // Nothing the bridge sent may still wait for the client's acknowledgement
  // when the link goes down: with data in flight the kernel retransmits (for
  // about 15 minutes) and keep-alive never starts. Its keep-alive timer shows
  // only once nothing is outstanding.
  for (int i = 0; i < 100 && bridgeSocket().find("timer:(keepalive") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(bridgeSocket().find("timer:(keepalive"), std::string::npos) << bridgeSocket();

  ASSERT_EQ(ns.inside("ip link set tqc0 down"), 0);
  const auto vanished = std::chrono::steady_clock::now();
  int64_t active = 1;
  while (active != 0 && std::chrono::steady_clock::now() - vanished < 180s) {
    std::this_thread::sleep_for(1s);
    active = bridge_.healthNumber("active");
  }
  EXPECT_EQ(active, 0) << "the relay of the vanished client still runs after 3 minutes: " << bridgeSocket();
}

// As above, but the bridge still sends when the client's link goes down: its
// peers go on sending a little every second, a TCP relay's peer and a UDP
// relay's, so neither relay is ever idle and what the bridge passes on to
// the client stays unacknowledged. Keep-alive does not run while data waits
// for its acknowledgement, and the kernel alone would retransmit for about
// 15 minutes; the relays end within the keep-alive's span all the same.
TEST_F(RelayEndTest, RelaysOfAClientThatVanishedWithDataInFlightEnd) {
  ASSERT_TRUE(bridge_.start(dir_, {}, {}, "0.0.0.0")) << bridge_.log();
  ClientNamespace ns;
  ASSERT_TRUE(ns.start(dir_)) << "cannot make the client's namespace and link";
  auto listener = http::TcpListener::listen(*parseIp(kPeerIp), 0);
  ASSERT_TRUE(listener);
  auto udpPeer = http::bindUdp(*parseIp(kPeerIp), 0);
  ASSERT_TRUE(udpPeer);
  const std::string udpLocal = udpPeer->localAddress();
  const int udpPort = std::stoi(udpLocal.substr(udpLocal.rfind(':') + 1));

  auto tcpClient = ns.connect(static_cast<uint16_t>(bridge_.port()), 0x0a4d0001);  // 10.77.0.1
  ASSERT_TRUE(tcpClient);
  ASSERT_EQ(openRelay(*tcpClient, hello("tcp", listener->port())), "");
  auto tcpPeer = listener->accept(Context::withTimeout(Context::background(), 10s));
  ASSERT_TRUE(tcpPeer);
  auto udpClient = ns.connect(static_cast<uint16_t>(bridge_.port()), 0x0a4d0001);
  ASSERT_TRUE(udpClient);
  ASSERT_EQ(openRelay(*udpClient, hello("udp", udpPort)), "");
  // The UDP peer learns where to answer from the client's first datagram.
  ASSERT_TRUE(udpClient->send(http::testclient::wsClientFrame(0x2, "hi")));
  sockaddr_storage relayUdp{};
  socklen_t relayUdpLen = sizeof relayUdp;
  pollfd p{udpPeer->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the client's datagram never reached the peer";
  char buf[64];
  ASSERT_EQ(::recvfrom(udpPeer->fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&relayUdp), &relayUdpLen), 2);
  ASSERT_EQ(bridge_.healthNumber("active"), 2);

  const std::string sockets = dir_.path() + "/sockets.txt";
  const auto bridgeSockets = [&] {
    (void)sh(fmt::format("ss -tnoeH state established '( sport = :{} and dst 10.77.0.2 )' >{} 2>&1", bridge_.port(),
                         sockets));
    return tq::testing::readText(sockets);
  };
  const auto retransmitting = [](const std::string& ss) {
    size_t n = 0;
    for (size_t at = ss.find("timer:(on"); at != std::string::npos; at = ss.find("timer:(on", at + 1)) ++n;
    return n;
  };

  ASSERT_EQ(ns.inside("ip link set tqc0 down"), 0);
  const auto vanished = std::chrono::steady_clock::now();
  size_t inFlight = 0;
  std::string seen;
  int64_t active = 2;
  while (active != 0 && std::chrono::steady_clock::now() - vanished < 180s) {
    (void)tcpPeer->writeAll(Context::withTimeout(Context::background(), 1s), "data");
    (void)::sendto(udpPeer->fd(), "data", 4, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&relayUdp), relayUdpLen);
    std::this_thread::sleep_for(1s);
    if (inFlight < 2) {
      seen = bridgeSockets();
      inFlight = std::max(inFlight, retransmitting(seen));
    }
    active = bridge_.healthNumber("active");
  }
  EXPECT_EQ(inFlight, 2u) << "the bridge's two sockets did not both wait for acknowledgements: " << seen;
  EXPECT_EQ(active, 0) << "a relay of the vanished client still runs after 3 minutes: " << bridgeSockets();
}

// A kept-alive client asks for a page and vanishes while the bridge fetches
// it; the bridge then hands its answer to the kernel and waits for the
// client's next request, with no idle limit of its own. The answer is never
// acknowledged, so keep-alive does not run and the kernel alone would
// retransmit for about 15 minutes; the connection ends within the
// keep-alive's span all the same.
TEST_F(RelayEndTest, AKeptAliveClientThatVanishedBeforeItsAnswerWasWrittenIsDropped) {
  ASSERT_TRUE(bridge_.start(dir_, {}, {}, "0.0.0.0")) << bridge_.log();
  ClientNamespace ns;
  ASSERT_TRUE(ns.start(dir_)) << "cannot make the client's namespace and link";
  OneShot asked, answer;
  Origin origin([&](http::ResponseWriter& w, http::Request&) {
    asked.fire();
    // The bound only keeps a failed test from hanging the origin's end.
    (void)answer.waitUntil(std::chrono::steady_clock::now() + 60s);
    w.header().set("Content-Type", "text/html");
    (void)w.write(R"(<a href="magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=x">x</a>)");
  });
  ASSERT_TRUE(origin.ok());

  auto c = ns.connect(static_cast<uint16_t>(bridge_.port()), 0x0a4d0001);  // 10.77.0.1
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("GET /bridge/page?u=" + url::queryEscape(origin.url("/page")) +
                      " HTTP/1.1\r\nHost: 10.77.0.1\r\n\r\n"));
  ASSERT_TRUE(asked.waitUntil(std::chrono::steady_clock::now() + 30s));

  const std::string sockets = dir_.path() + "/sockets.txt";
  const auto bridgeSocket = [&] {
    (void)sh(fmt::format("ss -tnoeH state established '( sport = :{} and dst 10.77.0.2 )' >{} 2>&1", bridge_.port(),
                         sockets));
    return tq::testing::readText(sockets);
  };
  ASSERT_NE(bridgeSocket(), "") << "the client's connection is not there";
  ASSERT_EQ(ns.inside("ip link set tqc0 down"), 0);
  const auto vanished = std::chrono::steady_clock::now();
  answer.fire();

  bool inFlight = false;
  std::string seen = bridgeSocket();
  while (!seen.empty() && std::chrono::steady_clock::now() - vanished < 180s) {
    inFlight = inFlight || seen.find("timer:(on") != std::string::npos;
    std::this_thread::sleep_for(1s);
    seen = bridgeSocket();
  }
  EXPECT_TRUE(inFlight) << "the answer never waited for its acknowledgement";
  EXPECT_EQ(seen, "") << "the vanished client's connection is still open after 3 minutes";
}

}  // namespace
}  // namespace tq::e2e
