// TaskPool: a bounded set of worker threads and a bounded queue, for work a
// visitor can cause, so that no number of requests makes the process start
// more than `threads` threads for it.
//
// Tasks may wait for other tasks of the same pool without exhausting it:
// waiting on a handle whose task has not started yet runs that task on the
// waiting thread instead. So a task never waits for queued work, only for
// work that is running, and nested waits always make progress (as long as no
// task waits, directly or through others, for itself).
//
// submit() fails (it never blocks) when the queue is full, so the caller can
// say "not now" instead of piling up work. Workers start as tasks arrive, up
// to the bound, and then stay. On destruction the pool takes no more work;
// what is queued still runs, and the workers end on their own afterwards
// (like detached tasks, they never hold the pool's owner).
//
// An exception escaping a task is caught and logged with the pool's name.
// Every member is safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/task.h"

namespace tq {

inline constexpr ErrorKind kPoolFull{"pool full"};

class TaskPool;

// One submitted task. A default-constructed handle has no task.
class TaskHandle {
 public:
  TaskHandle() = default;
  // Until the task has ended; a task that has not started runs here and now.
  void wait() const;
  // True once the task ended (run by a worker or by a waiter).
  bool done() const;
  // Runs the task on this thread when nobody has started it yet; true when
  // it ran here (it has then ended), false when it had been taken already.
  bool runHere() const;
  explicit operator bool() const { return item_ != nullptr; }

  struct Item;

 private:
  friend class TaskPool;
  explicit TaskHandle(std::shared_ptr<Item> item) : item_(std::move(item)) {}
  std::shared_ptr<Item> item_;
};

class TaskPool {
 public:
  // `threads` workers at most (at least 1), `queueLimit` tasks waiting at
  // most for a free worker.
  TaskPool(std::string name, size_t threads, size_t queueLimit);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues fn. Fails with kPoolFull when the queue is full or the pool is
  // closing, and when no worker runs and none could be started.
  Result<TaskHandle> submit(std::function<void()> fn);

  size_t threadLimit() const;
  // Workers started so far.
  size_t threads() const;
  // Tasks waiting for a worker (not yet started anywhere).
  size_t queued() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Waits for every handle given to it when it goes out of scope, however the
// scope is left: tasks that use the caller's stack objects never outlive them.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { waitAll(); }

  void add(TaskHandle h);
  void waitAll();

 private:
  std::vector<TaskHandle> handles_;
};

// fanOut (task.h) with the branches as tasks of `pool`: a branch the pool
// refuses fails with the pool's error (kind kPoolFull) while the others go
// on, and a branch that no worker has started by the time its outcome is
// awaited runs on the calling thread. A branch's deadline starts when the
// branch starts, so one queued behind slow ones still gets its whole time.
// Crashes and late branches are as in fanOut.
template <class T>
std::vector<Result<T>> fanOut(const ContextPtr& ctx, TaskPool& pool,
                              const std::vector<std::function<Result<T>(const ContextPtr&)>>& branches,
                              std::chrono::nanoseconds perBranchTimeout) {
  auto shared = std::make_shared<detail::fanOutShared<T>>(branches.size(), ctx, perBranchTimeout);
  std::vector<TaskHandle> tasks(branches.size());
  for (size_t i = 0; i < branches.size(); ++i) {
    auto task = pool.submit([shared, i, fn = branches[i]] { detail::runFanOutBranch(*shared, i, fn); });
    if (task) {
      tasks[i] = std::move(*task);
    } else {
      shared->settle(i, fail(task.error()));
    }
  }
  return detail::collectFanOut<T>(*shared, [&tasks](size_t i) { (void)tasks[i].runHere(); });
}

}  // namespace tq
