// The check both programs get under descriptor limits too small to start:
// each limit either lets the program come up (it listens) or ends start-up
// with the program's own log line and exit status 1, never with an uncaught
// exception (SIGABRT). Test code only.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "auth_e2e_support.h"

namespace tq::e2e {

// Runs the program (`argvFor(port, dir)`, with `envFor(dir)`, where `dir`
// is a fresh folder for each run) once per limit through prlimit. A limit at which the test build's sanitizers end it first (see
// endedBySanitizer) shows nothing; when every limit does, the test is
// skipped.
inline void expectCleanStartUpUnderLimits(std::initializer_list<int> limits,
                                          const std::function<std::vector<std::string>(int port, const TempDir& dir)>& argvFor,
                                          const std::function<std::vector<std::string>(const TempDir&)>& envFor) {
  const std::string prlimit = findProgram("prlimit");
  TQ_REQUIRE_PEER(!prlimit.empty(), "prlimit");
  int judged = 0;
  for (int limit : limits) {
    SCOPED_TRACE(limit);
    TempDir dir;
    Child child;
    const std::string outcome = startUnderDescriptorLimit(
        child, prlimit, limit, [&](int port) { return argvFor(port, dir); }, envFor(dir), dir.path() + "/log.txt");
    if (outcome == "listening" || outcome == "sanitizer") continue;
    ++judged;
    EXPECT_EQ(outcome, "exit status 1") << child.log();
    EXPECT_TRUE(endsWithALogLine(child.log())) << child.log();
  }
  if (judged == 0) GTEST_SKIP() << "the sanitizers ran out of descriptors first at every limit";
}

}  // namespace tq::e2e
