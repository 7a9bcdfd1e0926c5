// What a media server's set-up hands start-up (its provider, its channel
// libraries, its resolver and what went wrong discovering the libraries), and
// the resolver chain: the engine's one resolver slot asks the Internet
// Archive, Jellyfin and Plex resolvers in turn. A resolver that reports
// missing media hands the programme to the next one; the first success is the
// answer. Holds no mutable state; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "search/linear/source.h"
#include "search/provider/provider.h"

namespace tq::search {

// The provider and the resolver are always there; the libraries only when
// discovery found some, and `err` says why it found none.
struct mediaLinear {
  ProviderPtr provider;
  std::vector<LinearLibraryPtr> libraries;
  LinearResolverPtr resolver;
  std::optional<Error> err;
};

// What both media-server resolvers check around their server's stream
// decision: an id the server did not issue, an item that has vanished from it
// and an answer without an address are all missing media, so a chain moves on
// to the next resolver; any other failure of `stream` is returned as it is.
Result<StreamSource> resolveOnMediaServer(const std::string& server, bool issued, const Program& program,
                                          const std::function<Result<StreamSource>()>& stream);

class linearResolverChain : public LinearResolver {
 public:
  explicit linearResolverChain(std::vector<LinearResolverPtr> resolvers) : resolvers_(std::move(resolvers)) {}

  // An empty chain fails with ErrLinearNoResolver. When every resolver fails:
  // the first failure that is not missing media, or, when all were missing
  // media, "no configured media server has %q" as missing media.
  Result<StreamSource> LinearResolve(const ContextPtr& ctx, const Program& program,
                                     const StreamOptions& options) override;

 private:
  std::vector<LinearResolverPtr> resolvers_;
};

}  // namespace tq::search
