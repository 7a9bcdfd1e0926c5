#include "platform/sys/heap.h"

#include <malloc.h>

namespace tq {

void giveFreedHeapBack() { (void)::malloc_trim(0); }

}  // namespace tq
