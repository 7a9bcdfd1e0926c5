// The Radarr provider: searches, lists, describes and watches films in one
// Radarr instance and requests them (looked up by TMDB id, added into the
// default root folder with the default quality profile, searched for when
// monitoring is asked). Films are named tmdb:movie:<TMDB id>. A failing
// queue read never fails a search, listing, status or description; it only
// takes the download states away.
//
// Safe for concurrent use: the provider holds no mutable state of its own
// and its client guards its cached defaults.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "search/managers/arr_client.h"
#include "search/managers/arr_state.h"
#include "search/provider/arr_detailer.h"
#include "search/provider/provider.h"

namespace tq::search {

// A film as Radarr sends it (members this program reads; an update sends
// Radarr's own record back, see arr_record.h).
struct radarrMovie {
  int64_t id = 0;
  std::string title;
  std::string originalTitle;
  std::string sortTitle;
  int year = 0;
  std::string overview;
  std::string studio;
  int64_t tmdbId = 0;
  std::string imdbId;
  bool hasFile = false;
  int64_t movieFileId = 0;
  int64_t sizeOnDisk = 0;
  bool monitored = false;
  bool isAvailable = false;
  std::string status;
  std::vector<arrImage> images;
  std::string remotePoster;
  std::string titleSlug;
  int qualityProfileId = 0;
  std::string rootFolderPath;
  std::string minimumAvailability;
};
Status readJson(const json::Node& v, radarrMovie& m);

// A queue entry: the shared members, plus the film when it was asked for.
struct radarrQueueRecord : arrQueueRecord {
  std::optional<radarrMovie> movie;
};
Status readJson(const json::Node& v, radarrQueueRecord& r);

// At most kArrLookupCap records are kept (a page holds the 200 asked for).
struct radarrQueuePage {
  int64_t totalRecords = 0;
  std::vector<radarrQueueRecord> records;
  json::ListTally recordsLeftOut;  // what the cap left out
};
Status readJson(const json::Node& v, radarrQueuePage& p);

// The queue's first page by Radarr film id, the first record of a film winning.
using radarrQueueIndex = std::map<int64_t, arrQueueRecord>;

class radarrProvider : public Provider,
                       public Searcher,
                       public LibraryProvider,
                       public arrDetailer,
                       public Requester,
                       public ActivityProvider {
 public:
  // The id and name fall back to "radarr" and "Radarr".
  explicit radarrProvider(const arrConfig& cfg);

  std::vector<std::string> Capabilities() const override;
  std::vector<std::string> Domains() const override;
  search::Health Health(const ContextPtr& ctx) override;
  std::string ID() const override { return id_; }
  std::string Name() const override { return name_; }
  std::vector<std::string> Roles() const override;

  // Films matching the query, held or not; nothing for another domain or a
  // blank query.
  Result<std::vector<MediaItem>> Search(const ContextPtr& ctx, std::string_view query,
                                        std::string_view domain) override;
  // Every film held.
  Result<std::vector<MediaItem>> Library(const ContextPtr& ctx, std::string_view domain) override;
  // "unknown" (no error) for an id that is not a film's; "missing" for a
  // film not held.
  Result<LibraryState> LibraryStatus(const ContextPtr& ctx, std::string_view canonicalId) override;
  // The held film, else the looked-up one; never any children.
  Result<arrDetails> Details(const ContextPtr& ctx, std::string_view canonicalId) override;
  // The queue's first page as activity.
  Result<std::vector<ActivityItem>> Activity(const ContextPtr& ctx) override;
  // Requests a film: nothing for one already complete, monitoring and a
  // search for one already tracked, else an addition. Radarr's refusal of an
  // addition (status 400) is a declined result with Radarr's text.
  Result<RequestResult> Request(const ContextPtr& ctx, const MediaItem& item, const RequestOptions& options) override;

  arrClient& client() { return c_; }

 private:
  MediaItem toItem(const radarrQueueIndex* queue, const radarrMovie& film) const;
  Result<radarrQueueIndex> queueByMovie(const ContextPtr& ctx);
  // The held film with this TMDB id, else the looked-up one.
  Result<std::optional<radarrMovie>> findMovie(const ContextPtr& ctx, std::string_view tmdbID);
  // Films of one listing call (read within `limit`, at most `cap` of those
  // `keep` takes), with the queue read beside it.
  Result<std::vector<MediaItem>> listWithQueue(const ContextPtr& ctx, std::string_view path, const url::Values& query,
                                               size_t limit, size_t cap, bool (*keep)(const radarrMovie&));
  // The queue's first page.
  Status queuePage(const ContextPtr& ctx, const url::Values& query, radarrQueuePage& page);

  arrClient c_;
  std::string id_;
  std::string name_;
};

// The provider of one Radarr configuration.
ProviderPtr newRadarrProvider(const arrConfig& cfg);

}  // namespace tq::search
