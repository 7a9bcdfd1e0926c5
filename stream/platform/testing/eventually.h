// eventually: polls a condition until it holds, for at most ten seconds (or
// the limit given). The bound only keeps a stuck test from hanging; it is
// not a timing requirement.
#pragma once

#include <chrono>
#include <thread>

namespace tq::testing {

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace tq::testing
