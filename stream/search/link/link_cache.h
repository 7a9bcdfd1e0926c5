// The resolve route's result cache: the encoded answer of a successful
// resolve, by the pasted link (trimmed, otherwise exact), for five minutes.
// A repeat within that time is answered byte for byte, media addresses
// included, without running yt-dlp again. Expired entries are dropped only
// when a store finds more than 500 entries. Safe for concurrent use: lookups
// share a reader-writer lock, stores take it alone.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/core/clock.h"

namespace tq::search {

class linkCache {
 public:
  explicit linkCache(Clock& clock = systemClock()) : clock_(clock) {}
  linkCache(const linkCache&) = delete;
  linkCache& operator=(const linkCache&) = delete;

  // The stored body while its entry has not expired.
  std::optional<std::string> cached(const std::string& link) const;
  // Stores the body for five minutes from now.
  void putCache(const std::string& link, std::string body);

  size_t size() const;

 private:
  struct linkCacheEntry {
    std::string body;
    std::chrono::steady_clock::time_point expires;
  };
  Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, linkCacheEntry, std::less<>> cache_;
};

}  // namespace tq::search
