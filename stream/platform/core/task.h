// Background and per-request tasks.
//
// spawn() runs a function on a thread of its own (never a small fixed pool:
// tasks block on outside calls and on each other). An exception escaping the
// function is caught and logged, so one failing task never ends the process.
//
// fanOut() runs one branch per input, each with its own deadline derived from
// the caller's context, and returns one outcome per branch in input order. An
// exception in a branch is that branch's failure; a branch that outlives its
// deadline is reported as failed and left to finish on its own; a branch
// whose thread cannot be started is reported as failed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace tq {

// Runs fn on a new detached thread. `name` prefixes the log line of a crash.
// Throws std::system_error when no thread can be started (EAGAIN under a task
// limit); fn then never runs. The thread may outlive its caller, so fn holds
// by value whatever it uses.
void spawn(std::string name, std::function<void()> fn);

// The text of the exception being handled (inside a catch block).
std::string currentExceptionText();

// How long fanOut waits past a branch's deadline before giving it up.
inline constexpr std::chrono::milliseconds kFanOutGrace{250};

namespace detail {

// What the branches of one fan-out share with its caller: one outcome slot
// per branch, filled once, the branch's context from the moment it starts,
// and the signal that either was set.
template <class T>
struct fanOutShared {
  fanOutShared(size_t n, ContextPtr parent, std::chrono::nanoseconds perBranch)
      : outcomes(n), contexts(n), parent(std::move(parent)), perBranch(perBranch) {}

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<Result<T>>> outcomes;
  std::vector<ContextPtr> contexts;
  const ContextPtr parent;
  const std::chrono::nanoseconds perBranch;

  void settle(size_t i, Result<T> outcome) {
    std::lock_guard<std::mutex> lock(mu);
    if (!outcomes[i]) outcomes[i] = std::move(outcome);
    cv.notify_all();
  }

  // A branch's time runs from its start, not from when it was handed over:
  // one that waits behind others in a queue still gets all of it.
  ContextPtr start(size_t i) {
    ContextPtr ctx = Context::withTimeout(parent, perBranch);
    std::lock_guard<std::mutex> lock(mu);
    contexts[i] = ctx;
    cv.notify_all();
    return ctx;
  }
};

// Runs one branch under a context that starts now; an exception is that
// branch's failure.
template <class T>
void runFanOutBranch(fanOutShared<T>& shared, size_t i, const std::function<Result<T>(const ContextPtr&)>& fn) {
  Result<T> outcome = fail(Error("no result"));
  try {
    outcome = fn(shared.start(i));
  } catch (...) {
    outcome = fail(Error("panic: " + currentExceptionText()));
  }
  shared.settle(i, std::move(outcome));
}

// Waits for each outcome in turn until its branch's deadline and the grace
// have passed; before waiting for branch i it calls before(i). A branch
// that has been taken but has not made its context yet is waited for until
// it has.
template <class T>
std::vector<Result<T>> collectFanOut(fanOutShared<T>& shared, const std::function<void(size_t)>& before) {
  std::vector<Result<T>> results;
  results.reserve(shared.outcomes.size());
  for (size_t i = 0; i < shared.outcomes.size(); ++i) {
    if (before) before(i);
    std::unique_lock<std::mutex> lock(shared.mu);
    shared.cv.wait(lock, [&] { return shared.outcomes[i] || shared.contexts[i]; });
    if (!shared.outcomes[i]) {
      auto limit = shared.contexts[i]->deadline().value_or(std::chrono::steady_clock::now()) + kFanOutGrace;
      shared.cv.wait_until(lock, limit, [&] { return shared.outcomes[i].has_value(); });
    }
    if (shared.outcomes[i]) {
      results.push_back(std::move(*shared.outcomes[i]));
    } else {
      results.push_back(fail(Error(kDeadlineExceeded, "context deadline exceeded")));
    }
  }
  return results;
}

}  // namespace detail

template <class T>
std::vector<Result<T>> fanOut(const ContextPtr& ctx, const std::vector<std::function<Result<T>(const ContextPtr&)>>& branches,
                              std::chrono::nanoseconds perBranchTimeout) {
  auto shared = std::make_shared<detail::fanOutShared<T>>(branches.size(), ctx, perBranchTimeout);
  for (size_t i = 0; i < branches.size(); ++i) {
    try {
      spawn("fan-out", [shared, i, fn = branches[i]] { detail::runFanOutBranch(*shared, i, fn); });
    } catch (...) {
      // No thread for this branch: it fails, the others go on.
      shared->settle(i, fail(Error("cannot start a task: " + currentExceptionText())));
    }
  }
  return detail::collectFanOut(*shared, {});
}

// Calls fn(i) once for every i below n, at most `limit` calls at a time (at
// least 1): on the calling thread and on up to limit-1 helper threads of its
// own, which are joined before it returns, however it returns. A helper that
// cannot be started leaves its share to the others (the calling thread always
// takes part), so a refused thread start loses no call. An exception escaping
// fn(i) is caught and logged under `name`; the other calls go on.
void forEachBounded(std::string_view name, size_t n, size_t limit, const std::function<void(size_t)>& fn);

}  // namespace tq
