// An elastic pool of threads for request handlers. A task goes to an idle
// thread when there is one and to a new thread otherwise, so a handler that
// blocks for minutes never delays another; finished threads wait for more
// work, up to a number of idle threads, and the rest end; with a linger, an
// idle thread that gets no work for that long ends too, so a burst of
// requests leaves no crowd of threads behind. When no thread
// can be started (EAGAIN under a task or pids limit), the task is not lost:
// it waits for the next thread that comes free, or for the thread started
// for a later task, until its owner takes it back (withdraw).
// run() and withdraw() are safe to call from any thread, but not while the
// pool is being destroyed. The destructor waits until every thread has ended.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tq::http {

class WorkerPool {
 public:
  // `idleLinger`: how long an idle thread waits for work before it ends;
  // none: until the pool is destroyed.
  explicit WorkerPool(size_t maxIdle = 64, std::optional<std::chrono::milliseconds> idleLinger = std::nullopt);
  // Idle threads end at once; a running task is waited for, so its owner
  // makes it return first (the server closes its connections).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs fn on a pool thread. An exception escaping fn is the caller's bug:
  // the task wrapper must catch everything itself (it is logged and dropped).
  // Returns 0 when fn went straight to an idle thread. Otherwise fn was
  // queued: a thread is started for it, but may take an older waiting task
  // first, and the start may fail (with any exception) so that fn waits as
  // said above; the number returned (never 0) names it for withdraw().
  uint64_t run(std::function<void()> fn);

  // Takes a task that still waits for a thread out of the queue: true when
  // it did (fn never runs and is destroyed here, without the pool's lock
  // held), false when a thread has taken it already or `waiting` is 0.
  bool withdraw(uint64_t waiting);

  // Threads alive and threads waiting for work (for tests and diagnostics).
  size_t threads() const;
  size_t idle() const;

  struct State;  // shared with the threads

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tq::http
