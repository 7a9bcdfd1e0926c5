// The resolve route's result cache: the encoded answer of a successful
// resolve, by the pasted link (trimmed, otherwise exact), for five minutes.
// A repeat within that time is answered byte for byte, media addresses
// included, without running yt-dlp again. Those addresses expire on the wall
// clock, which may step while the five minutes run on the monotonic one: an
// entry whose earliest address has expired, or expires within a minute,
// counts as a miss, so a hit never hands out a dead address. Expired entries
// (by the five minutes) are dropped when a store finds more than 500 entries.
// The entries together hold at most a byte bound (links and bodies
// counted): a store that would pass it drops the oldest entries first, and
// an answer above an eighth of the bound is not kept at all, so one huge
// answer cannot empty the cache.
// A body is kept as one shared block: a hit hands out that block itself,
// never a copy, so it can be sent as owned bytes that a slow client holds on
// the server's I/O side rather than on a handler thread.
// Safe for concurrent use: lookups share a reader-writer lock, stores take
// it alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/core/clock.h"
#include "platform/core/shared_bytes.h"

namespace tq::search {

// The byte bound of the production cache.
inline constexpr size_t kLinkCacheBytes = size_t{64} << 20;

class linkCache {
 public:
  explicit linkCache(Clock& clock = systemClock(), size_t maxBytes = kLinkCacheBytes)
      : clock_(clock), maxBytes_(maxBytes) {}
  linkCache(const linkCache&) = delete;
  linkCache& operator=(const linkCache&) = delete;

  // The stored body while its entry has not expired and its addresses have
  // more than a minute left on the wall clock; null otherwise.
  SharedBytes cached(const std::string& link) const;
  // Stores the body for five minutes from now, dropping the oldest entries
  // while the bound would be passed; addressesExpire is the wall-clock expiry
  // of the earliest media address in it (nothing: it carries none). A body
  // that with its link takes more than an eighth of the bound is not stored
  // (and an older entry of the link goes).
  // REQUIRES: body is not null and does not change afterwards.
  void putCache(const std::string& link, SharedBytes body,
                std::optional<SystemTime> addressesExpire = std::nullopt);

  size_t size() const;
  // Bytes of links and bodies held now.
  size_t bytes() const;

 private:
  struct linkCacheEntry {
    SharedBytes body;
    std::chrono::steady_clock::time_point expires;
    std::optional<SystemTime> addressesExpire;
    uint64_t seq;  // order of storing: the oldest goes first
  };
  using entryMap = std::map<std::string, linkCacheEntry, std::less<>>;
  // REQUIRES: mu_ held exclusively.
  void erase(entryMap::iterator it);

  Clock& clock_;
  const size_t maxBytes_;
  mutable std::shared_mutex mu_;
  entryMap cache_;
  std::map<uint64_t, entryMap::iterator> order_;  // by seq
  uint64_t nextSeq_ = 0;
  size_t bytes_ = 0;
};

}  // namespace tq::search
