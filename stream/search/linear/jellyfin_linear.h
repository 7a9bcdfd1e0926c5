// The owner's Jellyfin server as a source of linear channels: every video
// library view becomes a channel library whose items are read again, page by
// page, at each load (the engine caches the pools), and one resolver turns a
// scheduled Jellyfin programme into a playable address.
//
// A library's only changing state is its run-once truncation flag (atomic);
// the resolver holds none. Both are safe for concurrent use.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "search/linear/media_linear.h"
#include "search/mediaservers/jellyfin_provider.h"

namespace tq::search {

// Collection types channels are built from: movies, tvshows, homevideos,
// musicvideos and the empty type (a view of mixed content).
bool jellyfinVideoCollection(std::string_view collectionType);
// The item types a library of that collection type schedules.
std::vector<std::string> jellyfinScheduleTypes(std::string_view collectionType);

class jellyfinLinearLibrary : public LinearLibrary {
 public:
  jellyfinLinearLibrary(jellyfinProviderPtr provider, jellyfinVirtualFolder view);

  // Every item that is not a folder, at most the provider's pool limit.
  Result<std::vector<LinearItem>> LinearItems(const ContextPtr& ctx) override;
  // The view's trimmed name, or its ItemId when that is empty.
  std::string LinearLibraryID() const override;
  std::string LinearProviderID() const override { return provider_->ID(); }

  const std::vector<std::string>& itemTypes() const { return itemTypes_; }

 private:
  jellyfinProviderPtr provider_;
  jellyfinVirtualFolder view_;
  std::vector<std::string> itemTypes_;
  std::atomic<bool> warnedTruncated_{false};
};

class jellyfinLinearResolver : public LinearResolver {
 public:
  explicit jellyfinLinearResolver(jellyfinProviderPtr provider) : provider_(std::move(provider)) {}

  // A programme this server did not issue, an item it no longer has and an
  // answer without an address are missing media; other failures unchanged.
  Result<StreamSource> LinearResolve(const ContextPtr& ctx, const Program& program,
                                     const StreamOptions& options) override;

 private:
  jellyfinProviderPtr provider_;
};

// Builds the provider and the resolver, then discovers the video libraries
// within the context.
mediaLinear newJellyfinLinear(const ContextPtr& ctx, const jellyfinConfig& cfg);

}  // namespace tq::search
