// The real tq-search stays up, or ends cleanly, when the system pushes back:
// a tunnel client that leaves while its host still sends, a hang-up when it
// was started under nohup, and a descriptor limit too small to start with.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth_e2e_support.h"
#include "hangup_ignored.h"
#include "netns_support.h"
#include "platform/testing/body_limit.h"
#include "startup_shortage.h"
#include "platform/http/tcp.h"
#include "platform/sys/ip.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInside = "TQ_TUNNEL_NAMESPACE";

// Outside: runs the inside test again in a new network and mount namespace,
// where a host at a public-looking address can stand on loopback.
TEST(TunnelNamespace, ClientsLeavingMidStream) {
  if (std::getenv(kInside) != nullptr) GTEST_SKIP() << "already inside";
  if (::geteuid() != 0 || findProgram("unshare").empty()) GTEST_SKIP() << "needs root and unshare";
  const insideRun run = runInsideNamespaces(kInside, "TunnelInside.*");
  EXPECT_EQ(run.rc, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// A host on port 80 that sends to every connection until the connection
// fails.
class StreamingHost {
 public:
  explicit StreamingHost(const IpAddr& ip) {
    auto l = http::TcpListener::listen(ip, 80);
    if (!l) return;
    listener_.emplace(std::move(*l));
    thread_ = std::thread([this] {
      while (auto c = listener_->accept(Context::background())) {
        senders_.emplace_back([fd = c->release()] {
          const std::string chunk(64 << 10, 'x');
          while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
          }
          ::close(fd);
        });
      }
    });
  }
  ~StreamingHost() {
    if (listener_) listener_->close();
    if (thread_.joinable()) thread_.join();
    for (auto& t : senders_) t.join();
  }
  bool ok() const { return listener_.has_value(); }

 private:
  std::optional<http::TcpListener> listener_;
  std::thread thread_;
  std::vector<std::thread> senders_;
};

// The egress proxy's tunnel copies with splice, which cannot ask for no
// SIGPIPE: a client closing while the host still sends must end only that
// tunnel.
TEST(TunnelInside, AClientClosingMidStreamEndsOnlyItsTunnel) {
  if (std::getenv(kInside) == nullptr) GTEST_SKIP() << "runs inside its own network namespace only";
  TempDir dir;
  ASSERT_TRUE(publicLoopback(dir, "192.88.99.2 origin.example\n"));
  StreamingHost host(IpAddr::v4(192, 88, 99, 2));
  ASSERT_TRUE(host.ok());

  Child proxy;
  const int port = startOnFreePort(
      proxy, [](int p) { return std::vector<std::string>{TQ_SEARCH_BIN, "-egress-proxy", "127.0.0.1:" + std::to_string(p)}; },
      {}, dir.path() + "/proxy.txt");
  ASSERT_NE(port, 0) << proxy.log();

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto c = http::dialTcp(Context::background(), {IpAddr::v4(127, 0, 0, 1)}, static_cast<uint16_t>(port), 5s);
    ASSERT_TRUE(c.has_value()) << proxy.log();
    ASSERT_TRUE(
        c->writeAll(Context::background(), "CONNECT origin.example:80 HTTP/1.1\r\nHost: origin.example:80\r\n\r\n")
            .has_value());
    // What the client wanted, then a plain close with the rest in flight.
    std::string got;
    char buf[16384];
    auto ctx = Context::withTimeout(Context::background(), 20s);
    while (got.size() < (256u << 10)) {
      auto n = c->read(ctx, buf, sizeof buf);
      ASSERT_TRUE(n.has_value() && *n > 0) << got.substr(0, 200) << proxy.log();
      got.append(buf, *n);
    }
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200 Connection Established\r\n\r\n")) << got.substr(0, 200);
  }
  // The proxy is still there and answers.
  http::HttpClient client(http::ClientOptions{.timeout = 10s, .proxy = http::ProxyMode::None});
  auto stats = client.get(Context::background(), "http://127.0.0.1:" + std::to_string(port) + "/__egress-stats", {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(stats.has_value()) << stats.error().text() << "\n" << proxy.log();
  EXPECT_EQ(stats->status, 200);
  EXPECT_FALSE(tq::testing::hasExited(proxy.pid())) << proxy.log();
}

// Started under nohup, the server keeps ignoring hang-ups (logging out of
// the shell that started it must not stop it); SIGTERM still ends it in
// order, by that signal.
TEST(HangUpIgnored, StartedUnderNohupTheServerOutlivesAHangUpAndEndsOnSigterm) {
  const std::string nohup = findProgram("nohup");
  TQ_REQUIRE_PEER(!nohup.empty(), "nohup");
  TempDir dir;
  Child server;
  const std::string addr = startSearch(server, dir, {}, {}, {nohup});
  ASSERT_FALSE(addr.empty()) << server.log();
  http::HttpClient client(http::ClientOptions{.timeout = 10s, .proxy = http::ProxyMode::None});
  expectHangUpIgnored(server.pid(), [&] {
    auto r = client.get(Context::background(), "http://" + addr + "/api/health", {}, tq::testing::kTestBodyLimit);
    return r.has_value() && r->status == 200;
  });
  ASSERT_TRUE(server.signal(SIGTERM));
  const std::optional<int> status = server.waitExit(20s);
  ASSERT_TRUE(status) << "still running after SIGTERM\n" << server.log();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status << "\n" << server.log();
}

// Under a descriptor limit too small to start, start-up ends with its own
// log line and exit status 1, never with an uncaught exception (SIGABRT).
TEST(StartUpShortage, ATinyDescriptorLimitEndsStartUpWithStatusOne) {
  expectCleanStartUpUnderLimits(
      {8, 12, 16, 24, 32},
      [](int port, const TempDir&) {
        return std::vector<std::string>{TQ_SEARCH_BIN, "-addr", "127.0.0.1:" + std::to_string(port), "-prowlarr",
                                        "http://127.0.0.1:9/"};
      },
      [](const TempDir& dir) {
        return std::vector<std::string>{"PROWLARR_API_KEY=", "TQ_ARCHIVE_BASE=http://127.0.0.1:9/",
                                        "LIBRARY_PATH=" + dir.path() + "/library.json",
                                        "VIMM_PATH=" + dir.path() + "/vimm.json",
                                        "THEROMDEPOT_CATALOG=" + dir.path() + "/depot.json"};
      });
}

}  // namespace
}  // namespace tq::e2e
