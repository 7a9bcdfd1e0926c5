// addonProvider: one enabled installed addon as a provider of the registry,
// so that the provider overview reports its health and the request and game
// searches search it. A thin, read-only view over the stored URL and manifest
// and the shared AddonClient; built fresh at every registry sync. It offers
// Provider and Searcher only: details, streams and subtitles are read by the
// addon routes directly. Safe for any number of callers at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "search/addon/client.h"
#include "search/addon/protocol.h"
#include "search/provider/provider.h"

namespace tq::search {

// How many catalogs of one addon a search asks at a time: enough that a
// manifest of ordinary size (a few searchable catalogs) is asked all at
// once, so slow catalogs do not hold back the rest within the search's
// deadline; a huge one waits its turn. Each holds up to its answer's limit
// (kAddonResponseMaxBytes) while it is read, so this many of them bound what
// a search holds.
inline constexpr size_t kAddonCatalogsAtOnce = 8;
// The items one search of an addon answers: more than the catalogs the
// largest manifest holds, so each may give one, and many times what a real
// addon's searchable catalogs give together. Those past it are left out,
// and the log says how many.
inline constexpr size_t kAddonSearchMaxItems = 5000;

class addonProvider : public Provider, public Searcher {
 public:
  addonProvider(AddonClientPtr client, std::string url, std::shared_ptr<const AddonManifest> manifest);

  std::vector<std::string> Capabilities() const override;
  std::vector<std::string> Domains() const override;
  // Fetches the manifest again (within the caller's deadline and the private
  // budget) unless the addon needs configuring on its own site first.
  search::Health Health(const ContextPtr& ctx) override;
  std::string ID() const override;  // "addon:" + manifest id
  std::string Name() const override;
  std::vector<std::string> Roles() const override;

  // Every searchable catalog of the domain, kAddonCatalogsAtOnce at a time;
  // the items of one catalog stay together, at most kAddonSearchMaxItems in
  // all. Fails only when no catalog gave an item and one failed.
  // Catalogs whose turn comes after the context has ended are not asked; how
  // many is logged, and so are the entries left out by a cap.
  Result<std::vector<MediaItem>> Search(const ContextPtr& ctx, std::string_view query,
                                        std::string_view domain) override;

 private:
  const AddonClientPtr client_;
  const std::string url_;
  const std::shared_ptr<const AddonManifest> manifest_;
};

// The health of an addon whose manifest could not be fetched.
search::Health addonHealthFromError(const Error& err, std::string_view version);

}  // namespace tq::search
