#include "search/search/health.h"

#include <string>

#include "search/access/owner.h"
#include "search/app/server.h"
#include "search/base/json_reply.h"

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
  if (h.keyless) w.field("detail", "PROWLARR_API_KEY is not set; torrent search is disabled");
  if (h.breakerOpen) w.field("indexerBreaker", "open");
  w.field("owner", h.owner);
  w.field("prowlarr", h.prowlarr);
  w.field("theromdepot", h.depot);
  w.field("vimm", h.vimm);
  w.endObject();
}

}  // namespace

bool probeProwlarr(server& s, const ContextPtr& ctx) {
  if (!s.indexer) return false;
  http::ClientRequest req;
  req.url = s.prowlarrURL + "/api/v1/health";
  req.header.set("X-Api-Key", s.apiKey);
  // The body is not wanted: a limit of nothing stops the transfer at the head.
  auto resp = s.indexer->plainClient().send(ctx, req, 0);
  return resp && resp->status == 200;
}

const char* ownerState(const server& s) {
  if (!s.auth.enabled()) return "no-sign-in";
  return ownerConfigured(s.auth) ? "configured" : "not-configured";
}

void handleHealth(server& s, http::ResponseWriter& w, http::Request& r) {
  healthReply h;
  h.cachedQueries = s.cache ? static_cast<int64_t>(s.cache->size()) : 0;
  h.owner = ownerState(s);
  h.vimm = vimmStats(s.vimm.get());
  h.depot = depotStats(s.depot.get());
  if (s.apiKey.empty()) {
    h.keyless = true;
    h.prowlarr = "not-configured";
  } else {
    h.prowlarr = probeProwlarr(s, Context::withTimeout(r.ctx, kHealthProbeDeadline)) ? "ok" : "down";
    h.breakerOpen = s.indexer && s.indexer->indexerBreaker().open();
  }
  writeJSON(w, 200, h);
}

}  // namespace tq::search
