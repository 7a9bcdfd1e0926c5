// The heap's freed memory. The allocator keeps the blocks a request frees in
// its arenas for reuse, and gives a page back to the system only at an
// arena's top. A request that parses a large document on a thread of its own
// (thousands of small blocks, spread over the arenas of many threads) so
// leaves the process that much larger after it is gone, for good, and a burst
// of them leaves the burst's peak resident.
//
// Thread-safety: any thread; the allocator locks each arena in turn.
#pragma once

namespace tq {

// Gives every whole free page of every arena back to the system now. It walks
// the whole heap: for after a request that built something large, not after
// every request.
void giveFreedHeapBack();

// Gives the freed heap back when it goes out of scope, once asked to. Declared
// before a handler's other locals, it runs after they are destroyed, so what
// they held counts as freed.
class FreedHeapGiveBack {
 public:
  FreedHeapGiveBack() = default;
  FreedHeapGiveBack(const FreedHeapGiveBack&) = delete;
  FreedHeapGiveBack& operator=(const FreedHeapGiveBack&) = delete;
  ~FreedHeapGiveBack() {
    if (asked_) giveFreedHeapBack();
  }
  void ask() { asked_ = true; }

 private:
  bool asked_ = false;
};

}  // namespace tq
