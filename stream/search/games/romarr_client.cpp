/*
 * Turns Romarr's JSON replies into records, writes the request bodies, and sets up the client that
 * carries both. A call builds its URL on the stored address, passes through auth for its headers
 * and goes to gameSend, which fills the record. The queue and wanted calls add one step: they log
 * what the list cap dropped and hand back only the items. Address, key and HTTP client are fixed
 * in the constructor.
 */
#include "search/games/romarr_client.h"

#include <chrono>

#include "platform/json/decode.h"
#include "platform/text/strings.h"

namespace tq::search {

using namespace std::chrono_literals;

tq::Status readJson(const tq::json::Node& v, romarrLibrary& l) {
  return tq::json::ObjectReader(v).field("name", l.name).field("ok", l.ok).done();
}
tq::Status readJson(const tq::json::Node& v, romarrClientStatus& c) {
  return tq::json::ObjectReader(v).field("name", c.name).field("configured", c.configured).field("ok", c.ok).done();
}
tq::Status readJson(const tq::json::Node& v, romarrDepStatus& d) {
  return tq::json::ObjectReader(v).field("configured", d.configured).field("ok", d.ok).done();
}
tq::Status readJson(const tq::json::Node& v, romarrCandidate& c) {
  return tq::json::ObjectReader(v)
      .field("id", c.id)
      .field("title", c.title)
      .field("indexer", c.indexer)
      .field("accepted", c.accepted)
      .field("reasons", c.reasons)
      .done();
}
tq::Status readJson(const tq::json::Node& v, romarrQueueItem& q) {
  return tq::json::ObjectReader(v)
      .field("game", q.game)
      .field("platform", q.platform)
      .field("state", q.state)
      .field("detail", q.detail)
      .done();
}
tq::Status readJson(const tq::json::Node& v, romarrWantedItem& w) {
  return tq::json::ObjectReader(v)
      .field("game", w.game)
      .field("platform", w.platform)
      .field("last_error", w.last_error)
      .done();
}

tq::Status readJson(const tq::json::Node& v, romarrSystemStatus& s) {
  return tq::json::ObjectReader(v)
      .field("version", s.version)
      .field("prowlarr", s.prowlarr)
      .field("qbittorrent", s.qbittorrent)
      .field("romm", s.romm)
      .field("libraries", s.libraries)
      .field("clients", s.clients)
      .field("ggrequestz", s.ggrequestz)
      .done();
}

// Items beyond kGameListCap are tallied in itemsLeftOut, which callers pass to gameLogCut. The
// found and accepted counts are Romarr's own figures, so they can be larger than the number of
// items kept.
tq::Status readJson(const tq::json::Node& v, romarrReleasePage& p) {
  return tq::json::ObjectReader(v)
      .field("found", p.found)
      .field("accepted", p.accepted)
      .field("items", tq::json::capped(p.items, kGameListCap, tq::json::KeepAll{}, &p.itemsLeftOut))
      .done();
}

tq::Status readJson(const tq::json::Node& v, romarrQueuePage& p) {
  return tq::json::ObjectReader(v)
      .field("items", tq::json::capped(p.items, kGameListCap, tq::json::KeepAll{}, &p.itemsLeftOut))
      .done();
}

tq::Status readJson(const tq::json::Node& v, romarrWantedPage& p) {
  return tq::json::ObjectReader(v)
      .field("items", tq::json::capped(p.items, kGameListCap, tq::json::KeepAll{}, &p.itemsLeftOut))
      .done();
}

tq::Status readJson(const tq::json::Node& v, romarrRequestResult& r) {
  return tq::json::ObjectReader(v).field("ok", r.ok).field("error", r.error).field("release", r.release).done();
}

void writeJson(tq::json::JsonWriter& w, const romarrGrabBody& b) {
  w.beginObject();
  w.field("id", b.id);
  w.endObject();
}

// Both fields are written even when empty; romarrProvider::Request refuses a blank game or
// platform before it gets this far.
void writeJson(tq::json::JsonWriter& w, const romarrGameBody& b) {
  w.beginObject();
  w.field("game", b.game);
  w.field("platform", b.platform);
  w.endObject();
}

// The client and the provider both take the name from here, so redirect refusals and health
// messages call the server the same thing.
std::string romarrName(const romarrConfig& cfg) { return cfg.Name.empty() ? "Romarr" : cfg.Name; }

romarrClient::romarrClient(const romarrConfig& cfg)
    : baseURL_(std::string(tq::text::trimRight(cfg.BaseURL, "/"))), apiKey_(cfg.APIKey), hc_(cfg.HTTPClient) {
  // A client given in the config is used as it is, with its own time-out and redirect rules; the
  // options below apply only to the one made here.
  if (!hc_) {
    // The key goes with every call: redirects only on this server, for reads.
    http::ClientOptions options;
    options.timeout = 90s;
    options.server = http::ConfiguredServer{romarrName(cfg), baseURL_};
    hc_ = std::make_shared<http::HttpClient>(std::move(options));
  }
}

void romarrClient::auth(http::ClientRequest& req) const {
  req.header.set("Accept", "application/json");
  // An empty key leaves the header out instead of sending it blank.
  if (!apiKey_.empty()) req.header.set("X-Api-Key", apiKey_);
}

// Makes a single request with no paging. A failure keeps its original error.
tq::Result<std::vector<romarrQueueItem>> romarrClient::queue(const ContextPtr& ctx) const {
  romarrQueuePage page;
  if (auto st = get(ctx, "/api/v1/queue", {}, kGameListLimit, &page); !st) return tq::fail(st.error());
  gameLogCut("romarr", "/api/v1/queue", page.itemsLeftOut);
  // The explicit move is needed: a member of a local is not moved implicitly, and the whole list
  // would be copied.
  return std::move(page.items);
}

tq::Result<std::vector<romarrWantedItem>> romarrClient::wanted(const ContextPtr& ctx) const {
  romarrWantedPage page;
  if (auto st = get(ctx, "/api/v1/wanted/missing", {}, kGameListLimit, &page); !st) return tq::fail(st.error());
  gameLogCut("romarr", "/api/v1/wanted/missing", page.itemsLeftOut);
  return std::move(page.items);
}

}  // namespace tq::search
