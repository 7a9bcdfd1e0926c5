/*
 * Wraps a datagram descriptor in a shared SocketState and leaves the waiting, sending and
 * receiving to the socket helpers. dialUdp() and bindUdp() fill that state; a default-made or
 * moved-from socket has none, so reads and writes on it fail with kStreamIo and the setters and
 * close() do nothing.
 */
#include "platform/http/udp.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/http/socket_io.h"

namespace tq::http {

UdpSocket::~UdpSocket() = default;
UdpSocket::UdpSocket(UdpSocket&&) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&&) noexcept = default;

Result<size_t> UdpSocket::read(const ContextPtr& ctx, char* buf, size_t n) {
  if (!state_) return fail(Error(kStreamIo, "read: use of closed connection"));
  return detail::recvSome(*state_, ctx, buf, n);
}

Status UdpSocket::write(const ContextPtr& ctx, std::string_view data) {
  if (!state_) return fail(Error(kStreamIo, "write: use of closed connection"));
  return detail::sendAll(*state_, ctx, data, true);
}

void UdpSocket::setReadDeadline(SteadyTime at) {
  if (state_) state_->readDeadline.store(at.time_since_epoch().count());
}

void UdpSocket::setWriteDeadline(SteadyTime at) {
  if (state_) state_->writeDeadline.store(at.time_since_epoch().count());
}

void UdpSocket::close() {
  // The state is kept, not reset, so a later read or write still passes the null check and goes on
  // to the helper with the closed state.
  if (state_) state_->close();
}

std::string UdpSocket::localAddress() const {
  if (!state_) return "";
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asks the kernel, so after bindUdp() with port 0 the text carries the port that was really
  // picked.
  if (::getsockname(state_->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return detail::sockaddrText(ss);
}

int UdpSocket::fd() const { return state_ ? state_->fd : -1; }

Result<UdpSocket> dialUdp(const ContextPtr& ctx, const IpAddr& ip, uint16_t port) {
  auto fd = detail::connectSocket(ctx, SOCK_DGRAM, ip, port, std::chrono::nanoseconds(0));
  if (!fd) return fail(fd.error());
  UdpSocket s;
  s.state_ = std::make_shared<detail::SocketState>(*fd);
  return s;
}

Result<UdpSocket> bindUdp(const IpAddr& ip, uint16_t port) {
  sockaddr_storage ss;
  socklen_t len = detail::toSockaddr(ip, port, ss);
  // The family comes from the address just filled in, so one path serves IPv4 and IPv6;
  // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error(kDial, "listen udp: " + detail::errnoText(errno)));
  // Made before bind(), so the failure return below already leaves the descriptor with its state.
  auto state = std::make_shared<detail::SocketState>(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return fail(Error(kDial, "listen udp " + detail::hostPortText(ip, port) + ": " + detail::errnoText(errno)));
  }
  UdpSocket s;
  s.state_ = std::move(state);
  return s;
}

}  // namespace tq::http
