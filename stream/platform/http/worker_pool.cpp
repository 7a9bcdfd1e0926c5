#include "platform/http/worker_pool.h"

#include <condition_variable>
#include <list>
#include <vector>
#include <mutex>
#include <thread>

#include "platform/core/log.h"
#include "platform/core/task.h"

namespace tq::http {

// Each idle thread waits on its own condition variable for a task handed to
// it directly, the most recently idle first (its stack and caches are
// warm), so one task wakes one thread and nothing is queued.
//
// Every thread is joined, never detached: a thread's end runs the
// thread-local clean-ups of the libraries its tasks used (OpenSSL's among
// them), and those must be over before the pool's owner goes on, or they
// race with the process's own clean-up at exit.
struct WorkerPool::State {
  explicit State(size_t maxIdle) : maxIdle(maxIdle) {}
  struct Idle {
    std::condition_variable cv;
    std::function<void()> task;
    bool stop = false;
  };
  using Handles = std::list<std::thread>;
  const size_t maxIdle;
  mutable std::mutex mu;
  std::vector<Idle*> idle;  // the last one became idle last
  size_t threads = 0;
  bool stopping = false;
  // One handle per thread not yet joined; a handle is stored right after its
  // thread starts, so a slot may still be empty for a moment.
  Handles handles;
  // The slots of threads that have left their loop, to be joined.
  std::vector<Handles::iterator> ended;
};

namespace {

using Handles = WorkerPool::State::Handles;

void workerLoop(const std::shared_ptr<WorkerPool::State>& s, Handles::iterator slot, std::function<void()> first);

// Under the lock: takes out the handles of the threads that have ended and
// whose handles are stored, for the caller to join without the lock.
std::vector<std::thread> takeEnded(WorkerPool::State& s) {
  std::vector<std::thread> out;
  std::vector<Handles::iterator> later;
  for (Handles::iterator slot : s.ended) {
    if (!slot->joinable()) {
      later.push_back(slot);
      continue;
    }
    out.push_back(std::move(*slot));
    s.handles.erase(slot);
  }
  s.ended = std::move(later);
  return out;
}

void joinAll(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) {
    // A pool dropped by one of its own tasks cannot wait for that task.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace

WorkerPool::WorkerPool(size_t maxIdle) : state_(std::make_shared<State>(maxIdle)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
    // Notified under the lock: a stopped thread returns as soon as it can
    // take the lock.
    for (State::Idle* w : state_->idle) {
      w->stop = true;
      w->cv.notify_one();
    }
    state_->idle.clear();
  }
  // Every handle is stored by now: run() is not called during destruction.
  std::vector<std::thread> all;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    for (std::thread& t : state_->handles) {
      if (t.joinable()) all.push_back(std::move(t));
    }
  }
  joinAll(all);
}

void WorkerPool::run(std::function<void()> fn) {
  Handles::iterator slot;
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->idle.empty()) {
      State::Idle* w = state_->idle.back();
      state_->idle.pop_back();
      w->task = std::move(fn);
      w->cv.notify_one();
      return;
    }
    // No thread is free: a new one, so no task ever waits for a busy thread.
    ++state_->threads;
    slot = state_->handles.emplace(state_->handles.end());
    ended = takeEnded(*state_);
  }
  std::thread t([s = state_, slot, fn = std::move(fn)]() mutable { workerLoop(s, slot, std::move(fn)); });
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    *slot = std::move(t);
  }
  joinAll(ended);
}

size_t WorkerPool::threads() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->threads;
}

size_t WorkerPool::idle() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->idle.size();
}

namespace {

void workerLoop(const std::shared_ptr<WorkerPool::State>& s, Handles::iterator slot, std::function<void()> task) {
  WorkerPool::State::Idle me;
  for (;;) {
    try {
      task();
    } catch (...) {
      logf("http: worker: {}", currentExceptionText());
    }
    task = nullptr;  // release what the task held before waiting
    std::unique_lock<std::mutex> lock(s->mu);
    if (s->stopping || s->idle.size() >= s->maxIdle) {
      --s->threads;
      s->ended.push_back(slot);
      return;
    }
    s->idle.push_back(&me);
    me.cv.wait(lock, [&] { return me.stop || me.task != nullptr; });
    if (!me.task) {  // stopping
      --s->threads;
      s->ended.push_back(slot);
      return;
    }
    task = std::move(me.task);
    me.task = nullptr;
  }
}

}  // namespace

}  // namespace tq::http
