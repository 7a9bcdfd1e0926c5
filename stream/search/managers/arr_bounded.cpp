#include <latch>
#include <memory>
#include <semaphore>

#include "platform/core/task.h"
#include "search/managers/arr_client.h"

namespace tq::search {

namespace {

// A fixed number of calls in flight, whatever the caller's limit: it bounds
// the load on the owner's service, not the size of the answer.
constexpr int kArrBoundedSlots = 6;

// Shared by the tasks, so the last one may still be inside count_down()
// while the caller, woken, has already returned.
struct boundedState {
  explicit boundedState(int n) : finished(n) {}
  std::counting_semaphore<kArrBoundedSlots> slots{kArrBoundedSlots};
  std::latch finished;
};

}  // namespace

void arrBoundedMap(int n, int limit, const std::function<void(int)>& fn) {
  if (limit > 0 && limit < n) n = limit;
  if (n <= 0) return;
  auto state = std::make_shared<boundedState>(n);
  for (int i = 0; i < n; ++i) {
    spawn("arr bounded map", [state, &fn, i] {
      // Gives the slot back and counts the call as finished on every way out,
      // a throwing call included (spawn logs the exception).
      struct guard {
        boundedState& s;
        bool held = false;
        ~guard() {
          if (held) s.slots.release();
          s.finished.count_down();
        }
      } g{*state};
      state->slots.acquire();
      g.held = true;
      fn(i);
    });
  }
  state->finished.wait();
}

}  // namespace tq::search
