// The owner's Plex server as a source of linear channels: every film and show
// section becomes a channel library whose items are read again, page by page,
// at each load (the engine caches the pools), and one resolver turns a
// scheduled Plex programme into a playable address.
//
// A section is known by its key, never by its title: two sections with one
// title stay two libraries with pools of their own.
//
// A library's only changing state is its run-once truncation flag (atomic);
// the resolver holds none. Both are safe for concurrent use.
#pragma once

#include <atomic>
#include <string>

#include "search/linear/media_linear.h"
#include "search/mediaservers/plex_provider.h"

namespace tq::search {

class plexLinearLibrary : public LinearLibrary {
 public:
  plexLinearLibrary(plexProviderPtr provider, plexDirectory section);

  // The section's films, or its episodes with the gaps in genre, network,
  // rating and year filled from their show; at most the pool limit.
  Result<std::vector<LinearItem>> LinearItems(const ContextPtr& ctx) override;
  // The section's trimmed key, or its trimmed title when the key is blank.
  std::string LinearLibraryID() const override;
  std::string LinearProviderID() const override { return provider_->ID(); }

 private:
  plexProviderPtr provider_;
  plexDirectory section_;
  std::atomic<bool> warnedTruncated_{false};
};

class plexLinearResolver : public LinearResolver {
 public:
  explicit plexLinearResolver(plexProviderPtr provider) : provider_(std::move(provider)) {}

  // A programme this server did not issue, an item it no longer has and an
  // answer without an address are missing media; other failures unchanged.
  Result<StreamSource> LinearResolve(const ContextPtr& ctx, const Program& program,
                                     const StreamOptions& options) override;

 private:
  plexProviderPtr provider_;
};

// Builds the provider and the resolver, then discovers the video sections
// within the context.
mediaLinear newPlexLinear(const ContextPtr& ctx, const plexConfig& cfg);

}  // namespace tq::search
