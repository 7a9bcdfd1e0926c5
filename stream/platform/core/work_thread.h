// WorkThread: a long-lived thread that runs work handed to it by one caller
// at a time, while that caller waits. Work that should always run on the same
// thread, whatever thread asks for it, goes through one: the allocator keeps
// what a thread frees for that thread's next allocations, so work that makes
// and drops much memory, done on one thread, finds the memory its last run
// left instead of faulting in fresh pages on each caller's thread.
//
// Thread-safety: run() is for one caller at a time (the owner serialises
// them, for instance by a place held while it runs); a WorkThread is made
// and destroyed by one thread.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace tq {

class WorkThread {
 public:
  // Starts the thread; `name` names it (at most 15 bytes) and prefixes the
  // log lines of its failures. When no thread can be started now (a thread
  // shortage), the work runs on its caller's thread until a later run()
  // can start one.
  explicit WorkThread(std::string name);
  // Ends the thread once the work under way (none, when its owner has
  // stopped calling run()) is done.
  ~WorkThread();
  WorkThread(const WorkThread&) = delete;
  WorkThread& operator=(const WorkThread&) = delete;

  // Runs fn() on the thread and returns once it has ended; what fn throws is
  // thrown here. When the thread ends before it runs fn (a failure of its
  // own), fn is not run and std::runtime_error is thrown here; the next
  // run() starts another thread.
  template <class F>
  void run(F&& fn) {
    std::exception_ptr thrown;
    auto call = [&] {
      try {
        fn();
      } catch (...) {
        thrown = std::current_exception();
      }
    };
    runRaw(&invoke<decltype(call)>, &call);
    if (thrown) std::rethrow_exception(thrown);
  }

  // Whether the thread runs now (false while a shortage kept it from
  // starting, and once it has ended before its stop).
  bool started() const;
  // Whether work handed over waits for the thread or runs on it now.
  bool working() const;

 private:
  template <class C>
  static void invoke(void* c) {
    (*static_cast<C*>(c))();
  }
  // Runs call(arg) on the thread, or here when there is none; call never throws.
  void runRaw(void (*call)(void*), void* arg);
  bool start();

  const std::string name_;
  std::shared_ptr<struct WorkThreadState> s_;
};

}  // namespace tq
