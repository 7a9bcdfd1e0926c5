// The one client of the owner's media managers (Radarr, Sonarr, Lidarr).
// All three speak the same style of JSON API under "/api/<version>/",
// authorised by an X-Api-Key header; an arrClient builds the addresses and
// headers, sends one call and sorts its outcome into exactly one of: no reply
// (an error of kind kArrTransportError wrapping the cause), a decoded 2xx
// reply, or a reply with a failing status (kind kArrHTTPError, carrying the
// status, method, relative path and the first 512 bytes of the body). It also
// checks the service's health and keeps the defaults an addition needs (root
// folder, quality and metadata profile) once they are known.
//
// An arrClient is safe for concurrent use: calls keep no state between them,
// and one mutex guards the cached defaults, never held across a call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/places.h"
#include "platform/http/client.h"
#include "platform/json/decode.h"
#include "platform/json/writer.h"
#include "platform/url/query.h"
#include "search/provider/provider.h"

namespace tq::search {

// Error kinds of a media-manager call, found through any wrapping layer.
extern const ErrorKind kArrHTTPError;       // a reply with a status outside 200-299
extern const ErrorKind kArrTransportError;  // no reply arrived
extern const ErrorKind kArrNoAPIKey;        // the client has no key; nothing was sent

// A reply arrived with a status outside 200-299.
struct arrHTTPError {
  int Status = 0;
  std::string Method;
  std::string Path;  // the relative path exactly as the caller passed it
  std::string Body;  // the first 512 bytes of the reply, trimmed; may be empty

  // "METHOD PATH: status N", then ": BODY" when the body is not empty.
  std::string text() const;
  // The error value (kind kArrHTTPError) that carries these fields.
  Error error() const;
};

// The arrHTTPError inside err (looking through wrapping layers), if any.
std::optional<arrHTTPError> asArrHTTPError(const Error& err);

// No reply: the error has the cause's text unchanged and wraps the cause.
Error arrTransportError(const Error& cause);

// "no api key configured".
Error errArrNoAPIKey();

// The most a call reads of a reply, by what it asks for; a longer reply fails
// instead of filling memory. Real answers stay far below each: a title takes
// some 2 to 10 KiB of its answer, so a library of tens of thousands of titles
// needs a few tens of MiB; a lookup answers tens of titles and a queue page
// at most the 200 records it asks for (each with its title), well under a
// MiB; one title, a status or the reply of an addition, a few KiB.
inline constexpr size_t kArrLibraryLimit = 64u << 20;  // every title held
// A lookup, a queue page, a title's episodes, albums or tracks, the root
// folders (with the folders they hold), the profiles and the health list.
inline constexpr size_t kArrListLimit = 16u << 20;
// One title (the list that holds at most the title of an id, a title read in
// full), the status, and the replies of additions, updates and commands.
inline constexpr size_t kArrRecordLimit = 4u << 20;

// The most elements a reply's list keeps, at counts no real answer reaches:
// what an element costs once read is then bounded whatever the answer holds
// (a reply of empty elements is a few bytes each, and each costs a record).
// A library list of titles: a real title takes over 1 KiB of its answer, so
// fewer than 65,536 fit into kArrLibraryLimit.
inline constexpr size_t kArrLibraryCap = 100'000;
// A lookup (tens of titles) and a queue page (at most the 200 asked for).
inline constexpr size_t kArrLookupCap = 1'000;
// How many calls of one instance may hold a library's worth (a limit past
// kArrListLimit) at once, from the request to the end of the decoding; the
// rest wait for a place within their deadline. Listings asked for together
// so hold two bodies, not one each; a real listing takes a second or two.
inline constexpr int kArrLibraryReadsAtOnce = 2;
// A title's episodes, albums or tracks, and the settings lists.
inline constexpr size_t kArrListCap = 10'000;

// Logs, as "<who>: <path> listed more than N entries; M were left out",
// that a cap cut a list of the answer to `path`; nothing when none was cut.
void arrLogCut(std::string_view who, std::string_view path, size_t cap, const json::ListTally& tally);

// The settings of one instance, as read from the environment.
struct arrConfig {
  std::string ID;    // provider id
  std::string Name;  // display name
  std::string BaseURL;
  std::string APIKey;
  std::shared_ptr<http::HttpClient> HTTPClient;  // null: a client of its own
  std::string RootFolder;
  int QualityProfileID = 0;   // 0: the lowest the service lists
  int MetadataProfileID = 0;  // 0: the lowest the service lists
  std::string SeriesType;     // Sonarr only
};

// Wire records every media manager answers (unknown members ignored).
struct arrSystemStatus {
  std::string appName;
  std::string instanceName;
  std::string version;
};
struct arrHealthEntry {
  std::string source;
  std::string type;
  std::string message;
  std::string wikiUrl;
};
struct arrRootFolder {
  int64_t id = 0;
  std::string path;
  bool accessible = false;
  std::string name;
};
struct arrProfile {
  int id = 0;
  std::string name;
};
Status readJson(const json::Node& v, arrSystemStatus& s);
Status readJson(const json::Node& v, arrHealthEntry& e);
Status readJson(const json::Node& v, arrRootFolder& f);
Status readJson(const json::Node& v, arrProfile& p);

// Body of POST command. Every member but `name` and a present `seasonNumber`
// (also 0) is left out when empty or 0.
struct arrCommand {
  std::string name;
  std::vector<int64_t> movieIds;
  int64_t seriesId = 0;
  std::optional<int> seasonNumber;
  std::vector<int64_t> episodeIds;
  int64_t artistId = 0;
  std::vector<int64_t> albumIds;
};
void writeJson(json::JsonWriter& w, const arrCommand& c);

class arrClient {
 public:
  // `api` is the version word ("v3", "v1"), `app` the name used in every
  // message, `minMajor` the lowest major version accepted. Without a client
  // in the config one with a 60-second time-out for the whole exchange is
  // made. The cached defaults start from the config's values.
  arrClient(std::string api, std::string app, int minMajor, const arrConfig& cfg);
  arrClient(const arrClient&) = delete;
  arrClient& operator=(const arrClient&) = delete;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& app() const { return app_; }
  const std::string& api() const { return api_; }

  // One call: baseURL "/api/" api "/" path (leading "/" removed), "?" and the
  // form-encoded query (keys sorted) when it has entries; `jsonBody`, when
  // given, is sent as application/json. The body of a 2xx reply of at most
  // `limit` bytes (a longer one fails, read no further than just past the
  // limit), or one of the three errors above (errArrNoAPIKey without sending
  // anything). A request that cannot be formed returns the platform's error
  // unchanged.
  Result<std::string> exchange(const ContextPtr& ctx, std::string_view method, std::string_view path, size_t limit,
                               const url::Values& query = {}, const std::optional<std::string>& jsonBody = {});

  // exchange(), then the reply's first JSON value decoded into *result when
  // one is given (the decoder's error returned unchanged), within a budget
  // made from the limit.
  // A call whose limit is past kArrListLimit first waits for one of
  // kArrLibraryReadsAtOnce places; a context that ends first fails it as a
  // call without reply.
  template <class T>
  Status call(const ContextPtr& ctx, std::string_view method, std::string_view path, size_t limit,
              const url::Values& query, const std::optional<std::string>& jsonBody, T* result) {
    std::optional<Places::Place> place;
    if (limit > kArrListLimit) {
      auto taken = libraryReads_.take(ctx);
      if (!taken) return fail(libraryReadsBusy(ctx));
      place.emplace(std::move(*taken));
    }
    auto body = exchange(ctx, method, path, limit, query, jsonBody);
    if (!body) return fail(body.error());
    if (result == nullptr) return {};
    return json::decodeFirst(*body, *result, json::budgetFor(limit));
  }
  // `result` may be a destination made for the call, such as a capped list.
  template <class T>
  Status get(const ContextPtr& ctx, std::string_view path, size_t limit, const url::Values& query, T&& result) {
    return call(ctx, "GET", path, limit, query, std::nullopt, &result);
  }
  // A value written as the JSON body; an encoding failure is returned and
  // nothing is sent.
  template <class B, class T = json::Value>
  Status send(const ContextPtr& ctx, std::string_view method, std::string_view path, size_t limit, const B& body,
              T* result = nullptr) {
    auto text = json::toJson(body);
    if (!text) return fail(text.error());
    return call(ctx, method, path, limit, {}, std::optional<std::string>(std::move(*text)), result);
  }

  // The health ladder: configuration, system/status (reachable, key
  // accepted, the right application, a version new enough), then the
  // service's own health list.
  search::Health health(const ContextPtr& ctx);

  // The root folder to add into: the configured or cached one, else the
  // first accessible folder with a path that the service lists (then cached).
  Result<std::string> resolveRootFolder(const ContextPtr& ctx);
  // The configured or cached quality / metadata profile, else the lowest id
  // the service lists (then cached). Failures are never cached.
  Result<int> resolveQualityProfile(const ContextPtr& ctx);
  Result<int> resolveMetadataProfile(const ContextPtr& ctx);
  // The lowest profile id that `endpoint` ("qualityprofile") lists.
  Result<int> lowestProfileID(const ContextPtr& ctx, std::string_view endpoint);

 private:
  std::string baseURL_;
  std::string apiKey_;
  std::string api_;
  std::string app_;
  int minMajor_ = 0;
  std::shared_ptr<http::HttpClient> hc_;
  Places libraryReads_{kArrLibraryReadsAtOnce};

  // The error of a call whose context ended while it waited for a place.
  static Error libraryReadsBusy(const ContextPtr& ctx);

  std::mutex defMu_;  // guards the three defaults below
  std::string rootFolder_;
  int qualityID_ = 0;
  int metadataID_ = 0;
};

using arrClientPtr = std::unique_ptr<arrClient>;

// The major version of a version text ("5.2.6.8376" gives 5), or nothing
// when the part before the first "." is not a decimal number of at least 0.
std::optional<int> arrMajorVersion(std::string_view version);

// A short text for a health detail: "HTTP <status>" for a failing reply,
// "no answer" for no reply, "" for no error, else the error's text cut to
// 160 bytes and "…".
std::string arrShortError(const std::optional<Error>& err);

// Calls fn(i) for i from 0 to n-1, or to limit-1 when 0 < limit < n, one task
// per index with at most 6 running at once; returns once every call has
// returned. fn writes its own result slot.
void arrBoundedMap(int n, int limit, const std::function<void(int)>& fn);

}  // namespace tq::search
