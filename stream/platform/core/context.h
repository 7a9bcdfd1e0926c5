// Context: a deadline and a cancellation signal that flow from a request (or a
// background task) into every outside call, wait and child task it starts,
// with the few values those need to know of their request.
// Contexts form a tree: a child is done no later than its parent.
//
// All operations are safe for concurrent use from many threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/core/error.h"

namespace tq {

// The two reasons a context ends.
extern const ErrorKind kCanceled;          // "context canceled"
extern const ErrorKind kDeadlineExceeded;  // "context deadline exceeded"

class Context;
using ContextPtr = std::shared_ptr<Context>;
using SteadyTime = std::chrono::steady_clock::time_point;

// The key of a value that contexts carry to their descendants, such as the
// client a request is made for. Each key is one object, defined once by the
// part that owns the value; keys are told apart by their address.
template <class T>
struct ContextKey {};

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root: never done, no deadline. Shared; cancel() on it does nothing.
  static ContextPtr background();
  // A child that ends when cancel() is called on it or its parent ends.
  static ContextPtr withCancel(const ContextPtr& parent);
  // A child that also ends at `deadline` (or the parent's, whichever is earlier).
  static ContextPtr withDeadline(const ContextPtr& parent, SteadyTime deadline);
  static ContextPtr withTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout);
  // A child that carries `value` under `key` and otherwise behaves as
  // withCancel's. Its descendants see the value too, unless a nearer one
  // under the same key hides it.
  template <class T>
  static ContextPtr withValue(const ContextPtr& parent, const ContextKey<T>& key, T value) {
    return makeChild(parent, std::nullopt, Value{&key, std::make_shared<const T>(std::move(value))});
  }

  // The value under `key` of this context or of its nearest ancestor that
  // has one, or null. Valid as long as this context lives.
  template <class T>
  const T* value(const ContextKey<T>& key) const {
    return static_cast<const T*>(findValue(&key));
  }

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Ends this context and all its descendants with kCanceled. Idempotent.
  void cancel();
  // Ends this context and all its descendants as a passed deadline does, with
  // kDeadlineExceeded, whatever deadline it has (or none). Lets a test end a
  // deadline once what it waits for has happened, instead of betting on the
  // clock. Idempotent.
  void expire();

  // True once the context has ended (cancelled, deadline passed, or parent ended).
  // A deadline that has passed before the timer saw it ends the context here,
  // on the caller's thread, running its onDone callbacks: do not call this
  // while holding a lock that one of those callbacks takes.
  bool done() const;
  // Why the context ended, or nullopt while it runs.
  std::optional<Error> err() const;
  // The effective deadline (the earliest along the chain), if any.
  std::optional<SteadyTime> deadline() const { return deadline_; }
  // Time left until the deadline, or nullopt when there is none (never negative).
  std::optional<std::chrono::nanoseconds> remaining() const;

  // Blocks until the context ends or `until` passes. Returns done().
  bool waitUntil(SteadyTime until) const;
  bool waitFor(std::chrono::nanoseconds d) const { return waitUntil(std::chrono::steady_clock::now() + d); }
  // Blocks until the context ends. Do not call on background().
  void wait() const;

  // Registration of a function to run once when the context ends (on the
  // thread that ends it; for a deadline, the timer thread). When the context
  // has already ended, runs it at once on the caller's thread. Destroying the
  // handle removes the registration (and waits for nothing).
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&& o) noexcept : ctx_(std::move(o.ctx_)), id_(o.id_) { o.id_ = 0; }
    Callback& operator=(Callback&& o) noexcept;
    ~Callback() { reset(); }
    void reset();

   private:
    friend class Context;
    Callback(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    std::weak_ptr<Context> ctx_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Callback onDone(std::function<void()> fn);

 private:
  struct Private {};
  // {} carries none. No member initializers: the default arguments below
  // would need them before the class is complete.
  struct Value {
    const void* key;
    std::shared_ptr<const void> data;
  };

 public:
  Context(Private, ContextPtr parent, std::optional<SteadyTime> deadline, Value value = {});

 private:
  friend class ContextTimer;
  void end(const Error& why);
  static ContextPtr makeChild(const ContextPtr& parent, std::optional<SteadyTime> deadline, Value value = {});
  const void* findValue(const void* key) const;

  const ContextPtr parent_;
  const std::optional<SteadyTime> deadline_;
  const bool root_ = false;
  const Value value_;  // set once at construction, so read without the lock

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool ended_ = false;
  std::optional<Error> err_;
  std::vector<std::weak_ptr<Context>> children_;
  uint64_t nextCallback_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t timerId_ = 0;
};

}  // namespace tq
