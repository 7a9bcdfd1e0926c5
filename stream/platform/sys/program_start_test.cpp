#include "platform/sys/program_start.h"

#include <signal.h>

#include <stdexcept>

#include <gtest/gtest.h>

namespace tq {
namespace {

TEST(ProgramStart, AnExceptionEscapingTheBodyEndsWithOneLineAndStatusOne) {
  EXPECT_EXIT(runGuarded("prog", []() -> int { throw std::runtime_error("eventfd: Too many open files"); }),
              ::testing::ExitedWithCode(1), "prog: eventfd: Too many open files\n");
  EXPECT_EQ(runGuarded("prog", [] { return 7; }), 7);
}

TEST(ProgramStart, AHangUpIsAStopSignalLikeInterruptAndTerminate) {
  const sigset_t set = stopSignals();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) EXPECT_EQ(sigismember(&set, sig), 1) << sig;
  EXPECT_EQ(sigismember(&set, SIGPIPE), 0);
}

}  // namespace
}  // namespace tq
