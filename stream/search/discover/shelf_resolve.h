// Shelf resolution: TMDB and IGDB shelves name works, not things that play.
// Each entry of a shelf that is not already playable is looked up at the
// Internet Archive (an item of the same title and year that plays or opens
// at once), else in the recent search results, else marked "unchecked" while
// a torrent indexer is configured, and dropped when none is. Also measures
// the indexer's state that discovery reports.
//
// Thread-safety: one shelfResolver serves every request. Its lookup gate
// bounds the archive title lookups of the whole process (all requests
// share it); everything else is per call. The tables are read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "search/archive/archive.h"
#include "search/discover/archive_shelves.h"
#include "search/discover/count_gate.h"
#include "search/indexer/indexer_client.h"
#include "search/model/card.h"
#include "search/model/shelf.h"

namespace tq::search {

// A title to resolve.
struct wantedWork {
  std::string title;
  int64_t year = 0;  // 0 when the entry has none
};

// The archive item chosen for a wanted title.
struct resolvedTarget {
  std::string identifier;
  std::string title;  // trimmed
  std::string emulator;
  int64_t downloads = 0;
  double score = 0;  // title similarity
};

// Archive collections whose items are about a work (trailers, cover art)
// rather than the work itself.
const std::vector<std::string_view>& nonFeatureCollections();
// Platform slug -> the year the machine's era ended.
const std::map<std::string_view, int64_t, std::less<>>& machineEraEnds();

// The archive query scope of entries of this media type; nullopt when such
// entries are not looked up at the archive.
std::optional<std::string> resolveScope(std::string_view mediaType);

// The best document for a wanted title and year: title score at least 0.9,
// not a trailer or the like, a machine that could hold a game of that year,
// a matching year; ties go to more downloads, then to the earlier document.
// `currentYear` bounds the years read from items.
std::optional<resolvedTarget> pickBest(std::string_view wantedTitle, int64_t wantedYear,
                                       const std::vector<archiveDoc>& docs, int64_t currentYear);
// True for items about a work rather than the work (derivative titles or
// identifiers, trailer and artwork collections).
bool aboutRatherThanTheThing(const archiveDoc& doc);
// False only when the emulator's machine era ended more than 2 years before
// `year`.
bool machineCouldHold(std::string_view emulator, int64_t year);

// What the resolver works with. `indexer` may be null (no torrent search);
// `localCards` gives recent cached cards for a title and a canonical kind
// (the search endpoint's recent-cards read); left empty, no title counts as
// held.
struct shelfResolverDeps {
  IndexerClient* indexer = nullptr;
  ArchiveClient* archive = nullptr;
  std::function<std::vector<card>(std::string_view title, std::string_view kind, size_t limit)> localCards;
  const Clock* clock = nullptr;  // nullptr: the system clock
};

class shelfResolver {
 public:
  // Archive title lookups running at once across the process.
  static constexpr int kLookupPlaces = 4;
  // Titles per archive lookup, and documents asked for per lookup.
  static constexpr size_t kBatch = 12;
  static constexpr int kLookupRows = 300;
  static constexpr std::chrono::seconds kResolveDeadline{25};
  static constexpr std::chrono::seconds kHealthDeadline{5};

  explicit shelfResolver(shelfResolverDeps deps);
  shelfResolver(const shelfResolver&) = delete;
  shelfResolver& operator=(const shelfResolver&) = delete;

  // The torrent indexer's state; never fails (problems become a sentence).
  indexerState indexerHealth(const ContextPtr& ctx);

  // Every shelf resolved (playable shelves unchanged), in input order, those
  // left without entries dropped.
  std::vector<discoverRow> resolveDiscoverRows(const ContextPtr& ctx, const std::vector<discoverRow>& shelves,
                                               const indexerState& indexer);
  discoverRow resolveRow(const ContextPtr& ctx, const indexerState& indexer, const discoverRow& shelf);

  // Decomposed base title -> the best archive item, batches of kBatch titles
  // looked up at once (each batch waits for a place of the gate).
  std::map<std::string, resolvedTarget> resolveTitles(const ContextPtr& ctx, const std::vector<wantedWork>& wanted,
                                                      const std::string& scope);
  // One archive search for these titles within the scope.
  Result<std::vector<archiveDoc>> archiveLookup(const ContextPtr& ctx, const std::vector<std::string>& titles,
                                                const std::string& scope);
  // A recent search already found the title with a way to obtain it.
  bool alreadyHeld(std::string_view title, std::string_view kind) const;

 private:
  const Clock& clock() const { return deps_.clock ? *deps_.clock : systemClock(); }

  const shelfResolverDeps deps_;
  // The process-wide bound on archive title lookups.
  countGate lookups_{kLookupPlaces};
};

}  // namespace tq::search
