// How many CPUs this process may run on: its affinity mask (taskset, a
// container's cpuset), not the machine's count. At least 1.
#pragma once

namespace tq {

int usableCpus();

}  // namespace tq
