// OneShot: a signal that is raised once and stays raised, like closing a
// channel. Any number of threads may wait for it, with a context.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/core/context.h"
#include "platform/core/context_wait.h"

namespace tq {

class OneShot {
 public:
  OneShot() : s_(std::make_shared<State>()) {}
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Raises the signal. Returns false when it was raised already.
  bool fire() {
    // A waiter may return and destroy this OneShot as soon as the flag is
    // set: the wake-up goes through a reference of our own to the state.
    auto s = s_;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->fired) return false;
      s->fired = true;
    }
    s->cv.notify_all();
    return true;
  }

  bool fired() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->fired;
  }

  // Waits until the signal is raised (true) or ctx ends (false).
  bool wait(const ContextPtr& ctx) const {
    // The state, never `this`: the context's callback may outlive the call.
    auto s = s_;
    return waitUnder(ctx, s, [&] { return s->fired; });
  }

  // Waits until the signal is raised (true) or `until` passes (false).
  bool waitUntil(SteadyTime until) const {
    std::unique_lock<std::mutex> lock(s_->mu);
    return s_->cv.wait_until(lock, until, [&] { return s_->fired; });
  }

  // Waits with no limit.
  void wait() const {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->fired; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  std::shared_ptr<State> s_;
};

}  // namespace tq
