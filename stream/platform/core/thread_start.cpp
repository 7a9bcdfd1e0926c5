/*
 * Keeps one gate per kind of start and a separate hook for thread bodies. A start spends one of
 * its gate's permits or throws, then runs that gate's hook if one is set. Hooks are copied out
 * under their mutex and called after it is let go, so a hook that blocks holds up neither other
 * starts nor the setters.
 */
#include "platform/core/thread_start.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>

namespace tq::detail {
namespace {

struct Gate {
  // Starts still allowed; negative while nothing is refused.
  std::atomic<int64_t> startsLeft{-1};
  std::atomic<size_t> refused{0};
  std::atomic<bool> hooked{false};
  std::mutex hookMu;
  std::shared_ptr<const std::function<void()>> hook;
};

Gate taskGate, handlerGate;

std::atomic<bool> bodyHooked{false};
std::mutex bodyHookMu;
std::shared_ptr<const std::function<void()>> bodyHook;  // guarded by bodyHookMu

Gate& gateOf(StartKind kind) { return kind == StartKind::handler ? handlerGate : taskGate; }

}  // namespace

void checkThreadStart(StartKind kind) {
  Gate& g = gateOf(kind);
  int64_t left = g.startsLeft.load();
  // With 1 allowed, the first start swaps 1 for 0 and goes on; the next reads 0, counts itself and
  // throws. A failed exchange reloads left, so racing starts cannot spend the same permit.
  while (left >= 0) {
    if (left == 0) {
      ++g.refused;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread start refused");
    }
    if (g.startsLeft.compare_exchange_weak(left, left - 1)) break;
  }
  if (!g.hooked.load()) return;
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard<std::mutex> lock(g.hookMu);
    hook = g.hook;
  }
  if (hook) (*hook)();
}

void setThreadStartHook(std::function<void()> hook, StartKind kind) {
  Gate& g = gateOf(kind);
  std::lock_guard<std::mutex> lock(g.hookMu);
  // An empty function is stored as null, which also clears the flag; a start that already copied
  // the old hook still runs it.
  g.hook = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  g.hooked.store(g.hook != nullptr);
}

void enterThreadBody() {
  if (!bodyHooked.load()) return;
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard<std::mutex> lock(bodyHookMu);
    hook = bodyHook;
  }
  if (hook) (*hook)();
}

void setThreadBodyHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(bodyHookMu);
  bodyHook = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  bodyHooked.store(bodyHook != nullptr);
}

void refuseThreadStartsAfter(std::optional<size_t> allowed, StartKind kind) {
  Gate& g = gateOf(kind);
  g.refused.store(0);
  g.startsLeft.store(allowed ? static_cast<int64_t>(*allowed) : -1);
}

size_t refusedThreadStarts(StartKind kind) { return gateOf(kind).refused.load(); }

}  // namespace tq::detail
