#include "search/metadata/tmdb_gate.h"

#include <algorithm>

namespace tq::search {
namespace {

// A waiter looks again at least this often, whatever it waits for: the clock
// may be one that tests move by hand, and the caller's context may end.
constexpr std::chrono::nanoseconds kLookAgain = std::chrono::milliseconds(10);

}  // namespace

tmdbGate::Pass::~Pass() {
  if (gate_) gate_->leave();
}

tmdbGate::Pass& tmdbGate::Pass::operator=(Pass&& o) noexcept {
  if (this != &o) {
    if (gate_) gate_->leave();
    gate_ = o.gate_;
    o.gate_ = nullptr;
  }
  return *this;
}

tmdbGate::tmdbGate(tmdbLimits limits)
    : limits_(limits),
      clock_(limits.clock ? *limits.clock : systemClock()),
      interval_(std::chrono::nanoseconds(std::chrono::seconds(1)) / static_cast<int64_t>(std::max<size_t>(limits.perSecond, 1))),
      full_(interval_ * static_cast<int64_t>(std::max<size_t>(limits.burst, 1))),
      credit_(full_),
      refilled_(clock_.steadyNow()) {}

void tmdbGate::refillLocked(SteadyTime now) {
  if (now <= refilled_) return;
  credit_ = std::min<std::chrono::nanoseconds>(credit_ + (now - refilled_), full_);
  refilled_ = now;
}

std::optional<tmdbGate::Pass> tmdbGate::enter(const ContextPtr& ctx, std::chrono::nanoseconds maxWait) {
  const SteadyTime giveUp = clock_.steadyNow() + maxWait;
  std::unique_lock lock(mu_);
  bool counted = false;
  for (;;) {
    const SteadyTime now = clock_.steadyNow();
    refillLocked(now);
    if (now >= pausedUntil_ && busy_ < limits_.inFlight && credit_ >= interval_) {
      credit_ -= interval_;
      ++busy_;
      if (counted) --waiting_;
      return Pass(this);
    }
    if (now >= giveUp) break;
    // done() may run the context's callbacks: never under our lock.
    lock.unlock();
    const bool ended = ctx->done();
    lock.lock();
    if (ended) break;
    // Sleep until something may have changed: the pause ends, a token comes,
    // the wait is over; a place in flight coming free wakes us at once.
    std::chrono::nanoseconds next = giveUp - now;
    if (now < pausedUntil_) {
      next = std::min<std::chrono::nanoseconds>(next, pausedUntil_ - now);
    } else if (credit_ < interval_) {
      next = std::min(next, interval_ - credit_);
    }
    if (auto left = ctx->remaining()) next = std::min(next, *left);
    if (!counted) {
      ++waiting_;
      counted = true;
    }
    cv_.wait_for(lock, std::clamp(next, std::chrono::nanoseconds(1), kLookAgain));
  }
  if (counted) --waiting_;
  return std::nullopt;
}

void tmdbGate::leave() {
  {
    std::lock_guard lock(mu_);
    --busy_;
  }
  cv_.notify_all();
}

void tmdbGate::pauseFor(std::chrono::nanoseconds wait) {
  if (wait <= std::chrono::nanoseconds::zero()) return;
  const SteadyTime until = clock_.steadyNow() + std::min(wait, limits_.maxPause);
  std::lock_guard lock(mu_);
  pausedUntil_ = std::max(pausedUntil_, until);
}

size_t tmdbGate::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace tq::search
