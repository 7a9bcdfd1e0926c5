#include "platform/core/task.h"
#include "search/managers/arr_client.h"

namespace tq::search {

namespace {

// A fixed number of calls in flight, whatever the caller's limit: it bounds
// the load on the owner's service, not the size of the answer.
constexpr size_t kArrBoundedSlots = 6;

}  // namespace

void arrBoundedMap(int n, int limit, const std::function<void(int)>& fn) {
  if (limit > 0 && limit < n) n = limit;
  if (n <= 0) return;
  // Every call has returned, on whichever thread, before this does; a
  // throwing call is logged and the others go on.
  forEachBounded("arr bounded map", static_cast<size_t>(n), kArrBoundedSlots,
                 [&fn](size_t i) { fn(static_cast<int>(i)); });
}

}  // namespace tq::search
