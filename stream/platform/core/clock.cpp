/*
 * Provides the process-wide real clock, built once on first use, which reads the standard system
 * and steady clocks.
 */
#include "platform/core/clock.h"

namespace tq {

namespace {
class RealClock : public Clock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steadyNow() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

Clock& systemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace tq
