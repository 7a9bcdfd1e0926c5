// The browse cache: pages of browse rows, each kept for a lifetime under its
// row key, limit and page, and the item count of every browse category. It
// also holds the HTTP client of the count refresh (90-second whole-request
// time-out), which lives as long as the counts do.
//
// Thread-safe: one reader-writer lock guards rows and counts; copies are
// taken under the read lock, so no caller builds anything while holding it.
// The number of stored rows is bounded, because clients choose keys, limits
// and pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/http/client.h"
#include "search/model/shelf.h"
#include "search/model/systems.h"

namespace tq::search {

// A stored page of a row and whether a further page exists.
struct browsePageHit {
  discoverRow row;
  bool more = false;
};

class browseCache {
 public:
  // At most this many row pages are kept; a store beyond it first drops the
  // expired rows, then the rows closest to expiry.
  static constexpr size_t kRowLimit = 1000;
  static constexpr std::chrono::minutes kSweepEvery{10};

  explicit browseCache(const Clock* clock = nullptr, size_t rowLimit = kRowLimit);
  browseCache(const browseCache&) = delete;
  browseCache& operator=(const browseCache&) = delete;

  // The stored page when present and not expired.
  std::optional<browsePageHit> row(const std::string& key) const;
  // Stores the page for `lifetime` from now.
  void putRow(const std::string& key, std::chrono::nanoseconds lifetime, discoverRow row, bool more);
  // Drops every expired page; returns how many went.
  size_t sweep();
  // sweep() every `every` until `stop` ends.
  void sweepLoop(const ContextPtr& stop, std::chrono::nanoseconds every = kSweepEvery);
  size_t rowCount() const;

  // A copy of every count.
  systemCounts allCounts() const;
  // Copies the given counts in; keys not given keep their values.
  void putCounts(const systemCounts& counts);

  // The client of the archive counts.
  http::HttpClient& countClient() { return countClient_; }

 private:
  struct stored {
    discoverRow row;
    bool more = false;
    std::chrono::steady_clock::time_point expiry;
  };
  const Clock& clock() const { return clock_ ? *clock_ : systemClock(); }
  // Both require the write lock.
  size_t dropExpired(std::chrono::steady_clock::time_point now);
  void makeRoom(std::chrono::steady_clock::time_point now);

  const Clock* clock_;
  const size_t rowLimit_;
  mutable std::shared_mutex mu_;
  std::map<std::string, stored, std::less<>> rows_;
  systemCounts counts_;
  http::HttpClient countClient_;
};

// The row cache key: the row key, a NUL, the limit, a NUL, the page.
std::string rowCacheKey(std::string_view rowKey, int64_t limit, int64_t page);

}  // namespace tq::search
