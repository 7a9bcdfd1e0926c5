// HoldGate: lets a fake server hold its answers while a test looks at what
// the code under test does meanwhile. A held request waits until release(),
// until its caller goes away, or until a cap passes; the cap makes code that
// wrongly waits for the answer fail its test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/core/context.h"

namespace tq::testing {

class HoldGate {
 public:
  static constexpr auto kCap = std::chrono::seconds(10);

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
    const auto cap = std::chrono::steady_clock::now() + kCap;
    while (held_ && std::chrono::steady_clock::now() < cap) {
      if (caller.done()) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace tq::testing
