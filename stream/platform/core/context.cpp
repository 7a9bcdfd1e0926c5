/*
 * Builds the tree of contexts and ends it from the top down. A child owns its parent, while the
 * parent and the timer hold only weak links, so neither keeps an abandoned context alive.
 * cancel(), expire(), the timer thread and a done() that finds its deadline passed all go through
 * end(), which keeps the first reason, wakes waiters, runs callbacks and then ends the children.
 * end() is entered with neither the timer's lock nor a context's lock held, since it and its
 * callbacks may take them.
 */
#include "platform/core/context.h"

#include <thread>

namespace tq {

const ErrorKind kCanceled{"context canceled"};
const ErrorKind kDeadlineExceeded{"context deadline exceeded"};

// One thread ends contexts whose deadline has passed, so that callbacks and
// waiters see a deadline without polling. It lives as long as the process.
class ContextTimer {
 public:
  static ContextTimer& instance() {
    static ContextTimer* timer = new ContextTimer();  // never destroyed: outlives every context
    return *timer;
  }

  uint64_t add(SteadyTime when, std::weak_ptr<Context> ctx) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t id = nextId_++;
    queue_.emplace(Key{when, id}, std::move(ctx));
    // Only a new earliest deadline needs a wake-up; otherwise the thread already wakes soon
    // enough.
    if (queue_.begin()->first.id == id) cv_.notify_one();
    return id;
  }

  void remove(SteadyTime when, uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    // Erasing does nothing when run() has already taken the entry. The thread is not woken: at
    // worst it wakes at the old time and looks again.
    queue_.erase(Key{when, id});
  }

 private:
  struct Key {
    SteadyTime when;
    uint64_t id;
    // The id breaks ties, so contexts with equal deadlines keep separate entries and remove() hits
    // the right one.
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
  };

  ContextTimer() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // A copy: wait_until reads the time while unlocked, and remove() may
      // free the entry meanwhile.
      const SteadyTime when = first->first.when;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context> weak = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      // This may become the last reference. It is dropped before the lock is retaken because
      // ~Context calls remove(), which locks mu_ itself.
      if (ContextPtr ctx = weak.lock()) {
        ctx->end(Error(kDeadlineExceeded, "context deadline exceeded"));
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context>> queue_;
  uint64_t nextId_ = 1;
};

Context::Context(Private, ContextPtr parent, std::optional<SteadyTime> deadline, Value value)
    : parent_(std::move(parent)), deadline_(deadline), root_(parent_ == nullptr), value_(std::move(value)) {}

Context::~Context() {
  // Ids start at 1, so 0 means no timer entry was made.
  if (deadline_ && timerId_ != 0) ContextTimer::instance().remove(*deadline_, timerId_);
}

ContextPtr Context::background() {
  static const ContextPtr root = std::make_shared<Context>(Private{}, nullptr, std::nullopt);
  return root;
}

ContextPtr Context::makeChild(const ContextPtr& parent, std::optional<SteadyTime> deadline, Value value) {
  const ContextPtr& p = parent ? parent : background();
  // The earlier deadline wins: a child asking for 10 seconds under a parent with 2 left gets 2.
  if (p->deadline_ && (!deadline || *p->deadline_ < *deadline)) deadline = p->deadline_;
  auto child = std::make_shared<Context>(Private{}, p, deadline, std::move(value));
  std::optional<Error> parentErr;
  // The root never ends and keeps no children: every request's context is
  // made from it, so its lock is not taken for nothing.
  if (!p->root_) {
    // Checking ended_ and adding the link under one lock leaves no gap: either end() finds the
    // child in children_, or the child sees here that the parent has ended.
    std::lock_guard<std::mutex> lock(p->mu_);
    if (p->ended_) {
      parentErr = p->err_;
    } else {
      // Drop links to children that are gone, so long-lived parents stay small.
      std::erase_if(p->children_, [](const std::weak_ptr<Context>& w) { return w.expired(); });
      p->children_.push_back(child);
    }
  }
  if (parentErr) {
    child->end(*parentErr);
    return child;
  }
  if (deadline) {
    if (std::chrono::steady_clock::now() >= *deadline) {
      child->end(Error(kDeadlineExceeded, "context deadline exceeded"));
    } else {
      uint64_t id = ContextTimer::instance().add(*deadline, child);
      std::lock_guard<std::mutex> lock(child->mu_);
      child->timerId_ = id;
    }
  }
  return child;
}

ContextPtr Context::withCancel(const ContextPtr& parent) { return makeChild(parent, std::nullopt); }

ContextPtr Context::withDeadline(const ContextPtr& parent, SteadyTime deadline) { return makeChild(parent, deadline); }

ContextPtr Context::withTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout) {
  return makeChild(parent, std::chrono::steady_clock::now() + timeout);
}

const void* Context::findValue(const void* key) const {
  // A context without a value has a null key, which never equals the address of a key object. The
  // data stays valid because each context owns its parent.
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->value_.key == key) return c->value_.data.get();
  }
  return nullptr;
}

void Context::cancel() {
  if (root_) return;
  end(Error(kCanceled, "context canceled"));
}

void Context::expire() {
  if (root_) return;
  end(Error(kDeadlineExceeded, "context deadline exceeded"));
}

void Context::end(const Error& why) {
  std::vector<std::weak_ptr<Context>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    // Callbacks and links are moved out under the lock and used after it is released, so a
    // callback may call back into this context. A later or concurrent end() returns at the ended_
    // check, leaving the first reason in place.
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return;
    ended_ = true;
    err_ = why;
    children.swap(children_);
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  // Ids grow with registration, so callbacks run in the order they were added, before any child is
  // ended from here.
  for (auto& [id, fn] : callbacks) fn();
  for (auto& weak : children) {
    if (ContextPtr c = weak.lock()) c->end(why);
  }
}

bool Context::done() const {
  if (root_) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return true;
  }
  // The timer may not have run yet; a passed deadline counts at once.
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
    const_cast<Context*>(this)->end(Error(kDeadlineExceeded, "context deadline exceeded"));
    return true;
  }
  return false;
}

std::optional<Error> Context::err() const {
  // Once done() is true err_ is set, since end() writes it together with ended_ under the lock.
  if (!done()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

std::optional<std::chrono::nanoseconds> Context::remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - std::chrono::steady_clock::now();
  if (left < std::chrono::nanoseconds::zero()) left = std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

bool Context::waitUntil(SteadyTime until) const {
  // A wait of 10 seconds on a context with 3 left stops after 3; done() below then ends the
  // context if the timer has not.
  if (deadline_ && *deadline_ < until) until = *deadline_;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, until, [this] { return ended_; });
  }
  return done();
}

void Context::wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return ended_; });
}

Context::Callback Context::onDone(std::function<void()> fn) {
  // done() comes before the lock because it may call end(), which takes mu_. The context can still
  // end in between, hence the second look at ended_ under the lock.
  if (!root_ && !done()) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!ended_) {
      uint64_t id = nextCallback_++;
      callbacks_.emplace(id, std::move(fn));
      return Callback(weak_from_this(), id);
    }
  }
  // Runs without the lock. On the root the function is dropped, as the root never ends.
  if (!root_) fn();
  return Callback();
}

Context::Callback& Context::Callback::operator=(Callback&& o) noexcept {
  if (this != &o) {
    reset();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    // A zero id marks the source as empty, so its destructor leaves the moved registration alone.
    o.id_ = 0;
  }
  return *this;
}

void Context::Callback::reset() {
  if (id_ == 0) return;
  // Declared before the lock, so the mutex is released before a possibly last reference goes. If
  // end() has already taken the callbacks, the erase finds nothing and the function still runs.
  if (ContextPtr c = ctx_.lock()) {
    std::lock_guard<std::mutex> lock(c->mu_);
    c->callbacks_.erase(id_);
  }
  id_ = 0;
  ctx_.reset();
}

}  // namespace tq
