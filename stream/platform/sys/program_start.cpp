#include "platform/sys/program_start.h"

#include <pthread.h>

#include "platform/core/log.h"
#include "platform/core/task.h"

namespace tq {

void ignoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  struct sigaction hangUp {};
  if (::sigaction(SIGHUP, nullptr, &hangUp) != 0 || hangUp.sa_handler != SIG_IGN) sigaddset(&set, SIGHUP);
  return set;
}

sigset_t blockStopSignals() {
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int runGuarded(std::string_view program, const std::function<int()>& body) {
  try {
    return body();
  } catch (...) {
    // Other threads may be running: end at once, as fatalLine does, rather
    // than run the static destructors under them.
    fatalf("{}: {}", program, currentExceptionText());
  }
}

}  // namespace tq
