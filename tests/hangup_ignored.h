// The check both programs get when started under nohup (SIGHUP ignored
// before exec, as from a shell that is then left): a hang-up is dropped and
// the program goes on answering. Test code only.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/eventually.h"
#include "platform/testing/own_listener.h"

namespace tq::e2e {

// Whether a SIGHUP sent to process `pid` waits in its pending set: neither
// taken by a thread nor dropped yet.
inline bool hangUpPending(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGHUP - 1))) != 0;
  }
  return false;
}

// Sends SIGHUP to `pid`, a program started under nohup. Once the signal is
// no longer pending (a program that took it as a stop has begun to stop),
// `answers()` must hold and the process must still run.
inline void expectHangUpIgnored(pid_t pid, const std::function<bool()>& answers) {
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  ASSERT_TRUE(tq::testing::eventually([&] { return !hangUpPending(pid); })) << "the hang-up stays pending";
  EXPECT_TRUE(answers()) << "no answer after the hang-up";
  EXPECT_FALSE(tq::testing::hasExited(pid)) << "the hang-up ended the process";
}

}  // namespace tq::e2e
