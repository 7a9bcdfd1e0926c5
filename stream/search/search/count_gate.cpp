#include "search/search/count_gate.h"

namespace tq::search {

countGate::countGate(int places) : st_(std::make_shared<state>()) { st_->free = places; }

bool countGate::acquire(const ContextPtr& ctx) {
  // Registered before the lock is taken: on an ended context the callback
  // runs at once on this thread.
  std::weak_ptr<state> weak = st_;
  Context::Callback wake = ctx->onDone([weak] {
    if (auto s = weak.lock()) {
      { std::lock_guard<std::mutex> lock(s->mu); }
      s->cv.notify_all();
    }
  });
  std::unique_lock<std::mutex> lock(st_->mu);
  st_->cv.wait(lock, [&] { return st_->free > 0 || ctx->done(); });
  if (ctx->done()) return false;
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
