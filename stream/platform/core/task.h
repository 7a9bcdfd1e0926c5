// Background and per-request tasks.
//
// spawn() runs a function on a thread of its own (never a small fixed pool:
// tasks block on outside calls and on each other). An exception escaping the
// function is caught and logged, so one failing task never ends the process.
//
// fanOut() runs one branch per input, each with its own deadline derived from
// the caller's context, and returns one outcome per branch in input order. An
// exception in a branch is that branch's failure; a branch that outlives its
// deadline is reported as failed and left to finish on its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace tq {

// Runs fn on a new detached thread. `name` prefixes the log line of a crash.
void spawn(std::string name, std::function<void()> fn);

// The text of the exception being handled (inside a catch block).
std::string currentExceptionText();

// How long fanOut waits past a branch's deadline before giving it up.
inline constexpr std::chrono::milliseconds kFanOutGrace{250};

template <class T>
std::vector<Result<T>> fanOut(const ContextPtr& ctx, const std::vector<std::function<Result<T>(const ContextPtr&)>>& branches,
                              std::chrono::nanoseconds perBranchTimeout) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<Result<T>>> outcomes;
  };
  auto shared = std::make_shared<Shared>();
  shared->outcomes.resize(branches.size());
  std::vector<ContextPtr> contexts;
  contexts.reserve(branches.size());
  for (size_t i = 0; i < branches.size(); ++i) {
    ContextPtr branchCtx = Context::withTimeout(ctx, perBranchTimeout);
    contexts.push_back(branchCtx);
    spawn("fan-out", [shared, i, branchCtx, fn = branches[i]] {
      Result<T> outcome = fail(Error("no result"));
      try {
        outcome = fn(branchCtx);
      } catch (...) {
        outcome = fail(Error("panic: " + currentExceptionText()));
      }
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->outcomes[i] = std::move(outcome);
      shared->cv.notify_all();
    });
  }
  std::vector<Result<T>> results;
  results.reserve(branches.size());
  std::unique_lock<std::mutex> lock(shared->mu);
  for (size_t i = 0; i < branches.size(); ++i) {
    auto limit = contexts[i]->deadline().value_or(std::chrono::steady_clock::now()) + kFanOutGrace;
    shared->cv.wait_until(lock, limit, [&] { return shared->outcomes[i].has_value(); });
    if (shared->outcomes[i]) {
      results.push_back(std::move(*shared->outcomes[i]));
    } else {
      results.push_back(fail(Error(kDeadlineExceeded, "context deadline exceeded")));
    }
  }
  return results;
}

}  // namespace tq
