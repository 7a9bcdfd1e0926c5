/*
 * Keeps browse pages with an expiry each, and the category counts beside them, under one shared
 * mutex. Reads copy out under the shared lock, while putRow, sweep and putCounts take it
 * exclusively. An expired page may stay in the map until a sweep or a store into a full cache
 * removes it, but row() no longer returns it.
 */
#include "search/browse/browse_cache.h"

#include <mutex>

#include <fmt/format.h>

namespace tq::search {

// A limit of 0 is raised to 1, because makeRoom's loop would otherwise go on to erase from an
// empty map.
browseCache::browseCache(const Clock* clock, size_t rowLimit)
    : clock_(clock),
      rowLimit_(rowLimit < 1 ? 1 : rowLimit),
      countClient_(http::ClientOptions{.timeout = std::chrono::seconds(90)}) {}

std::optional<browsePageHit> browseCache::row(const std::string& key) const {
  const auto now = clock().steadyNow();
  std::shared_lock lock(mu_);
  auto it = rows_.find(key);
  // A page is still served at the exact instant of its expiry, the same test dropExpired uses. An
  // expired one is not erased here, as only the shared lock is held.
  if (it == rows_.end() || now > it->second.expiry) return std::nullopt;
  return browsePageHit{it->second.row, it->second.more};
}

size_t browseCache::dropExpired(std::chrono::steady_clock::time_point now) {
  const size_t before = rows_.size();
  for (auto it = rows_.begin(); it != rows_.end();) {
    // erase returns the entry after the removed one, so the loop must not advance again.
    it = now > it->second.expiry ? rows_.erase(it) : std::next(it);
  }
  return before - rows_.size();
}

void browseCache::makeRoom(std::chrono::steady_clock::time_point now) {
  dropExpired(now);
  // With a limit of 3 and live pages expiring at 10, 5 and 20, the page at 5 goes. Each removal
  // scans the whole map.
  while (rows_.size() >= rowLimit_) {
    auto soonest = rows_.begin();
    for (auto it = rows_.begin(); it != rows_.end(); ++it) {
      if (it->second.expiry < soonest->second.expiry) soonest = it;
    }
    rows_.erase(soonest);
  }
}

void browseCache::putRow(const std::string& key, std::chrono::nanoseconds lifetime, discoverRow row, bool more) {
  const auto now = clock().steadyNow();
  const auto expiry = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(lifetime);
  std::unique_lock lock(mu_);
  // Replacing a stored key does not grow the map, so it comes before the limit check and evicts
  // nothing.
  if (auto it = rows_.find(key); it != rows_.end()) {
    it->second = stored{std::move(row), more, expiry};
    return;
  }
  if (rows_.size() >= rowLimit_) makeRoom(now);
  rows_.emplace(key, stored{std::move(row), more, expiry});
}

size_t browseCache::sweep() {
  const auto now = clock().steadyNow();
  std::unique_lock lock(mu_);
  return dropExpired(now);
}

// The wait comes first, so the first sweep runs one interval after the start.
void browseCache::sweepLoop(const ContextPtr& stop, std::chrono::nanoseconds every) {
  while (!stop->waitFor(every)) sweep();
}

size_t browseCache::rowCount() const {
  std::shared_lock lock(mu_);
  return rows_.size();
}

systemCounts browseCache::allCounts() const {
  std::shared_lock lock(mu_);
  return counts_;
}

void browseCache::putCounts(const systemCounts& counts) {
  std::unique_lock lock(mu_);
  for (const auto& [key, n] : counts) counts_.insert_or_assign(key, n);
}

std::string rowCacheKey(std::string_view rowKey, int64_t limit, int64_t page) {
  std::string key(rowKey);
  // The NULs keep the numbers apart: without them, limit 1 with page 23 and limit 12 with page 3
  // would both end in "123".
  key.push_back('\0');
  key += fmt::format("{}", limit);
  key.push_back('\0');
  key += fmt::format("{}", page);
  return key;
}

}  // namespace tq::search
