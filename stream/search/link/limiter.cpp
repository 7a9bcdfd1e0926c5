/*
 * Counts requests per client without a timer for refills: each call works out from the bucket's
 * last refill how many tokens are due, then takes one. Sweeping runs apart from that, in a loop
 * that blocks its caller until the context ends, and shares the map and its mutex with the
 * callers.
 */
#include "search/link/limiter.h"

#include <algorithm>

#include "platform/http/client_address.h"

namespace tq::search {

namespace {

using namespace std::chrono_literals;

constexpr auto kSweepEvery = 10min;
constexpr auto kIdleBucket = 30min;

}  // namespace

ipLimiter::ipLimiter(int capacity, std::chrono::nanoseconds refill, Clock& clock)
    : capacity_(capacity), refill_(refill), clock_(clock) {}

bool ipLimiter::allow(const std::string& address) {
  const auto now = clock_.steadyNow();
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, fresh] = buckets_.try_emplace(http::clientKey(address));
  bucket& b = it->second;
  if (fresh) {
    // The first request is paid from the new bucket: a capacity of 8 leaves 7.
    b.tokens = capacity_ - 1;
    b.last = now;
    return true;
  }
  // With a refill of 20 seconds, 45 seconds give 2 tokens. A refill of zero never gives any back,
  // and the test also avoids dividing by it.
  const int64_t periods = refill_.count() > 0 ? (now - b.last) / refill_ : 0;
  // The clock is read before the lock, so another thread may have stored a later time; the
  // negative difference adds nothing.
  if (periods > 0) {
    b.tokens = static_cast<int>(std::min<int64_t>(b.tokens + periods, capacity_));
    b.last = now;
  }
  if (b.tokens <= 0) return false;
  --b.tokens;
  return true;
}

void ipLimiter::evict(std::chrono::nanoseconds idle) {
  const auto now = clock_.steadyNow();
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(buckets_, [&](const auto& entry) { return now - entry.second.last > idle; });
}

void ipLimiter::sweep(const ContextPtr& ctx) {
  while (!ctx->waitFor(kSweepEvery)) evict(kIdleBucket);
}

size_t ipLimiter::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buckets_.size();
}

}  // namespace tq::search
