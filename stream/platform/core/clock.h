// Clock: the one source of "now" for code whose behaviour depends on time, so
// that tests can move time by hand. Implementations are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

namespace tq {

using SystemTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time (Unix seconds, dates).
  virtual SystemTime now() const = 0;
  // Monotonic time (ages, deadlines).
  virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
};

// The real clocks.
Clock& systemClock();

// A clock that moves only when told to. Both readings advance together.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SystemTime start = SystemTime(std::chrono::seconds(1'700'000'000)))
      : wall_(start), steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))) {}
  SystemTime now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point steadyNow() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return steady_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    wall_ += std::chrono::duration_cast<SystemTime::duration>(d);
    steady_ += d;
  }
  void setWall(SystemTime t) {
    std::lock_guard<std::mutex> lock(mu_);
    wall_ = t;
  }

 private:
  mutable std::mutex mu_;
  SystemTime wall_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace tq
