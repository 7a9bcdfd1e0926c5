// waitUnder: a condition-variable wait that a context ends, for states
// shared between threads (a signal, a set of places).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/core/context.h"

namespace tq {

// Waits on s->cv, under s->mu, until `claim()` holds (true) or ctx ends
// (false). `claim` is asked first, also when ctx has ended already; it runs
// under the lock and may take what it found: once it answers true the wait
// is over, so it takes it once. State needs `mu` (std::mutex) and `cv`
// (std::condition_variable); it is shared because ctx's callback may still
// run on the cancelling thread after this call has returned.
template <class State, class Claim>
bool waitUnder(const ContextPtr& ctx, const std::shared_ptr<State>& s, Claim claim) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Registered before the lock is taken: a context that has ended runs the
  // callback at once.
  auto wake = ctx->onDone([s, ended] {
    ended->store(true);
    std::lock_guard<std::mutex> lock(s->mu);
    s->cv.notify_all();
  });
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(s->mu);
      bool claimed = false;
      auto over = [&] { return (claimed = claim()) || ended->load(); };
      if (auto dl = ctx->deadline()) {
        s->cv.wait_until(lock, *dl, over);
      } else {
        s->cv.wait(lock, over);
      }
      if (claimed) return true;
      if (ended->load()) return false;
    }
    // A deadline that passed before the timer ended the context.
    if (ctx->done()) return false;
  }
}

}  // namespace tq
