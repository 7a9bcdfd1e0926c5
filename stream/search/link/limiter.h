// The per-client limiter of the resolve and music routes: a token bucket per
// client address. A new client may make `capacity` requests at once, then one
// per `refill`. A client is counted under http::clientKey of its address (an
// IPv6 client by its /64, an IPv4-mapped one as its IPv4 address). Buckets
// idle for half an hour are swept so the map cannot grow without bound. Safe
// for concurrent use: one mutex, held only for an update.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/core/clock.h"
#include "platform/core/context.h"

namespace tq::search {

class ipLimiter {
 public:
  ipLimiter(int capacity, std::chrono::nanoseconds refill, Clock& clock = systemClock());
  ipLimiter(const ipLimiter&) = delete;
  ipLimiter& operator=(const ipLimiter&) = delete;

  // Takes one token of the address's bucket; false when none is left. Only
  // whole refill periods give tokens back, and the part of a period already
  // passed is dropped when they do.
  bool allow(const std::string& address);

  // Removes every bucket last touched more than `idle` ago.
  void evict(std::chrono::nanoseconds idle);
  // Runs evict(30 minutes) every 10 minutes until ctx ends.
  void sweep(const ContextPtr& ctx);

  size_t size() const;

 private:
  struct bucket {
    int tokens = 0;
    std::chrono::steady_clock::time_point last;
  };
  const int capacity_;
  const std::chrono::nanoseconds refill_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, bucket> buckets_;
};
using ipLimiterPtr = std::shared_ptr<ipLimiter>;

}  // namespace tq::search
