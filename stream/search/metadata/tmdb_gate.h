// tmdbGate: the one bound on the process's calls to TMDB, shared by every
// caller of the client (search artwork, shelves, rows, counts, the warmer):
// at most `inFlight` calls at once, new calls at most `perSecond` a second
// (after a first `burst`), and none at all while TMDB has asked us to wait
// (a 429 with Retry-After). TMDB refuses a key that asks too fast, for every
// user of the server, so a flood of distinct titles must not pass through.
// A caller that finds no room within a short wait goes without.
//
// Thread-safe: one mutex guards the counts and is held only to take or give
// back room; waiters sleep on a condition variable. Time is read from the
// injected clock, so tests move it instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/core/clock.h"
#include "platform/core/context.h"

namespace tq::search {

struct tmdbLimits {
  size_t inFlight = 8;
  // TMDB asks clients to stay near 50 a second; the burst is small so that
  // no second of time sees more than burst + perSecond calls.
  size_t perSecond = 40;  // at least 1
  size_t burst = 8;       // at least 1
  // How long a caller waits for room, on the gate's clock; short, because a
  // card without artwork is better than a slow answer.
  std::chrono::nanoseconds maxWait = std::chrono::milliseconds(500);
  // The longest pause a Retry-After may ask for, and the pause of a 429
  // that names none.
  std::chrono::nanoseconds maxPause = std::chrono::minutes(10);
  std::chrono::nanoseconds pauseWithoutRetryAfter = std::chrono::seconds(5);
  // What the rate, the waits and the pauses are timed by; nullptr: the
  // system clock. The gate's own, so a test can move it apart from the
  // times of the client's other work.
  const Clock* clock = nullptr;
};

class tmdbGate {
 public:
  // Room for one call; gives its place in flight back when destroyed.
  // Move-only. REQUIRES: the gate outlives it.
  class Pass {
   public:
    Pass(Pass&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Pass& operator=(Pass&& o) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();

   private:
    friend class tmdbGate;
    explicit Pass(tmdbGate* gate) : gate_(gate) {}
    tmdbGate* gate_;
  };

  // The bucket starts full.
  explicit tmdbGate(tmdbLimits limits);
  tmdbGate(const tmdbGate&) = delete;
  tmdbGate& operator=(const tmdbGate&) = delete;

  // Room for one call now, or as soon as there is some: waits at most
  // `maxWait` of the gate's clock and never past ctx's end. nullopt when no
  // room came.
  std::optional<Pass> enter(const ContextPtr& ctx) { return enter(ctx, limits_.maxWait); }
  // The same with a wait of the caller's choosing (0: only room there now).
  std::optional<Pass> enter(const ContextPtr& ctx, std::chrono::nanoseconds maxWait);
  // TMDB said 429: no call starts for `wait` from now (capped at maxPause;
  // a longer pause already set stays).
  void pauseFor(std::chrono::nanoseconds wait);

  const tmdbLimits& limits() const { return limits_; }
  // Callers waiting for room (for tests).
  size_t waiting() const;

 private:
  void leave();
  // Adds the credit earned since the last look. REQUIRES: mu_ held.
  void refillLocked(SteadyTime now);

  const tmdbLimits limits_;
  const Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t busy_ = 0;
  size_t waiting_ = 0;
  // The bucket as time: a call costs `interval_` of credit, and the credit
  // grows with the clock up to `burst` calls' worth. Whole nanoseconds, so a
  // clock moved by hand gives exact counts.
  const std::chrono::nanoseconds interval_;
  const std::chrono::nanoseconds full_;
  std::chrono::nanoseconds credit_;
  SteadyTime refilled_;
  SteadyTime pausedUntil_{};
};

}  // namespace tq::search
