// Internal to the server: the end of an answer that still waits in the
// kernel's send queue when a kept-alive connection starts waiting for its
// next request, as the last of a file does behind the shut receive window
// of a player that paused. The kernel's limit on unacknowledged bytes
// (TCP_USER_TIMEOUT) cannot judge those bytes: it counts a shut window from
// its first probe on, however promptly the client answers each probe, so a
// paused player would be cut at the keep-alive span. The server judges them
// itself, on its own clock, as it judges a write:
//  - the client takes none of them for the stall limit: it is given up, as
//    a write with no limit of its own is; each byte it takes starts the
//    limit again;
//  - the client has not been heard for the keep-alive span while the
//    kernel's probes or retransmissions go unanswered: it vanished, and is
//    given up as a silent client is.
// Once the queue has drained, the kernel's limit takes over with the
// keep-alive span, for a client that vanishes while the connection idles.
//
// Every call runs on the connection's strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio.hpp>

#include "platform/core/context.h"

namespace tq::http::detail {

class QueuedTail {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  // `unheard`: the keep-alive span; `stall`: the server's stall limit (0:
  // none).
  QueuedTail(Socket& socket, std::chrono::nanoseconds unheard, std::chrono::nanoseconds stall);
  QueuedTail(const QueuedTail&) = delete;
  QueuedTail& operator=(const QueuedTail&) = delete;

  // REQUIRES: before any other call. `owner` keeps this object alive while
  // its timer runs; `gone` runs when the client is given up, and must close
  // the connection.
  void bind(std::weak_ptr<void> owner, std::function<void()> gone);

  // The connection starts waiting for its next request: the kernel's limit
  // at once when nothing waits unacknowledged, otherwise the watch above
  // until the queue drains, the client is given up or stop() is called.
  void watch();
  // The wait is over (a request came, or the connection closes). The
  // kernel's limit, if set, stays; the caller takes it off.
  void stop();

 private:
  void arm();
  void check();

  Socket& socket_;
  const std::chrono::nanoseconds unheard_;
  const std::chrono::nanoseconds stall_;
  const std::chrono::nanoseconds period_;  // how often the queue is looked at, at most
  std::chrono::nanoseconds next_{};         // until the next look
  std::weak_ptr<void> owner_;
  std::function<void()> gone_;
  boost::asio::steady_timer timer_;
  uint64_t gen_ = 0;
  size_t queued_ = 0;     // what the queue held when last looked at
  SteadyTime movedAt_{};  // when the client last took some of it
};

}  // namespace tq::http::detail
