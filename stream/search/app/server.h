// The search server's process-wide state: built once at start-up, shared by
// every handler, never replaced. Each member guards itself (or is read-only
// after start-up); see the member's own type for its locking.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/http/answer_builds.h"
#include "search/access/auth.h"
#include "search/archive/archive.h"
#include "search/browse/browse_cache.h"
#include "search/catalogue/theromdepot.h"
#include "search/catalogue/vimm.h"
#include "search/discover/archive_shelves.h"
#include "search/discover/discover.h"
#include "search/discover/shelf_resolve.h"
#include "search/discover/warmer.h"
#include "search/indexer/indexer_client.h"
#include "search/library/library.h"
#include "search/metadata/igdb.h"
#include "search/metadata/tmdb.h"
#include "search/model/result_cache.h"
#include "search/provider/provider.h"
#include "search/search/search_endpoint.h"
#include "search/search/search_job.h"

namespace tq::search {

class linkService;

struct server {
  // Indexer manager base address (trailing "/" removed) and key; an empty key
  // turns torrent search off.
  std::string prowlarrURL;
  std::string apiKey;
  // Result cache lifetime.
  std::chrono::nanoseconds ttl{std::chrono::minutes(45)};
  // The result cache with its single-flight claims (built with ttl).
  std::unique_ptr<ResultCache> cache;
  // Progressive search jobs, by id and by search key.
  jobStore jobs;
  // Encoded answers of repeated cache hits.
  renderedHits hits;
  // The indexer manager client: tiers, tier cache and circuit breaker.
  std::unique_ptr<IndexerClient> indexer;
  // Per-user watchlist and progress, opened from LIBRARY_PATH.
  std::unique_ptr<libraryStore> library;
  // The two local game catalogues, loaded at start-up.
  std::unique_ptr<vimmStore> vimm;
  std::unique_ptr<depotStore> depot;
  // TMDB (artwork, lists, genres) and the one Internet Archive search client.
  std::shared_ptr<tmdbClient> tmdb;
  std::unique_ptr<ArchiveClient> archive;
  // IGDB game shelves, and the resolution of shelves with the process-wide
  // gate of archive title lookups.
  std::unique_ptr<igdbClient> igdb;
  std::unique_ptr<shelfResolver> resolver;
  // The discovery shelves' cache (its own lock).
  discoverCache discover;
  // The cache warmer: searches shelf titles ahead of the users.
  std::unique_ptr<warmer> warm;
  // The archive shelves' page fetch (discovery shelves and browse rows).
  std::unique_ptr<archiveShelves> shelves;
  // Browse rows and counts (its own lock).
  browseCache browse;
  // The provider registry: media managers, addons, game providers, media
  // servers and the linear engine, in registration order.
  Registry providers;
  // Sign-in configuration and owner policy; read-only after start-up.
  authConfig auth;
  // The bound on large answers being built at once, one place per usable
  // CPU as start-up found them: such builds are CPU-bound.
  std::unique_ptr<http::AnswerBuilds> builds;
  // The link routes' service: egress, yt-dlp runner, signing key, limiter,
  // cache and outcome counts (each guarded by its own lock).
  std::shared_ptr<linkService> link;
};

}  // namespace tq::search
