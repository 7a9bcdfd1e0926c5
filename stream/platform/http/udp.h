// Connected UDP sockets for relays: one datagram per read and per write,
// only the connected peer's datagrams arrive. The same rules as TcpStream
// (tcp.h): one reader and one writer at the same time, close() and the
// deadline setters from any thread, every blocking call under a Context.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/tcp.h"
#include "platform/sys/ip.h"

namespace tq::http {

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&&) noexcept;
  UdpSocket& operator=(UdpSocket&&) noexcept;

  // One datagram, cut to n bytes (the rest of a longer one is lost); 0 is an
  // empty datagram. Fails as TcpStream::read does (kStreamIo, kIoTimeout).
  Result<size_t> read(const ContextPtr& ctx, char* buf, size_t n);
  // One datagram.
  Status write(const ContextPtr& ctx, std::string_view data);
  void setReadDeadline(SteadyTime at);
  void setWriteDeadline(SteadyTime at);
  // Idempotent; wakes a waiting read or write.
  void close();
  std::string localAddress() const;
  // The descriptor, for tests that answer from an unconnected socket.
  int fd() const;

 private:
  friend Result<UdpSocket> dialUdp(const ContextPtr&, const IpAddr&, uint16_t);
  friend Result<UdpSocket> bindUdp(const IpAddr&, uint16_t);
  std::shared_ptr<detail::SocketState> state_;
};

// A socket connected to ip:port (nothing is resolved; connecting a UDP
// socket sends nothing, so it fails only for addresses it cannot route).
Result<UdpSocket> dialUdp(const ContextPtr& ctx, const IpAddr& ip, uint16_t port);
// An unconnected socket bound to ip:port (0: a free port), for tests.
Result<UdpSocket> bindUdp(const IpAddr& ip, uint16_t port);

}  // namespace tq::http
