#include "search/app/shutdown.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace tq::search {
namespace {

using tq::testing::readText;
using tq::testing::TempDir;

TEST(ShutdownHooks, RunInOrderAndAFailingOneDoesNotStopTheRest) {
  shutdownSignals s;
  std::string ran;
  s.onShutdown([&] { ran += "a"; });
  s.onShutdown([&] { throw std::runtime_error("hook failed"); });
  s.onShutdown([&] { ran += "c"; });
  s.runHooks();
  EXPECT_EQ(ran, "ac");
}

// In a child process (signals are process-wide): block, register a hook that
// writes a file from a thread started after the block, then receive the
// signal. The child must run the hook and then die by that same signal.
TEST(ShutdownSignals, TheHooksRunThenTheProcessEndsByTheSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    const std::string marker = dir.path() + "/flushed";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto signals = blockShutdownSignals();
      signals->onShutdown([&] { std::ofstream(marker) << "flushed"; });
      // A thread started later inherits the block, so it never takes the
      // signal with the default action.
      std::thread worker([] { ::pause(); });
      worker.detach();
      ::kill(::getpid(), sig);
      // Only reached when the signal did not end the process.
      std::this_thread::sleep_for(std::chrono::seconds(20));
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << sig << ": exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(readText(marker), "flushed") << "signal " << sig;
  }
}

}  // namespace
}  // namespace tq::search
