// The heap's freed memory. The allocator keeps the blocks a thread frees in
// that thread's arena for reuse, and gives a page back to the system only at
// an arena's top. A handler that renders a large answer (thousands of small
// blocks) so leaves the process that much larger after the answer is gone,
// and a burst of them, each on a thread of its own, leaves the burst's peak
// resident for good.
//
// Thread-safety: any thread.
#pragma once

#include <atomic>
#include <functional>

namespace tq {

// Gives every whole free page of every arena back to the system now. It
// walks the whole heap, taking each arena's lock in turn: for after work
// that built something large, not after every request.
void giveFreedHeapBack();

// Gives the freed heap back on behalf of many threads, one pass at a time.
// A thread that asks while a pass runs leaves it to the thread running it,
// which makes one more pass once its own is done: a burst of asks costs two
// passes, not one each, and no thread waits for another's pass.
class HeapGiveBack {
 public:
  // `pass` gives the heap back; tests count it.
  explicit HeapGiveBack(std::function<void()> pass = giveFreedHeapBack) : pass_(std::move(pass)) {}
  HeapGiveBack(const HeapGiveBack&) = delete;
  HeapGiveBack& operator=(const HeapGiveBack&) = delete;

  // Returns after a pass of its own, or at once when a pass is running.
  void ask();

 private:
  const std::function<void()> pass_;
  std::atomic<bool> wanted_{false};
  std::atomic<bool> running_{false};
};

}  // namespace tq
