// The Jellyfin provider: the owner's Jellyfin server as a provider of the
// registry (health, the films and series of its library, whether it has a
// title) and as the stream source of linear television (a scheduled item
// turned into a playable address on the server, starting at an offset).
//
// Stream addresses point at the server itself and carry the API key, so they
// are only ever handed to the owner: the library listing sits behind the
// owner's routes and the channels built on this server are private. The key
// is added only to addresses on the configured server's own host.
//
// The provider holds no mutable state and takes no lock; it is called from
// request handlers, the provider overview, library loads and tune-in at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/mediaservers/jellyfin_client.h"
#include "search/model/linear_item.h"
#include "search/model/stream_source.h"
#include "search/provider/provider.h"

namespace tq::search {

// "jellyfin:" + canonical type + ":" + item id.
std::string jellyfinType(std::string_view type);
// The item id of a canonical id this provider issued: it begins "jellyfin:",
// the rest holds a ":", and the text after its last ":" is not empty.
std::optional<std::string> parseJellyfinID(std::string_view canonicalId);

// Major and minor of a version text such as "10.9.11"; nothing when the first
// part does not read as a decimal integer (a missing or unreadable minor is 0).
struct mediaVersion {
  int major = 0;
  int minor = 0;
};
std::optional<mediaVersion> jellyfinVersion(std::string_view version);

// 0 unless the offset is positive and finite; else offset x 10,000,000
// rounded to the nearest integer, halves away from zero (capped at the
// largest tick count).
int64_t jellyfinTicks(double offsetSeconds);

// The address with startTimeTicks/StartTimeTicks made to say `ticks` (see the
// .cpp); an address that does not parse stays.
std::string jellyfinEnsureStartTicks(std::string_view address, int64_t ticks);
bool jellyfinIsHLS(std::string_view address, std::string_view subProtocol);
std::string jellyfinTranscodeMime(std::string_view address, std::string_view subProtocol);

// The device profile sent with playback-info requests, as a JSON text.
std::string jellyfinDeviceProfile();

class jellyfinProvider : public Provider, public LibraryProvider {
 public:
  explicit jellyfinProvider(const jellyfinConfig& cfg);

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
  Result<std::vector<jellyfinVirtualFolder>> views(const ContextPtr& ctx) const { return client_.views(ctx); }
  Result<jellyfinPage> page(const ContextPtr& ctx, std::string_view parentId, const std::vector<std::string>& types,
                            int64_t start, int64_t limit) const {
    return client_.page(ctx, parentId, types, start, limit);
  }
  MediaItem toMediaItem(const jellyfinItem& item) const;
  LinearItem toLinearItem(std::string_view libraryId, const jellyfinItem& item) const;
  int poolLimit() const { return poolLimit_; }
  const jellyfinClient& client() const { return client_; }

  // The media sources of an item, ticks into it (the device-profile retry
  // and the failures as the .cpp describes).
  Result<std::vector<jellyfinMediaSource>> playbackInfo(const ContextPtr& ctx, std::string_view id,
                                                        int64_t ticks) const;

  // Stream addresses.
  std::string staticURL(std::string_view id, const jellyfinMediaSource& source) const;
  std::string progressiveURL(std::string_view id, int64_t ticks, const jellyfinMediaSource& source) const;
  std::string absolute(std::string_view address) const;
  std::string ensureAPIKey(std::string_view address) const;
  std::string artwork(const jellyfinItem& item) const;

 private:
  Status playbackAttempt(const ContextPtr& ctx, std::string_view id, int64_t ticks, bool withProfile,
                         jellyfinPlaybackInfo& out) const;

  jellyfinClient client_;
  std::string id_;
  std::string name_;
  int poolLimit_;
  std::function<std::string()> newSession_;
};

using jellyfinProviderPtr = std::shared_ptr<jellyfinProvider>;

jellyfinProviderPtr newJellyfinProvider(const jellyfinConfig& cfg);

}  // namespace tq::search
