// Orderly stop on SIGINT, SIGTERM and SIGHUP: the signals are blocked in the
// starting thread (so every thread started later inherits the block) and
// taken by one dedicated thread with sigwait, which runs the registered hooks
// (such as the library's last flush) as ordinary code, then ends the process
// the way the signal would have. No work ever runs in an async signal handler.
//
// Thread-safety: hooks may be added from any thread at any time; they run on
// the waiting thread, one after the other, in the order they were added.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/http/server.h"

namespace tq::search {

class shutdownSignals {
 public:
  // Runs before the process ends on SIGINT, SIGTERM or SIGHUP.
  void onShutdown(std::function<void()> hook);

  // Runs every hook in order (an exception in one is logged and the rest
  // still run). The waiting thread calls it; tests may too.
  void runHooks();

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> hooks_;
};

// Blocks SIGINT, SIGTERM and SIGHUP (unless the process was started with
// it ignored) in the calling thread and starts the thread that waits for
// them. Call it first thing in main, before any other
// thread starts: a thread started earlier would keep the default action and could
// end the process without the hooks. On a signal the hooks run, then the
// signal is raised again with its default action (so the exit status says
// which signal ended the process).
std::shared_ptr<shutdownSignals> blockShutdownSignals();

// The longest the end waits for the answers below to be written.
inline constexpr std::chrono::seconds kWaitingAnswersGrace{1};

// Adds the hook that answers every request still waiting for a handler
// thread (none free, none could be started) busy before the process ends:
// its client gets a 503 to retry instead of a connection cut unanswered.
// The hook does not keep the server alive.
void answerWaitingAtShutdown(shutdownSignals& signals, std::weak_ptr<http::Server> server);

}  // namespace tq::search
