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

// A hang-up stops the process like an interrupt or a termination, unless
// the process was started with it ignored (nohup): then it stays ignored.
TEST(ProgramStart, AHangUpIsAStopSignalLikeInterruptAndTerminateUnlessStartedIgnored) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &before), 0);
  const struct {
    void (*atStart)(int);
    int hangUpStops;
  } cases[] = {{SIG_DFL, 1}, {SIG_IGN, 0}};
  for (const auto& c : cases) {
    struct sigaction atStart {};
    atStart.sa_handler = c.atStart;
    sigemptyset(&atStart.sa_mask);
    ASSERT_EQ(::sigaction(SIGHUP, &atStart, nullptr), 0);
    const sigset_t set = stopSignals();
    EXPECT_EQ(sigismember(&set, SIGHUP), c.hangUpStops) << (c.atStart == SIG_IGN ? "ignored" : "default");
    for (int sig : {SIGINT, SIGTERM}) EXPECT_EQ(sigismember(&set, sig), 1) << sig;
    EXPECT_EQ(sigismember(&set, SIGPIPE), 0);
  }
  ::sigaction(SIGHUP, &before, nullptr);
}

}  // namespace
}  // namespace tq
