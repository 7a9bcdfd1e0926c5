// The Romarr provider: the owner's game acquisition manager as a provider of
// the "game" domain. It reports health with Romarr's dependency problems,
// searches release candidates, lists the queue and the wanted games, tells a
// game's state, describes a game with its candidates, grabs a release or
// requests a game, and lists the queue as activity.
//
// Keeps no state between calls (every operation asks Romarr afresh) and holds
// no lock; safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "search/games/romarr_client.h"
#include "search/provider/game_detailer.h"
#include "search/provider/provider.h"

namespace tq::search {

class romarrProvider : public Provider,
                       public Searcher,
                       public LibraryProvider,
                       public Requester,
                       public ActivityProvider,
                       public gameDetailer {
 public:
  explicit romarrProvider(const romarrConfig& cfg);

  std::vector<std::string> Capabilities() const override;
  std::vector<std::string> Domains() const override;
  search::Health Health(const ContextPtr& ctx) override;
  std::string ID() const override { return id_; }
  std::string Name() const override { return name_; }
  std::vector<std::string> Roles() const override;

  // Release candidates for a game name; another domain or a blank query gives none.
  Result<std::vector<MediaItem>> Search(const ContextPtr& ctx, std::string_view query,
                                        std::string_view domain) override;
  // The queue, then the wanted games not in the queue.
  Result<std::vector<MediaItem>> Library(const ContextPtr& ctx, std::string_view domain) override;
  Result<LibraryState> LibraryStatus(const ContextPtr& ctx, std::string_view canonicalId) override;
  // A game id: the game with its release candidates as children.
  Result<gameDetails> Details(const ContextPtr& ctx, std::string_view canonicalId) override;
  // Grabs a release (a release id) or requests a game; a refusal by Romarr
  // is a result that is not accepted, not an error. The options are not used.
  Result<RequestResult> Request(const ContextPtr& ctx, const MediaItem& item, const RequestOptions& options) override;
  // The queue, then every wanted game as "searching".
  Result<std::vector<ActivityItem>> Activity(const ContextPtr& ctx) override;

  const romarrClient& client() const { return c_; }

 private:
  romarrClient c_;
  std::string id_;
  std::string name_;
};

using romarrProviderPtr = std::shared_ptr<romarrProvider>;

romarrProviderPtr newRomarrProvider(const romarrConfig& cfg);

// The item of one release candidate.
MediaItem romarrCandidateItem(std::string_view providerId, const romarrCandidate& candidate);

}  // namespace tq::search
