/*
 * Counts the CPUs in the calling thread's affinity mask, falling back to the hardware count, then
 * to 1.
 */
#include "platform/sys/cpus.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tq {

int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace tq
