#include "platform/sys/heap.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/core/log.h"
#include "platform/core/task.h"

namespace tq {

bool mapLargeBlocksApart() { return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapLargeBlock)) == 1; }

void giveFreedHeapBack() { (void)::malloc_trim(0); }

namespace {

// The second figure of /proc/self/statm, in bytes; 0 when unreadable.
size_t residentBytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  unsigned long size = 0, pages = 0;
  if (std::sscanf(text, "%lu %lu", &size, &pages) != 2) return 0;
  return static_cast<size_t>(pages) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

HeapGauge processHeapGauge() {
  return {residentBytes, [] { return static_cast<size_t>(::mallinfo2().fordblks); }};
}

bool HeapGiveBackRule::due(std::chrono::steady_clock::time_point now, const HeapGauge& gauge) {
  if (lastPass_ && now - *lastPass_ < kHeapPassGap) return false;
  const size_t resident = gauge.resident();
  if (resident >= residentAfter_ + kHeapGainWorthAPass) gap_ = kHeapPassGap;  // grown again since
  if (lastPass_ && now - *lastPass_ < gap_) return false;
  if (gauge.freeHeap() < kFreeHeapWorthAPass) return false;
  residentBefore_ = resident;
  return true;
}

void HeapGiveBackRule::passed(std::chrono::steady_clock::time_point now, const HeapGauge& gauge) {
  lastPass_ = now;
  residentAfter_ = gauge.resident();
  const bool gave = residentAfter_ + kHeapGainWorthAPass <= residentBefore_;
  gap_ = gave ? kHeapPassGap : std::min(gap_ * 2, kHeapPassGapMost);
}

HeapGiveBackLoop::HeapGiveBackLoop(Options o) : stop_(Context::withCancel(Context::background())) {
  // As every background task runs: a failure inside is logged, never the
  // end of the process. A loop that cannot start leaves the heap as the
  // allocator keeps it.
  try {
    spawn("heap give-back", [o = std::move(o), stop = stop_, ended = &ended_] {
      // Fired however the loop ends; the destructor waits for it.
      struct fireAtEnd {
        OneShot* signal;
        ~fireAtEnd() { signal->fire(); }
      } atEnd{ended};
      HeapGiveBackRule rule;
      while (!stop->waitFor(o.every)) {
        try {
          if (!rule.due(o.clock->steadyNow(), o.gauge)) continue;
          o.pass();
          rule.passed(o.clock->steadyNow(), o.gauge);
        } catch (...) {
          logf("heap give-back: {}", currentExceptionText());
        }
      }
    });
  } catch (const std::exception& e) {
    logf("heap give-back: not started: {}", e.what());
    ended_.fire();
  }
}

HeapGiveBackLoop::~HeapGiveBackLoop() {
  stop_->cancel();
  ended_.wait();
}

}  // namespace tq
