#include "platform/core/places.h"

#include <algorithm>
#include <atomic>

namespace tq {

struct PlacesState {
  explicit PlacesState(int n) : limit(n) {}
  const int limit;
  std::mutex mu;
  std::condition_variable cv;  // a place came back, or a waiter's context ended
  int held = 0;                // guarded by mu
  int waiting = 0;             // guarded by mu
};

Places::Places(int n) : s_(std::make_shared<PlacesState>(std::max(n, 1))) {}

Places::Place::~Place() {
  if (!s_) return;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    --s_->held;
  }
  s_->cv.notify_all();
}

std::optional<Places::Place> Places::take(const ContextPtr& ctx) {
  auto s = s_;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The callback holds the shared state, never `this`: it may still run on
  // the cancelling thread after this call has returned. Registered before
  // the lock is taken, since a context that has ended runs it at once.
  auto wake = ctx->onDone([s, ended] {
    ended->store(true);
    std::lock_guard<std::mutex> lock(s->mu);
    s->cv.notify_all();
  });
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(s->mu);
      auto ready = [&] { return s->held < s->limit || ended->load(); };
      ++s->waiting;
      if (auto dl = ctx->deadline()) {
        s->cv.wait_until(lock, *dl, ready);
      } else {
        s->cv.wait(lock, ready);
      }
      --s->waiting;
      if (ended->load()) return std::nullopt;
      if (s->held < s->limit) {
        ++s->held;
        return Place(s);
      }
    }
    // A deadline that passed before the timer ended the context.
    if (ctx->done()) return std::nullopt;
  }
}

int Places::limit() const { return s_->limit; }

int Places::held() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->held;
}

int Places::waiting() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->waiting;
}

}  // namespace tq
