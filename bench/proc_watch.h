// A watch on a server process while a bench case runs, from outside: its
// RSS when the watch starts, and its threads and RSS sampled every
// millisecond from /proc. Where the kernel lets this process reset the
// peak RSS (VmHWM) at the start, the peak is read from there too, so a peak
// between two samples is not missed. One object per case; it samples on a
// thread of its own until end().
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "raw_requests.h"

namespace tq::bench {

class procWatch {
 public:
  explicit procWatch(pid_t pid)
      : pid_(pid),
        restRss_(e2e::procFigures(pid).rssKiB),
        peakReset_(e2e::resetPeakRss(pid)),
        thread_([this] {
          while (!stop_) {
            const e2e::ProcFigures f = e2e::procFigures(pid_);
            peakThreads_ = std::max(peakThreads_.load(), f.threads);
            peakRss_ = std::max(peakRss_.load(), f.rssKiB);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~procWatch() { end(); }
  procWatch(const procWatch&) = delete;
  procWatch& operator=(const procWatch&) = delete;

  // Stops sampling; the peaks stand from then on.
  void end() {
    if (stop_.exchange(true)) return;
    thread_.join();
    if (peakReset_) peakRss_ = std::max(peakRss_.load(), e2e::procFigures(pid_).hwmKiB);
  }
  int64_t restRssKiB() const { return restRss_; }
  int peakThreads() const { return peakThreads_; }
  int64_t peakRssKiB() const { return peakRss_; }

 private:
  const pid_t pid_;
  const int64_t restRss_;
  const bool peakReset_;
  std::atomic<bool> stop_{false};
  std::atomic<int> peakThreads_{0};
  std::atomic<int64_t> peakRss_{0};
  std::thread thread_;  // last: it reads the members above
};

}  // namespace tq::bench
