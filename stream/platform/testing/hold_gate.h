// HoldGate: lets a fake server hold its answers while a test looks at what
// the code under test does meanwhile. A held request waits until release(),
// until its caller goes away, or until a cap passes; the cap makes code that
// wrongly waits for the answer fail its test instead of hanging it. A test
// whose outcome must not hang on the clock goes without a cap and releases
// the gate itself (also when it fails).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/core/context.h"

namespace tq::testing {

class HoldGate {
 public:
  static constexpr auto kCap = std::chrono::seconds(10);

  explicit HoldGate(std::optional<std::chrono::nanoseconds> cap = kCap) : cap_(cap) {}

  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits while held; false when the caller went away first.
  bool wait(const Context& caller) {
    std::unique_lock lock(mu_);
    ++waiting_;
    const auto start = std::chrono::steady_clock::now();
    bool stayed = true;
    while (held_ && (!cap_ || std::chrono::steady_clock::now() - start < *cap_)) {
      if (caller.done()) {
        stayed = false;
        break;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    --waiting_;
    return stayed;
  }
  // Requests waiting at the gate now.
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  const std::optional<std::chrono::nanoseconds> cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
};

}  // namespace tq::testing
