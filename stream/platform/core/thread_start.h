// Every thread start of the task helpers (spawn, forEachBounded, TaskPool)
// passes here first. A thread start can fail (EAGAIN under a task or pids
// limit, exactly when the machine is loaded); tests make it fail on purpose
// here, at a chosen start, to show that callers survive it. Safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <optional>

namespace tq::detail {

// Called right before a thread is started. Throws std::system_error
// (resource_unavailable_try_again), as a refused std::thread start does,
// when starts are being refused.
void checkThreadStart();

// For tests only (see platform/testing/thread_starts.h): from now on the
// first `allowed` starts go through and every later one is refused;
// nullopt lets every start through again. Either way the count of refused
// starts begins again at 0.
void refuseThreadStartsAfter(std::optional<size_t> allowed);
// Starts refused since the last refuseThreadStartsAfter.
size_t refusedThreadStarts();

}  // namespace tq::detail
