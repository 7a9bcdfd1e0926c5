// ownSocket: a TCP socket of this process found by its two ends, for tests
// that share the process with a server or a client and read that side's
// socket options; and receiveBufferAfterSetting, what the kernel makes of a
// receive buffer that was set, to compare such a socket with. Test code only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tq::testing {

// The descriptor of the IPv4 TCP socket of this process whose local port is
// `localPort` and whose peer's port is `peerPort` (0: any), or -1. The caller
// must not close it.
inline int ownSocket(uint16_t localPort, uint16_t peerPort) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 || local.sin_family != AF_INET ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
      continue;
    }
    if ((localPort == 0 || ntohs(local.sin_port) == localPort) && (peerPort == 0 || ntohs(peer.sin_port) == peerPort)) {
      return fd;
    }
  }
  return -1;
}

// SO_RCVBUF as read back from a TCP socket on which `bytes` was set (the
// kernel doubles it and caps it by its own maximum), or -1.
inline int receiveBufferAfterSetting(size_t bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int want = static_cast<int>(bytes);
  int got = -1;
  socklen_t len = sizeof got;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) {
    got = -1;
  }
  ::close(fd);
  return got;
}

// SO_RCVBUF of a socket, or -1.
inline int receiveBufferOf(int fd) {
  int got = -1;
  socklen_t len = sizeof got;
  return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0 ? got : -1;
}

}  // namespace tq::testing
