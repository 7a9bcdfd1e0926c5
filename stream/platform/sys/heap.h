// The heap's freed memory. The allocator keeps the blocks a thread frees in
// that thread's arena for reuse, and gives a page back to the system only at
// an arena's top. A burst of large answers so leaves the burst's peak
// resident in the arenas of the threads that built them after the answers
// have gone.
//
// Giving it back is a pass over every arena under that arena's lock, which
// stalls every allocation in it meanwhile and, done after each answer, costs
// the answers more than their rendering. So one background thread per
// program looks now and then, and passes only when the allocator holds much
// free, seconds apart, and further apart while passes give back nothing.
//
// Thread-safety: giveFreedHeapBack() and the gauge's readings from any
// thread; a HeapGiveBackRule belongs to one thread; HeapGiveBackLoop is
// made and destroyed by one thread and runs on a task thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/oneshot.h"

namespace tq {

// How often the loop reads the process's resident size and the allocator's
// free heap (which takes each arena's lock for a moment).
inline constexpr std::chrono::seconds kHeapLookEvery{1};
// How much free heap the allocator must report for a pass.
inline constexpr size_t kFreeHeapWorthAPass = size_t{16} << 20;
// The least time between two passes: under a steady load of large answers
// the freed heap is taken again at once, and a pass only makes it fault in.
inline constexpr std::chrono::seconds kHeapPassGap{3};
// A pass that gives back less than this doubles the gap before the next, up
// to kHeapPassGapMost: the free heap it counts is given back already, or in
// pieces smaller than a page. One that gives back more, or growth of the
// process by as much since the last pass, brings the gap back to the least.
inline constexpr size_t kHeapGainWorthAPass = size_t{4} << 20;
inline constexpr std::chrono::seconds kHeapPassGapMost{60};

// Blocks of at least this size are mapped each on its own and unmapped as
// they are freed. The allocator would otherwise raise that size to the
// largest block freed so far (up to 32 MiB), so that after one large answer
// the next bodies of up to 32 MiB grow inside the arenas and stay resident
// there after they go, until a pass gives them back: four outside answers
// read at once held four times their limit seconds after. A fresh mapping
// costs its page faults, which a block this large repays.
inline constexpr size_t kHeapLargeBlock = size_t{4} << 20;

// Fixes the size above for the process; called once at start-up. False
// when the allocator refuses it (one that is not the system's).
bool mapLargeBlocksApart();

// Gives every whole free page of every arena back to the system now. It
// walks the whole heap, taking each arena's lock in turn: never on a
// request's thread.
void giveFreedHeapBack();

// What the rule reads. Tests inject their own.
struct HeapGauge {
  std::function<size_t()> resident;  // the process's resident bytes
  std::function<size_t()> freeHeap;  // the free bytes the allocator holds
};

// The process's own readings: VmRSS and the allocator's free bytes
// (mallinfo2).
HeapGauge processHeapGauge();

// When a pass is worth its cost. The allocator still counts free what a
// pass gave back, so much free heap alone would ask for a pass over the same
// chunks each time; the gap between passes grows while they give back
// nothing. Later frees can still make the free heap worth a pass without
// growing it (a freed piece joins free neighbours into whole pages), so the
// passes go on, rarely.
class HeapGiveBackRule {
 public:
  // Whether to pass now. Reads nothing while the gap since the last pass
  // runs.
  bool due(std::chrono::steady_clock::time_point now, const HeapGauge& gauge);
  // A pass ended at `now`; `gauge` reads what it left.
  void passed(std::chrono::steady_clock::time_point now, const HeapGauge& gauge);
  // The gap before the next pass.
  std::chrono::seconds gap() const { return gap_; }

 private:
  std::optional<std::chrono::steady_clock::time_point> lastPass_;
  std::chrono::seconds gap_ = kHeapPassGap;
  size_t residentBefore_ = 0;  // at the look that asked for the last pass
  size_t residentAfter_ = 0;   // as the last pass left it
};

// The background pass: looks every kHeapLookEvery until destroyed (or
// `stop` ends), and gives the freed heap back when the rule says so.
class HeapGiveBackLoop {
 public:
  // `pass` and the gauge run on the loop's thread; what they throw is logged
  // and the loop goes on.
  struct Options {
    HeapGauge gauge = processHeapGauge();
    std::function<void()> pass = giveFreedHeapBack;  // tests count it
    const Clock* clock = &systemClock();
    std::chrono::nanoseconds every = kHeapLookEvery;
  };

  explicit HeapGiveBackLoop(Options o);
  HeapGiveBackLoop() : HeapGiveBackLoop(Options{}) {}
  // Stops the loop and waits for a pass under way.
  ~HeapGiveBackLoop();
  HeapGiveBackLoop(const HeapGiveBackLoop&) = delete;
  HeapGiveBackLoop& operator=(const HeapGiveBackLoop&) = delete;

 private:
  const ContextPtr stop_;
  OneShot ended_;
};

}  // namespace tq
