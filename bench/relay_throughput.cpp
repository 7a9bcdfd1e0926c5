// Relay throughput: 256 MiB sent through a TCP echo and read back, three ways
// on loopback: straight over TCP, over a WebSocket through tq-bridge, and over
// a WebSocket through websockify. Prints MiB/s of each and the two ratios of
// the bridge (to direct TCP, to websockify).
//
// The bridge relays only to public addresses, so the program first enters a
// network namespace of its own (root needed) where 192.88.99.1 sits on the
// loopback interface; nothing leaves the machine.
//   relay_throughput [MiB]        (default 256)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/http/netconn.h"
#include "platform/http/websocket.h"

extern char** environ;

namespace {

using namespace tq;
using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 32 * 1024;
constexpr const char* kPeerIp = "192.88.99.1";

bool enterNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up") == 0 && std::system("ip addr add 192.88.99.1/32 dev lo") == 0;
}

pid_t spawnProgram(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

void stopProgram(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

std::string freeLoopbackAddress() {
  auto l = http::NetListener::listen(http::NetProto::Tcp, "127.0.0.1:0");
  return l ? (*l)->address() : "";
}

bool waitForTcp(const std::string& address) {
  for (int i = 0; i < 200; ++i) {
    if (http::dialNet(Context::background(), http::NetProto::Tcp, address, std::chrono::seconds(1))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Echoes every connection back with one 64 KiB buffer per connection.
class Echo {
 public:
  Echo() {
    listener_ = std::move(*http::NetListener::listen(http::NetProto::Tcp, std::string(kPeerIp) + ":0"));
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->accept();
        if (!c) return;
        std::thread([conn = std::shared_ptr<http::NetConn>(std::move(*c))] {
          std::vector<char> buf(64 * 1024);
          for (;;) {
            auto n = conn->read(buf.data(), buf.size());
            if (!n || *n == 0 || !conn->write(std::string_view(buf.data(), *n))) return;
          }
        }).detach();
      }
    });
  }
  ~Echo() {
    listener_->close();
    thread_.join();
  }
  std::string address() const { return listener_->address(); }

 private:
  std::unique_ptr<http::NetListener> listener_;
  std::thread thread_;
};

// MiB/s of `total` bytes written by one thread and read back on this one.
double direct(const std::string& echo, size_t total) {
  auto c = http::dialNet(Context::background(), http::NetProto::Tcp, echo, std::chrono::seconds(5));
  if (!c) return 0;
  http::NetConn& conn = **c;
  const std::string chunk(kChunk, 'x');
  auto start = Clock::now();
  std::thread writer([&] {
    for (size_t sent = 0; sent < total; sent += kChunk) {
      if (!conn.write(chunk)) return;
    }
  });
  std::vector<char> buf(64 * 1024);
  size_t got = 0;
  while (got < total) {
    auto n = conn.read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    got += *n;
  }
  auto secs = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  return got == total ? (total / 1048576.0) / secs : 0;
}

double overWebSocket(const std::string& wsUrl, bool hello, const std::string& echo, size_t total) {
  http::Headers h;
  h.set("Origin", "http://localhost:1");
  auto ws = http::dialWebSocket(Context::withTimeout(Context::background(), std::chrono::seconds(10)), wsUrl, h);
  if (!ws) {
    std::fprintf(stderr, "relay_throughput: %s: %s\n", wsUrl.c_str(), ws.error().text().c_str());
    return 0;
  }
  http::WebSocket& s = **ws;
  std::string msg;
  if (hello) {
    const std::string port = echo.substr(echo.rfind(':') + 1);
    (void)s.write(http::MessageType::Text, R"({"proto":"tcp","host":")" + std::string(kPeerIp) + R"(","port":)" + port + "}");
    if (!s.read(Context::background(), msg)) return 0;  // the ready message
  }
  const std::string chunk(kChunk, 'x');
  auto start = Clock::now();
  std::thread writer([&] {
    for (size_t sent = 0; sent < total; sent += kChunk) {
      if (!s.write(http::MessageType::Binary, chunk)) return;
    }
  });
  size_t got = 0;
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(120));
  while (got < total) {
    auto t = s.read(ctx, msg);
    if (!t) break;
    if (*t == http::MessageType::Binary) got += msg.size();
  }
  auto secs = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  (void)s.close(1000, "");
  return got == total ? (total / 1048576.0) / secs : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const size_t total = mib << 20;
  if (!enterNamespace()) {
    std::fprintf(stderr, "relay_throughput: cannot create a network namespace (run as root)\n");
    return 1;
  }
  Echo echo;
  const std::string bridgeAddr = freeLoopbackAddress();
  const std::string wsfyAddr = freeLoopbackAddress();
  pid_t bridge = spawnProgram({TQ_BRIDGE_BIN, "-addr", bridgeAddr, "-state", "/tmp/relay-throughput-budget.json"});
  pid_t wsfy = spawnProgram({"websockify", wsfyAddr, echo.address()});
  const bool bridgeUp = bridge > 0 && waitForTcp(bridgeAddr);
  const bool wsfyUp = wsfy > 0 && waitForTcp(wsfyAddr);

  const double tcp = direct(echo.address(), total);
  const double viaBridge = bridgeUp ? overWebSocket("ws://" + bridgeAddr + "/bridge/socket", true, echo.address(), total) : 0;
  const double viaWsfy = wsfyUp ? overWebSocket("ws://" + wsfyAddr + "/", false, echo.address(), total) : 0;
  stopProgram(bridge);
  stopProgram(wsfy);
  std::remove("/tmp/relay-throughput-budget.json");
  std::remove("/tmp/relay-throughput-budget.json.iptv");

  std::printf("relay throughput, %zu MiB each way through a TCP echo on loopback\n", mib);
  std::printf("  direct TCP            %8.1f MiB/s\n", tcp);
  std::printf("  tq-bridge WebSocket   %8.1f MiB/s\n", viaBridge);
  if (wsfyUp) {
    std::printf("  websockify WebSocket  %8.1f MiB/s\n", viaWsfy);
  } else {
    std::printf("  websockify            missing (scripts/test-peers installs it)\n");
  }
  std::printf("  tq-bridge / direct TCP  %.2f\n", tcp > 0 ? viaBridge / tcp : 0);
  if (wsfyUp && viaWsfy > 0) std::printf("  tq-bridge / websockify  %.2f\n", viaBridge / viaWsfy);
  return viaBridge > 0 ? 0 : 1;
}
