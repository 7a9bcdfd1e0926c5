// The pieces every plain socket of this folder is built from (TCP streams,
// UDP sockets, listeners): socket addresses, waiting in poll(2) for a
// descriptor, a context's end or a deadline, and the shared state of one
// descriptor. Internal to platform/http.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/sys/ip.h"

namespace tq::http::detail {

// Fills `ss` for ip:port and answers its length.
socklen_t toSockaddr(const IpAddr& ip, uint16_t port, sockaddr_storage& ss);
// "ip:port" or "[ip]:port"; an IPv4-mapped address is written as IPv4.
std::string sockaddrText(const sockaddr_storage& ss);
std::string hostPortText(const IpAddr& ip, uint16_t port);
std::string errnoText(int err);

// TCP keep-alive as the reference server sets it on every accepted
// connection: the first probe after kKeepAlivePeriod of silence, then one per
// period, kKeepAliveProbes unanswered ones end the connection (its reads and
// writes fail). So a peer that vanished without FIN or reset is reported
// gone at most kKeepAliveLimit after it was last heard, as long as nothing
// sent to it is still waiting for its acknowledgement (retransmission rules
// apply then). Best effort: a failure leaves the socket as it was.
inline constexpr std::chrono::seconds kKeepAlivePeriod{15};
inline constexpr int kKeepAliveProbes = 9;
inline constexpr std::chrono::seconds kKeepAliveLimit = kKeepAlivePeriod * (1 + kKeepAliveProbes);
void setKeepAlive(int fd);
// The same span for bytes sent and not yet acknowledged (TCP_USER_TIMEOUT):
// a peer that vanished with data in flight is reported gone after
// kKeepAliveLimit as well, instead of after the kernel's retransmissions
// (about 15 minutes). The kernel then also ends keep-alive by this span
// rather than by the probe count, which comes to the same moment. For
// connections that outlive a request. Best effort, as setKeepAlive.
void setUnackedLimit(int fd);
// The same option with a span of the caller's (whole milliseconds, at least
// one; 0 or less leaves the socket as it is). It also bounds how long sent
// bytes may wait behind a receive window the peer keeps shut, so a client
// that takes nothing is ended by the kernel too; but the kernel counts that
// from its first probe of a shut window on, also across a reopening too
// small for what it has queued, so pauses of a reader add up.
void setUnackedLimit(int fd, std::chrono::nanoseconds limit);
// Takes the option off again: the kernel's own retransmissions decide.
void clearUnackedLimit(int fd);
// The bytes the socket holds that its peer has not acknowledged yet, sent
// or still queued (SIOCOUTQ); 0 when the kernel cannot tell.
size_t unacknowledgedBytes(int fd);
// Whether the peer has sent no acknowledgement, not even of a probe of its
// shut window, for `span`, while at least two of the kernel's window probes
// or retransmissions in a row went unanswered: it vanished. A peer that
// keeps its window shut answers each probe, so however long it pauses, it
// is heard; the second probe spares it one lost answer. False when the
// kernel cannot tell.
bool peerUnheardFor(int fd, std::chrono::nanoseconds span);
// The socket's receive buffer (SO_RCVBUF), which also ends the kernel's
// growing of it: a connection whose reader stalls then holds about this much
// unread. Set before connecting, so that the window is offered from the
// first segment. 0 leaves the socket as it is. Best effort.
void setReceiveBuffer(int fd, size_t bytes);

// Wakes a poll(2) when a context ends: an eventfd that the context's end
// callback signals. Only armed for contexts that can end, so a call under
// the background context costs nothing.
class ContextWake {
 public:
  explicit ContextWake(const ContextPtr& ctx);
  ~ContextWake();
  ContextWake(const ContextWake&) = delete;
  ContextWake& operator=(const ContextWake&) = delete;
  int fd() const { return fd_; }

 private:
  struct Alive {
    std::mutex mu;
    bool on = true;
  };
  std::shared_ptr<Alive> alive_;
  int fd_ = -1;
  Context::Callback cb_;
};

// Milliseconds for poll(2) until the context's deadline or `until`,
// whichever is first; -1 for none.
int pollTimeout(const ContextPtr& ctx, std::optional<SteadyTime> until = std::nullopt);

// One descriptor shared by the handles of a socket. `closed` is set by
// close() from any thread, which also shuts the socket down so that a poll
// on another thread wakes at once; the descriptor itself is released with
// the state, so it cannot be reused under that poll. The deadlines are
// steady-clock ticks, 0 for none.
struct SocketState {
  int fd = -1;
  std::atomic<bool> closed{false};
  std::atomic<int64_t> readDeadline{0};
  std::atomic<int64_t> writeDeadline{0};
  explicit SocketState(int f) : fd(f) {}
  ~SocketState();
  void close();
};

// A read or write that could not finish: kStreamIo wrapping the context's
// error, kIoTimeout, or the socket's own failure.
Result<size_t> recvSome(SocketState& s, const ContextPtr& ctx, char* buf, size_t n);
// Every byte (a stream), or one datagram.
Status sendAll(SocketState& s, const ContextPtr& ctx, std::string_view data, bool datagram);

// Opens a non-blocking socket of `type` (SOCK_STREAM, SOCK_DGRAM) and
// connects it to ip:port within `limit` (0: only ctx bounds it), with
// setReceiveBuffer(receiveBuffer) before the connection. The error names
// "dial tcp" or "dial udp" and the address.
Result<int> connectSocket(const ContextPtr& ctx, int type, const IpAddr& ip, uint16_t port,
                          std::chrono::nanoseconds limit, size_t receiveBuffer = 0);

}  // namespace tq::http::detail
