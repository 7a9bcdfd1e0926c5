/*
 * Answers a health request by filling one flat record from the dependency pointers, then writing
 * it as JSON. Local figures are gathered first; the one network step, a blocking probe of the
 * indexer manager, comes after them and only when a key is set. What the probe finds changes
 * fields of the reply, not its status.
 */
#include "search/search/health.h"

#include <string>

#include "search/access/auth.h"
#include "search/access/owner.h"
#include "search/base/json_reply.h"
#include "search/catalogue/theromdepot.h"
#include "search/catalogue/vimm.h"
#include "search/indexer/indexer_client.h"
#include "search/model/result_cache.h"

namespace tq::search {

namespace {

// The reply; members in key order, as a key/value map writes them.
struct healthReply {
  int64_t cachedQueries = 0;
  bool keyless = false;
  bool breakerOpen = false;
  const char* owner = "";
  const char* prowlarr = "";
  catalogueStats depot;
  catalogueStats vimm;
};

void writeJson(json::JsonWriter& w, const healthReply& h) {
  w.beginObject();
  w.field("cachedQueries", h.cachedQueries);
  // Optional fields are left out when false, so a client tests for their presence rather than
  // their value.
  if (h.keyless) w.field("detail", "PROWLARR_API_KEY is not set; torrent search is disabled");
  if (h.breakerOpen) w.field("indexerBreaker", "open");
  w.field("owner", h.owner);
  w.field("prowlarr", h.prowlarr);
  w.field("theromdepot", h.depot);
  w.field("vimm", h.vimm);
  w.endObject();
}

}  // namespace

bool probeProwlarr(const healthDeps& deps, const ContextPtr& ctx) {
  if (!deps.indexer) return false;
  http::ClientRequest req;
  req.url = deps.prowlarrURL + "/api/v1/health";
  req.header.set("X-Api-Key", deps.apiKey);
  // The body is not wanted: a limit of nothing stops the transfer at the head.
  auto resp = deps.indexer->plainClient().send(ctx, req, 0);
  return resp && resp->status == 200;
}

const char* ownerState(const authConfig& auth) {
  // Sign-in being off wins: an owner that is configured anyway is not reported.
  if (!auth.enabled()) return "no-sign-in";
  return ownerConfigured(auth) ? "configured" : "not-configured";
}

void handleHealth(const healthDeps& deps, http::ResponseWriter& w, http::Request& r) {
  healthReply h;
  h.cachedQueries = deps.cache ? static_cast<int64_t>(deps.cache->size()) : 0;
  h.owner = ownerState(*deps.auth);
  h.vimm = vimmStats(deps.vimm);
  h.depot = depotStats(deps.depot);
  if (deps.apiKey.empty()) {
    h.keyless = true;
    h.prowlarr = "not-configured";
  } else {
    h.prowlarr = probeProwlarr(deps, Context::withTimeout(r.ctx, kHealthProbeDeadline)) ? "ok" : "down";
    // Read only with a key, so a breaker that opened stays hidden while the reply says
    // "not-configured".
    h.breakerOpen = deps.indexer && deps.indexer->indexerBreaker().open();
  }
  writeJSON(w, 200, h);
}

}  // namespace tq::search
