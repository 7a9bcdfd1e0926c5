#include "platform/core/work_thread.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "platform/core/log.h"
#include "platform/core/task.h"

namespace tq {

struct WorkThreadState {
  std::mutex mu;
  std::condition_variable cv;
  void (*call)(void*) = nullptr;  // the work handed over and not yet done
  void* arg = nullptr;
  bool running = false;  // the thread has started and not yet ended
  bool stop = false;
  bool lost = false;  // the thread ended with work handed over that it never ran
};

namespace {

void serve(const std::shared_ptr<WorkThreadState>& s) {
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    s->cv.wait(lock, [&] { return s->call || s->stop; });
    if (!s->call) break;
    lock.unlock();
    s->call(s->arg);
    lock.lock();
    s->call = nullptr;
    s->cv.notify_all();
  }
}

// Held by the thread's function and gone with it, however its body ended:
// served to its stop, or ended before it served (a failure its task logs),
// or never run at all. The thread no longer runs, so the next run() starts
// another, the destructor stops waiting, and work handed over that it never
// ran is failed instead of waited for.
struct ThreadGone {
  explicit ThreadGone(std::shared_ptr<WorkThreadState> state) : s(std::move(state)) {}
  ThreadGone(const ThreadGone&) = delete;
  ThreadGone& operator=(const ThreadGone&) = delete;
  const std::shared_ptr<WorkThreadState> s;
  ~ThreadGone() {
    std::lock_guard<std::mutex> lock(s->mu);
    s->running = false;
    if (s->call) {
      s->call = nullptr;
      s->lost = true;
    }
    s->cv.notify_all();
  }
};

}  // namespace

WorkThread::WorkThread(std::string name) : name_(std::move(name)), s_(std::make_shared<WorkThreadState>()) {
  (void)start();
}

WorkThread::~WorkThread() {
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->stop = true;
  s_->cv.notify_all();
  // The thread touches only the shared state once it has let go of the
  // lock after this, so nothing of this object outlives it.
  s_->cv.wait(lock, [&] { return !s_->running; });
}

bool WorkThread::started() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->running;
}

bool WorkThread::working() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->call != nullptr;
}

bool WorkThread::start() {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->running) return true;
    s_->running = true;
  }
  try {
    // `gone` goes with the thread's function, whether or not its body runs.
    spawn(name_, [s = s_, name = name_, gone = std::make_shared<ThreadGone>(s_)] {
      (void)::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      // The allocator gives a thread its arena at its first allocation:
      // made now, while the process has few threads, that is an arena of
      // this thread's own rather than one it shares with others.
      void* volatile first = std::malloc(1);
      std::free(first);
      serve(s);
    });
    return true;
  } catch (const std::exception& e) {
    logf("{}: no thread of its own for now: {}", name_, e.what());
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->running = false;
    return false;
  }
}

void WorkThread::runRaw(void (*call)(void*), void* arg) {
  if (!start()) {
    call(arg);
    return;
  }
  std::unique_lock<std::mutex> lock(s_->mu);
  // The thread ended between its start and now: nothing is there to run it.
  if (!s_->running) throw std::runtime_error(name_ + ": its thread ended before the work ran");
  s_->call = call;
  s_->arg = arg;
  s_->lost = false;
  s_->cv.notify_all();
  s_->cv.wait(lock, [&] { return !s_->call; });
  if (s_->lost) throw std::runtime_error(name_ + ": its thread ended before the work ran");
}

}  // namespace tq
