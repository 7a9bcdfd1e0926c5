#include "platform/core/thread_start.h"

#include <atomic>
#include <cstdint>
#include <system_error>

namespace tq::detail {
namespace {

// Starts still allowed; negative while nothing is refused.
std::atomic<int64_t> startsLeft{-1};
std::atomic<size_t> refused{0};

}  // namespace

void checkThreadStart() {
  int64_t left = startsLeft.load();
  while (left >= 0) {
    if (left == 0) {
      ++refused;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread start refused");
    }
    if (startsLeft.compare_exchange_weak(left, left - 1)) return;
  }
}

void refuseThreadStartsAfter(std::optional<size_t> allowed) {
  refused.store(0);
  startsLeft.store(allowed ? static_cast<int64_t>(*allowed) : -1);
}

size_t refusedThreadStarts() { return refused.load(); }

}  // namespace tq::detail
