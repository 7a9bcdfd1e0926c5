#include "search/link/link_cache.h"

#include <mutex>

namespace tq::search {

namespace {

using namespace std::chrono_literals;

constexpr auto kEntryLife = 5min;
constexpr size_t kSweepAbove = 500;

}  // namespace

std::optional<std::string> linkCache::cached(const std::string& link) const {
  const auto now = clock_.steadyNow();
  std::shared_lock lock(mu_);
  auto it = cache_.find(link);
  // An entry is good up to and including its expiry instant.
  if (it == cache_.end() || now > it->second.expires) return std::nullopt;
  return it->second.body;
}

void linkCache::putCache(const std::string& link, std::string body) {
  const auto now = clock_.steadyNow();
  std::unique_lock lock(mu_);
  if (cache_.size() > kSweepAbove) {
    std::erase_if(cache_, [&](const auto& entry) { return now > entry.second.expires; });
  }
  cache_[link] = linkCacheEntry{std::move(body), now + kEntryLife};
}

size_t linkCache::size() const {
  std::shared_lock lock(mu_);
  return cache_.size();
}

}  // namespace tq::search
