// RefuseThreadStarts: while it lives, the thread starts of spawn,
// forEachBounded and TaskPool fail as they do on a loaded machine (EAGAIN)
// once `allowed` of them went through, so a test can make a loop of starts
// fail partway. Threads started by other means (servers, fakes) are not
// affected. Only one may live at a time: the refusal is process-wide.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/core/thread_start.h"

namespace tq::testing {

class RefuseThreadStarts {
 public:
  explicit RefuseThreadStarts(size_t allowed) { detail::refuseThreadStartsAfter(allowed); }
  ~RefuseThreadStarts() { detail::refuseThreadStartsAfter(std::nullopt); }
  RefuseThreadStarts(const RefuseThreadStarts&) = delete;
  RefuseThreadStarts& operator=(const RefuseThreadStarts&) = delete;

  // Starts refused so far.
  size_t refused() const { return detail::refusedThreadStarts(); }
};

}  // namespace tq::testing
