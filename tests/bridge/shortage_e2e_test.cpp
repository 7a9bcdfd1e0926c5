// The real tq-bridge under a descriptor limit too small to start: it ends
// with its own log line and exit status 1, never with an uncaught exception
// (SIGABRT); a limit just large enough may let it come up.
#include "../startup_shortage.h"
#include "bridge_e2e_support.h"

namespace tq::e2e {
namespace {

TEST(BridgeShortage, ATinyDescriptorLimitEndsStartUpWithStatusOne) {
  TQ_REQUIRE_NAMESPACE();
  expectCleanStartUpUnderLimits(
      {8, 12, 16, 24},
      [](int port, const TempDir& dir) {
        return std::vector<std::string>{TQ_BRIDGE_BIN, "-addr", "127.0.0.1:" + std::to_string(port), "-state",
                                        dir.path() + "/state/budget.json"};
      },
      [](const TempDir&) { return std::vector<std::string>{}; });
}

}  // namespace
}  // namespace tq::e2e
