// The Romarr client: Romarr is the owner's game acquisition manager. The
// client reads and posts JSON with the API key header and reports failures as
// the game-service errors of gameSend. The reply and request records, member
// names as on the wire, sit beside their JSON conversion.
//
// Read-only after construction; safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/client.h"
#include "platform/json/node.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/url/query.h"
#include "search/games/romm_client.h"

namespace tq::search {

struct romarrConfig {
  std::string ID;
  std::string Name;
  std::string BaseURL;
  std::string APIKey;
  std::shared_ptr<http::HttpClient> HTTPClient;  // may be null
};

// The display name of a Romarr server: the configured one, else "Romarr".
std::string romarrName(const romarrConfig& cfg);

// GET /api/v1/system/status.
struct romarrLibrary {
  std::string name;
  bool ok = false;
};
struct romarrClientStatus {
  std::string name;
  bool configured = false;
  bool ok = false;
};
struct romarrDepStatus {
  bool configured = false;
  bool ok = false;
};
tq::Status readJson(const tq::json::Node& v, romarrLibrary& l);
tq::Status readJson(const tq::json::Node& v, romarrClientStatus& c);
tq::Status readJson(const tq::json::Node& v, romarrDepStatus& d);
struct romarrSystemStatus {
  std::string version;
  bool prowlarr = false;
  bool qbittorrent = false;
  bool romm = false;
  std::vector<romarrLibrary> libraries;
  std::vector<romarrClientStatus> clients;
  std::optional<romarrDepStatus> ggrequestz;
};
tq::Status readJson(const tq::json::Node& v, romarrSystemStatus& s);

// GET /api/v1/release: the release candidates of a game.
struct romarrCandidate {
  std::string id;
  std::string title;
  std::string indexer;
  bool accepted = false;
  std::vector<std::string> reasons;
};
tq::Status readJson(const tq::json::Node& v, romarrCandidate& c);
// Each list below keeps at most kGameListCap items.
struct romarrReleasePage {
  int64_t found = 0;
  int64_t accepted = 0;
  std::vector<romarrCandidate> items;
  tq::json::ListTally itemsLeftOut;  // what the cap left out
};
tq::Status readJson(const tq::json::Node& v, romarrReleasePage& p);

// GET /api/v1/queue and GET /api/v1/wanted/missing.
struct romarrQueueItem {
  std::string game;
  std::string platform;
  std::string state;
  std::string detail;
};
struct romarrWantedItem {
  std::string game;
  std::string platform;
  std::string last_error;
};
tq::Status readJson(const tq::json::Node& v, romarrQueueItem& q);
tq::Status readJson(const tq::json::Node& v, romarrWantedItem& w);
struct romarrQueuePage {
  std::vector<romarrQueueItem> items;
  tq::json::ListTally itemsLeftOut;
};
struct romarrWantedPage {
  std::vector<romarrWantedItem> items;
  tq::json::ListTally itemsLeftOut;
};
tq::Status readJson(const tq::json::Node& v, romarrQueuePage& p);
tq::Status readJson(const tq::json::Node& v, romarrWantedPage& p);

// The answer of a grab or a request.
struct romarrRequestResult {
  bool ok = false;
  std::string error;
  std::string release;
};
tq::Status readJson(const tq::json::Node& v, romarrRequestResult& r);

// POST /api/v1/release/grab and POST /api/request bodies.
struct romarrGrabBody {
  std::string id;
};
struct romarrGameBody {
  std::string game;
  std::string platform;
};
void writeJson(tq::json::JsonWriter& w, const romarrGrabBody& b);
void writeJson(tq::json::JsonWriter& w, const romarrGameBody& b);

class romarrClient {
 public:
  // Without a client in the config, one with a 90-second time-out is made.
  explicit romarrClient(const romarrConfig& cfg);
  romarrClient(const romarrClient&) = delete;
  romarrClient& operator=(const romarrClient&) = delete;

  // The address with every trailing "/" removed.
  const std::string& baseURL() const { return baseURL_; }
  const std::string& apiKey() const { return apiKey_; }

  // Accept JSON, and X-Api-Key when a key is set (without one the call is
  // still made, and Romarr decides).
  void auth(http::ClientRequest& req) const;

  // GET base + path (plus "?" and the encoded query when it has entries), a
  // reply of at most `limit` bytes decoded into *result; outcome by gameSend.
  template <class T>
  tq::Status get(const ContextPtr& ctx, std::string_view path, const url::Values& query, size_t limit,
                 T* result) const {
    http::ClientRequest req;
    req.url = baseURL_ + std::string(path);
    if (!query.empty()) req.url += "?" + url::encodeValues(query);
    auth(req);
    return gameSend(*hc_, ctx, req, limit, result);
  }

  // POST base + path with the body as JSON, decoded into *result.
  template <class B, class T>
  tq::Status postJSON(const ContextPtr& ctx, std::string_view path, const B& body, size_t limit, T* result) const {
    auto text = tq::json::toJson(body);
    if (!text) return tq::fail(text.error());
    http::ClientRequest req;
    req.method = "POST";
    req.url = baseURL_ + std::string(path);
    req.body = std::move(*text);
    auth(req);
    req.header.set("Content-Type", "application/json");
    return gameSend(*hc_, ctx, req, limit, result);
  }

  tq::Result<std::vector<romarrQueueItem>> queue(const ContextPtr& ctx) const;
  tq::Result<std::vector<romarrWantedItem>> wanted(const ContextPtr& ctx) const;

 private:
  std::string baseURL_;
  std::string apiKey_;
  std::shared_ptr<http::HttpClient> hc_;
};

}  // namespace tq::search
