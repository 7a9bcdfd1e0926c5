// The Plex provider: the owner's Plex server as a provider of the registry
// (health, the films and episodes of its video sections, whether it has a
// title) and as the stream source of linear television (a scheduled item
// turned into a playable address on the server, starting at an offset).
//
// Part, transcode and artwork addresses point at the server and carry the
// token, so they are only ever handed to the owner: the library listing sits
// behind the owner's routes and the channels built on this server are
// private. The token is added only to addresses on the configured server's
// own host.
//
// The provider holds no mutable state and takes no lock; it is called from
// request handlers, the provider overview, library loads and tune-in at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/mediaservers/jellyfin_provider.h"
#include "search/mediaservers/plex_client.h"
#include "search/model/linear_item.h"
#include "search/model/stream_source.h"
#include "search/provider/provider.h"

namespace tq::search {

// "series" for "show", "season" and "episode" as they are, "movie" otherwise.
std::string plexType(std::string_view type);
// The rating key of a canonical id this provider issued: it begins "plex:",
// the rest holds a ":", and the text after its last ":" is not empty.
std::optional<std::string> parsePlexID(std::string_view canonicalId);
// Major and minor of a version such as "1.40.2.8395-c67dce28" (cut at the
// first "-"); nothing when the first part is not a decimal integer.
std::optional<mediaVersion> plexVersionParts(std::string_view version);
// Sections channels can be built from: "movie" and "show".
bool plexVideoSection(std::string_view sectionType);
// "4" (episodes) for a show section, "1" (movies) for any other.
std::string plexItemTypeCode(std::string_view sectionType);
// The first part with a non-blank key, over Media then Part in order.
const plexPart* plexPickPart(const plexMetadata& item);
// The offset in whole seconds: 0 unless positive and finite; rounded, halves
// away from zero; when the duration exceeds 1000 ms, at most duration/1000 - 1.
int64_t plexClampOffset(int64_t durationMs, double offsetSeconds);
// The trimmed, non-empty tags in order.
std::vector<std::string> plexTags(const std::vector<plexTag>& tags);

// Shows by rating key, and the failure that ended the walk early, if any.
struct plexShowFacets {
  std::map<std::string, plexMetadata> shows;
  std::optional<Error> err;
};

// The most pages of 500 shows the walk over a show section reads (100,000
// shows), so a server that keeps answering full pages cannot hold a library
// load forever.
inline constexpr int kPlexShowPageBound = 200;

// The most items the library listing answers: the first page of each video
// section, from as many sections as twenty full pages fill (a real server
// has a few of each kind). Past it the rest of the sections are not asked
// for, and the log says how many were left out.
inline constexpr size_t kPlexLibraryCap = 10'000;

class plexProvider : public Provider, public LibraryProvider {
 public:
  explicit plexProvider(const plexConfig& cfg);

  std::vector<std::string> Capabilities() const override;
  std::vector<std::string> Domains() const override;
  search::Health Health(const ContextPtr& ctx) override;
  std::string ID() const override { return id_; }
  std::string Name() const override { return name_; }
  std::vector<std::string> Roles() const override;

  Result<std::vector<MediaItem>> Library(const ContextPtr& ctx, std::string_view domain) override;
  Result<LibraryState> LibraryStatus(const ContextPtr& ctx, std::string_view canonicalId) override;

  // A playable address for the item, options.offsetSeconds into it.
  Result<StreamSource> Stream(const ContextPtr& ctx, std::string_view canonicalId, const StreamOptions& options);

  // For the channel libraries.
  Result<std::vector<plexDirectory>> sections(const ContextPtr& ctx) const { return client_.sections(ctx); }
  Result<plexPage> page(const ContextPtr& ctx, std::string_view sectionKey, std::string_view typeCode, int64_t start,
                        int64_t size) const {
    return client_.page(ctx, sectionKey, typeCode, start, size);
  }
  plexShowFacets showFacets(const ContextPtr& ctx, std::string_view sectionKey) const;
  MediaItem toMediaItem(const plexMetadata& item) const;
  LinearItem toLinearItem(std::string_view libraryId, const plexMetadata& item, const plexMetadata& show) const;
  int poolLimit() const { return poolLimit_; }
  const plexClient& client() const { return client_; }

  // The first item of GET /library/metadata/{key}; HTTP 404 or 400 and an
  // answer without items wrap errMediaItemGone.
  Result<plexMetadata> metadata(const ContextPtr& ctx, std::string_view ratingKey) const;

  // Addresses on the server.
  std::string artwork(const plexMetadata& item) const;
  std::string transcodeURL(std::string_view ratingKey, int64_t offset) const;
  // address + ("?" or "&") + "X-Plex-Token=" + the escaped token, when the
  // address is on the server's own host; otherwise the address unchanged.
  std::string withToken(std::string address) const;

 private:
  plexClient client_;
  std::string id_;
  std::string name_;
  int poolLimit_;
  std::function<std::string()> newSession_;
};

using plexProviderPtr = std::shared_ptr<plexProvider>;

plexProviderPtr newPlexProvider(const plexConfig& cfg);

}  // namespace tq::search
