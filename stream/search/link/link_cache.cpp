/*
 * Keeps answers in two maps that must change together: one finds an entry by its link, the other
 * lists the same entries by order of storing. A lookup changes neither, so a shared lock is enough
 * for it, and an expired entry is merely reported as a miss. Removal happens during stores, which
 * also keep the byte count in step.
 */
#include "search/link/link_cache.h"

#include <mutex>

namespace tq::search {

namespace {

using namespace std::chrono_literals;

constexpr auto kEntryLife = 5min;
// Time a visitor needs to use an address answered from the cache.
constexpr auto kAddressMargin = 1min;
constexpr size_t kSweepAbove = 500;

}  // namespace

SharedBytes linkCache::cached(const std::string& link) const {
  const auto now = clock_.steadyNow();
  const SystemTime wall = clock_.now();
  std::shared_lock lock(mu_);
  auto it = cache_.find(link);
  // An entry is good up to and including its expiry instant.
  if (it == cache_.end() || now > it->second.expires) return nullptr;
  if (const auto& dies = it->second.addressesExpire; dies && wall + kAddressMargin >= *dies) return nullptr;
  return it->second.body;
}

// The size is subtracted and the order entry removed first, because both are read through the
// iterator that the last line invalidates.
void linkCache::erase(entryMap::iterator it) {
  bytes_ -= it->first.size() + it->second.body->size();
  order_.erase(it->second.seq);
  cache_.erase(it);
}

void linkCache::putCache(const std::string& link, SharedBytes body,
                         std::optional<SystemTime> addressesExpire) {
  const auto now = clock_.steadyNow();
  const size_t cost = link.size() + body->size();
  std::unique_lock lock(mu_);
  if (auto old = cache_.find(link); old != cache_.end()) erase(old);
  // With the default bound of 64 MiB, the largest entry kept is 8 MiB including its link.
  if (cost > maxBytes_ / 8) return;
  if (cache_.size() > kSweepAbove) {
    for (auto it = cache_.begin(); it != cache_.end();) {
      // Erasing invalidates the iterator, so the next one is taken first.
      auto next = std::next(it);
      if (now > it->second.expires) erase(it);
      it = next;
    }
  }
  while (!order_.empty() && bytes_ + cost > maxBytes_) erase(order_.begin()->second);
  // Sequence numbers only grow, so the first element of order_ is the oldest entry. Storing a link
  // again gives it a new number and makes it the newest.
  const uint64_t seq = nextSeq_++;
  auto [it, _] = cache_.emplace(link, linkCacheEntry{std::move(body), now + kEntryLife, addressesExpire, seq});
  order_.emplace(seq, it);
  bytes_ += cost;
}

size_t linkCache::size() const {
  std::shared_lock lock(mu_);
  return cache_.size();
}

size_t linkCache::bytes() const {
  std::shared_lock lock(mu_);
  return bytes_;
}

}  // namespace tq::search
