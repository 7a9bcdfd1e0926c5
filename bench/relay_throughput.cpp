// Relay throughput: 256 MiB sent through a TCP echo and read back, three ways
// on loopback: straight over TCP, over a WebSocket through tq-bridge, and over
// a WebSocket through websockify. Prints MiB/s of each and the two ratios of
// the bridge (to direct TCP, to websockify). Given another tq-bridge build,
// it measures that one in the same rounds too, the two bridges taking turns
// at going first.
//
// The bridge relays only to public addresses, so the program first enters a
// network namespace of its own (root needed) where 192.88.99.1 sits on the
// loopback interface; nothing leaves the machine.
//   relay_throughput [MiB [rounds [tq-bridge binary [other tq-bridge binary]]]]
//   (default 256 MiB, 5 rounds, the one built beside it, no other)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pinned_runs.h"
#include "platform/core/context.h"
#include "platform/http/tcp.h"

extern char** environ;

namespace {

using namespace tq;
using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 32 * 1024;
constexpr const char* kPeerIp = "192.88.99.1";
constexpr int kRounds = 5;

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
  auto l = http::TcpListener::listen(IpAddr::v4(127, 0, 0, 1), 0);
  return l ? l->address() : "";
}

uint16_t portOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

Result<http::TcpStream> dial(const std::string& address) {
  auto ip = parseIp(address.substr(0, address.rfind(':')));
  if (!ip) return fail(Error("bad address " + address));
  return http::dialTcp(Context::background(), {*ip}, portOf(address), std::chrono::seconds(5));
}

bool waitForTcp(const std::string& address) {
  for (int i = 0; i < 200; ++i) {
    if (dial(address)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Echoes every connection back with one 64 KiB buffer per connection.
class Echo {
 public:
  Echo() {
    listener_ = std::move(*http::TcpListener::listen(*parseIp(kPeerIp), 0));
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_.accept(Context::background());
        if (!c) return;
        std::thread([conn = std::make_shared<http::TcpStream>(std::move(*c))] {
          std::vector<char> buf(64 * 1024);
          const auto& none = Context::background();
          for (;;) {
            auto n = conn->read(none, buf.data(), buf.size());
            if (!n || *n == 0 || !conn->writeAll(none, std::string_view(buf.data(), *n))) return;
          }
        }).detach();
      }
    });
  }
  ~Echo() {
    listener_.close();
    thread_.join();
  }
  std::string address() const { return listener_.address(); }

 private:
  http::TcpListener listener_;
  std::thread thread_;
};

// MiB/s of `total` bytes written by one thread and read back on this one.
double direct(const std::string& echo, size_t total) {
  auto c = dial(echo);
  if (!c) return 0;
  http::TcpStream& conn = *c;
  const auto& none = Context::background();
  const std::string chunk(kChunk, 'x');
  auto start = Clock::now();
  std::thread writer([&] {
    for (size_t sent = 0; sent < total; sent += kChunk) {
      if (!conn.writeAll(none, chunk)) return;
    }
  });
  std::vector<char> buf(64 * 1024);
  size_t got = 0;
  while (got < total) {
    auto n = conn.read(none, buf.data(), buf.size());
    if (!n || *n == 0) break;
    got += *n;
  }
  auto secs = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  return got == total ? (total / 1048576.0) / secs : 0;
}

// A minimal WebSocket client straight on a TCP stream, so that the figure
// measures the relay and not a client library: frames are built by hand
// (masked with the all-zero key, which leaves the payload as it is: the
// relay still does its unmasking work), and the reader only walks the
// frame headers of what comes back.
class RawWebSocket {
 public:
  static std::optional<RawWebSocket> open(const std::string& hostPort, const std::string& path) {
    auto c = dial(hostPort);
    if (!c) return std::nullopt;
    RawWebSocket ws(std::move(*c));
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + hostPort +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                            "Origin: http://localhost:1\r\n\r\n";
    if (!ws.s_.writeAll(Context::background(), req)) return std::nullopt;
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = ws.s_.read(Context::background(), &ch, 1);  // byte by byte: nothing past the answer is taken
      if (!n || *n == 0) return std::nullopt;
      head.push_back(ch);
    }
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
      std::fprintf(stderr, "relay_throughput: %s: %s\n", hostPort.c_str(), head.substr(0, head.find('\r')).c_str());
      return std::nullopt;
    }
    return ws;
  }

  // One whole frame: header, zero mask key, payload.
  static std::string frame(bool text, std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>(text ? 0x81 : 0x82));
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xff));
    }
    f.append(4, '\0');
    f.append(payload);
    return f;
  }

  bool send(std::string_view frameBytes) { return s_.writeAll(Context::background(), frameBytes).has_value(); }

  // Reads frames until `want` payload bytes of binary frames have arrived,
  // skipping `skipText` text frames first; false when the stream ends first.
  bool receive(size_t want, int skipText = 0) {
    size_t got = 0;
    while (got < want || skipText > 0) {
      if (!fill(2)) return false;
      const auto op = static_cast<uint8_t>(buf_[pos_]) & 0x0f;
      uint64_t len = static_cast<uint8_t>(buf_[pos_ + 1]) & 0x7f;
      size_t head = 2;
      if (len == 126) {
        if (!fill(4)) return false;
        len = (uint64_t(uint8_t(buf_[pos_ + 2])) << 8) | uint8_t(buf_[pos_ + 3]);
        head = 4;
      } else if (len == 127) {
        if (!fill(10)) return false;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | uint8_t(buf_[pos_ + 2 + i]);
        head = 10;
      }
      pos_ += head;
      if (op == 0x8) return false;  // a close frame
      if (op == 0x1 && skipText > 0) --skipText;
      if (op == 0x2 || op == 0x0) got += len;
      // Skip the payload: what is buffered, then straight reads.
      uint64_t left = len;
      while (left > 0) {
        if (pos_ == end_ && !fill(1)) return false;
        size_t take = static_cast<size_t>(std::min<uint64_t>(left, end_ - pos_));
        pos_ += take;
        left -= take;
      }
    }
    return true;
  }

 private:
  explicit RawWebSocket(http::TcpStream s) : s_(std::move(s)), buf_(256 * 1024) {}

  // At least n unread bytes in the buffer.
  bool fill(size_t n) {
    if (end_ - pos_ >= n) return true;
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    while (end_ < n) {
      auto r = s_.read(Context::background(), buf_.data() + end_, buf_.size() - end_);
      if (!r || *r == 0) return false;
      end_ += *r;
    }
    return true;
  }

  http::TcpStream s_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

// MiB/s of `total` bytes sent as 32 KiB binary messages by one thread and
// read back on this one.
double overWebSocket(const std::string& hostPort, const std::string& path, bool hello, const std::string& echo,
                     size_t total) {
  auto ws = RawWebSocket::open(hostPort, path);
  if (!ws) return 0;
  if (hello) {
    const std::string port = echo.substr(echo.rfind(':') + 1);
    const std::string text = R"({"proto":"tcp","host":")" + std::string(kPeerIp) + R"(","port":)" + port + "}";
    if (!ws->send(RawWebSocket::frame(true, text)) || !ws->receive(0, 1)) return 0;  // the ready message
  }
  const std::string message = RawWebSocket::frame(false, std::string(kChunk, 'x'));
  auto start = Clock::now();
  std::thread writer([&] {
    for (size_t sent = 0; sent < total; sent += kChunk) {
      if (!ws->send(message)) return;
    }
  });
  const bool ok = ws->receive(total);
  auto secs = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  return ok ? (total / 1048576.0) / secs : 0;
}

using tq::bench::cpuSeconds;
using tq::bench::median;

double best(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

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
  const std::string bridgeBin = argc > 3 ? argv[3] : TQ_BRIDGE_BIN;
  pid_t bridge = spawnProgram({bridgeBin, "-addr", bridgeAddr, "-state", "/tmp/relay-throughput-budget.json"});
  pid_t wsfy = spawnProgram({"websockify", wsfyAddr, echo.address()});
  const bool bridgeUp = bridge > 0 && waitForTcp(bridgeAddr);
  const bool wsfyUp = wsfy > 0 && waitForTcp(wsfyAddr);
  const std::string otherBin = argc > 4 ? argv[4] : "";
  const std::string otherAddr = otherBin.empty() ? "" : freeLoopbackAddress();
  pid_t other = otherBin.empty()
                    ? -1
                    : spawnProgram({otherBin, "-addr", otherAddr, "-state", "/tmp/relay-throughput-other-budget.json"});
  const bool otherUp = other > 0 && waitForTcp(otherAddr);
  if (!otherBin.empty() && !otherUp) std::fprintf(stderr, "relay_throughput: %s did not start\n", otherBin.c_str());

  // The three ways take turns, round after round, so that a burst of other
  // load on a shared machine hits all three alike; the median round of each
  // is reported (and the best, which such load only ever lowers).
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : kRounds;
  std::vector<double> tcpRounds, bridgeRounds, wsfyRounds, otherRounds;
  const double bridgeCpuBefore = bridgeUp ? cpuSeconds(bridge) : 0;
  const double otherCpuBefore = otherUp ? cpuSeconds(other) : 0;
  auto viaOther = [&] {
    if (otherUp) otherRounds.push_back(overWebSocket(otherAddr, "/bridge/socket", true, echo.address(), total));
  };
  for (int round = 0; round < rounds; ++round) {
    tcpRounds.push_back(direct(echo.address(), total));
    if (round % 2 == 1) viaOther();
    if (bridgeUp) bridgeRounds.push_back(overWebSocket(bridgeAddr, "/bridge/socket", true, echo.address(), total));
    if (round % 2 == 0) viaOther();
    if (wsfyUp) wsfyRounds.push_back(overWebSocket(wsfyAddr, "/", false, echo.address(), total));
  }
  const double bridgeCpu = bridgeUp ? cpuSeconds(bridge) - bridgeCpuBefore : 0;
  const double otherCpu = otherUp ? cpuSeconds(other) - otherCpuBefore : 0;
  stopProgram(bridge);
  stopProgram(other);
  stopProgram(wsfy);
  for (const char* f : {"/tmp/relay-throughput-budget.json", "/tmp/relay-throughput-budget.json.iptv",
                        "/tmp/relay-throughput-other-budget.json", "/tmp/relay-throughput-other-budget.json.iptv"}) {
    std::remove(f);
  }

  const double tcp = median(tcpRounds), viaBridge = median(bridgeRounds), viaWsfy = median(wsfyRounds),
               viaOtherBridge = median(otherRounds);
  const double gibEachWay = static_cast<double>(rounds) * static_cast<double>(total) / (1 << 30);
  std::printf("relay throughput, %zu MiB each way through a TCP echo on loopback (median of %d rounds; best)\n", mib,
              rounds);
  std::printf("  direct TCP            %8.1f MiB/s  (%8.1f)\n", tcp, best(tcpRounds));
  std::printf("  tq-bridge WebSocket   %8.1f MiB/s  (%8.1f)\n", viaBridge, best(bridgeRounds));
  if (wsfyUp) {
    std::printf("  websockify WebSocket  %8.1f MiB/s  (%8.1f)\n", viaWsfy, best(wsfyRounds));
  } else {
    std::printf("  websockify            missing (scripts/test-peers installs it)\n");
  }
  // Less sensitive to other load than the rates: what the relay costs.
  std::printf("  tq-bridge CPU           %8.2f s per GiB carried each way\n", bridgeCpu / gibEachWay);
  std::printf("  tq-bridge / direct TCP  %.2f\n", tcp > 0 ? viaBridge / tcp : 0);
  if (wsfyUp && viaWsfy > 0) std::printf("  tq-bridge / websockify  %.2f\n", viaBridge / viaWsfy);
  if (!otherBin.empty()) {
    std::printf("  other tq-bridge WebSocket  %8.1f MiB/s  (%8.1f)\n", viaOtherBridge, best(otherRounds));
    std::printf("  other tq-bridge CPU     %8.2f s per GiB carried each way\n", otherCpu / gibEachWay);
    std::printf("  tq-bridge / other tq-bridge  %.2f\n", viaOtherBridge > 0 ? viaBridge / viaOtherBridge : 0);
  }
  return viaBridge > 0 && (otherBin.empty() || viaOtherBridge > 0) ? 0 : 1;
}
