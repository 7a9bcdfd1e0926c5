// countGate: a counting gate whose waiters give up when their context ends,
// so a task queued behind slow outside calls never outlives its deadline.
// Fan-outs that bound how many calls run at once (the archive shelves, the
// browse count refresh) hold one per call. Safe from any number of threads.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/core/context.h"

namespace tq::search {

class countGate {
 public:
  explicit countGate(int places);
  countGate(const countGate&) = delete;
  countGate& operator=(const countGate&) = delete;

  // Takes a place, waiting for one to come free. False, without a place,
  // when the context ends first (or has already ended).
  bool acquire(const ContextPtr& ctx);
  // Gives a place back; only after a successful acquire.
  void release();

 private:
  // Shared with the context callbacks, which may still run on the timer
  // thread after the gate is gone.
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    int free = 0;
  };
  std::shared_ptr<state> st_;
};

// Holds one place of a gate for a scope; released on every way out.
class gatePlace {
 public:
  gatePlace(countGate& gate, const ContextPtr& ctx) : gate_(gate), held_(gate.acquire(ctx)) {}
  ~gatePlace() {
    if (held_) gate_.release();
  }
  gatePlace(const gatePlace&) = delete;
  gatePlace& operator=(const gatePlace&) = delete;
  explicit operator bool() const { return held_; }

 private:
  countGate& gate_;
  bool held_;
};

}  // namespace tq::search
