#include "platform/http/worker_pool.h"

#include <condition_variable>
#include <vector>
#include <mutex>
#include <thread>

#include "platform/core/log.h"
#include "platform/core/task.h"

namespace tq::http {

// Each idle thread waits on its own condition variable for a task handed to
// it directly, the most recently idle first (its stack and caches are
// warm), so one task wakes one thread and nothing is queued.
struct WorkerPool::State {
  explicit State(size_t maxIdle) : maxIdle(maxIdle) {}
  struct Idle {
    std::condition_variable cv;
    std::function<void()> task;
    bool stop = false;
  };
  const size_t maxIdle;
  mutable std::mutex mu;
  std::vector<Idle*> idle;  // the last one became idle last
  size_t threads = 0;
  bool stopping = false;
};

namespace {

void workerLoop(const std::shared_ptr<WorkerPool::State>& s, std::function<void()> first);

}  // namespace

WorkerPool::WorkerPool(size_t maxIdle) : state_(std::make_shared<State>(maxIdle)) {}

WorkerPool::~WorkerPool() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->stopping = true;
  // Notified under the lock: a stopped thread returns, and its slot with it,
  // as soon as it can take the lock.
  for (State::Idle* w : state_->idle) {
    w->stop = true;
    w->cv.notify_one();
  }
  state_->idle.clear();
}

void WorkerPool::run(std::function<void()> fn) {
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
  }
  std::thread([s = state_, fn = std::move(fn)]() mutable { workerLoop(s, std::move(fn)); }).detach();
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

void workerLoop(const std::shared_ptr<WorkerPool::State>& s, std::function<void()> task) {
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
      return;
    }
    s->idle.push_back(&me);
    me.cv.wait(lock, [&] { return me.stop || me.task != nullptr; });
    if (!me.task) {  // stopping
      --s->threads;
      return;
    }
    task = std::move(me.task);
    me.task = nullptr;
  }
}

}  // namespace

}  // namespace tq::http
