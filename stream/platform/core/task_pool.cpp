#include "platform/core/task_pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/core/log.h"
#include "platform/core/oneshot.h"
#include "platform/core/task.h"
#include "platform/core/thread_start.h"

namespace tq {

struct TaskHandle::Item {
  enum : int { queued, running, ended };
  std::function<void()> fn;
  std::atomic<int> phase{queued};
  OneShot finished;
  std::string name;  // the pool's, for the log line of a crash
  // The pool's count of tasks not taken yet; whoever claims the task takes
  // it off, the worker or a waiter.
  std::shared_ptr<std::atomic<size_t>> waiting;

  // True when this caller won the right to run the task.
  bool claim() {
    int expected = queued;
    if (!phase.compare_exchange_strong(expected, running)) return false;
    waiting->fetch_sub(1);
    return true;
  }
  // Runs the closure; the task counts as ended only once complete() is
  // called, so a worker can give its slot back first.
  void execute() {
    // The closure goes away with the run: what it holds is released at once.
    std::function<void()> f = std::move(fn);
    try {
      f();
    } catch (...) {
      logf("{}: panic: {}", name, currentExceptionText());
    }
  }
  void complete() {
    phase.store(ended);
    finished.fire();
  }
  void run() {
    execute();
    complete();
  }
};

struct TaskPool::State {
  std::string name;
  size_t limit = 1;
  size_t queueLimit = 0;
  mutable std::mutex mu;
  std::condition_variable wake;
  std::deque<std::shared_ptr<TaskHandle::Item>> queue;
  std::shared_ptr<std::atomic<size_t>> waiting = std::make_shared<std::atomic<size_t>>(0);  // not claimed yet
  size_t workers = 0;
  size_t busy = 0;  // workers running a task
  bool closed = false;

  static void work(const std::shared_ptr<State>& st) {
    std::unique_lock lock(st->mu);
    for (;;) {
      st->wake.wait(lock, [&] { return !st->queue.empty() || st->closed; });
      if (st->queue.empty()) break;  // closed and drained
      auto item = std::move(st->queue.front());
      st->queue.pop_front();
      if (!item->claim()) continue;  // a waiter ran it already
      ++st->busy;
      lock.unlock();
      item->execute();
      // The worker is free again before anyone who waited for the task
      // hears of its end, so a submit made right after the wait finds it.
      lock.lock();
      --st->busy;
      lock.unlock();
      item->complete();
      item.reset();
      lock.lock();
    }
    --st->workers;
  }
};

void TaskHandle::wait() const {
  if (!item_) return;
  if (item_->claim()) {
    item_->run();
    return;
  }
  item_->finished.wait();
}

bool TaskHandle::runHere() const {
  if (!item_ || !item_->claim()) return false;
  item_->run();
  return true;
}

bool TaskHandle::done() const { return !item_ || item_->phase.load() == Item::ended; }

TaskPool::TaskPool(std::string name, size_t threads, size_t queueLimit) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->limit = threads == 0 ? 1 : threads;
  state_->queueLimit = queueLimit;
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->wake.notify_all();
}

Result<TaskHandle> TaskPool::submit(std::function<void()> fn) {
  auto item = std::make_shared<TaskHandle::Item>();
  item->fn = std::move(fn);
  item->name = state_->name;
  item->waiting = state_->waiting;
  std::unique_lock lock(state_->mu);
  State& st = *state_;
  if (st.closed) return fail(Error(kPoolFull, st.name + ": closed"));
  // Only tasks nobody has taken count (a task a waiter claimed is gone even
  // while its husk sits in the queue), and only those beyond the workers
  // that are not busy or may still start.
  const size_t waiting = st.waiting->load();
  if (waiting >= st.queueLimit + (st.limit - st.busy)) {
    return fail(Error(kPoolFull, st.name + ": queue full"));
  }
  // A worker that is not busy takes a waiting task; start one more when
  // the waiting outnumber them.
  if (waiting + 1 > st.workers - st.busy && st.workers < st.limit) {
    try {
      detail::checkThreadStart();
      std::thread([st = state_] { State::work(st); }).detach();
      ++state_->workers;
    } catch (const std::system_error& e) {
      if (state_->workers == 0) return fail(Error(kPoolFull, state_->name + ": no worker: " + e.what()));
      // The workers that run take the task in turn.
    }
  }
  state_->queue.push_back(item);
  state_->waiting->fetch_add(1);
  lock.unlock();
  state_->wake.notify_one();
  return TaskHandle(std::move(item));
}

size_t TaskPool::threadLimit() const { return state_->limit; }

size_t TaskPool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->workers;
}

size_t TaskPool::queued() const {
  return state_->waiting->load();
}

void TaskGroup::add(TaskHandle h) { handles_.push_back(std::move(h)); }

void TaskGroup::waitAll() {
  for (auto& h : handles_) h.wait();
  handles_.clear();
}

}  // namespace tq
