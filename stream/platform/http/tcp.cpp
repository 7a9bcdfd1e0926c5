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

#include "platform/http/resolver.h"

namespace tq::http {

const ErrorKind kDial{"dial failed"};
const ErrorKind kStreamIo{"stream i/o failed"};
const ErrorKind kIdle{"idle limit reached"};

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int err) { return std::strerror(err); }

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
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
    std::string host = ip ? ipString(*ip) : "";
    if (ip && ip->is4()) return fmt::format("{}:{}", host, ntohs(a->sin6_port));
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "";
}

// Wakes a poll(2) when a context ends: an eventfd that the context's end
// callback signals. Only armed for contexts that can end.
class ContextWake {
 public:
  explicit ContextWake(const ContextPtr& ctx) {
    if (!ctx || (!ctx->deadline() && ctx == Context::background())) return;
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) return;
    int fd = fd_;
    auto alive = alive_;
    cb_ = ctx->onDone([fd, alive] {
      std::lock_guard<std::mutex> lock(alive->mu);
      if (alive->on) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
      }
    });
  }
  ~ContextWake() {
    cb_.reset();
    {
      std::lock_guard<std::mutex> lock(alive_->mu);
      alive_->on = false;
    }
    if (fd_ >= 0) ::close(fd_);
  }
  ContextWake(const ContextWake&) = delete;
  ContextWake& operator=(const ContextWake&) = delete;
  int fd() const { return fd_; }

 private:
  struct Alive {
    std::mutex mu;
    bool on = true;
  };
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
  int fd_ = -1;
  Context::Callback cb_;
};

// Milliseconds for poll(2) until the context's deadline (and `until`, when
// set); -1 for none.
int pollTimeout(const ContextPtr& ctx, std::optional<SteadyTime> until = std::nullopt) {
  std::optional<SteadyTime> limit = until;
  if (auto d = ctx->deadline(); d && (!limit || *d < *limit)) limit = d;
  if (!limit) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

Error contextError(const ContextPtr& ctx, std::string_view what) {
  Error cause = ctx->err().value_or(Error(kDeadlineExceeded, "context deadline exceeded"));
  return Error(kStreamIo, fmt::format("{}: {}", what, cause.text()), cause);
}

// Fills a socket address for ip:port.
socklen_t toSockaddr(const IpAddr& ip, uint16_t port, sockaddr_storage& ss) {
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

std::string hostPortText(const IpAddr& ip, uint16_t port) {
  return ip.is4() ? fmt::format("{}:{}", ipString(ip), port) : fmt::format("[{}]:{}", ipString(ip), port);
}

// One connection attempt; the stream or the attempt's error text.
Result<TcpStream> connectOne(const ContextPtr& ctx, const IpAddr& ip, uint16_t port, std::chrono::nanoseconds limit) {
  const std::string where = fmt::format("dial tcp {}", hostPortText(ip, port));
  sockaddr_storage ss;
  socklen_t len = toSockaddr(ip, port, ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(Error(kDial, fmt::format("{}: {}", where, errnoText(errno))));
  TcpStream stream(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return stream;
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
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      if (soerr != 0) return fail(Error(kDial, fmt::format("{}: {}", where, errnoText(soerr))));
      return stream;
    }
  }
}

}  // namespace

struct TcpStream::State {
  std::mutex mu;
  int fd = -1;
  std::atomic<bool> closed{false};
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

TcpStream::TcpStream(int fd) : state_(std::make_shared<State>()) {
  state_->fd = fd;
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
  const int fd = state_->fd;
  ContextWake wake(ctx);
  for (;;) {
    if (state_->closed) return fail(Error(kStreamIo, "read: use of closed connection"));
    if (ctx->done()) return fail(contextError(ctx, "read"));
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error(kStreamIo, "read: " + errnoText(errno)));
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    ::poll(fds, wake.fd() >= 0 ? 2 : 1, pollTimeout(ctx));
  }
}

Status TcpStream::writeAll(const ContextPtr& ctx, std::string_view data) {
  if (!valid()) return fail(Error(kStreamIo, "write: use of closed connection"));
  const int fd = state_->fd;
  ContextWake wake(ctx);
  while (!data.empty()) {
    if (state_->closed) return fail(Error(kStreamIo, "write: use of closed connection"));
    if (ctx->done()) return fail(contextError(ctx, "write"));
    ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put >= 0) {
      data.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error(kStreamIo, "write: " + errnoText(errno)));
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
    ::poll(fds, wake.fd() >= 0 ? 2 : 1, pollTimeout(ctx));
  }
  return {};
}

Status TcpStream::closeWrite() {
  if (!valid()) return fail(Error(kStreamIo, "close write: use of closed connection"));
  if (::shutdown(state_->fd, SHUT_WR) != 0) return fail(Error(kStreamIo, "close write: " + errnoText(errno)));
  return {};
}

void TcpStream::close() {
  if (!state_ || state_->fd < 0) return;
  if (state_->closed.exchange(true)) return;
  // shutdown wakes a poll on another thread at once; the descriptor itself
  // is released with the stream, so it cannot be reused under that poll.
  ::shutdown(state_->fd, SHUT_RDWR);
}

std::string TcpStream::localAddress() const {
  if (!state_ || state_->fd < 0) return "";
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(state_->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss);
}

std::string TcpStream::remoteAddress() const {
  if (!state_ || state_->fd < 0) return "";
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(state_->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss);
}

Result<TcpStream> dialTcp(const ContextPtr& ctx, const std::vector<IpAddr>& addrs, uint16_t port,
                          std::chrono::nanoseconds perAttempt) {
  if (addrs.empty()) return fail(Error(kDial, "dial tcp: no addresses to try"));
  std::optional<Error> last;
  for (const IpAddr& ip : addrs) {
    auto s = connectOne(ctx, ip, port, perAttempt);
    if (s) return s;
    last = s.error();
    if (ctx->done()) break;
  }
  return fail(*last);
}

Result<TcpStream> dialTcpHost(const ContextPtr& ctx, std::string_view host, uint16_t port,
                              std::chrono::nanoseconds perAttempt) {
  auto addrs = systemResolver()->lookupIp(ctx, host);
  if (!addrs) return fail(Error(kDial, fmt::format("dial tcp {}: {}", host, addrs.error().text()), addrs.error()));
  return dialTcp(ctx, *addrs, port, perAttempt);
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
    uint64_t left = cap > 0 ? cap - taken : UINT64_MAX;
    size_t want = useSplice ? kPipeChunk : kBufferSize - bufEnd;
    return static_cast<size_t>(std::min<uint64_t>(left, want));
  }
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
        if (cap > 0 && taken >= cap) srcDone = true;
        return true;
      }
      if (n == 0) {
        srcDone = true;
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      err = "read: " + errnoText(errno);
      return false;
    }
  }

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
    if (finished || !srcDone || pending()) return;
    ::shutdown(dst, SHUT_WR);
    finished = true;
  }
};

}  // namespace

struct CopyLoop {
  static CopyResult run(const ContextPtr& ctx, TcpStream& a, TcpStream& b, const CopyLimits& limits) {
    CopyResult out;
    if (!a.valid() || !b.valid()) {
      out.error = Error(kStreamIo, "copy: use of closed connection");
      return out;
    }
    const int fa = a.state_->fd, fb = b.state_->fd;
    Direction ab, ba;
    ab.setup(fa, fb, limits.capPerDirection);
    ba.setup(fb, fa, limits.capPerDirection);
    ContextWake wake(ctx);
    auto lastMove = Clock::now();
    auto idleLimit = std::chrono::duration_cast<Clock::duration>(limits.idle);

    auto fail = [&](Error e) {
      out.aToB = ab.delivered;
      out.bToA = ba.delivered;
      out.error = std::move(e);
      return out;
    };

    // Tries every step that may make progress without blocking.
    auto step = [&](Direction& d, std::string& err) {
      bool moved = false;
      for (int round = 0; round < 4; ++round) {
        bool m = false;
        if (d.wantsWrite() && !d.writeStep(m, err)) return false;
        if (d.wantsRead() && !d.readStep(m, err)) return false;
        if (d.wantsWrite() && !d.writeStep(m, err)) return false;
        if (!m) break;
        moved = true;
      }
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
      if (idleLimit.count() > 0) {
        idleAt = lastMove + idleLimit;
        if (Clock::now() >= *idleAt) {
          return fail(Error(kIdle, fmt::format("copy: no traffic for {}s",
                                               std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count())));
        }
      }
      short evA = 0, evB = 0;
      if (ab.wantsRead()) evA |= POLLIN;
      if (ba.wantsWrite()) evA |= POLLOUT;
      if (ba.wantsRead()) evB |= POLLIN;
      if (ab.wantsWrite()) evB |= POLLOUT;
      pollfd fds[3] = {{fa, evA, 0}, {fb, evB, 0}, {wake.fd(), POLLIN, 0}};
      int n = ::poll(fds, wake.fd() >= 0 ? 3 : 2, pollTimeout(ctx, idleAt));
      if (n < 0 && errno != EINTR) return fail(Error(kStreamIo, "copy: poll: " + errnoText(errno)));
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
