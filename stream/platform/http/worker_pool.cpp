#include "platform/http/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/core/log.h"
#include "platform/core/task.h"

namespace tq::http {

struct WorkerPool::State {
  explicit State(size_t maxIdle) : maxIdle(maxIdle) {}
  const size_t maxIdle;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;
};

namespace {

void workerLoop(const std::shared_ptr<WorkerPool::State>& s, std::function<void()> first);

}  // namespace

WorkerPool::WorkerPool(size_t maxIdle) : state_(std::make_shared<State>(maxIdle)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
}

void WorkerPool::run(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Hand the task to a waiting thread only when there are more idle threads
    // than queued tasks; otherwise make a new one, so no task ever waits for
    // a busy thread.
    if (state_->idle > state_->queue.size()) {
      state_->queue.push_back(std::move(fn));
      state_->cv.notify_one();
      return;
    }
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
  return state_->idle;
}

namespace {

void workerLoop(const std::shared_ptr<WorkerPool::State>& s, std::function<void()> task) {
  for (;;) {
    try {
      task();
    } catch (...) {
      logf("http: worker: {}", currentExceptionText());
    }
    task = nullptr;  // release what the task held before waiting
    std::unique_lock<std::mutex> lock(s->mu);
    if (s->stopping || s->idle >= s->maxIdle) {
      --s->threads;
      return;
    }
    ++s->idle;
    s->cv.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
    --s->idle;
    if (s->queue.empty()) {  // stopping
      --s->threads;
      return;
    }
    task = std::move(s->queue.front());
    s->queue.pop_front();
  }
}

}  // namespace

}  // namespace tq::http
