// The Jellyfin settings, the wire records read from a Jellyfin server, and
// the client that sends its requests: every request carries Accept
// "application/json" and, when a key is set, the key in the MediaBrowser
// Authorization header (never in the query of an API request). Requests go
// through mediaSend under the caller's context.
//
// jellyfinClient holds no mutable state; one client is shared by every
// caller, from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/client.h"
#include "platform/json/decode.h"
#include "platform/json/writer.h"
#include "platform/url/query.h"
#include "search/mediaservers/media_send.h"

namespace tq::search {

// The settings of one Jellyfin server; start-up fills ID, Name, BaseURL,
// APIKey and UserID.
struct jellyfinConfig {
  std::string ID;
  std::string Name;
  std::string BaseURL;
  std::string APIKey;
  std::string UserID;
  std::shared_ptr<http::HttpClient> HTTPClient;  // optional: shared client
  int PoolLimit = 0;                             // the most items a channel library loads; 0 = 10000
  std::function<std::string()> newSession;       // optional: playback session ids
};

struct jellyfinPublicInfo {
  std::string Version, ServerName, Id, ProductName;
  bool StartupWizardCompleted = false;
};
Status readJson(const json::Node& v, jellyfinPublicInfo& out);

struct jellyfinSystemInfo {
  std::string Version, ServerName;
  bool HasPendingRestart = false;
  bool IsShuttingDown = false;
};
Status readJson(const json::Node& v, jellyfinSystemInfo& out);

// A library view.
struct jellyfinVirtualFolder {
  std::string Name, ItemId, CollectionType;
  std::vector<std::string> Locations;
};
Status readJson(const json::Node& v, jellyfinVirtualFolder& out);

struct jellyfinNameID {
  std::string Name, Id;
};
Status readJson(const json::Node& v, jellyfinNameID& out);

struct jellyfinItem {
  std::string Id, Name, Type, Overview;
  int64_t RunTimeTicks = 0;
  int ProductionYear = 0;
  std::string OfficialRating, SeriesName, SeriesId, SeasonName;
  int IndexNumber = 0;
  int ParentIndexNumber = 0;
  std::vector<std::string> Genres;
  std::vector<jellyfinNameID> Studios;
  std::string LocationType;
  bool IsFolder = false;
  std::map<std::string, std::string> ImageTags;
  std::string MediaType;
};
Status readJson(const json::Node& v, jellyfinItem& out);

// At most kMediaListCap items are kept.
struct jellyfinItemsPage {
  std::vector<jellyfinItem> Items;
  int64_t TotalRecordCount = 0;
  int64_t StartIndex = 0;
  json::ListTally ItemsLeftOut;  // what the cap left out
};
Status readJson(const json::Node& v, jellyfinItemsPage& out);

struct jellyfinMediaSource {
  std::string Id, Container, Path, Protocol;
  int64_t RunTimeTicks = 0;
  bool SupportsDirectPlay = false;
  bool SupportsDirectStream = false;
  bool SupportsTranscoding = false;
  std::string TranscodingUrl, TranscodingSubProtocol;
  bool IsRemote = false;
};
Status readJson(const json::Node& v, jellyfinMediaSource& out);

struct jellyfinPlaybackInfo {
  std::vector<jellyfinMediaSource> MediaSources;
  std::string PlaySessionId, ErrorCode;
};
Status readJson(const json::Node& v, jellyfinPlaybackInfo& out);

// A page of items and the total the server reported (0 when none).
struct jellyfinPage {
  std::vector<jellyfinItem> items;
  int64_t total = 0;
};

// The display name of the server: the configured one trimmed, else "Jellyfin".
std::string jellyfinName(const jellyfinConfig& cfg);

class jellyfinClient {
 public:
  // Base address trimmed of white space and then of every trailing "/", key
  // and user id trimmed; without a client in the config, one with a
  // 120-second time-out.
  explicit jellyfinClient(const jellyfinConfig& cfg);

  const std::string& baseURL() const { return baseURL_; }
  const std::string& apiKey() const { return apiKey_; }
  const std::string& userID() const { return userID_; }

  // GET base + path (+ "?" + the encoded query when it has keys), a reply of
  // at most `limit` bytes decoded into *result when one is wanted.
  template <class T>
  Status get(const ContextPtr& ctx, std::string_view path, const url::Values& query, size_t limit, T* result) const;
  // POST of `body` (a JSON text) likewise.
  template <class T>
  Status post(const ContextPtr& ctx, std::string_view path, const url::Values& query, std::string body, size_t limit,
              T* result) const;

  Status publicInfo(const ContextPtr& ctx, jellyfinPublicInfo& out) const;
  Status systemInfo(const ContextPtr& ctx, jellyfinSystemInfo& out) const;
  Result<std::vector<jellyfinVirtualFolder>> views(const ContextPtr& ctx) const;
  // One item by id. HTTP 404 and an answer without items give the bare
  // errMediaItemGone; other failures are returned unchanged.
  Result<jellyfinItem> item(const ContextPtr& ctx, std::string_view id) const;
  // One page of items of these types, sorted by name, under parentId when
  // one is given.
  Result<jellyfinPage> page(const ContextPtr& ctx, std::string_view parentId, const std::vector<std::string>& types,
                            int64_t start, int64_t limit) const;

 private:
  http::ClientRequest request(std::string_view method, std::string_view path, const url::Values& query) const;

  std::string baseURL_;
  std::string apiKey_;
  std::string userID_;
  std::shared_ptr<http::HttpClient> hc_;
};

template <class T>
Status jellyfinClient::get(const ContextPtr& ctx, std::string_view path, const url::Values& query, size_t limit,
                           T* result) const {
  return mediaSend(*hc_, ctx, request("GET", path, query), limit, result);
}

template <class T>
Status jellyfinClient::post(const ContextPtr& ctx, std::string_view path, const url::Values& query, std::string body,
                            size_t limit, T* result) const {
  http::ClientRequest req = request("POST", path, query);
  req.header.set("Content-Type", "application/json");
  req.body = std::move(body);
  return mediaSend(*hc_, ctx, req, limit, result);
}

}  // namespace tq::search
