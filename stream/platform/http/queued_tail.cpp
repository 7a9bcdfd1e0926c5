#include "platform/http/queued_tail.h"

#include <algorithm>
#include <utility>

#include "platform/http/socket_io.h"

namespace tq::http::detail {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The first look comes soon, as most tails are acknowledged within a round
// trip (or a delayed acknowledgement); the looks then grow apart, up to a
// sixteenth of the shorter limit so that neither is overrun by much: at the
// programs' limits, every 5 seconds.
constexpr std::chrono::nanoseconds kFirstCheck = 10ms;

std::chrono::nanoseconds checkPeriod(std::chrono::nanoseconds unheard, std::chrono::nanoseconds stall) {
  const std::chrono::nanoseconds shorter = stall.count() > 0 ? std::min(unheard, stall) : unheard;
  return std::clamp<std::chrono::nanoseconds>(shorter / 16, kFirstCheck, 5s);
}

}  // namespace

QueuedTail::QueuedTail(Socket& socket, std::chrono::nanoseconds unheard, std::chrono::nanoseconds stall)
    : socket_(socket),
      unheard_(unheard),
      stall_(stall),
      period_(checkPeriod(unheard, stall)),
      timer_(socket.get_executor()) {}

void QueuedTail::bind(std::weak_ptr<void> owner, std::function<void()> gone) {
  owner_ = std::move(owner);
  gone_ = std::move(gone);
}

void QueuedTail::watch() {
  stop();
  queued_ = unacknowledgedBytes(socket_.native_handle());
  if (queued_ == 0) {
    setUnackedLimit(socket_.native_handle(), unheard_);
    return;
  }
  movedAt_ = Clock::now();
  next_ = kFirstCheck;
  arm();
}

void QueuedTail::stop() {
  ++gen_;
  timer_.cancel();
}

void QueuedTail::arm() {
  const uint64_t gen = gen_;
  timer_.expires_after(std::chrono::duration_cast<Clock::duration>(next_));
  next_ = std::min(next_ * 2, period_);
  timer_.async_wait([this, owner = owner_.lock(), gen](boost::system::error_code ec) {
    if (ec || gen != gen_) return;
    check();
  });
}

void QueuedTail::check() {
  const int fd = socket_.native_handle();
  const size_t queued = unacknowledgedBytes(fd);
  if (queued == 0) {
    setUnackedLimit(fd, unheard_);
    return;
  }
  const SteadyTime now = Clock::now();
  if (queued < queued_) {
    queued_ = queued;
    movedAt_ = now;
  }
  const bool stalled = stall_.count() > 0 && now - movedAt_ >= stall_;
  if (stalled || peerUnheardFor(fd, unheard_)) {
    stop();
    gone_();
    return;
  }
  arm();
}

}  // namespace tq::http::detail
