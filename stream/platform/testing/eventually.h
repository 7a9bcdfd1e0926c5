// eventually: polls a condition until it holds, for at most ten seconds. The
// bound only keeps a stuck test from hanging; it is not a timing requirement.
#pragma once

#include <chrono>
#include <thread>

namespace tq::testing {

template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace tq::testing
