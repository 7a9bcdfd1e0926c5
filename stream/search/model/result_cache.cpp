#include "search/model/result_cache.h"

#include <utility>

#include "platform/text/case.h"
#include "search/base/schema.h"

namespace tq::search {

FlightClaim::FlightClaim(FlightClaim&& o) noexcept
    : cache_(std::exchange(o.cache_, nullptr)),
      key_(std::move(o.key_)),
      signal_(std::move(o.signal_)),
      first_(std::exchange(o.first_, false)) {}

FlightClaim& FlightClaim::operator=(FlightClaim&& o) noexcept {
  if (this != &o) {
    release();
    cache_ = std::exchange(o.cache_, nullptr);
    key_ = std::move(o.key_);
    signal_ = std::move(o.signal_);
    first_ = std::exchange(o.first_, false);
  }
  return *this;
}

void FlightClaim::release() {
  // Only the opener closes the claim, and only once; the cache pointer is
  // dropped so that a moved-from or released claim does nothing.
  if (!first_ || cache_ == nullptr) return;
  ResultCache* cache = std::exchange(cache_, nullptr);
  cache->release(key_, signal_);
}

ResultCache::ResultCache(std::chrono::nanoseconds ttl, const Clock& clock, size_t byteBudget)
    : ttl_(ttl), clock_(clock), byteBudget_(byteBudget) {}

std::chrono::nanoseconds ResultCache::effectiveTtl() const {
  if (ttl_ <= std::chrono::nanoseconds::zero()) return kDefaultTtl;
  return ttl_;
}

CardListPtr ResultCache::getCached(const std::string& key) const {
  const SteadyTime now = clock_.steadyNow();
  std::shared_lock lock(mu_);
  auto it = cache_.find(key);
  // Fresh while now is not after the expiry.
  if (it == cache_.end() || now > it->second.expires) return nullptr;
  return it->second.cards;
}

CardListPtr ResultCache::getAny(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end() || it->second.cards->empty()) return nullptr;
  return it->second.cards;
}

void ResultCache::putCached(const std::string& key, std::vector<card> cards) {
  const size_t bytes = cardListBytes(cards) + key.size();
  auto list = std::make_shared<const std::vector<card>>(std::move(cards));
  const SteadyTime now = clock_.steadyNow();
  const SteadyTime expires = now + std::chrono::duration_cast<SteadyTime::duration>(effectiveTtl());
  std::vector<CardListPtr> dropped;  // freed outside the lock
  std::unique_lock lock(mu_);
  if (auto old = cache_.find(key); old != cache_.end()) eraseLocked(old, dropped);
  const uint64_t seq = nextSeq_++;
  cache_.emplace(key, cacheEntry{std::move(list), now, expires, seq, bytes});
  storeOrder_.emplace(seq, key);
  bytes_ += bytes;
  // The oldest stored is the first to expire: every entry has one lifetime.
  while (bytes_ > byteBudget_ && storeOrder_.begin()->first != seq) {
    eraseLocked(cache_.find(storeOrder_.begin()->second), dropped);
  }
  lock.unlock();
}

ResultCache::entryMap::iterator ResultCache::eraseLocked(entryMap::iterator it, std::vector<CardListPtr>& dropped) {
  bytes_ -= it->second.bytes;
  storeOrder_.erase(it->second.seq);
  dropped.push_back(std::move(it->second.cards));
  return cache_.erase(it);
}

FlightClaim ResultCache::claim(const std::string& key) {
  auto signal = std::make_shared<OneShot>();
  {
    std::lock_guard lock(flightMu_);
    auto it = inflight_.find(key);
    if (it != inflight_.end()) return FlightClaim(this, key, it->second, false);
    inflight_.emplace(key, signal);
  }
  // A caller that missed the cache just before the previous claimer stored
  // its result and released would otherwise fetch the same key again. The
  // previous claimer stored before it released, and its release came before
  // this claim opened, so a look at the cache now sees what it stored. When
  // the key is fresh, close the claim at once and answer as a follower whose
  // signal is already raised: the caller reads the cache as any waiter does.
  // (The claim table's lock is not held here: the two locks never nest.)
  if (getCached(key) != nullptr) {
    release(key, signal);
    return FlightClaim(this, key, std::move(signal), false);
  }
  return FlightClaim(this, key, std::move(signal), true);
}

void ResultCache::release(const std::string& key, const std::shared_ptr<OneShot>& signal) {
  if (!signal) return;
  {
    std::lock_guard lock(flightMu_);
    auto it = inflight_.find(key);
    if (it == inflight_.end() || it->second != signal) return;
    inflight_.erase(it);
  }
  // Raised outside the lock: the waiters wake to a table that already lets a
  // newcomer open a fresh claim.
  signal->fire();
}

bool ResultCache::claimed(const std::string& key) const {
  std::lock_guard lock(flightMu_);
  return inflight_.count(key) != 0;
}

size_t ResultCache::sweepExpired() {
  const SteadyTime cutoff = clock_.steadyNow() - kKeepExpired;
  std::vector<CardListPtr> dropped;  // freed outside the lock
  std::unique_lock lock(mu_);
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.expires < cutoff) {
      it = eraseLocked(it, dropped);
    } else {
      ++it;
    }
  }
  lock.unlock();
  return dropped.size();
}

void ResultCache::evictTick(uint64_t tick, const std::function<void()>& sweepJobs) {
  if (sweepJobs) sweepJobs();
  if (tick % kCacheSweepTicks == 0) sweepExpired();
}

void ResultCache::evictLoop(const ContextPtr& ctx, const std::function<void()>& sweepJobs,
                            std::chrono::nanoseconds every) {
  // A ticker: the n-th tick is due n periods after the start, however long
  // the sweeps take.
  const SteadyTime start = std::chrono::steady_clock::now();
  for (uint64_t tick = 1;; ++tick) {
    const SteadyTime due = start + std::chrono::duration_cast<SteadyTime::duration>(every * tick);
    if (ctx->waitUntil(due)) return;
    evictTick(tick, sweepJobs);
  }
}

size_t ResultCache::size() const {
  std::shared_lock lock(mu_);
  return cache_.size();
}

size_t ResultCache::bytes() const {
  std::shared_lock lock(mu_);
  return bytes_;
}

void ResultCache::forEachEntry(const std::function<bool(const CardListPtr& cards, SteadyTime storedAt)>& visit) const {
  std::shared_lock lock(mu_);
  for (const auto& [key, entry] : cache_) {
    if (!visit(entry.cards, entry.stored)) return;
  }
}

std::string searchKey(std::string_view kind, std::string_view query) {
  std::string key = canonicalDomain(kind);
  key.push_back('\0');
  key += text::toLower(query);
  return key;
}

}  // namespace tq::search
