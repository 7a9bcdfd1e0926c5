// ResultCache: the one in-memory map from a text key to a list of cards with
// an expiry time, shared by every search path of the server, together with
// the single-flight claims that let one fetch serve every concurrent caller
// of the same key, and the sweeper that drops long-expired entries.
//
// Thread-safety: every method may be called from any thread. The map has a
// reader-writer lock and the claim table its own mutex; no method holds both,
// and nobody waits on a claim under either. A stored card list is shared by
// every reader and is never changed after it is stored: readers that want to
// drop, reorder or add cards copy it first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/oneshot.h"
#include "search/model/card.h"

namespace tq::search {

// A stored list of cards, shared read-only by every reader.
using CardListPtr = std::shared_ptr<const std::vector<card>>;

class ResultCache;

// One caller's part in a single-flight claim, from `ResultCache::claim`.
// The first claimer fetches and then releases; releasing also happens when
// the claim is destroyed, so a claim cannot stay open after a failure or an
// exception. Followers wait for the signal and then read the cache.
// Move-only. REQUIRES: the cache outlives the claim.
class FlightClaim {
 public:
  FlightClaim(FlightClaim&& o) noexcept;
  FlightClaim& operator=(FlightClaim&& o) noexcept;
  FlightClaim(const FlightClaim&) = delete;
  FlightClaim& operator=(const FlightClaim&) = delete;
  ~FlightClaim() { release(); }

  // True for the caller that opened the claim and must fetch.
  bool first() const { return first_; }
  // The claim's one-shot signal; raised once when the first claimer releases.
  const std::shared_ptr<OneShot>& signal() const { return signal_; }
  // Waits until the signal is raised (true) or ctx ends (false).
  bool wait(const ContextPtr& ctx) const { return signal_->wait(ctx); }
  // For the first claimer: raises the signal and closes the claim. Does
  // nothing for a follower, or when already released.
  void release();

 private:
  friend class ResultCache;
  FlightClaim(ResultCache* cache, std::string key, std::shared_ptr<OneShot> signal, bool first)
      : cache_(cache), key_(std::move(key)), signal_(std::move(signal)), first_(first) {}

  ResultCache* cache_;
  std::string key_;
  std::shared_ptr<OneShot> signal_;
  bool first_;
};

class ResultCache {
 public:
  // The lifetime used when the configured one is zero or negative.
  static constexpr std::chrono::minutes kDefaultTtl{45};
  // How long an expired entry stays readable before a sweep may drop it.
  static constexpr std::chrono::hours kKeepExpired{24};
  // The bytes of cards kept (cardBytes); past it the entries stored longest
  // ago go first. Every distinct query a visitor sends stores its cards for a
  // day and more, so without a bound the memory would follow the visitors.
  static constexpr size_t kByteBudget = 128u << 20;
  // The sweeper's period, and every how many ticks it sweeps the cache.
  static constexpr std::chrono::seconds kSweepEvery{60};
  static constexpr uint64_t kCacheSweepTicks = 5;

  // `ttl` is the configured entry lifetime; the clock decides freshness.
  explicit ResultCache(std::chrono::nanoseconds ttl, const Clock& clock = systemClock(),
                       size_t byteBudget = kByteBudget);
  ResultCache(const ResultCache&) = delete;
  ResultCache& operator=(const ResultCache&) = delete;

  // The configured lifetime and the one entries actually get.
  std::chrono::nanoseconds ttl() const { return ttl_; }
  std::chrono::nanoseconds effectiveTtl() const;

  // The stored list when the key is present and fresh (an empty list is a
  // hit with no cards); nullptr otherwise.
  CardListPtr getCached(const std::string& key) const;
  // The stored list when the key is present with at least one card, fresh or
  // expired; nullptr otherwise.
  CardListPtr getAny(const std::string& key) const;
  // Stores the list under the key, fresh for the effective lifetime from
  // now, replacing any earlier entry. Past the byte budget the entries stored
  // longest ago are dropped; the new one stays even when it alone is larger.
  void putCached(const std::string& key, std::vector<card> cards);

  // The single-flight claim for key. With no claim open, opens one and
  // answers first() == true: the caller fetches, stores with putCached when
  // the result is to be shared, and releases (the claim's destructor does it
  // at the latest). With a claim open, answers first() == false and the same
  // signal: the caller waits (with its own deadline), then reads getAny.
  // When the key is already fresh in the cache (another claimer stored it
  // between the caller's miss and this claim), the caller is a follower
  // whose signal is already raised, so one fetch serves every caller.
  FlightClaim claim(const std::string& key);
  // Raises and forgets the open claim of key when `signal` is that claim's
  // signal; anything else (no claim open, or a newer claim than the caller's)
  // is left alone, so a late or repeated release never ends someone else's
  // claim.
  void release(const std::string& key, const std::shared_ptr<OneShot>& signal);
  // True while a claim is open for key.
  bool claimed(const std::string& key) const;

  // Removes every entry that expired more than 24 hours ago; answers how
  // many were removed.
  size_t sweepExpired();
  // One tick of the sweeper (ticks count from 1): sweeps the jobs, and on
  // every fifth tick also the cache.
  void evictTick(uint64_t tick, const std::function<void()>& sweepJobs);
  // The sweeper: a tick every `every` (the first one `every` after the
  // start) until ctx ends. Runs as its own background task.
  void evictLoop(const ContextPtr& ctx, const std::function<void()>& sweepJobs,
                 std::chrono::nanoseconds every = kSweepEvery);

  // The number of entries, fresh and expired, and the bytes their cards count.
  size_t size() const;
  size_t bytes() const;

  // Visits every entry in no particular order under the read lock, with the
  // time it was stored, until `visit` answers false. `visit` must not call
  // back into this cache.
  void forEachEntry(const std::function<bool(const CardListPtr& cards, SteadyTime storedAt)>& visit) const;

  // The clock entries are timed by (tests move it).
  const Clock& clock() const { return clock_; }

 private:
  struct cacheEntry {
    CardListPtr cards;
    SteadyTime stored;
    SteadyTime expires;
    uint64_t seq = 0;  // the entry's place in storeOrder_
    size_t bytes = 0;
  };
  using entryMap = std::map<std::string, cacheEntry>;
  // Removes the entry from every table; its cards go to `dropped`, to be
  // freed outside the lock. REQUIRES: mu_ held for writing.
  entryMap::iterator eraseLocked(entryMap::iterator it, std::vector<CardListPtr>& dropped);

  const std::chrono::nanoseconds ttl_;
  const Clock& clock_;
  const size_t byteBudget_;

  mutable std::shared_mutex mu_;
  entryMap cache_;
  std::map<uint64_t, std::string> storeOrder_;  // seq -> key, oldest first
  uint64_t nextSeq_ = 1;
  size_t bytes_ = 0;

  mutable std::mutex flightMu_;
  std::map<std::string, std::shared_ptr<OneShot>> inflight_;
};

// The key of a search answer in the cache: the canonical kind, a zero byte,
// the lower-cased query.
std::string searchKey(std::string_view kind, std::string_view query);

}  // namespace tq::search
