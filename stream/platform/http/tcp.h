// Plain TCP for proxies and relays: dialling under a Context, a blocking byte
// stream with optional deadlines, a listener, and a two-way copy between two
// streams. POSIX sockets and poll(2); nothing here judges addresses, that is
// the caller's policy (resolve and check first, then hand the judged
// addresses to dialTcp). Datagrams: udp.h.
//
// A TcpStream allows one reader and one writer at the same time; close() and
// the deadline setters may be called from any thread, and close() wakes a
// blocked read or write. Every blocking call takes a Context and ends when it
// does; the error then wraps the context's error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/sys/ip.h"

namespace tq::http {

// A connection attempt failed (refused, unreachable, timed out); the text is
// the last attempt's, as "dial tcp 1.2.3.4:443: connection refused".
extern const ErrorKind kDial;
// A read or write on a stream failed, or the stream was closed under it.
extern const ErrorKind kStreamIo;
// copyBoth ended because neither direction moved a byte for the idle limit.
extern const ErrorKind kIdle;
// A read or write deadline passed (the error is also of kind kStreamIo).
extern const ErrorKind kIoTimeout;  // "i/o timeout"

namespace detail {
struct SocketState;
}

class TcpStream {
 public:
  TcpStream() = default;
  // Takes ownership of a connected TCP socket (for example one taken over
  // from the HTTP server). The socket is put into non-blocking mode.
  explicit TcpStream(int fd);
  ~TcpStream();
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  bool valid() const;
  // Reads at most n bytes; 0 means the peer finished sending (end of stream).
  // Blocks until some bytes arrive, the stream ends, or ctx ends.
  Result<size_t> read(const ContextPtr& ctx, char* buf, size_t n);
  // Writes every byte, or fails (peer gone, ctx ended).
  Status writeAll(const ContextPtr& ctx, std::string_view data);
  // Half-close: tells the peer that nothing more will be sent; reading goes on.
  Status closeWrite();
  // Deadlines for later and waiting reads (writes): one that passes fails
  // them with kIoTimeout; a time point in the past fails them at once, the
  // default time point means none. Cheaper than a context per call.
  void setReadDeadline(SteadyTime at);
  void setWriteDeadline(SteadyTime at);
  // Hands the descriptor over to the caller, who closes it; the stream is
  // then invalid. -1 when there is none.
  int release();
  // Closes the socket now. Idempotent; safe from any thread, and wakes a read
  // or write blocked on another thread (which then fails with kStreamIo).
  void close();

  // "ip:port" / "[ip]:port" of the two ends, "" when unknown.
  std::string localAddress() const;
  std::string remoteAddress() const;

  using State = detail::SocketState;  // shared with the copy loop

 private:
  friend struct CopyLoop;
  std::shared_ptr<State> state_;
};

// A listening TCP socket, for tests, benchmarks and local services.
class TcpListener {
 public:
  // Port 0 picks a free one.
  static Result<TcpListener> listen(const IpAddr& ip, uint16_t port);
  TcpListener() = default;
  TcpListener(TcpListener&&) noexcept = default;
  TcpListener& operator=(TcpListener&&) noexcept = default;
  // The next connection; fails once close() was called (from any thread,
  // also while accept waits) or when ctx ends.
  Result<TcpStream> accept(const ContextPtr& ctx);
  uint16_t port() const;
  std::string address() const;  // "ip:port"
  void close();

 private:
  std::shared_ptr<detail::SocketState> state_;
};

// Connects to `port` on each address in turn, each attempt bounded by
// `perAttempt` (0: only by ctx), and returns the first stream that connects.
// Fails with kDial and the last attempt's error when all fail (or with the
// context's error when ctx ends first); an empty list fails at once.
// `receiveBuffer` (0: the kernel's, which grows with the traffic) fixes the
// socket's receive buffer before it connects: a relay sets what it reads at
// a time, so that a stalled transfer leaves no more than that unread in it.
Result<TcpStream> dialTcp(const ContextPtr& ctx, const std::vector<IpAddr>& addrs, uint16_t port,
                          std::chrono::nanoseconds perAttempt, size_t receiveBuffer = 0);

// Resolves `host` with the system resolver (or takes it as an IP literal) and
// dials every answer as dialTcp does. For trusted destinations only: no
// address is judged.
Result<TcpStream> dialTcpHost(const ContextPtr& ctx, std::string_view host, uint16_t port,
                              std::chrono::nanoseconds perAttempt);

struct CopyLimits {
  // The copy ends (kIdle) after this long without a byte in either
  // direction; 0: no idle limit.
  std::chrono::nanoseconds idle{0};
  // A direction that has moved this many bytes stops as if its source had
  // ended (its destination is half-closed); 0: no cap.
  uint64_t capPerDirection = 0;
};

struct CopyResult {
  uint64_t aToB = 0;  // bytes delivered from a to b
  uint64_t bToA = 0;
  // Why the copy ended early: a read or write error (kStreamIo), the idle
  // limit (kIdle) or the context's error; empty when both directions ended
  // at their end of stream or cap.
  std::optional<Error> error;
};

// Copies a -> b and b -> a at once, on the calling thread, until both
// directions have ended. A direction ends at its source's end of stream or at
// its cap; its destination is then half-closed and the other direction
// carries on. An error in either direction, the idle limit or the end of ctx
// ends both at once. Both streams stay open afterwards; the caller closes
// them. Bytes move through the kernel (splice) where it can, so a relay costs
// little more than a direct connection.
CopyResult copyBoth(const ContextPtr& ctx, TcpStream& a, TcpStream& b, const CopyLimits& limits);

}  // namespace tq::http
