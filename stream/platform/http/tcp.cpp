/*
 * Implements the TCP side of the socket layer as thin wrappers over one shared descriptor state,
 * plus a poll-driven relay between two streams. Streams check that they are still usable, then
 * hand reads and writes to the shared helpers; accepting and relaying run their own loops of
 * trying the call, then sleeping in poll until a socket, the context or a time limit wakes them.
 * Closing sets a flag in the shared state, which those loops test again at the top of each turn.
 * The relay keeps one record per direction, holding at most one batch of bytes in a pipe or
 * buffer, and reads again once that batch is written.
 */
#include "platform/http/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/http/resolver.h"
#include "platform/http/socket_io.h"

namespace tq::http {

const ErrorKind kDial{"dial failed"};
const ErrorKind kStreamIo{"stream i/o failed"};
const ErrorKind kIdle{"idle limit reached"};

const ErrorKind kIoTimeout{"i/o timeout"};

using detail::ContextWake;
using detail::errnoText;
using detail::pollTimeout;

namespace {

using Clock = std::chrono::steady_clock;

void setNonBlocking(int fd) {
  // The present flags are read first because F_SETFL replaces the whole set; if they cannot be
  // read, nothing is changed.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Keeps the context's error as the cause, so a caller can test the result for kStreamIo as well as
// for cancellation or an exceeded deadline. The fallback covers a context that reports done
// without an error.
Error contextError(const ContextPtr& ctx, std::string_view what) {
  Error cause = ctx->err().value_or(Error(kDeadlineExceeded, "context deadline exceeded"));
  return Error(kStreamIo, fmt::format("{}: {}", what, cause.text()), cause);
}

std::string endText(int fd, bool local) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = local ? getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                 : getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // A failed query, such as the peer of a socket that is not connected, gives an empty text rather
  // than an error.
  return rc == 0 ? detail::sockaddrText(ss) : "";
}

}  // namespace

// A negative fd still gets a state, but valid() is then false and reads and writes fail at once.
// TCP_NODELAY sends small writes without waiting for earlier ones to be acknowledged.
TcpStream::TcpStream(int fd) : state_(std::make_shared<State>(fd)) {
  if (fd >= 0) {
    setNonBlocking(fd);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

TcpStream::~TcpStream() = default;
TcpStream::TcpStream(TcpStream&& other) noexcept = default;
TcpStream& TcpStream::operator=(TcpStream&& other) noexcept = default;

bool TcpStream::valid() const { return state_ && state_->fd >= 0 && !state_->closed; }

Result<size_t> TcpStream::read(const ContextPtr& ctx, char* buf, size_t n) {
  if (!valid()) return fail(Error(kStreamIo, "read: use of closed connection"));
  return detail::recvSome(*state_, ctx, buf, n);
}

Status TcpStream::writeAll(const ContextPtr& ctx, std::string_view data) {
  if (!valid()) return fail(Error(kStreamIo, "write: use of closed connection"));
  return detail::sendAll(*state_, ctx, data, false);
}

Status TcpStream::closeWrite() {
  if (!valid()) return fail(Error(kStreamIo, "close write: use of closed connection"));
  // Shuts the sending side of the connection without setting the closed flag, so valid() stays
  // true and reads go on.
  if (::shutdown(state_->fd, SHUT_WR) != 0) return fail(Error(kStreamIo, "close write: " + errnoText(errno)));
  return {};
}

void TcpStream::setReadDeadline(SteadyTime at) {
  // Stored as clock ticks, where 0 means no deadline; a default time point has a count of 0, so
  // passing one clears the deadline.
  if (state_) state_->readDeadline.store(at.time_since_epoch().count());
}

void TcpStream::setWriteDeadline(SteadyTime at) {
  if (state_) state_->writeDeadline.store(at.time_since_epoch().count());
}

int TcpStream::release() {
  if (!valid()) return -1;
  // Leaves -1 in the shared state, so valid() turns false and both address methods answer an empty
  // text. After close() the descriptor stays with the state and is not handed out.
  return std::exchange(state_->fd, -1);
}

void TcpStream::close() {
  if (state_) state_->close();
}

std::string TcpStream::localAddress() const { return state_ && state_->fd >= 0 ? endText(state_->fd, true) : ""; }

std::string TcpStream::remoteAddress() const { return state_ && state_->fd >= 0 ? endText(state_->fd, false) : ""; }

Result<TcpStream> dialTcp(const ContextPtr& ctx, const std::vector<IpAddr>& addrs, uint16_t port,
                          std::chrono::nanoseconds perAttempt, size_t receiveBuffer) {
  if (addrs.empty()) return fail(Error(kDial, "dial tcp: no addresses to try"));
  std::optional<Error> last;
  // Each address gets the full perAttempt, so three silent addresses at 2 s each can take 6 s
  // unless ctx ends first. The list is not empty here, so `last` is set whenever the loop ends
  // without a stream.
  for (const IpAddr& ip : addrs) {
    auto fd = detail::connectSocket(ctx, SOCK_STREAM, ip, port, perAttempt, receiveBuffer);
    if (fd) return TcpStream(*fd);
    last = fd.error();
    // Once the context has ended, further attempts could not succeed, and their errors would
    // replace the one that tells why.
    if (ctx->done()) break;
  }
  return fail(*last);
}

Result<TcpStream> dialTcpHost(const ContextPtr& ctx, std::string_view host, uint16_t port,
                              std::chrono::nanoseconds perAttempt) {
  auto addrs = systemResolver()->lookupIp(ctx, host);
  // The lookup's error is kept as the cause, so the result is of kind kDial and also of the
  // lookup's own kind.
  if (!addrs) return fail(Error(kDial, fmt::format("dial tcp {}: {}", host, addrs.error().text()), addrs.error()));
  return dialTcp(ctx, *addrs, port, perAttempt);
}

Result<TcpListener> TcpListener::listen(const IpAddr& ip, uint16_t port) {
  sockaddr_storage ss;
  socklen_t len = detail::toSockaddr(ip, port, ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(Error(kDial, "listen: " + errnoText(errno)));
  // The state takes over the descriptor before bind and listen, so a failure of either releases it
  // on return, after errno has been put into the text.
  auto state = std::make_shared<detail::SocketState>(fd);
  // SO_REUSEADDR must be set before bind: it lets the port be bound again while old connections on
  // it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    return fail(Error(kDial, fmt::format("listen {}: {}", detail::hostPortText(ip, port), errnoText(errno))));
  }
  TcpListener l;
  l.state_ = std::move(state);
  return l;
}

Result<TcpStream> TcpListener::accept(const ContextPtr& ctx) {
  if (!state_) return fail(Error(kStreamIo, "accept: not listening"));
  ContextWake wake(ctx);
  // Accepts first and sleeps only when there is nothing to take. The result of poll is not needed:
  // whether a connection, close(), the context or the timeout ended it, the next turn finds out by
  // its own checks.
  for (;;) {
    if (state_->closed) return fail(Error(kStreamIo, "accept: use of closed connection"));
    if (ctx->done()) return fail(contextError(ctx, "accept"));
    int c = ::accept4(state_->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) return TcpStream(c);
    // These errors are passing: an interrupted call, an empty queue, or a client that gave up
    // before it was accepted. Another one ends the call.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
      return fail(Error(kStreamIo, "accept: " + errnoText(errno)));
    }
    pollfd fds[2] = {{state_->fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    ::poll(fds, wake.fd() >= 0 ? 2 : 1, pollTimeout(ctx));
  }
}

uint16_t TcpListener::port() const {
  const std::string a = address();
  // Takes the digits after the last colon, since an IPv6 address has colons of its own:
  // "[::1]:8080" gives 8080. With port 0 asked for, this is the port the kernel picked.
  return a.empty() ? 0 : static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

std::string TcpListener::address() const { return state_ ? endText(state_->fd, true) : ""; }

void TcpListener::close() {
  if (state_) state_->close();
}

// --- the two-way copy ----------------------------------------------------

namespace {

constexpr size_t kPipeChunk = 1 << 20;    // what one splice asks to move
constexpr size_t kBufferSize = 128 << 10;  // the read/write fallback's buffer

// One direction: src -> dst through a pipe (splice) or a buffer.
struct Direction {
  int src = -1, dst = -1;
  int pipeRead = -1, pipeWrite = -1;
  bool useSplice = false;
  std::string buffer;
  size_t bufStart = 0, bufEnd = 0;
  size_t inPipe = 0;       // bytes sitting in the pipe
  bool srcDone = false;    // end of stream or cap reached: read no more
  bool finished = false;   // drained and destination half-closed
  uint64_t delivered = 0;  // bytes written to dst
  uint64_t taken = 0;      // bytes read from src
  uint64_t cap = 0;

  ~Direction() {
    if (pipeRead >= 0) ::close(pipeRead);
    if (pipeWrite >= 0) ::close(pipeWrite);
  }

  bool pending() const { return useSplice ? inPipe > 0 : bufEnd > bufStart; }
  size_t room() const {
    // What the cap still allows: with a cap of 1000 and 400 bytes taken, 600. No read asks for
    // more, so `taken` cannot pass the cap and the subtraction cannot wrap.
    uint64_t left = cap > 0 ? cap - taken : UINT64_MAX;
    size_t want = useSplice ? kPipeChunk : kBufferSize - bufEnd;
    return static_cast<size_t>(std::min<uint64_t>(left, want));
  }
  // Reading waits until the last batch is written. This passes a slow destination's pace back to
  // the source, and with the pipe empty, EAGAIN from a read means that the source has nothing, not
  // that the pipe is full.
  bool wantsRead() const { return !srcDone && !pending(); }
  bool wantsWrite() const { return pending(); }

  void setup(int from, int to, uint64_t capBytes) {
    src = from;
    dst = to;
    cap = capBytes;
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      pipeRead = p[0];
      pipeWrite = p[1];
      // The result is ignored: with a smaller pipe each splice just moves less.
      fcntl(pipeWrite, F_SETPIPE_SZ, static_cast<int>(kPipeChunk));
      useSplice = true;
    } else {
      buffer.resize(kBufferSize);
    }
  }

  void fallBackToBuffer() {
    useSplice = false;
    buffer.resize(kBufferSize);
  }

  // One read step; returns false with `err` set on failure. `moved` tells
  // whether any byte moved.
  bool readStep(bool& moved, std::string& err) {
    size_t want = room();
    if (want == 0) {
      srcDone = true;
      return true;
    }
    for (;;) {
      ssize_t n;
      if (useSplice) {
        n = ::splice(src, nullptr, pipeWrite, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        // EINVAL says that splice does not work on this descriptor. Switching is possible only
        // with an empty pipe, because pending() looks at the buffer from then on and bytes in the
        // pipe would be lost.
        if (n < 0 && errno == EINVAL && inPipe == 0) {
          fallBackToBuffer();
          want = room();
          continue;
        }
      } else {
        if (bufStart == bufEnd) bufStart = bufEnd = 0;
        n = ::recv(src, buffer.data() + bufEnd, want, 0);
      }
      if (n > 0) {
        if (useSplice) {
          inPipe += static_cast<size_t>(n);
        } else {
          bufEnd += static_cast<size_t>(n);
        }
        taken += static_cast<uint64_t>(n);
        moved = true;
        // Counts bytes taken, not delivered, so reading stops at the cap while the last batch may
        // still wait to be written. With a cap of 1000 and 5000 bytes sent, the other 4000 stay in
        // the source socket.
        if (cap > 0 && taken >= cap) srcDone = true;
        return true;
      }
      if (n == 0) {
        srcDone = true;
        return true;
      }
      if (errno == EINTR) continue;
      // Nothing to read yet is no failure: `moved` stays as it was and the caller goes on to poll.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      err = "read: " + errnoText(errno);
      return false;
    }
  }

  // Makes one successful write, which may be partial; the rest stays pending and is tried in the
  // next round or after POLLOUT. Called only with bytes pending, so a result of 0 is treated as a
  // failure.
  bool writeStep(bool& moved, std::string& err) {
    for (;;) {
      ssize_t n;
      if (useSplice) {
        n = ::splice(pipeRead, nullptr, dst, nullptr, inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      } else {
        n = ::send(dst, buffer.data() + bufStart, bufEnd - bufStart, MSG_NOSIGNAL);
      }
      if (n > 0) {
        if (useSplice) {
          inPipe -= static_cast<size_t>(n);
        } else {
          bufStart += static_cast<size_t>(n);
        }
        delivered += static_cast<uint64_t>(n);
        moved = true;
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      err = "write: " + (n < 0 ? errnoText(errno) : std::string("short write"));
      return false;
    }
  }

  // After the source ended and everything was delivered: half-close.
  void finishIfDrained() {
    // Half-closing before the last bytes are written would cut them off; `finished` keeps the
    // shutdown from being repeated.
    if (finished || !srcDone || pending()) return;
    ::shutdown(dst, SHUT_WR);
    finished = true;
  }
};

}  // namespace

// A struct rather than a free function, because TcpStream names it as a friend and it needs the
// streams' private state.
struct CopyLoop {
  static CopyResult run(const ContextPtr& ctx, TcpStream& a, TcpStream& b, const CopyLimits& limits) {
    CopyResult out;
    if (!a.valid() || !b.valid()) {
      out.error = Error(kStreamIo, "copy: use of closed connection");
      return out;
    }
    // The descriptors are read once for the whole run, so neither stream may be released or moved
    // from while it lasts. close() is allowed: the number stays reserved until the state goes.
    const int fa = a.state_->fd, fb = b.state_->fd;
    Direction ab, ba;
    ab.setup(fa, fb, limits.capPerDirection);
    ba.setup(fb, fa, limits.capPerDirection);
    ContextWake wake(ctx);
    auto lastMove = Clock::now();
    auto idleLimit = std::chrono::duration_cast<Clock::duration>(limits.idle);

    // Early ends report the counts too. Bytes read but not yet written are not in them.
    auto fail = [&](Error e) {
      out.aToB = ab.delivered;
      out.bToA = ba.delivered;
      out.error = std::move(e);
      return out;
    };

    // Tries every step that may make progress without blocking.
    auto step = [&](Direction& d, std::string& err) {
      bool moved = false;
      // At most four rounds, so a busy direction takes in no more than 4 MiB before the other gets
      // its turn. Whatever is left makes the next poll return at once.
      for (int round = 0; round < 4; ++round) {
        bool m = false;
        if (d.wantsWrite() && !d.writeStep(m, err)) return false;
        if (d.wantsRead() && !d.readStep(m, err)) return false;
        if (d.wantsWrite() && !d.writeStep(m, err)) return false;
        if (!m) break;
        moved = true;
      }
      // Both directions share lastMove, so traffic one way keeps a silent other way from reaching
      // the idle limit.
      if (moved) lastMove = Clock::now();
      d.finishIfDrained();
      return true;
    };

    for (;;) {
      if (a.state_->closed || b.state_->closed) return fail(Error(kStreamIo, "copy: use of closed connection"));
      if (ctx->done()) return fail(contextError(ctx, "copy"));
      std::string err;
      if (!step(ab, err) || !step(ba, err)) return fail(Error(kStreamIo, "copy: " + err));
      if (ab.finished && ba.finished) break;

      std::optional<SteadyTime> idleAt;
      // Checked after the steps, so bytes that were already waiting count as traffic. The same
      // moment bounds the poll below, which wakes the loop in time to notice it.
      if (idleLimit.count() > 0) {
        idleAt = lastMove + idleLimit;
        if (Clock::now() >= *idleAt) {
          return fail(Error(kIdle, fmt::format("copy: no traffic for {}s",
                                               std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count())));
        }
      }
      // Each socket is the source of one direction and the destination of the other. If b is slow
      // and ab holds bytes, a is not polled for reading and b is polled for writing; asking for
      // readiness that no step would use would make the loop spin.
      short evA = 0, evB = 0;
      if (ab.wantsRead()) evA |= POLLIN;
      if (ba.wantsWrite()) evA |= POLLOUT;
      if (ba.wantsRead()) evB |= POLLIN;
      if (ab.wantsWrite()) evB |= POLLOUT;
      pollfd fds[3] = {{fa, evA, 0}, {fb, evB, 0}, {wake.fd(), POLLIN, 0}};
      int n = ::poll(fds, wake.fd() >= 0 ? 3 : 2, pollTimeout(ctx, idleAt));
      if (n < 0 && errno != EINTR) return fail(Error(kStreamIo, "copy: poll: " + errnoText(errno)));
      // After an interrupted poll, revents are still the zeros set above, so this finds nothing
      // and the loop goes round.
      for (int i = 0; i < 2; ++i) {
        // A socket in error with nothing left to read or write: report it.
        if ((fds[i].revents & POLLERR) != 0) {
          int soerr = 0;
          socklen_t sl = sizeof soerr;
          getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
          if (soerr != 0) return fail(Error(kStreamIo, "copy: " + errnoText(soerr)));
        }
      }
    }
    out.aToB = ab.delivered;
    out.bToA = ba.delivered;
    return out;
  }
};

CopyResult copyBoth(const ContextPtr& ctx, TcpStream& a, TcpStream& b, const CopyLimits& limits) {
  return CopyLoop::run(ctx, a, b, limits);
}

}  // namespace tq::http
