// Every thread start of the task helpers (spawn, forEachBounded, TaskPool),
// of the WebSocket runtime and of the HTTP server's handler pool passes
// here first. A thread start
// can fail (EAGAIN under a task or pids limit, exactly when the machine is
// loaded); tests make it fail on purpose here, at a chosen start, to show
// that callers survive it. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

namespace tq::detail {

// Whose starts a refusal reaches. The handler threads are refused apart, so
// that a test refusing task threads still has its fake servers answer.
enum class StartKind { task, handler };

// Called right before a thread is started. Throws std::system_error
// (resource_unavailable_try_again), as a refused std::thread start does,
// when starts of this kind are being refused.
void checkThreadStart(StartKind kind = StartKind::task);

// For tests only (see platform/testing/thread_starts.h): from now on the
// first `allowed` starts of this kind go through and every later one is
// refused; nullopt lets every start through again. Either way the count of
// refused starts begins again at 0.
void refuseThreadStartsAfter(std::optional<size_t> allowed, StartKind kind = StartKind::task);
// Starts of this kind refused since the last refuseThreadStartsAfter.
size_t refusedThreadStarts(StartKind kind = StartKind::task);
// For tests only: `hook` runs in every start of this kind that the refusal
// lets through, right before the thread is made; it may block, and what it
// throws fails the start. An empty hook removes it.
void setThreadStartHook(std::function<void()> hook, StartKind kind);

// Called first on every thread spawn() started, before its function runs.
// Tests make a thread's body fail here (setThreadBodyHook), to show that
// what waits on a thread survives it ending before it did its work.
void enterThreadBody();
// For tests only: `hook` runs there on every spawned thread; it may block,
// and what it throws ends that thread's body (as a task's failure, logged)
// before its function runs. An empty hook removes it.
void setThreadBodyHook(std::function<void()> hook);

}  // namespace tq::detail
