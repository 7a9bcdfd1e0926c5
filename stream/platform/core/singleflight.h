// SingleFlight: at most one run of a function per key at a time. Callers that
// arrive while a run for their key is in progress wait for it and share its
// value instead of starting their own. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/core/context.h"
#include "platform/core/oneshot.h"
#include "platform/core/task.h"

namespace tq {

template <class Key, class Value>
class SingleFlight {
 public:
  SingleFlight() = default;
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // Runs fn for key, or waits for the run already in progress. An exception
  // thrown by fn reaches every caller of that run.
  Value run(const Key& key, const std::function<Value()>& fn) {
    auto [call, leader] = join(key);
    if (leader) lead(key, call, fn);
    call->done.wait();
    return result(*call);
  }

  // As run(), but a caller whose ctx ends stops waiting and gets nullopt (the
  // run itself goes on for the others). The leader runs fn on its own thread
  // and waits like everyone else, so that it too can give up. When that
  // thread cannot start, the start's std::system_error reaches the callers
  // of this run as fn's exception would.
  std::optional<Value> run(const ContextPtr& ctx, const Key& key, const std::function<Value()>& fn) {
    auto [call, leader] = join(key);
    if (leader) {
      try {
        spawn("single flight", [this, key, call, fn] { lead(key, call, fn); });
      } catch (...) {
        // No thread for the run: it fails as fn failing would, and the key
        // is free for the next caller.
        finish(key, call, std::current_exception());
      }
    }
    if (!call->done.wait(ctx)) return std::nullopt;
    return result(*call);
  }

  // As run(), but only the callers that join a run in progress give up when
  // their ctx ends (nullopt); the caller that starts a run does it on its own
  // thread and always waits for its value. No thread is started: a waiter
  // only parks on the run's signal.
  std::optional<Value> runOrJoin(const ContextPtr& ctx, const Key& key, const std::function<Value()>& fn) {
    auto [call, leader] = join(key);
    if (leader) {
      lead(key, call, fn);
    } else if (!call->done.wait(ctx)) {
      return std::nullopt;
    }
    return result(*call);
  }

  // As run(), on the calling thread, when no run for key is in progress;
  // nullopt at once when one is: the caller neither waits for that run nor
  // shares its value.
  std::optional<Value> tryRun(const Key& key, const std::function<Value()>& fn) {
    auto call = std::make_shared<Call>();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!calls_.emplace(key, call).second) return std::nullopt;
    }
    lead(key, call, fn);
    return result(*call);
  }

  // True while a run for key is in progress.
  bool inFlight(const Key& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_.count(key) != 0;
  }

  // How many callers share the run in progress for key, its starter
  // included (those that gave up too); 0 when none runs.
  size_t callers(const Key& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->callers;
  }

 private:
  struct Call {
    OneShot done;
    std::optional<Value> value;
    std::exception_ptr error;
    size_t callers = 1;  // guarded by the flight's mutex
  };

  std::pair<std::shared_ptr<Call>, bool> join(const Key& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = calls_.find(key);
    if (it != calls_.end()) {
      ++it->second->callers;
      return {it->second, false};
    }
    auto call = std::make_shared<Call>();
    calls_.emplace(key, call);
    return {call, true};
  }

  void lead(const Key& key, const std::shared_ptr<Call>& call, const std::function<Value()>& fn) {
    try {
      call->value.emplace(fn());
    } catch (...) {
      call->error = std::current_exception();
    }
    finish(key, call, call->error);
  }

  void finish(const Key& key, const std::shared_ptr<Call>& call, std::exception_ptr error) {
    call->error = std::move(error);
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.erase(key);
    }
    call->done.fire();
  }

  static Value result(const Call& call) {
    if (call.error) std::rethrow_exception(call.error);
    return *call.value;
  }

  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<Call>> calls_;
};

}  // namespace tq
