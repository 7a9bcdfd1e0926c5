/*
 * Connects a Jellyfin server to linear channels. Discovery lists the server's views, keeps the
 * video ones and gives each a library that shares one provider with the resolver. Loading a
 * library walks its pages and converts the items, and resolving a programme checks its id before
 * asking the provider for a stream.
 */
#include "search/linear/jellyfin_linear.h"

#include <fmt/format.h>

#include "platform/text/case.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "search/linear/errors.h"
#include "search/linear/media_pages.h"

namespace tq::search {

// Keep this list in step with jellyfinScheduleTypes: a type accepted here but not named there
// falls through to its last line and asks for all four item types.
bool jellyfinVideoCollection(std::string_view collectionType) {
  const std::string t = text::asciiLower(text::trimSpace(collectionType));
  return t == "movies" || t == "tvshows" || t == "homevideos" || t == "musicvideos" || t.empty();
}

std::vector<std::string> jellyfinScheduleTypes(std::string_view collectionType) {
  const std::string t = text::asciiLower(text::trimSpace(collectionType));
  if (t == "movies") return {"Movie"};
  if (t == "tvshows") return {"Episode"};
  if (t == "homevideos") return {"Video", "Movie"};
  if (t == "musicvideos") return {"MusicVideo"};
  return {"Movie", "Episode", "Video", "MusicVideo"};
}

// The item types are read from view_, not from the parameter, which has been moved from by then.
// This relies on view_ being declared before itemTypes_ in the class.
jellyfinLinearLibrary::jellyfinLinearLibrary(jellyfinProviderPtr provider, jellyfinVirtualFolder view)
    : provider_(std::move(provider)), view_(std::move(view)), itemTypes_(jellyfinScheduleTypes(view_.CollectionType)) {}

std::string jellyfinLinearLibrary::LinearLibraryID() const {
  std::string id(text::trimSpace(view_.Name));
  return id.empty() ? view_.ItemId : id;
}

Result<std::vector<LinearItem>> jellyfinLinearLibrary::LinearItems(const ContextPtr& ctx) {
  const std::string libraryId = LinearLibraryID();
  return mediaWalkPages(
      "jellyfin", libraryId, provider_->poolLimit(), warnedTruncated_,
      [&](int64_t start, int64_t size) { return provider_->page(ctx, view_.ItemId, itemTypes_, start, size); },
      [&](const jellyfinItem& item, std::vector<LinearItem>& out) {
        // Folders are dropped here, after the page was fetched, so a page can add fewer items than
        // it held.
        if (!item.IsFolder) out.push_back(provider_->toLinearItem(libraryId, item));
      });
}

Result<StreamSource> jellyfinLinearResolver::LinearResolve(const ContextPtr& ctx, const Program& program,
                                                           const StreamOptions& options) {
  // The stream request sits in a lambda so that an id which does not parse as a Jellyfin one costs
  // no request.
  return resolveOnMediaServer(provider_->Name(), parseJellyfinID(program.canonicalId).has_value(), program,
                              [&] { return provider_->Stream(ctx, program.canonicalId, options); });
}

mediaLinear newJellyfinLinear(const ContextPtr& ctx, const jellyfinConfig& cfg) {
  auto provider = newJellyfinProvider(cfg);
  // The provider and resolver are in place before discovery starts, so both early failure and an
  // empty result still hand them to the caller.
  mediaLinear out{provider, {}, std::make_shared<jellyfinLinearResolver>(provider), std::nullopt};
  auto views = provider->views(ctx);
  if (!views) {
    // The original error is passed along as the cause, which keeps its HTTP status readable from
    // the wrapped one.
    out.err = Error(fmt::format("could not list {} libraries: {}", provider->Name(), views.error().text()),
                    views.error());
    return out;
  }
  for (auto& view : *views) {
    if (!jellyfinVideoCollection(view.CollectionType)) continue;
    out.libraries.push_back(std::make_shared<jellyfinLinearLibrary>(provider, std::move(view)));
  }
  if (out.libraries.empty()) {
    out.err = Error(fmt::format("{} has no video libraries to build channels from", provider->Name()));
  }
  return out;
}

}  // namespace tq::search
