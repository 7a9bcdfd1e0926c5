// InFlightHold: lets a fake server show how many requests the code under
// test runs at once. While armed, each request waits until `target` are in
// flight together, and then all that wait go on at once; the last requests
// of a fan-out of `total`, which cannot fill it, go on once all have come.
// A count, not the clock, ends the wait, so the top count is reached however
// slowly the requests arrive. Safe from the server's handler threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

namespace tq::testing {

class InFlightHold {
 public:
  // A hold not filled by then is given up, and the hold with it: a gate
  // that lets too few through fails its test on the count, not by hanging.
  static constexpr auto kCap = std::chrono::seconds(10);

  // `linger`: once filled, the requests wait this much longer (unless more
  // than `target` come meanwhile), so that the extra requests of a gate that
  // lets too many through are in flight beside them. It only helps to catch
  // such a gate; a right one passes whatever it is.
  void arm(int target, int total = std::numeric_limits<int>::max(),
           std::chrono::milliseconds linger = std::chrono::milliseconds(0)) {
    std::lock_guard lock(mu_);
    target_ = target;
    total_ = total;
    linger_ = linger;
  }

  // A request comes in: counted, and held while armed.
  void enter() {
    std::unique_lock lock(mu_);
    ++arrived_;
    peak_ = std::max(peak_, ++inFlight_);
    cv_.notify_all();
    if (target_ <= 0) return;
    if (inFlight_ >= target_ || arrived_ >= total_) {
      ++wave_;
    } else {
      const uint64_t mine = wave_;
      if (!cv_.wait_for(lock, kCap, [&] { return wave_ != mine || target_ <= 0; })) target_ = 0;
    }
    cv_.notify_all();
    if (linger_.count() > 0) cv_.wait_for(lock, linger_, [&] { return target_ <= 0 || inFlight_ > target_; });
  }

  // The request is answered.
  void leave() {
    std::lock_guard lock(mu_);
    --inFlight_;
  }

  // The most requests seen in flight at once.
  int peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int target_ = 0;
  int total_ = std::numeric_limits<int>::max();
  std::chrono::milliseconds linger_{0};
  int arrived_ = 0;
  int inFlight_ = 0;
  int peak_ = 0;
  uint64_t wave_ = 0;
};

}  // namespace tq::testing
