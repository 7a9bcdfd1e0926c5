// Bearer tokens: clients that cannot keep the session cookie (television apps,
// scripts) send an access token of the identity provider, which we do not read
// ourselves but ask the provider's userinfo endpoint about. Successful answers
// are kept for five minutes per token, so a revoked token keeps working for at
// most that long. A failure is never kept, but a request asks about its token
// once however many checks it passes through, and requests that ask about
// the same token at the same time share one call.
//
// bearerCache is safe for concurrent use: lookups share a reader lock, stores
// and sweeps take it exclusively, and no lock is held during the network call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/core/context.h"
#include "platform/core/singleflight.h"
#include "platform/http/request.h"
#include "search/access/auth.h"

namespace tq::search {

inline constexpr std::chrono::minutes kBearerCacheLifetime{5};
inline constexpr std::chrono::seconds kUserinfoDeadline{6};
inline constexpr std::size_t kBearerSweepAbove = 512;
// The most of a userinfo reply that is read; a longer one does not decode.
inline constexpr std::size_t kUserinfoBodyLimit = 1 << 20;

struct bearerEntry {
  session sess;
  std::chrono::steady_clock::time_point expires;
};

// What one userinfo call told of a token: its session, or none. `decided`
// is false when the call ended with the request that made it rather than
// with an answer, which tells the requests that shared it nothing.
struct userinfoAnswer {
  std::optional<session> sess;
  bool decided = true;
};

// Token text (exactly as taken from the header) -> the identity it stands for,
// and the userinfo calls running now, by token.
class bearerCache {
 public:
  // The cached session, while its entry has not expired at `now`.
  std::optional<session> lookup(const std::string& token, std::chrono::steady_clock::time_point now) const;
  // Stores the entry; when the map then holds more than 512 entries, every
  // entry expired at `now` is removed.
  void store(const std::string& token, bearerEntry entry, std::chrono::steady_clock::time_point now);
  std::size_t size() const;

  // Runs `call` for token, unless a call for token is running: then waits
  // for that one's answer under ctx (nothing when ctx ends first).
  std::optional<userinfoAnswer> shareCall(const ContextPtr& ctx, const std::string& token,
                                          const std::function<userinfoAnswer()>& call);
  // Requests sharing the call running for token, its starter included (0
  // when none runs).
  std::size_t callers(const std::string& token) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, bearerEntry> entries_;
  SingleFlight<std::string, userinfoAnswer> calls_;
};

// The token of an "Authorization: Bearer ..." header (the scheme in any case),
// trimmed; "" when there is none.
std::string bearerToken(const http::Request& r);

// The identity provider's userinfo endpoint, found from the issuer.
std::string userinfoURL(const authConfig& cfg);

// The session a bearer token stands for, from the cache or from the userinfo
// endpoint (at most 6 seconds, and no longer than the request), shared with
// every request that asks about the same token meanwhile. Any failure is
// simply no session, and is neither logged nor cached beyond the request:
// the answer is noted in r.ctx, so later checks of the same request ask
// nobody.
std::optional<session> sessionFromBearer(const authConfig& cfg, http::Request& r);
// What sessionFromBearer would answer without calling the endpoint: known
// when there is no token, its session is cached, the request has asked
// already, or there is no client to ask with.
localSession sessionFromBearerCache(const authConfig& cfg, const http::Request& r);

}  // namespace tq::search
