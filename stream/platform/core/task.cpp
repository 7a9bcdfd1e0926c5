#include "platform/core/task.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "platform/core/log.h"
#include "platform/core/thread_start.h"

namespace tq {

std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void spawn(std::string name, std::function<void()> fn) {
  detail::checkThreadStart();
  std::thread([name = std::move(name), fn = std::move(fn)] {
    try {
      detail::enterThreadBody();
      fn();
    } catch (...) {
      logf("{}: panic: {}", name, currentExceptionText());
    }
  }).detach();
}

void forEachBounded(std::string_view name, size_t n, size_t limit, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        fn(i);
      } catch (...) {
        logf("{}: panic: {}", name, currentExceptionText());
      }
    }
  };
  // Declared before the work starts here, so every helper is joined on the
  // way out, also when this thread's share ends early.
  std::vector<std::jthread> helpers;
  const size_t wanted = std::min(std::max<size_t>(limit, 1), n) - 1;
  for (size_t k = 0; k < wanted; ++k) {
    try {
      detail::checkThreadStart();
      helpers.emplace_back(work);
    } catch (...) {
      break;  // the threads that run take the rest
    }
  }
  work();
}

}  // namespace tq
