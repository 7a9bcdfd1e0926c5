// breaker: the circuit breaker in front of the indexer manager. After three
// failures in a row it stays open for 30 seconds, so that search jobs leave a
// failing backend alone instead of each one waiting for it to time out.
//
// Thread-safety: every operation takes the breaker's own mutex for itself
// alone; safe from any thread. Time comes from the injected clock.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "platform/core/clock.h"

namespace tq::search {

class breaker {
 public:
  // Failures in a row that open the breaker, and how long it then stays open.
  static constexpr int kOpenAfter = 3;
  static constexpr std::chrono::seconds kOpenFor{30};

  explicit breaker(const Clock& clock = systemClock()) : clock_(clock) {}
  breaker(const breaker&) = delete;
  breaker& operator=(const breaker&) = delete;

  // True unless the breaker is open right now.
  bool allow() const;
  // Counts one more failure. From the third one in a row on, every failure
  // (also one while open) opens the breaker for 30 seconds from now: the
  // count is not reset by opening, so a backend that is still failing after
  // the pause is left alone again at once.
  void failure();
  // Forgets the failures and closes the breaker.
  void success();
  // True while the breaker is open (for the health report).
  bool open() const;

 private:
  const Clock& clock_;
  mutable std::mutex mu_;
  int fails_ = 0;
  std::optional<std::chrono::steady_clock::time_point> openUntil_;  // unset when not open
};

}  // namespace tq::search
