#include "platform/core/places.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/core/context_wait.h"

namespace tq {

struct PlacesState {
  explicit PlacesState(int n) : limit(n) {
    for (int i = n - 1; i >= 0; --i) free.push_back(i);
  }
  const int limit;
  std::mutex mu;
  std::condition_variable cv;  // a place came back, or a waiter's context ended
  std::vector<int> free;       // the indexes of the free places; guarded by mu
  int waiting = 0;             // guarded by mu

  // A free place's index, taken; -1 when none is free. REQUIRES: mu held.
  int claim() {
    if (free.empty()) return -1;
    const int i = free.back();
    free.pop_back();
    return i;
  }
};

Places::Places(int n) : s_(std::make_shared<PlacesState>(std::max(n, 1))) {}

Places::Place::~Place() {
  if (!s_) return;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->free.push_back(index_);
  }
  // One place came back: one waiter is woken for it, not all of them, which
  // would cost every waiter a wake-up for each place. A woken waiter takes
  // the place whatever else woke it (its context ending, a timeout), so
  // the wake-up is never lost on a waiter that leaves.
  s_->cv.notify_one();
}

std::optional<Places::Place> Places::take(const ContextPtr& ctx) {
  if (ctx->done()) return std::nullopt;  // not even a free place
  auto s = s_;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    ++s->waiting;
  }
  int index = -1;
  const bool took = waitUnder(ctx, s, [&] { return (index = s->claim()) >= 0; });
  {
    std::lock_guard<std::mutex> lock(s->mu);
    --s->waiting;
  }
  if (!took) return std::nullopt;
  Place place(s, index);
  // A place that came back only as ctx ended (a deadline passing while the
  // waiter slept) goes on to the next waiter: this caller can no longer use
  // it, and must learn that it found none in time.
  if (ctx->done()) return std::nullopt;
  return place;
}

std::optional<Places::Place> Places::tryTake() {
  int index = -1;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    index = s_->claim();
  }
  if (index < 0) return std::nullopt;
  return Place(s_, index);
}

int Places::limit() const { return s_->limit; }

int Places::held() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->limit - static_cast<int>(s_->free.size());
}

int Places::waiting() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->waiting;
}

}  // namespace tq
