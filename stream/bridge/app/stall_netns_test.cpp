// The byte proxy with a client that stops reading: the transfer is dropped
// once the client has taken nothing for the stall limit, and its slot and
// its fetch from the origin come free; meanwhile the fetch's socket holds no
// more of the origin's bytes than its fixed receive buffer. The origin must
// look public, so the test runs inside a network namespace of its own.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/app/netns_for_test.h"
#include "bridge/fetch/guarded_client.h"
#include "platform/core/oneshot.h"
#include "platform/http/raw_client_for_test.h"
#include "platform/http/tcp.h"
#include "platform/sys/ip.h"
#include "platform/testing/own_socket.h"
#include "platform/testing/temp_dir.h"

namespace tq::bridge {
namespace {

using namespace std::chrono_literals;
using http::testclient::RawConn;

// An origin at the public-looking address that answers its first request
// with a 1 GiB body and writes it for as long as the connection takes
// bytes; `ended` fires once a write has failed.
class EndlessOrigin {
 public:
  EndlessOrigin() {
    auto l = http::TcpListener::listen(*parseIp(netns::kPeerIp), 0);
    EXPECT_TRUE(l.has_value());
    if (!l) return;
    listener_ = std::move(*l);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessOrigin() {
    listener_.close();
    {
      std::lock_guard<std::mutex> lock(mu_);
      conn_.close();
    }
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return listener_.port(); }
  std::string url() const { return std::string("http://") + netns::kPeerIp + ":" + std::to_string(port()) + "/big"; }
  // The port the bridge's fetch came from, once it has connected.
  uint16_t fetchPort() const { return fetchPort_; }

  OneShot sending, ended;

 private:
  void serve() {
    auto conn = listener_.accept(Context::background());
    if (!conn) return;
    const std::string remote = conn->remoteAddress();
    fetchPort_ = static_cast<uint16_t>(std::stoi(remote.substr(remote.rfind(':') + 1)));
    {
      std::lock_guard<std::mutex> lock(mu_);
      conn_ = std::move(*conn);
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = conn_.read(Context::background(), buf, sizeof buf);
      if (!n || *n == 0) return;
      head.append(buf, *n);
    }
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1073741824\r\n\r\n";
    out.resize(out.size() + (64 << 10), 'b');
    sending.fire();
    for (;;) {
      if (!conn_.writeAll(Context::background(), out)) break;
      out.assign(64 << 10, 'b');
    }
    ended.fire();
  }

  http::TcpListener listener_;
  std::thread thread_;
  std::mutex mu_;
  http::TcpStream conn_;
  std::atomic<uint16_t> fetchPort_{0};
};

// Waits for a condition, at most `bound`; the bound only keeps a broken
// build from hanging.
template <class F>
bool waitFor(F cond, std::chrono::seconds bound) {
  for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(BridgeStall, AByteProxyClientThatTakesNothingIsDroppedAndItsSlotAndFetchComeBack) {
  TQ_RUN_INSIDE_NAMESPACE();
  tq::testing::TempDir dir;
  BridgeOptions opts = netns::parseOptions({"-addr", "127.0.0.1:0", "-state", dir.path() + "/budget.json"});
  opts.streamStall = 2s;
  netns::InProcessBridge bridge(opts);
  EndlessOrigin origin;

  RawConn client(bridge.port());
  int small = 4 << 10;
  ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(client.send("GET /bridge/iptv?u=" + origin.url() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(origin.sending.waitUntil(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(bridge.state.slots.held("127.0.0.1"), 1);

  // The fetch's own socket: its receive buffer is the one set, not one the
  // kernel grew with the traffic.
  const int fetch = tq::testing::ownSocket(origin.fetchPort(), origin.port());
  ASSERT_GE(fetch, 0);
  EXPECT_EQ(tq::testing::receiveBufferOf(fetch), tq::testing::receiveBufferAfterSetting(kOriginReceiveBuffer));

  // The client reads nothing from here on.
  EXPECT_TRUE(waitFor([&] { return !bridge.state.slots.hasEntry("127.0.0.1"); }, 60s));
  EXPECT_TRUE(origin.ended.waitUntil(std::chrono::steady_clock::now() + 60s));
  // The client is told by a reset, which no complete answer ends with.
  pollfd p{client.fd(), POLLRDHUP, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0);
}

}  // namespace
}  // namespace tq::bridge
