// The Plex settings, the wire records read from a Plex server, and the client
// that sends its requests: GET only, every request with the Plex client
// headers and, when a token is set, X-Plex-Token as a header (never in the
// query of an API request). Requests go through mediaSend under the caller's
// context.
//
// plexClient holds no mutable state; one client is shared by every caller,
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/client.h"
#include "platform/json/decode.h"
#include "platform/url/query.h"
#include "search/mediaservers/media_send.h"

namespace tq::search {

// The settings of one Plex server; start-up fills ID, Name, BaseURL and Token.
struct plexConfig {
  std::string ID;
  std::string Name;
  std::string BaseURL;
  std::string Token;
  std::string ClientID;                          // empty = "veskit-linear"
  std::shared_ptr<http::HttpClient> HTTPClient;  // optional: shared client
  int PoolLimit = 0;                             // the most items a channel library loads; 0 = 10000
  std::function<std::string()> newSession;       // optional: playback session ids
};

// A library section.
struct plexDirectory {
  std::string key, type, title, agent;
};
Status readJson(const json::Node& v, plexDirectory& out);

struct plexTag {
  std::string tag;
};
Status readJson(const json::Node& v, plexTag& out);

// One file.
struct plexPart {
  int64_t id = 0;
  std::string key;  // the file's server path
  int64_t duration = 0;
  std::string file;
  int64_t size = 0;
  std::string container;
};
Status readJson(const json::Node& v, plexPart& out);

struct plexMedia {
  int64_t id = 0;
  int64_t duration = 0;
  std::string container, videoCodec, audioCodec;
  std::vector<plexPart> Part;
};
Status readJson(const json::Node& v, plexMedia& out);

// An item.
struct plexMetadata {
  std::string ratingKey, key, type, title, summary;
  int year = 0;
  int64_t duration = 0;  // milliseconds
  std::string contentRating, studio, thumb;
  int index = 0;
  int parentIndex = 0;
  std::string grandparentTitle, grandparentRatingKey;
  std::vector<plexTag> Genre, Collection;
  std::vector<plexMedia> Media;
};
Status readJson(const json::Node& v, plexMetadata& out);

// Entries a reader never uses are dropped as they are read: blank tags, parts
// without a key, a Media entry that offers none of a part, a duration or a
// container; only the first collection and the first part are kept, the only
// ones read. At most kMediaListCap sections and items are kept.
struct plexMediaContainer {
  int64_t size = 0;
  int64_t totalSize = 0;
  std::string machineIdentifier, version;
  std::vector<plexDirectory> Directory;
  std::vector<plexMetadata> Metadata;
  json::ListTally DirectoryLeftOut, MetadataLeftOut;  // what the caps left out
};
struct plexContainer {
  plexMediaContainer MediaContainer;
};
Status readJson(const json::Node& v, plexMediaContainer& out);
Status readJson(const json::Node& v, plexContainer& out);

// A page of items and its total: totalSize, or size when that is 0.
struct plexPage {
  std::vector<plexMetadata> items;
  int64_t total = 0;
};

// The display name of the server: the configured one trimmed, else "Plex".
std::string plexName(const plexConfig& cfg);

class plexClient {
 public:
  // Base address trimmed of white space and then of every trailing "/", token
  // and client id trimmed (client id "veskit-linear" when empty); without a
  // client in the config, one with a 120-second time-out.
  explicit plexClient(const plexConfig& cfg);

  const std::string& baseURL() const { return baseURL_; }
  const std::string& token() const { return token_; }
  const std::string& clientID() const { return clientID_; }

  // GET base + path (+ "?" + the encoded query when it has keys), a reply of
  // at most `limit` bytes; a cut list is logged.
  Status get(const ContextPtr& ctx, std::string_view path, const url::Values& query, size_t limit,
             plexContainer& out) const;

  Status identity(const ContextPtr& ctx, plexContainer& out) const;
  Result<std::vector<plexDirectory>> sections(const ContextPtr& ctx) const;
  Result<plexPage> page(const ContextPtr& ctx, std::string_view sectionKey, std::string_view typeCode, int64_t start,
                        int64_t size) const;
  // GET /library/metadata/{rating key}: its Metadata list, failures unchanged.
  Result<std::vector<plexMetadata>> metadata(const ContextPtr& ctx, std::string_view ratingKey) const;

 private:
  std::string baseURL_;
  std::string token_;
  std::string clientID_;
  std::shared_ptr<http::HttpClient> hc_;
};

}  // namespace tq::search
