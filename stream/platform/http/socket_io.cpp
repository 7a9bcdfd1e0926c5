/*
 * Reads, writes and dials on non-blocking sockets that give up when the context ends or a deadline
 * passes, and for reads and writes also when the socket is closed from another thread. recvSome
 * and sendAll try the system call first and turn to waitReady only when it would block, while
 * connectSocket runs a similar loop until its attempt settles. Each wait polls the socket beside a
 * ContextWake descriptor. After a wakeup the loops check their conditions again instead of
 * trusting the reason for it.
 */
#include "platform/http/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "platform/http/tcp.h"

namespace tq::http::detail {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<SteadyTime> deadlineOf(const std::atomic<int64_t>& d) {
  // Zero ticks stand for no deadline. Relaxed order is enough because no other data is published
  // through this value.
  int64_t ticks = d.load(std::memory_order_relaxed);
  if (ticks == 0) return std::nullopt;
  return SteadyTime(SteadyTime::duration(ticks));
}

Error closedError(std::string_view what) {
  return Error(kStreamIo, fmt::format("{}: use of closed connection", what));
}

Error contextError(const ContextPtr& ctx, std::string_view what) {
  // The fallback covers a context that reports done but gives no error. The cause is attached as
  // well as printed, so callers can test its kind.
  Error cause = ctx->err().value_or(Error(kDeadlineExceeded, "context deadline exceeded"));
  return Error(kStreamIo, fmt::format("{}: {}", what, cause.text()), cause);
}

Error timeoutError(std::string_view what) {
  return Error(kStreamIo, fmt::format("{}: {}", what, kIoTimeout.name), Error(kIoTimeout, kIoTimeout.name));
}

// Waits until the socket is ready for `events`; fails when it was closed,
// the context ended or the deadline passed.
Status waitReady(SocketState& s, short events, const ContextPtr& ctx, ContextWake& wake,
                 const std::atomic<int64_t>& deadline, std::string_view what) {
  for (;;) {
    if (s.closed.load()) return fail(closedError(what));
    if (ctx->done()) return fail(contextError(ctx, what));
    // Read again on each round, so a deadline moved during the wait takes effect at the next
    // wakeup.
    auto until = deadlineOf(deadline);
    if (until && Clock::now() >= *until) return fail(timeoutError(what));
    pollfd fds[2] = {{s.fd, events, 0}, {wake.fd(), POLLIN, 0}};
    int n = ::poll(fds, wake.fd() >= 0 ? 2 : 1, pollTimeout(ctx, until));
    // An interrupted poll is no failure; the loop goes round and works out the remaining time
    // afresh.
    if (n < 0 && errno != EINTR) return fail(Error(kStreamIo, fmt::format("{}: poll: {}", what, errnoText(errno))));
    // Any event counts, including error and hangup, because the caller's next recv or send reports
    // what happened. If only the wake descriptor fired, the loop returns to the context check.
    if (n > 0 && fds[0].revents != 0) return {};
  }
}

}  // namespace

std::string errnoText(int err) { return std::strerror(err); }

void setKeepAlive(int fd) {
  const int one = 1;
  // The kernel takes these times in seconds. One period serves both as the idle time before the
  // first probe and as the gap between probes.
  const int period = static_cast<int>(kKeepAlivePeriod.count());
  const int probes = kKeepAliveProbes;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

void setUnackedLimit(int fd) { setUnackedLimit(fd, kKeepAliveLimit); }

void setUnackedLimit(int fd, std::chrono::nanoseconds limit) {
  // Zero or less leaves the current setting alone; clearUnackedLimit is the way to remove a limit.
  if (limit.count() <= 0) return;
  // Rounded up because half a millisecond cut to 0 would select the system default instead of a
  // very short limit.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  const unsigned value = static_cast<unsigned>(std::min<long long>(ms, INT_MAX));
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value);
}

void clearUnackedLimit(int fd) {
  const unsigned none = 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &none, sizeof none);
}

size_t unacknowledgedBytes(int fd) {
  int queued = 0;
  // A failed query also gives 0, so zero does not prove that everything was acknowledged.
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<size_t>(queued);
}

bool peerUnheardFor(int fd, std::chrono::nanoseconds span) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  const auto unheard = std::chrono::milliseconds(info.tcpi_last_ack_recv);
  const int unanswered = std::max<int>(info.tcpi_probes, info.tcpi_retransmits);
  // Silence alone is normal on an idle connection, so two unanswered probes or retransmissions are
  // required too. With a span of 10 s, 12 s of silence and one retransmission give false, and a
  // second one gives true.
  return unheard >= span && unanswered >= 2;
}

void setReceiveBuffer(int fd, size_t bytes) {
  if (bytes == 0) return;
  const int value = static_cast<int>(std::min<size_t>(bytes, INT_MAX));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof value);
}

socklen_t toSockaddr(const IpAddr& ip, uint16_t port, sockaddr_storage& ss) {
  // Clears the fields not set below, such as the IPv6 scope and flow label.
  std::memset(&ss, 0, sizeof ss);
  if (auto v4 = ip.to4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, v4->data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  std::memcpy(a->sin6_addr.s6_addr, ip.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

std::string sockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    auto ip = ipFromBytes(std::string_view(reinterpret_cast<const char*>(a->sin6_addr.s6_addr), 16));
    if (!ip) return "";
    return hostPortText(*ip, ntohs(a->sin6_port));
  }
  return "";
}

std::string hostPortText(const IpAddr& ip, uint16_t port) {
  // The brackets keep the colons of an IPv6 address apart from the port, as in [::1]:80.
  return ip.is4() ? fmt::format("{}:{}", ipString(ip), port) : fmt::format("[{}]:{}", ipString(ip), port);
}

ContextWake::ContextWake(const ContextPtr& ctx) {
  // The background context without a deadline gets no descriptor, and fd_ then tells the poll
  // loops to watch the socket alone.
  if (!ctx || (!ctx->deadline() && ctx == Context::background())) return;
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) return;
  alive_ = std::make_shared<Alive>();
  // The callback holds its own reference to Alive, so the mutex and flag it uses outlast this
  // object.
  cb_ = ctx->onDone([fd = fd_, alive = alive_] {
    std::lock_guard<std::mutex> lock(alive->mu);
    if (alive->on) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
  });
}

ContextWake::~ContextWake() {
  cb_.reset();
  if (alive_) {
    // Waits for a callback that is in the middle of its write, then bars later ones. Closing the
    // descriptor before this could send the write to an unrelated file that had been given the
    // same number.
    std::lock_guard<std::mutex> lock(alive_->mu);
    alive_->on = false;
  }
  if (fd_ >= 0) ::close(fd_);
}

int pollTimeout(const ContextPtr& ctx, std::optional<SteadyTime> until) {
  std::optional<SteadyTime> limit = until;
  if (auto d = ctx->deadline(); d && (!limit || *d < *limit)) limit = d;
  if (!limit) return -1;
  // Rounded up so that a fraction of a millisecond gives 1 and not 0, which would make the loop
  // spin until the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - Clock::now()).count();
  // The cap means poll may return before the limit, so callers must loop. With 90 s left, the
  // first wait lasts at most 60 s and the next covers the rest.
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

SocketState::~SocketState() {
  if (fd >= 0) ::close(fd);
}

void SocketState::close() {
  // The flag is set before the shutdown, so a thread woken by it finds the socket closed. The
  // descriptor itself stays open until the destructor, which keeps its number from being reused
  // under a running recv or send.
  if (fd < 0 || closed.exchange(true)) return;
  ::shutdown(fd, SHUT_RDWR);
}

Result<size_t> recvSome(SocketState& s, const ContextPtr& ctx, char* buf, size_t n) {
  std::optional<ContextWake> wake;
  for (;;) {
    if (s.closed.load()) return fail(closedError("read"));
    if (ctx->done()) return fail(contextError(ctx, "read"));
    ssize_t got = ::recv(s.fd, buf, n, 0);
    // Zero is passed on as success and, for a stream and a non-empty buffer, means the peer has
    // finished sending.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error(kStreamIo, "read: " + errnoText(errno)));
    // Built on the first blocked attempt only, which spares the eventfd when data is already
    // there. The deadline is likewise looked at only when blocked, so waiting data is still
    // delivered after it.
    if (!wake) wake.emplace(ctx);
    if (auto st = waitReady(s, POLLIN, ctx, *wake, s.readDeadline, "read"); !st) return fail(st.error());
  }
}

Status sendAll(SocketState& s, const ContextPtr& ctx, std::string_view data, bool datagram) {
  std::optional<ContextWake> wake;
  do {
    if (s.closed.load()) return fail(closedError("write"));
    if (ctx->done()) return fail(contextError(ctx, "write"));
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    ssize_t put = ::send(s.fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put >= 0) {
      if (datagram) return {};
      // A stream may take only part: if 6000 of 10000 bytes go out, the view shrinks to the last
      // 4000. A later failure does not tell the caller how much was already sent.
      data.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error(kStreamIo, "write: " + errnoText(errno)));
    if (!wake) wake.emplace(ctx);
    if (auto st = waitReady(s, POLLOUT, ctx, *wake, s.writeDeadline, "write"); !st) return st;
  } while (!data.empty());
  return {};
}

// On success the caller owns the returned descriptor, which stays non-blocking as recvSome and
// sendAll need. A limit of zero or less leaves only the context to bound the wait.
Result<int> connectSocket(const ContextPtr& ctx, int type, const IpAddr& ip, uint16_t port,
                          std::chrono::nanoseconds limit, size_t receiveBuffer) {
  const std::string where =
      fmt::format("dial {} {}", type == SOCK_DGRAM ? "udp" : "tcp", hostPortText(ip, port));
  sockaddr_storage ss;
  socklen_t len = toSockaddr(ip, port, ss);
  int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(Error(kDial, fmt::format("{}: {}", where, errnoText(errno))));
  // Closes the descriptor on each failing return, while done() takes it out of the guard for the
  // caller.
  struct Owned {
    int fd;
    ~Owned() {
      if (fd >= 0) ::close(fd);
    }
  } owned{fd};
  auto done = [&owned]() { return std::exchange(owned.fd, -1); };
  // Has to come before connect, since TCP settles its window scaling during the handshake.
  setReceiveBuffer(fd, receiveBuffer);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return done();
  if (errno != EINPROGRESS) return fail(Error(kDial, fmt::format("{}: {}", where, errnoText(errno))));

  std::optional<SteadyTime> until;
  if (limit.count() > 0) until = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  ContextWake wake(ctx);
  for (;;) {
    if (ctx->done()) {
      Error cause = ctx->err().value_or(Error(kCanceled, "context canceled"));
      return fail(Error(kDial, fmt::format("{}: {}", where, cause.text()), cause));
    }
    if (until && Clock::now() >= *until) return fail(Error(kDial, fmt::format("{}: i/o timeout", where)));
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
    int n = ::poll(fds, wake.fd() >= 0 ? 2 : 1, pollTimeout(ctx, until));
    if (n < 0 && errno != EINTR) return fail(Error(kDial, fmt::format("{}: {}", where, errnoText(errno))));
    if (n > 0 && fds[0].revents != 0) {
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      // Being writable shows only that the attempt has ended. A refused connection wakes poll too,
      // and SO_ERROR tells the two apart.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      if (soerr != 0) return fail(Error(kDial, fmt::format("{}: {}", where, errnoText(soerr))));
      return done();
    }
  }
}

}  // namespace tq::http::detail
