/*
 * Checks that a caller blocked in the gate gets room when the clock earns a token or a pass comes
 * back, and leaves without it when its wait or its context ends. OneWaiting takes the only room on
 * the test's thread, starts an Entry thread behind it and waits for the gate to count that thread.
 * Each case then makes one change and looks at what the waiter got.
 */
#include "search/metadata/tmdb_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/core/oneshot.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;

// Waits (boundedly) until `done` holds.
template <class F>
void waitUntil(F done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
}

// Enters the gate on a thread of its own; `returned` is raised when it has.
struct Entry {
  std::optional<tmdbGate::Pass> pass;
  OneShot returned;
  // Declared last so that pass and returned exist before the thread writes them; pass is read only
  // after returned has fired.
  std::thread th;
  Entry(tmdbGate& gate, ContextPtr ctx = Context::background()) : th([this, &gate, ctx] {
    pass = gate.enter(ctx);
    returned.fire();
  }) {}
  ~Entry() { th.join(); }
  bool ended() { return returned.waitUntil(std::chrono::steady_clock::now() + 10s); }
};

// One caller holds a pass while another waits behind it.
struct OneWaiting {
  FakeClock clock;
  tmdbGate gate;
  std::optional<tmdbGate::Pass> held;
  ContextPtr ctx = Context::withCancel(Context::background());
  std::unique_ptr<Entry> waiter;  // last: joined before the rest goes

  explicit OneWaiting(tmdbLimits limits) : gate(withClock(limits, clock)) {
    held = gate.enter(Context::background());
    waiter = std::make_unique<Entry>(gate, ctx);
    waitUntil([&] { return gate.waiting() == 1; });
  }
  static tmdbLimits withClock(tmdbLimits limits, const Clock& clock) {
    limits.clock = &clock;
    return limits;
  }
};

TEST(TmdbGateWait, AWaiterGetsRoomWhenTheClockOrAPassGivesItAndGivesUpOtherwise) {
  struct Case {
    const char* name;
    tmdbLimits limits;
    std::function<void(OneWaiting&)> then;
    bool gets;
  };
  // A call costs 1 s / 40 = 25 ms of credit, and the held pass spent the only token, so advancing
  // 25 ms earns exactly one more.
  const tmdbLimits oneToken{.inFlight = 8, .perSecond = 40, .burst = 1, .maxWait = 1s};
  // The bucket has tokens to spare, so the waiter lacks only the place in flight and moving the
  // clock cannot let it in.
  const tmdbLimits onePlace{.inFlight = 1, .perSecond = 1000, .burst = 100, .maxWait = 1s};
  const Case cases[] = {
      {"the clock earns the next token", oneToken, [](OneWaiting& w) { w.clock.advance(25ms); }, true},
      {"a place in flight is given back", onePlace, [](OneWaiting& w) { w.held.reset(); }, true},
      {"the clock passes the wait", onePlace, [](OneWaiting& w) { w.clock.advance(1s); }, false},
      {"the context ends", onePlace, [](OneWaiting& w) { w.ctx->cancel(); }, false},
  };
  for (const auto& c : cases) {
    OneWaiting w(c.limits);
    ASSERT_TRUE(w.held) << c.name;
    ASSERT_EQ(w.gate.waiting(), 1u) << c.name;
    c.then(w);
    ASSERT_TRUE(w.waiter->ended()) << c.name;
    EXPECT_EQ(w.waiter->pass.has_value(), c.gets) << c.name;
    EXPECT_EQ(w.gate.waiting(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace tq::search
