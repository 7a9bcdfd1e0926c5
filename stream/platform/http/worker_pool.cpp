#include "platform/http/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <vector>
#include <mutex>
#include <thread>

#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/core/thread_start.h"

namespace tq::http {

// Each idle thread waits on its own condition variable for a task handed to
// it directly, the most recently idle first (its stack and caches are
// warm), so one task wakes one thread. Otherwise the task waits in a
// queue for the thread started for it; when that start fails (a task or
// pids limit), it waits there for the next thread that comes free instead,
// or until its owner withdraws it.
//
// Every thread is joined, never detached: a thread's end runs the
// thread-local clean-ups of the libraries its tasks used (OpenSSL's among
// them), and those must be over before the pool's owner goes on, or they
// race with the process's own clean-up at exit.
struct WorkerPool::State {
  State(size_t maxIdle, std::optional<std::chrono::milliseconds> linger) : maxIdle(maxIdle), linger(linger) {}
  struct Idle {
    std::condition_variable cv;
    std::function<void()> task;
    bool stop = false;
  };
  using Handles = std::list<std::thread>;
  const size_t maxIdle;
  const std::optional<std::chrono::milliseconds> linger;
  mutable std::mutex mu;
  std::vector<Idle*> idle;  // the last one became idle last
  // Tasks no thread has taken yet, oldest first, each with the number that
  // names it to withdraw(). A thread looks here before it goes idle, so
  // while a task waits no thread is idle.
  struct Waiting {
    uint64_t id;
    std::function<void()> fn;
  };
  std::deque<Waiting> waiting;
  uint64_t nextWaiting = 1;
  size_t threads = 0;
  size_t starting = 0;  // threads started that have not looked for a task yet
  bool stopping = false;
  // One handle per thread not yet joined; a handle is stored right after its
  // thread starts, so a slot may still be empty for a moment.
  Handles handles;
  // The slots of threads that have left their loop, to be joined.
  std::vector<Handles::iterator> ended;
};

namespace {

using Handles = WorkerPool::State::Handles;

void workerLoop(const std::shared_ptr<WorkerPool::State>& s, Handles::iterator slot);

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

WorkerPool::WorkerPool(size_t maxIdle, std::optional<std::chrono::milliseconds> idleLinger)
    : state_(std::make_shared<State>(maxIdle, idleLinger)) {}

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

uint64_t WorkerPool::run(std::function<void()> fn) {
  std::vector<Handles::iterator> slots;
  std::vector<std::thread> ended;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->idle.empty()) {
      State::Idle* w = state_->idle.back();
      state_->idle.pop_back();
      w->task = std::move(fn);
      w->cv.notify_one();
      return 0;
    }
    // No thread is free: a new one, so no task ever waits for a busy thread,
    // and one more for each task still waiting since a start failed.
    id = state_->nextWaiting++;
    state_->waiting.push_back(State::Waiting{id, std::move(fn)});
    while (state_->starting < state_->waiting.size()) {
      ++state_->starting;
      ++state_->threads;
      slots.push_back(state_->handles.emplace(state_->handles.end()));
    }
    ended = takeEnded(*state_);
  }
  for (size_t k = 0; k < slots.size(); ++k) {
    try {
      detail::checkThreadStart(detail::StartKind::handler);
      std::thread t([s = state_, slot = slots[k]] { workerLoop(s, slot); });
      std::lock_guard<std::mutex> lock(state_->mu);
      *slots[k] = std::move(t);
    } catch (...) {
      // No thread to be had now (EAGAIN, or no memory for one): the tasks
      // stay queued for the next thread that comes free, or for one a later
      // task gets started.
      {
        std::lock_guard<std::mutex> lock(state_->mu);
        for (size_t j = k; j < slots.size(); ++j) state_->handles.erase(slots[j]);
        state_->starting -= slots.size() - k;
        state_->threads -= slots.size() - k;
      }
      logf("http: worker: cannot start a thread ({}): the request waits for a free one", currentExceptionText());
      break;
    }
  }
  joinAll(ended);
  // Even when its thread started, a queued task may be left waiting: threads
  // take the oldest task first, and an older one whose own start failed
  // takes this one's thread. So every queued task is named, for its owner to
  // take back if no thread comes in time.
  return id;
}

bool WorkerPool::withdraw(uint64_t waiting) {
  if (waiting == 0) return false;
  std::function<void()> dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto& queue = state_->waiting;
    auto it = std::find_if(queue.begin(), queue.end(), [&](const State::Waiting& t) { return t.id == waiting; });
    if (it == queue.end()) return false;
    dropped = std::move(it->fn);
    queue.erase(it);
    // A thread being started for it finds nothing and goes idle.
  }
  return true;  // what the task held goes with `dropped`, outside the lock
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

void workerLoop(const std::shared_ptr<WorkerPool::State>& s, Handles::iterator slot) {
  WorkerPool::State::Idle me;
  std::unique_lock<std::mutex> lock(s->mu);
  --s->starting;
  for (;;) {
    std::function<void()> task;
    if (!s->waiting.empty()) {
      task = std::move(s->waiting.front().fn);
      s->waiting.pop_front();
    } else if (s->stopping || s->idle.size() >= s->maxIdle) {
      break;
    } else {
      s->idle.push_back(&me);
      const auto woken = [&] { return me.stop || me.task != nullptr; };
      if (!s->linger) {
        me.cv.wait(lock, woken);
      } else if (!me.cv.wait_for(lock, *s->linger, woken)) {
        // No work for the whole linger: this thread ends (its handle is
        // joined by a later run() or by the destructor).
        s->idle.erase(std::find(s->idle.begin(), s->idle.end(), &me));
        break;
      }
      if (!me.task) break;  // stopping
      task = std::move(me.task);
      me.task = nullptr;
    }
    lock.unlock();
    try {
      task();
    } catch (...) {
      logf("http: worker: {}", currentExceptionText());
    }
    task = nullptr;  // release what the task held before waiting
    lock.lock();
  }
  --s->threads;
  s->ended.push_back(slot);
}

}  // namespace

}  // namespace tq::http
