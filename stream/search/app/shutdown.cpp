#include "search/app/shutdown.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/core/context.h"
#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/sys/program_start.h"

namespace tq::search {

namespace {

// Ends the process as the signal's default action would have.
[[noreturn]] void dieBy(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);  // delivered to this thread, which no longer blocks it
  ::_exit(128 + sig);
}

}  // namespace

void shutdownSignals::onShutdown(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

void shutdownSignals::runHooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    hooks = hooks_;
  }
  for (auto& hook : hooks) {
    try {
      hook();
    } catch (...) {
      logf("shutdown: {}", currentExceptionText());
    }
  }
}

std::shared_ptr<shutdownSignals> blockShutdownSignals() {
  auto signals = std::make_shared<shutdownSignals>();
  const sigset_t set = blockStopSignals();
  // The waiting thread inherits the block, as sigwait requires.
  std::thread([signals, set] {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    signals->runHooks();
    dieBy(sig);
  }).detach();
  return signals;
}

void answerWaitingAtShutdown(shutdownSignals& signals, std::weak_ptr<http::Server> server) {
  signals.onShutdown([server = std::move(server)] {
    if (auto s = server.lock()) s->answerWaiting(Context::withTimeout(Context::background(), kWaitingAnswersGrace));
  });
}

}  // namespace tq::search
