// The indexer client: torrent search through a Prowlarr indexer manager. The
// manager's indexers are split into a fast and a slow tier by their average
// response time; a tiered search answers with the fast tier within seconds
// and lets the slow tier land later through a callback, and one plain search
// over every indexer is the fallback. Results become cards, one per work.
// The client also holds the circuit breaker that the search jobs consult.
//
// Thread-safety: one IndexerClient serves any number of concurrent searches.
// The tier cache has its own mutex, held only to read or store it, never
// across a request; the breaker guards itself; the HTTP clients are safe for
// concurrent use. Configuration is read-only after construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/task_pool.h"
#include "platform/http/client.h"
#include "platform/json/decode.h"
#include "search/indexer/breaker.h"
#include "search/indexer/torrent_result.h"
#include "search/model/card.h"
#include "search/model/result_cache.h"

namespace tq::search {

// The most of one Prowlarr answer that is read. A search asks each indexer
// for at most 200 results of a kilobyte or two, some 400 KiB an indexer
// answering in full, so tens of indexers stay far below it; the indexer list
// (each indexer's definition, tens of kilobytes) and its statistics are
// smaller still.
inline constexpr size_t kProwlarrSearchBodyLimit = 32u << 20;
inline constexpr size_t kProwlarrListBodyLimit = 16u << 20;
// The most results of one search kept: a hundred indexers each answering
// its full 200. Results the cards would skip (not a torrent, no title, no
// magnet link) are left out as they are read and do not count.
inline constexpr size_t kMaxProwlarrResults = 20'000;
// The most indexers kept of the indexer list and of the statistics.
inline constexpr size_t kMaxIndexers = 10'000;

// Fixed errors that callers test for with Error::is.
extern const ErrorKind errNoIndexers;           // "no indexer configured"
extern const ErrorKind errIndexersUnreachable;  // "indexer backend unreachable"

struct prowlarrCategory {
  int64_t id = 0;
  std::string name;
};

// One element of the manager's search answer; other members are ignored.
struct prowlarrResult {
  std::string title;  // the release name
  std::string indexer;
  int64_t size = 0;
  int64_t seeders = 0;
  int64_t leechers = 0;
  std::string protocol;
  std::string publishDate;
  std::string magnetUrl;
  std::string guid;
  std::string infoHash;
  std::vector<prowlarrCategory> categories;

  // The members the magnet choice, the category groups and the adult test read.
  torrentResult torrent() const;
};

Status readJson(const json::Node& v, prowlarrCategory& c);
Status readJson(const json::Node& v, prowlarrResult& r);

// The results of a search answer that can become a source, at most
// kMaxProwlarrResults of them; a cut is logged.
Result<std::vector<prowlarrResult>> readSearchAnswer(std::string_view body);

// Indexer ids of the two tiers, each ascending.
struct indexerTiers {
  std::vector<int64_t> fast;
  std::vector<int64_t> slow;
};

// The category ids a search of this kind is restricted to (none: no
// restriction). The kind goes through the media vocabulary first.
std::vector<int64_t> categoriesFor(std::string_view kind);
// The card kind of a result from its first category in a known range:
// "game", "video", "audio", "comic", "book", or "other".
std::string kindOf(const prowlarrResult& result);
// Torrent results with a usable magnet link and a title grouped into cards by
// their release key, sources ranked, cards by seeders (highest first) and
// then title.
std::vector<card> buildCards(const std::vector<prowlarrResult>& results);

// The fast cards of a tiered search, shared between the caller and the slow
// tier's merge. A caller that changes them does so inside `with`, so the merge
// sees every change finished before it and never one half made. Do no
// network work inside `with`: the slow tier waits for it.
class sharedCards {
 public:
  explicit sharedCards(std::vector<card> cards) : cards_(std::move(cards)) {}
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    return fn(cards_);
  }
  std::vector<card> snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cards_;
  }
  // The slow tier's merge reads the cards through this: from then on what
  // the merge hands on supersedes the fast cards alone.
  std::vector<card> takeForMerge() {
    std::lock_guard<std::mutex> lock(mu_);
    merged_ = true;
    return cards_;
  }
  // Runs fn on the cards unless the merge has read them already; answers
  // whether it ran. A caller that stores the fast cards does so inside fn,
  // so its store can never land after the merge's and replace it.
  template <class F>
  bool unlessMerged(F&& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    if (merged_) return false;
    fn(cards_);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<card> cards_;
  bool merged_ = false;
};
using SharedCardsPtr = std::shared_ptr<sharedCards>;

struct tieredResult {
  SharedCardsPtr fast;          // never null
  bool slowPending = false;  // a slow-tier task is running
  bool slowRefused = false;  // there is a slow tier, but its task could not start
};

// Deadlines and lifetimes of the indexer calls. The defaults are the
// production values; tests shorten them.
struct indexerTimings {
  std::chrono::nanoseconds tierDeadline = std::chrono::seconds(5);
  std::chrono::nanoseconds fastDeadline = std::chrono::seconds(8);
  std::chrono::nanoseconds slowDeadline = std::chrono::seconds(45);
  std::chrono::nanoseconds aggregateDeadline = std::chrono::seconds(30);
  std::chrono::nanoseconds tierCacheLife = std::chrono::minutes(10);
  std::chrono::nanoseconds clientTimeout = std::chrono::seconds(50);
};

class IndexerClient {
 public:
  // An indexer whose average response time is above this is slow.
  static constexpr int64_t kSlowAboveMs = 3500;
  // Slow-tier searches running at once, and waiting for a worker; past that
  // a search goes without its slow tier.
  static constexpr size_t kSlowTierThreads = 16;
  static constexpr size_t kSlowTierQueue = 256;

  // `baseUrl` is the manager's address without trailing "/"; an empty
  // `apiKey` turns torrent search off. `clock` times the tier cache and the
  // breaker.
  IndexerClient(std::string baseUrl, std::string apiKey, const Clock& clock = systemClock(),
                indexerTimings timings = {});
  IndexerClient(const IndexerClient&) = delete;
  IndexerClient& operator=(const IndexerClient&) = delete;

  const std::string& prowlarrURL() const { return baseUrl_; }
  const std::string& apiKey() const { return apiKey_; }
  bool configured() const { return !apiKey_.empty(); }

  // The breaker of the search jobs' indexer stage.
  breaker& indexerBreaker() { return breaker_; }
  const breaker& indexerBreaker() const { return breaker_; }

  // The client without a time-out of its own (aggregate search, health
  // probe); the caller's deadline bounds each call.
  http::HttpClient& plainClient() { return plainClient_; }

  // GET of base + path with the key, reading at most `bodyLimit`; a 200
  // answer decoded as JSON into out.
  template <class T>
  Status prowlarrJSON(const ContextPtr& ctx, std::string_view path, T& out, size_t bodyLimit);

  // The tier split, from the cache while it is fresh.
  Result<indexerTiers> tiers(const ContextPtr& ctx);
  // One search restricted to the given indexers (all when `ids` is empty).
  Result<std::vector<card>> searchTier(const ContextPtr& ctx, const std::vector<int64_t>& ids,
                                       std::string_view q, std::string_view kind);
  // One search over every indexer, with its own 30-second deadline.
  Result<std::vector<card>> searchProwlarrAggregate(const ContextPtr& ctx, std::string_view q,
                                                    std::string_view kind);
  // The fast tier now; the slow tier, when there is one, on a background task
  // that outlives the caller's context and hands the merged fast and slow
  // cards to `onFull` (when given) once it brought at least one card.
  // `onFull` runs on that task. When the slow tier's workers are all taken
  // the answer says so (slowRefused) and nothing runs in the background.
  Result<tieredResult> searchTiered(const ContextPtr& ctx, std::string_view q, std::string_view kind,
                                    std::function<void(std::vector<card>)> onFull);
  // The warmer's search: tiered, with the slow tier's merge stored in `cache`
  // under the search key; the aggregate search when tiering fails. Never
  // consults the breaker.
  Result<SharedCardsPtr> searchProwlarr(const ContextPtr& ctx, std::string_view q, std::string_view kind,
                                     ResultCache& cache);

 private:
  std::string searchUrl(std::string_view q, std::string_view kind, const std::vector<int64_t>* ids) const;
  Result<std::string> getBody(const ContextPtr& ctx, std::string_view path, size_t bodyLimit);

  const std::string baseUrl_;
  const std::string apiKey_;
  const Clock& clock_;
  const indexerTimings timings_;

  // Shared with the slow-tier tasks, which may outlive the client object.
  std::shared_ptr<http::HttpClient> prowlarrClient_;
  http::HttpClient plainClient_;
  breaker breaker_;
  // The slow-tier tasks; they hold what they need themselves, not the client.
  TaskPool slowTier_{"slow tier", kSlowTierThreads, kSlowTierQueue};

  std::mutex ixMu_;  // guards ixCache_ and ixExpires_
  indexerTiers ixCache_;
  std::chrono::steady_clock::time_point ixExpires_{};  // the epoch at start: never fresh
};

template <class T>
Status IndexerClient::prowlarrJSON(const ContextPtr& ctx, std::string_view path, T& out, size_t bodyLimit) {
  auto body = getBody(ctx, path, bodyLimit);
  if (!body) return fail(body.error());
  return json::decodeFirst(*body, out, json::budgetFor(bodyLimit));
}

}  // namespace tq::search
