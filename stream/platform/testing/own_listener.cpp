#include "platform/testing/own_listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/testing/tcp_table.h"

namespace tq::testing {

namespace {

// The socket inodes among the descriptors of `pid`.
void socketInodes(pid_t pid, std::set<std::string>& out) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    char target[256];
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view t(target, static_cast<size_t>(n));
    // "socket:[12345]"
    if (t.starts_with("socket:[") && t.ends_with("]")) out.emplace(t.substr(8, t.size() - 9));
  }
  ::closedir(d);
}

// `pid` and every process it started, and theirs.
std::vector<pid_t> processTree(pid_t pid) {
  std::vector<pid_t> all{pid};
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string tasks = "/proc/" + std::to_string(all[i]) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream children(tasks + "/" + e->d_name + "/children");
      for (pid_t child; children >> child;) {
        if (std::find(all.begin(), all.end(), child) == all.end()) all.push_back(child);
      }
    }
    ::closedir(d);
  }
  return all;
}

// Whether a listening socket on `port` in the table at `path` (the format
// of /proc/net/tcp) has one of `inodes`.
bool listedListening(const std::string& path, uint16_t port, const std::set<std::string>& inodes) {
  for (const TcpSocket& s : readTcpTable(path)) {
    if (s.state == 0x0A && s.localPort == port && inodes.count(std::to_string(s.inode)) != 0) return true;
  }
  return false;
}

bool saysAddressInUse(std::string log) {
  std::transform(log.begin(), log.end(), log.begin(), [](unsigned char c) { return std::tolower(c); });
  return log.find("address already in use") != std::string::npos;
}

// Binds a socket to 127.0.0.1:`port` (0: any free port) and lets it go:
// the port bound, or 0 when it was taken.
uint16_t bindable(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  uint16_t bound = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    bound = ntohs(a.sin_port);
  }
  ::close(fd);
  return bound;
}

}  // namespace

PortRange ephemeralPorts() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned first = 0, last = 0;
  if (range >> first >> last && first > 0 && first <= last && last <= 65535) {
    return {static_cast<uint16_t>(first), static_cast<uint16_t>(last)};
  }
  return {32768, 60999};  // the kernel's default
}

uint16_t freePort() {
  // Below the ports that registered services are commonly given, and far
  // enough from the ephemeral range to leave a wide choice.
  constexpr unsigned kLowest = 10000;
  constexpr unsigned kWidest = 1000;
  const PortRange ephemeral = ephemeralPorts();
  unsigned first = 0, last = 0;
  if (ephemeral.first > kLowest + kWidest) {
    first = kLowest;
    last = ephemeral.first - 1u;
  } else if (ephemeral.last + kWidest < 65535u) {
    first = ephemeral.last + 1u;
    last = 65535;
  }
  thread_local std::mt19937 random{std::random_device{}()};
  for (int tries = 0; first != 0 && tries < 200; ++tries) {
    const auto port = static_cast<uint16_t>(std::uniform_int_distribution<unsigned>(first, last)(random));
    if (bindable(port)) return port;
  }
  // No room outside the ephemeral range: any port the kernel finds free.
  return bindable(0);
}

bool listensOn(pid_t pid, uint16_t port) {
  std::set<std::string> inodes;
  for (pid_t p : processTree(pid)) socketInodes(p, inodes);
  if (inodes.empty()) return false;
  const std::string net = "/proc/" + std::to_string(pid) + "/net/";
  return listedListening(net + "tcp", port, inodes) || listedListening(net + "tcp6", port, inodes);
}

bool hasExited(pid_t pid) {
  if (pid <= 0) return true;
  siginfo_t info{};
  // WNOWAIT: the owner still reaps it.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
  // Not a child of ours: gone when no such process is left, or only its zombie.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

ListenWait waitUntilListening(pid_t pid, uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (listensOn(pid, port)) return ListenWait::listening;
    if (hasExited(pid)) return ListenWait::exited;
    if (std::chrono::steady_clock::now() >= end) return ListenWait::timedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

uint16_t startListening(const ListeningStart& how) {
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const uint16_t port = how.pickPort();
    if (port == 0) continue;
    const pid_t pid = how.start(port);
    if (pid <= 0) return 0;
    switch (waitUntilListening(pid, port, how.limit)) {
      case ListenWait::listening:
        return port;
      case ListenWait::timedOut:
        return 0;
      case ListenWait::exited:
        if (!saysAddressInUse(how.log())) return 0;
        break;  // the port was taken first: another one
    }
  }
  return 0;
}

}  // namespace tq::testing
