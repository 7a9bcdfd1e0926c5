// RefuseThreadStarts: while it lives, the thread starts of spawn,
// forEachBounded, TaskPool and the WebSocket runtime fail as they do on a
// loaded machine (EAGAIN) once `allowed` of them went through, so a test can
// make a loop of starts fail partway. Made for StartKind::handler, it
// refuses the HTTP server's handler threads instead. Threads started by
// other means (the server's I/O threads, fakes' own) are not affected. Only one of each kind may live at a time:
// the refusal is process-wide.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "platform/core/thread_start.h"

namespace tq::testing {

class RefuseThreadStarts {
 public:
  explicit RefuseThreadStarts(size_t allowed, detail::StartKind kind = detail::StartKind::task) : kind_(kind) {
    detail::refuseThreadStartsAfter(allowed, kind_);
  }
  ~RefuseThreadStarts() { detail::refuseThreadStartsAfter(std::nullopt, kind_); }
  RefuseThreadStarts(const RefuseThreadStarts&) = delete;
  RefuseThreadStarts& operator=(const RefuseThreadStarts&) = delete;

  // Starts refused so far.
  size_t refused() const { return detail::refusedThreadStarts(kind_); }

 private:
  const detail::StartKind kind_;
};

// ThreadStartHook: while it lives, `hook` runs in every thread start of the
// kind that is not refused, right before the thread is made: it may block
// (to make two starts overlap as they would on a busy machine) and what it
// throws fails that start. Only one of each kind may live at a time.
class ThreadStartHook {
 public:
  ThreadStartHook(detail::StartKind kind, std::function<void()> hook) : kind_(kind) {
    detail::setThreadStartHook(std::move(hook), kind_);
  }
  ~ThreadStartHook() { detail::setThreadStartHook(nullptr, kind_); }
  ThreadStartHook(const ThreadStartHook&) = delete;
  ThreadStartHook& operator=(const ThreadStartHook&) = delete;

 private:
  const detail::StartKind kind_;
};

// ThreadBodyHook: while it lives, `hook` runs first on every thread spawn()
// starts, before the thread's function: it may block, and what it throws
// ends that thread there, as a thread that fails before its work would.
// Only one may live at a time.
class ThreadBodyHook {
 public:
  explicit ThreadBodyHook(std::function<void()> hook) { detail::setThreadBodyHook(std::move(hook)); }
  ~ThreadBodyHook() { detail::setThreadBodyHook(nullptr); }
  ThreadBodyHook(const ThreadBodyHook&) = delete;
  ThreadBodyHook& operator=(const ThreadBodyHook&) = delete;
};

}  // namespace tq::testing
