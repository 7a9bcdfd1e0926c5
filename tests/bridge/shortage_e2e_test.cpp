// The real tq-bridge when descriptors run short at start-up: it ends with a
// log line and exit status 1.
#include <sys/wait.h>

#include "bridge_e2e_support.h"

namespace tq::e2e {
namespace {

// Under a descriptor limit too small to start, start-up ends with a log
// line and exit status 1, never with an uncaught exception (SIGABRT); a
// limit just large enough may let it come up. In the test build the
// sanitizers may end it first (see endedBySanitizer); such a limit shows
// nothing.
TEST(BridgeShortage, ATinyDescriptorLimitEndsStartUpWithStatusOne) {
  TQ_REQUIRE_NAMESPACE();
  const std::string prlimit = findProgram("prlimit");
  TQ_REQUIRE_PEER(!prlimit.empty(), "prlimit");
  int judged = 0;
  for (int limit : {8, 12, 16, 24}) {
    SCOPED_TRACE(limit);
    TempDir dir("tq-bridge-e2e");
    Child child;
    const std::string outcome = startUnderDescriptorLimit(
        child, prlimit, limit,
        [&](int port) {
          return std::vector<std::string>{TQ_BRIDGE_BIN, "-addr", "127.0.0.1:" + std::to_string(port), "-state",
                                          dir.path() + "/state/budget.json"};
        },
        {}, dir.path() + "/log.txt");
    if (outcome == "listening" || outcome == "sanitizer") continue;
    ++judged;
    EXPECT_EQ(outcome, "exit status 1") << child.log();
    EXPECT_TRUE(endsWithALogLine(child.log())) << child.log();
  }
  if (judged == 0) GTEST_SKIP() << "the sanitizers ran out of descriptors first at every limit";
}

}  // namespace
}  // namespace tq::e2e
