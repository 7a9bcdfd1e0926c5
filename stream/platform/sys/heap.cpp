#include "platform/sys/heap.h"

#include <malloc.h>

namespace tq {

void giveFreedHeapBack() { (void)::malloc_trim(0); }

void HeapGiveBack::ask() {
  wanted_.store(true);
  // Whoever holds `running_` makes the passes; an ask that lands during one
  // is seen by its next check.
  while (wanted_.load() && !running_.exchange(true)) {
    wanted_.store(false);
    pass_();
    running_.store(false);
  }
}

}  // namespace tq
