// The health endpoint: whether the indexer manager answers, how many searches
// the cache holds, the size of the two game catalogues, the owner state and
// whether the indexer breaker is open. Open to everyone; always 200.
//
// Thread-safety: safe from many request threads; it only reads what its
// dependency record points to through their own locked operations, and probes the indexer
// manager without holding any lock.
#pragma once

#include <chrono>
#include <string>

#include "platform/core/context.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace tq::search {

class IndexerClient;
class ResultCache;
class depotStore;
class vimmStore;
struct authConfig;

// What the health answer reads: pointers into the one server record (or a
// test's stand-ins), and the indexer manager's address and key.
struct healthDeps {
  std::string prowlarrURL;  // without a trailing "/"
  std::string apiKey;       // empty: torrent search is off
  IndexerClient* indexer = nullptr;
  const ResultCache* cache = nullptr;
  const vimmStore* vimm = nullptr;    // null: no catalogue
  const depotStore* depot = nullptr;  // null: no catalogue
  const authConfig* auth = nullptr;   // never null
};

// How long the indexer probe may take.
inline constexpr std::chrono::seconds kHealthProbeDeadline{8};

// True when GET <prowlarr>/api/v1/health with the key answers 200 before
// ctx ends; any other status, a transport failure or the deadline is false.
bool probeProwlarr(const healthDeps& deps, const ContextPtr& ctx);

// "no-sign-in", "configured" or "not-configured".
const char* ownerState(const authConfig& auth);

void handleHealth(const healthDeps& deps, http::ResponseWriter& w, http::Request& r);

}  // namespace tq::search
