// The health endpoint: whether the indexer manager answers, how many searches
// the cache holds, the size of the two game catalogues, the owner state and
// whether the indexer breaker is open. Open to everyone; always 200.
//
// Thread-safety: safe from many request threads; it only reads the server's
// members through their own locked operations, and probes the indexer
// manager without holding any lock.
#pragma once

#include <chrono>

#include "platform/core/context.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace tq::search {

struct server;

// How long the indexer probe may take.
inline constexpr std::chrono::seconds kHealthProbeDeadline{8};

// True when GET <prowlarr>/api/v1/health with the key answers 200 before
// ctx ends; any other status, a transport failure or the deadline is false.
bool probeProwlarr(server& s, const ContextPtr& ctx);

// "no-sign-in", "configured" or "not-configured".
const char* ownerState(const server& s);

void handleHealth(server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace tq::search
