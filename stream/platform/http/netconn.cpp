/*
 * Drives sockets with plain system calls. Each connection or listener pairs its socket with an
 * eventfd, and waits poll both, so that close() can end them from another thread. An address
 * literal goes through socketAddress() to dialNet() or listen(); read() and write() then try the
 * socket first and turn to waitFor() only when it would block. close() leaves both descriptors
 * open for the destructor, so the object must outlive the calls made on it.
 */
#include "platform/http/netconn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sys/ip.h"
#include "platform/url/hostport.h"

namespace tq::http {

const ErrorKind kNetTimeout{"i/o timeout"};
const ErrorKind kNetClosed{"use of closed network connection"};

namespace {

Error sysError(std::string_view what, int err) { return Error(std::string(what) + ": " + std::strerror(err)); }

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

Result<SockAddr> socketAddress(std::string_view address) {
  auto hp = url::splitHostPort(address);
  if (!hp) return fail(Error("address " + std::string(address) + ": " + hp.error().text()));
  auto ip = parseIp(hp->first);
  if (!ip) return fail(Error("address " + std::string(address) + ": not an IP address"));
  int port = 0;
  for (char c : hp->second) {
    // The range test precedes the multiplication, so port stays at most 65535 * 10 + 9 and cannot
    // overflow: "655360" fails at its sixth digit, with 65536 already read, while "70000" leaves
    // the loop and fails the test after it.
    if (c < '0' || c > '9' || port > 65535) return fail(Error("address " + std::string(address) + ": bad port"));
    port = port * 10 + (c - '0');
  }
  if (hp->second.empty() || port > 65535) return fail(Error("address " + std::string(address) + ": bad port"));
  SockAddr out;
  if (auto v4 = ip->to4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&out.ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sa->sin_addr, v4->data(), 4);
    out.len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out.ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sa->sin6_addr, ip->bytes.data(), 16);
    out.len = sizeof(sockaddr_in6);
  }
  return out;
}

std::string addressText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(sa->sin_port));
  }
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
  // The brackets keep the port apart from the address's own colons, as in "[::1]:8080".
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(sa->sin6_port));
}

// Gives poll() its time-out: -1 (no limit) without a deadline, and 0 only once the deadline has
// passed, which callers take as timed out without polling.
int pollTimeout(int64_t deadline) {
  if (deadline == 0) return -1;
  auto left = SteadyTime(SteadyTime::duration(deadline)) - std::chrono::steady_clock::now();
  if (left <= SteadyTime::duration::zero()) return 0;
  // Rounded up, as 0.3 ms cut to 0 would report the deadline early. The cap keeps the value within
  // int; callers poll in a loop, so a longer wait takes further rounds.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

void wake(int fd) {
  // An eventfd takes eight-byte writes. Nothing here reads the counter back, so it stays readable
  // and ends later waits as well as present ones.
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

}  // namespace

NetConn::NetConn(int fd, int wakeFd, NetProto proto) : fd_(fd), wake_(wakeFd), proto_(proto) {}

NetConn::~NetConn() {
  ::close(fd_);
  ::close(wake_);
}

void NetConn::close() {
  // The flag is set before shutdown(), so a reader that wakes and retries reports the close
  // instead of taking recv()'s 0 for the end of the stream.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  wake(wake_);
}

Status NetConn::waitFor(short events, const std::atomic<int64_t>& deadline) {
  for (;;) {
    if (closed_.load()) return fail(Error(kNetClosed, kNetClosed.name));
    int timeout = pollTimeout(deadline.load());
    if (timeout == 0) return fail(Error(kNetTimeout, kNetTimeout.name));
    pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("poll", errno));
    }
    // Looked at before the socket, which shutdown() makes ready too. After a plain time-out
    // neither is set, and the next round's pollTimeout() decides.
    if (fds[1].revents != 0) return fail(Error(kNetClosed, kNetClosed.name));
    // Errors and hang-ups count as ready: the caller's next recv() or send() gets the actual
    // cause.
    if (fds[0].revents != 0) return {};
  }
}

Result<size_t> NetConn::read(char* buf, size_t n) {
  for (;;) {
    if (closed_.load()) return fail(Error(kNetClosed, kNetClosed.name));
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(sysError("read", errno));
    if (auto st = waitFor(POLLIN, readDeadline_); !st) return fail(st.error());
  }
}

Status NetConn::write(std::string_view data) {
  size_t off = 0;
  do {
    if (closed_.load()) return fail(Error(kNetClosed, kNetClosed.name));
    // MSG_NOSIGNAL turns a write to a peer that is gone into an EPIPE error; otherwise SIGPIPE
    // could end the process.
    ssize_t put = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (put >= 0) {
      // A datagram goes out whole, but a stream may take a part: if it takes 4 of 10 bytes, the
      // next round sends 6 from offset 4.
      if (proto_ == NetProto::Udp) return {};
      off += static_cast<size_t>(put);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(sysError("write", errno));
    // The deadline is a point in time, so rounds do not each get a fresh span. On failure, earlier
    // bytes may already have been sent.
    if (auto st = waitFor(POLLOUT, writeDeadline_); !st) return st;
  } while (off < data.size());
  return {};
}

Status NetConn::setNoDelay(bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) return fail(sysError("setsockopt", errno));
  return {};
}

std::string NetConn::localAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return addressText(ss);
}

Result<NetConnPtr> dialNet(const ContextPtr& ctx, NetProto proto, std::string_view address,
                           std::chrono::nanoseconds timeout) {
  auto sa = socketAddress(address);
  if (!sa) return fail(sa.error());
  const char* what = proto == NetProto::Tcp ? "dial tcp " : "dial udp ";
  int fd = ::socket(sa->ss.ss_family, (proto == NetProto::Tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    0);
  if (fd < 0) return fail(sysError(what + std::string(address), errno));
  int wfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wfd < 0) {
    // Kept because close() may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(sysError("eventfd", e));
  }
  // From here conn owns both descriptors, so the returns below need no close() of their own.
  auto conn = std::make_unique<NetConn>(fd, wfd, proto);
  // A UDP connect only records the peer and ends here; a TCP one usually goes on in the background
  // with EINPROGRESS.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa->ss), sa->len) == 0) return conn;
  if (errno != EINPROGRESS) return fail(sysError(what + std::string(address), errno));

  // The end of the context closes conn, which makes wfd readable and ends the poll below. The
  // callback holds a bare pointer, so cb is declared after conn and destroyed before it on an
  // early return.
  auto cb = ctx->onDone([c = conn.get()] { c->close(); });
  pollfd fds[2] = {{fd, POLLOUT, 0}, {wfd, POLLIN, 0}};
  // Fixed once, so that interrupted polls do not lengthen the time-out.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int ms = pollTimeout(deadline.time_since_epoch().count());
    if (ms == 0) return fail(Error(kNetTimeout, what + std::string(address) + ": " + kNetTimeout.name));
    int n = ::poll(fds, 2, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("poll", errno));
    if (fds[1].revents != 0) {
      if (auto why = ctx->err()) return fail(Error(what + std::string(address), *why));
      return fail(Error(kNetClosed, kNetClosed.name));
    }
    if (fds[0].revents != 0) break;
  }
  // Readiness only says that the attempt is over; SO_ERROR says how, with 0 for success.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return fail(sysError(what + std::string(address), err));
  cb.reset();
  return conn;
}

Result<std::unique_ptr<NetListener>> NetListener::listen(NetProto proto, std::string_view address) {
  auto sa = socketAddress(address);
  if (!sa) return fail(sa.error());
  int fd = ::socket(sa->ss.ss_family, (proto == NetProto::Tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(sysError("socket", errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Only stream sockets listen; a UDP one can receive once bound.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa->ss), sa->len) != 0 ||
      (proto == NetProto::Tcp && ::listen(fd, 128) != 0)) {
    int e = errno;
    ::close(fd);
    return fail(sysError("listen " + std::string(address), e));
  }
  int wfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return std::unique_ptr<NetListener>(new NetListener(fd, wfd));
}

NetListener::~NetListener() {
  ::close(fd_);
  ::close(wake_);
}

void NetListener::close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  wake(wake_);
}

std::string NetListener::address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asks the kernel, so a listener bound to port 0 reports the port it was given.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return addressText(ss);
}

Result<NetConnPtr> NetListener::accept() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (closed_.load() || fds[1].revents != 0) return fail(Error(kNetClosed, kNetClosed.name));
    if (n < 0) return fail(sysError("poll", errno));
    // The flags are given here because accepted sockets do not inherit them from the listener, and
    // NetConn needs EAGAIN to reach waitFor().
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      // None of these is a failure of the listener: ECONNABORTED, for one, means that the client
      // left before it was accepted.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return fail(sysError("accept", errno));
    }
    int wfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return std::make_unique<NetConn>(c, wfd, NetProto::Tcp);
  }
}

}  // namespace tq::http
