// The home screen's shelves (/api/discover): TMDB lists, IGDB game shelves
// and Internet Archive shelves, each entry resolved to something playable or
// marked with its availability, with the torrent indexer's state. A built
// answer is kept for hours in the discovery cache, which suggestions and the
// cache warmer also read.
//
// Thread-safety: the cache has its own reader-writer lock and stores lists
// that are never changed afterwards; a build runs on the request's handler
// with its own tasks and touches the cache only to store its result.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/singleflight.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/writer.h"
#include "search/discover/shelf_resolve.h"
#include "search/metadata/igdb.h"
#include "search/metadata/tmdb.h"
#include "search/model/shelf.h"

namespace tq::search {

// One TMDB shelf: its key, title and TMDB path.
struct discoverSource {
  std::string_view key;
  std::string_view title;
  std::string_view path;
};

// The TMDB shelves in display order.
const std::vector<discoverSource>& discoverSources();

// The answer of /api/discover, written with its keys sorted.
struct discoverReply {
  indexerState indexer;
  std::vector<discoverRow> rows;
};

void writeJson(json::JsonWriter& w, const discoverReply& r);

// What a request is answered with: a stored answer (X-Cache HIT) or a
// fresh build's (MISS).
struct discoverAnswer {
  discoverReply reply;
  bool cached = false;
};

// The last stored discovery answer, and the build in progress. Starts empty
// (and stale).
class discoverCache {
 public:
  using RowListPtr = std::shared_ptr<const std::vector<discoverRow>>;
  // Requests that miss at once share one build; discovery has one answer,
  // so one key.
  using buildFlight = SingleFlight<int, discoverAnswer>;
  static constexpr int kBuildKey = 0;

  discoverCache() = default;
  discoverCache(const discoverCache&) = delete;
  discoverCache& operator=(const discoverCache&) = delete;

  // The stored answer when `now` is before its expiry and it has rows.
  std::optional<discoverReply> fresh(SteadyTime now) const;
  // The stored answer, fresh or not.
  discoverReply stored() const;
  // The stored rows, fresh or not (suggestions and the warmer read these).
  std::vector<discoverRow> rows() const;
  // Replaces the stored answer.
  void store(std::vector<discoverRow> rows, indexerState indexer, SteadyTime expires);

  buildFlight& builds() { return builds_; }

 private:
  mutable std::shared_mutex mu_;  // guards the three members below
  RowListPtr rows_ = std::make_shared<const std::vector<discoverRow>>();
  indexerState indexer_;
  SteadyTime expires_{};
  buildFlight builds_;
};

// What a build draws on. Absent sources give no shelves.
struct discoverDeps {
  tmdbClient* tmdb = nullptr;
  igdbClient* igdb = nullptr;
  shelfResolver* resolver = nullptr;
  // The first page of every archive shelf with this many entries each.
  std::function<std::vector<discoverRow>(const ContextPtr& ctx, int perShelf)> archiveShelves;
  // Run on a task of its own after an answer was stored (the cache warmer's
  // refill).
  std::function<void()> afterStore;
  const Clock* clock = nullptr;  // nullptr: the system clock
  // The build's own deadline.
  std::chrono::nanoseconds deadline = std::chrono::seconds(20);
};

// Entries per archive shelf of the home screen.
inline constexpr int kDiscoverArchivePerShelf = 24;
// How long a stored answer is served: short while a configured indexer is
// unreachable, so its entries are checked again soon, and for a build cut
// short by its deadline, so the missing shelves are tried again soon without
// every request paying for a full build meanwhile.
inline constexpr std::chrono::minutes kDiscoverLifetime{180};
inline constexpr std::chrono::minutes kDiscoverLifetimeIndexerDown{10};

// One build: every source at once, assembled in shelf order and resolved.
// `complete` is false when the build's deadline cut it short.
struct discoverBuild {
  discoverReply reply;
  bool complete = true;
};
discoverBuild buildDiscover(const discoverDeps& deps);

// Serves /api/discover from the cache or a fresh build. The build runs
// under its own deadline, not the request's: a client that goes away does
// not cut it short for the next one. Requests that miss while a build runs
// wait for its answer (each for at most the build deadline from its own
// arrival) instead of building again. A build cut short by its deadline is
// stored for the short lifetime only, so one slow source neither leaves a
// partial home screen for hours nor makes every request wait for it.
// Always 200, with X-Cache HIT or MISS.
void serveDiscover(discoverCache& cache, const discoverDeps& deps, http::ResponseWriter& w, http::Request& r);

}  // namespace tq::search
