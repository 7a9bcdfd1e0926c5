/*
 * Turns a Plex server's video sections into channel libraries and resolves scheduled programmes
 * through the same provider. newPlexLinear lists the sections once; each library keeps its own
 * section and walks it again on every load. Discovery failures come back in the result's err
 * beside a provider and resolver that are set all the same, so callers must check err.
 */
#include "search/linear/plex_linear.h"

#include <fmt/format.h>

#include "platform/core/log.h"
#include "platform/text/case.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "search/linear/errors.h"
#include "search/linear/media_pages.h"

namespace tq::search {

plexLinearLibrary::plexLinearLibrary(plexProviderPtr provider, plexDirectory section)
    : provider_(std::move(provider)), section_(std::move(section)) {}

std::string plexLinearLibrary::LinearLibraryID() const {
  std::string id(text::trimSpace(section_.key));
  return id.empty() ? std::string(text::trimSpace(section_.title)) : id;
}

Result<std::vector<LinearItem>> plexLinearLibrary::LinearItems(const ContextPtr& ctx) {
  const std::string libraryId = LinearLibraryID();
  plexShowFacets facets;
  // Only show sections pay for this extra walk. When it fails, the load goes on with the shows
  // read so far.
  if (text::equalFoldAscii(text::trimSpace(section_.type), "show")) {
    facets = provider_->showFacets(ctx, section_.key);
    if (facets.err) {
      logf("plex: could not read show details for library {}, genre and network rules will not match there: {}",
           text::goQuote(libraryId), *facets.err);
    }
  }
  const std::string typeCode = plexItemTypeCode(section_.type);
  const plexMetadata noShow;
  return mediaWalkPages(
      "plex", libraryId, provider_->poolLimit(), warnedTruncated_,
      [&](int64_t start, int64_t size) { return provider_->page(ctx, section_.key, typeCode, start, size); },
      [&](const plexMetadata& item, std::vector<LinearItem>& out) {
        // Films, and episodes whose show was not read, miss the map and are merged with the empty
        // noShow.
        auto show = facets.shows.find(item.grandparentRatingKey);
        out.push_back(provider_->toLinearItem(libraryId, item, show == facets.shows.end() ? noShow : show->second));
      });
}

Result<StreamSource> plexLinearResolver::LinearResolve(const ContextPtr& ctx, const Program& program,
                                                       const StreamOptions& options) {
  // Stream is passed as a callback so that an id Plex did not issue, such as jellyfin:movie:10, is
  // turned down without asking the server.
  return resolveOnMediaServer(provider_->Name(), parsePlexID(program.canonicalId).has_value(), program,
                              [&] { return provider_->Stream(ctx, program.canonicalId, options); });
}

mediaLinear newPlexLinear(const ContextPtr& ctx, const plexConfig& cfg) {
  auto provider = newPlexProvider(cfg);
  mediaLinear out{provider, {}, std::make_shared<plexLinearResolver>(provider), std::nullopt};
  auto sections = provider->sections(ctx);
  if (!sections) {
    out.err = Error(fmt::format("could not list {} libraries: {}", provider->Name(), sections.error().text()),
                    sections.error());
    return out;
  }
  for (auto& section : *sections) {
    if (!plexVideoSection(section.type)) continue;
    // The section is moved out of the list here, so it must not be read afterwards.
    out.libraries.push_back(std::make_shared<plexLinearLibrary>(provider, std::move(section)));
  }
  if (out.libraries.empty()) {
    out.err = Error(fmt::format("{} has no video libraries to build channels from", provider->Name()));
  }
  return out;
}

}  // namespace tq::search
