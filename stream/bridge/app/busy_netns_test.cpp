// The bridge when every handler thread is held by a relay and no other can
// be started (EAGAIN at a pids limit, played by refusing handler starts):
// a request waits only so long for a thread, and a SIGTERM still ends the
// process with requests waiting. The relays need public-looking peers, so
// each test runs itself again inside a network namespace of its own with
// such an address on lo; without the rights to make one, it skips.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/app/netns_for_test.h"
#include "bridge/app/run.h"
#include "bridge/app/server.h"
#include "platform/http/raw_client_for_test.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/tcp.h"
#include "platform/http/websocket.h"
#include "platform/sys/flags.h"
#include "platform/sys/ip.h"
#include "platform/testing/own_listener.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/thread_starts.h"

namespace tq::bridge {
namespace {

using namespace std::chrono_literals;
using http::testclient::RawConn;
using http::testclient::RawResponse;
using tq::testing::TempDir;
using netns::kPeerIp;
using netns::parseOptions;

constexpr int kRelays = 3;

// TCP peers at the public-looking address: every connection is accepted and
// kept open, so the relay to it stays up until the test lets it go.
class Peers {
 public:
  Peers() {
    auto l = http::TcpListener::listen(*parseIp(kPeerIp), 0);
    EXPECT_TRUE(l.has_value());
    if (!l) return;
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      for (;;) {
        auto s = listener_.accept(Context::background());
        if (!s) return;
        std::lock_guard<std::mutex> lock(mu_);
        streams_.push_back(std::move(*s));
      }
    });
  }
  ~Peers() {
    listener_.close();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return listener_.port(); }
  // The next bytes the first connection receives, up to n.
  std::string readFirst(size_t n) {
    http::TcpStream* first = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!streams_.empty()) first = &streams_.front();
    }
    if (!first) return "";
    std::string out(n, '\0');
    auto got = first->read(Context::withTimeout(Context::background(), 10s), out.data(), n);
    out.resize(got ? *got : 0);
    return out;
  }

 private:
  http::TcpListener listener_;
  std::thread thread_;
  std::mutex mu_;
  std::deque<http::TcpStream> streams_;
};

// A TCP relay through the bridge to the peers, past its ready message; null
// when it did not get that far.
http::WebSocketPtr openRelay(uint16_t bridgePort, uint16_t peerPort) {
  http::Headers origin;
  origin.set("Origin", "http://localhost:3000");
  auto ws = http::dialWebSocket(Context::background(),
                                "ws://127.0.0.1:" + std::to_string(bridgePort) + "/bridge/socket", origin);
  if (!ws) return nullptr;
  const std::string hello =
      std::string(R"({"proto":"tcp","host":")") + kPeerIp + R"(","port":)" + std::to_string(peerPort) + "}";
  if (!(*ws)->write(http::MessageType::Text, hello)) return nullptr;
  std::string ready;
  auto type = (*ws)->read(Context::withTimeout(Context::background(), 10s), ready);
  if (!type || ready != R"({"ok":true})") return nullptr;
  return std::move(*ws);
}

std::vector<http::WebSocketPtr> openRelays(uint16_t bridgePort, uint16_t peerPort) {
  std::vector<http::WebSocketPtr> relays;
  for (int i = 0; i < kRelays; ++i) {
    http::WebSocketPtr ws = openRelay(bridgePort, peerPort);
    if (!ws) break;
    relays.push_back(std::move(ws));
  }
  return relays;
}

const std::string kHealth = "GET /bridge/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// The answer to a request no handler thread took.
void expectBusy(const RawResponse& r) {
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header.get("Retry-After"), "5");
  EXPECT_EQ(r.header.get("Connection"), "close");
  EXPECT_EQ(r.header.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "server busy\n");
}

// Relays hold every handler thread; the health route and a WebSocket upgrade
// are answered busy by the server once their wait is over, the relays carry
// on, and with threads to be had again the health route answers as usual.
TEST(BridgeBusy, WithEveryThreadHeldByRelaysRequestsAreAnsweredBusyAfterTheWait) {
  TQ_RUN_INSIDE_NAMESPACE();
  TempDir dir;
  const BridgeOptions opts = parseOptions({"-addr", "127.0.0.1:0", "-state", dir.path() + "/budget.json"});
  netns::InProcessBridge bridge(opts, [](http::ServerOptions& serving) { serving.handlerThreadWait = 300ms; });
  const uint16_t port = bridge.port();
  Peers peers;

  std::vector<http::WebSocketPtr> relays = openRelays(port, peers.port());
  ASSERT_EQ(relays.size(), static_cast<size_t>(kRelays));
  {
    tq::testing::RefuseThreadStarts refuse(0, tq::detail::StartKind::handler);
    RawConn health(port), upgrade(port);
    ASSERT_TRUE(health.send(kHealth));
    ASSERT_TRUE(upgrade.send(http::testclient::wsUpgradeRequest("/bridge/socket", "http://localhost:3000")));
    {
      SCOPED_TRACE("/bridge/health");
      expectBusy(health.readResponse());
    }
    {
      SCOPED_TRACE("WebSocket upgrade");
      expectBusy(upgrade.readResponse());
    }
    EXPECT_EQ(refuse.refused(), 2u);
  }
  ASSERT_TRUE(relays.front()->write(http::MessageType::Binary, "still relaying"));
  EXPECT_EQ(peers.readFirst(14), "still relaying");
  RawConn health(port);
  ASSERT_TRUE(health.send(kHealth));
  RawResponse r = health.readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"active\":3"), std::string::npos) << r.body;

  for (auto& ws : relays) ws->closeNow();
}

size_t count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The exit status of the child once it has ended, or -1 when it has not
// within 20 seconds (it is then killed).
int waitExit(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// The whole program in a child process: relays hold every handler thread, a
// health request and a WebSocket upgrade wait for one, and a SIGTERM answers
// both busy at once and ends the process in its orderly way, budgets
// written.
TEST(BridgeBusy, ASigtermWithRequestsWaitingEndsTheProcess) {
  TQ_RUN_INSIDE_NAMESPACE();
  TempDir dir;
  const std::string log = dir.path() + "/bridge.log";
  const std::string statePath = dir.path() + "/state/budget.json";
  struct KillOnFailure {
    pid_t pid = -1;
    bool ended = false;
    void killNow() {
      if (!ended && pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      pid = -1;
    }
    ~KillOnFailure() { killNow(); }
  } child;
  // Forked before this process starts a thread (it runs this test alone,
  // see runInside), so the child's runtimes are whole.
  const auto startOn = [&](uint16_t port) {
    child.killNow();  // one whose port was taken
    child.pid = ::fork();
    if (child.pid == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, STDERR_FILENO);
      // The relays get their threads; nothing after them does.
      static tq::testing::RefuseThreadStarts refuse(kRelays, tq::detail::StartKind::handler);
      std::vector<std::string> args = {"tq-bridge", "-addr", "127.0.0.1:" + std::to_string(port), "-state",
                                       statePath};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::_exit(runBridge(static_cast<int>(args.size()), argv.data()));
    }
    return child.pid;
  };
  const uint16_t port =
      tq::testing::startListening({.start = startOn, .log = [&] { return tq::testing::readText(log); }});
  ASSERT_NE(port, 0) << tq::testing::readText(log);
  const pid_t pid = child.pid;
  Peers peers;
  std::vector<http::WebSocketPtr> relays = openRelays(port, peers.port());
  ASSERT_EQ(relays.size(), static_cast<size_t>(kRelays)) << tq::testing::readText(log);

  RawConn health(port), upgrade(port);
  ASSERT_TRUE(health.send(kHealth));
  ASSERT_TRUE(upgrade.send(http::testclient::wsUpgradeRequest("/bridge/socket", "http://localhost:3000")));
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; ++i) {
    waiting = count(tq::testing::readText(log), "http: worker: cannot start a thread") == 2;
    if (!waiting) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(waiting) << tq::testing::readText(log);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  {
    SCOPED_TRACE("/bridge/health");
    expectBusy(health.readResponse());
  }
  {
    SCOPED_TRACE("WebSocket upgrade");
    expectBusy(upgrade.readResponse());
  }
  const int status = waitExit(pid);
  child.ended = true;
  EXPECT_EQ(status, 0) << tq::testing::readText(log);
  EXPECT_TRUE(std::filesystem::exists(statePath)) << "the budgets are written after the shutdown";
}

}  // namespace
}  // namespace tq::bridge
