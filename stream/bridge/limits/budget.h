// A monthly byte budget kept in a small JSON state file ({"month","used"}).
// Charges are atomic additions and never wait for a lock; one lock makes the
// month and the count one snapshot for persist() and rollover(), another
// keeps two writes of the file from overlapping (they share NAME.tmp).
// All operations are safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace tq::bridge {

// "2025-03": the UTC year and month of a time.
std::string monthOf(SystemTime t);

class Budget {
 public:
  // Starts at 0 for the current month, then loads the file (a missing,
  // damaged or other month's file leaves 0).
  Budget(std::string path, int64_t cap, const Clock& clock = systemClock());
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  int64_t cap() const { return cap_; }
  int64_t used() const { return used_.load(std::memory_order_relaxed); }
  // Spent when used has reached the cap. Work already running goes on; only
  // new work is refused.
  bool spent() const { return used() >= cap_; }
  void charge(int64_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
  std::string month() const;
  const std::string& path() const { return path_; }

  // A new month starts counting at 0.
  void rollover();
  // Writes the state file atomically and synced (NAME.tmp renamed over NAME,
  // its directory created first). A failure leaves the old file in place.
  // Writes of one budget take turns, each with the count as it is when its
  // turn comes, so the last one to return has written the newest count whole.
  Status persist() const;
  // Every minute: rollover, then persist, logging a failed write (the next
  // tick tries again); returns when ctx ends.
  void persistLoop(const ContextPtr& ctx);

 private:
  void load();

  const std::string path_;
  const int64_t cap_;
  const Clock& clock_;
  std::atomic<int64_t> used_{0};
  mutable std::mutex mu_;  // month_, and the snapshot of month_ and used_
  std::string month_;
  mutable std::mutex writeMu_;  // held across one write of the file
};

}  // namespace tq::bridge
