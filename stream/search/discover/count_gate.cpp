#include "search/discover/count_gate.h"

#include <atomic>

namespace tq::search {

countGate::countGate(int places) : st_(std::make_shared<state>()) { st_->free = places; }

bool countGate::acquire(const ContextPtr& ctx) {
  // The context's end is seen through a flag its callback raises, never by
  // asking the context under our lock: asking can end the context on this
  // very thread (a deadline just passed) and run the callback, which takes
  // the same lock.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<state> weak = st_;
  Context::Callback wake = ctx->onDone([weak, ended] {
    ended->store(true);
    if (auto s = weak.lock()) {
      { std::lock_guard<std::mutex> lock(s->mu); }
      s->cv.notify_all();
    }
  });
  if (ctx->done()) return false;  // outside the lock; may run the callback here
  std::unique_lock<std::mutex> lock(st_->mu);
  st_->cv.wait(lock, [&] { return st_->free > 0 || ended->load(); });
  if (ended->load()) return false;
  --st_->free;
  return true;
}

void countGate::release() {
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    ++st_->free;
  }
  st_->cv.notify_all();  // a woken waiter whose context ended passes the place on
}

}  // namespace tq::search
