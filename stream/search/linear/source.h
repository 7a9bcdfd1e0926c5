// The two interfaces channel sources implement. The records they exchange
// with the engine (LinearItem, StreamSource, StreamOptions) sit in model/,
// since the media servers' providers answer them too.
//
// LinearLibrary: a source of schedulable items (an Internet Archive
// collection, a Jellyfin library, a Plex section). LinearResolver: turns a
// scheduled programme into a playable address at tune-in. The engine calls
// both from concurrent request handlers, never holding its own lock, so every
// implementation must be safe for concurrent use and guard its own state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "search/linear/program.h"
#include "search/model/linear_item.h"
#include "search/model/stream_source.h"

namespace tq::search {

// A library's catalogue as it stands, and whether it is a partial one that a
// build is still adding to (the engine then asks again rather than keeping
// it for its pool lifetime as if it were whole).
struct LinearCatalogue {
  std::vector<LinearItem> items;
  bool partial = false;
};

class LinearLibrary {
 public:
  virtual ~LinearLibrary() = default;

  // The library's current catalogue, within the context's deadline. Items
  // with a blank CanonicalID are already dropped; an empty libraryId is filled
  // in by the engine. Errors: anything the source met (the engine then falls
  // back to the last good catalogue); while the first catalogue is still
  // being built, an error with ErrLinearSourceWarming among its causes.
  virtual Result<std::vector<LinearItem>> LinearItems(const ContextPtr& ctx) = 0;
  // LinearItems with whether the answer is partial. A library that only
  // ever answers whole catalogues keeps this default.
  virtual Result<LinearCatalogue> LinearCatalogueNow(const ContextPtr& ctx) {
    auto items = LinearItems(ctx);
    if (!items) return fail(items.error());
    return LinearCatalogue{std::move(*items), false};
  }
  // The library's id: the name a channel lists in sourceLibraries. Cheap,
  // constant.
  virtual std::string LinearLibraryID() const = 0;
  // The id of the provider it belongs to: a channel's sourceProvider. Cheap,
  // constant.
  virtual std::string LinearProviderID() const = 0;
};

using LinearLibraryPtr = std::shared_ptr<LinearLibrary>;

class LinearResolver {
 public:
  virtual ~LinearResolver() = default;

  // A playable address for the programme (its canonicalId names the item),
  // starting options.offsetSeconds into it when the source can. An error with
  // ErrLinearMissingMedia among its causes means this resolver does not have
  // the item (no retry; a chain asks the next resolver); any other error is a
  // failure that tune-in may retry.
  virtual Result<StreamSource> LinearResolve(const ContextPtr& ctx, const Program& program,
                                             const StreamOptions& options) = 0;
};

using LinearResolverPtr = std::shared_ptr<LinearResolver>;

}  // namespace tq::search
