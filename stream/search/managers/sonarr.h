// The Sonarr provider: searches, lists, describes and watches television in
// one Sonarr instance and requests a whole series, one season or one episode.
// Series are tvdb:series:<TVDB id> (tvdb:anime:<id> for an anime), seasons
// tvdb:season:<series>:<n>, episodes tvdb:episode:<series>:<season>:<n>; ids
// of any other scheme or type are refused. A failing queue read never fails a
// search, listing, status or description; it only takes the download states
// away. Records sent back to Sonarr are Sonarr's own with only the changed
// members altered (see arr_record.h).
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
#include "search/managers/arr_record.h"
#include "search/managers/arr_ref.h"
#include "search/managers/arr_state.h"
#include "search/provider/arr_detailer.h"
#include "search/provider/provider.h"

namespace tq::search {

struct sonarrSeasonStats {
  int episodeFileCount = 0;
  int episodeCount = 0;
  int totalEpisodeCount = 0;
  int64_t sizeOnDisk = 0;
  double percentOfEpisodes = 0;
};
Status readJson(const json::Node& v, sonarrSeasonStats& s);

struct sonarrSeason {
  int seasonNumber = 0;
  bool monitored = false;
  std::optional<sonarrSeasonStats> statistics;
};
Status readJson(const json::Node& v, sonarrSeason& s);

// The most season entries a series keeps; a real series has at most some
// tens (seasons named by year included).
inline constexpr size_t kSonarrSeasonCap = 1'000;

// A series as Sonarr sends it (the members this program reads).
struct sonarrSeries {
  int64_t id = 0;
  std::string title;
  std::string sortTitle;
  int year = 0;
  std::string overview;
  std::string network;
  std::string status;
  bool ended = false;
  int64_t tvdbId = 0;
  std::string imdbId;
  bool monitored = false;
  std::string seriesType;
  std::string titleSlug;
  std::vector<sonarrSeason> seasons;
  std::optional<sonarrSeasonStats> statistics;
  std::vector<arrImage> images;
  std::string remotePoster;
  int qualityProfileId = 0;
  std::string rootFolderPath;
  std::string path;
  bool seasonFolder = false;
  json::ListTally seasonsLeftOut;  // what the season cap left out
};
Status readJson(const json::Node& v, sonarrSeries& s);

// A series of a listing (a lookup, the library, the queue, a search's full
// read), which shows the series alone: its season entries are not read.
struct sonarrListedSeries : sonarrSeries {};
Status readJson(const json::Node& v, sonarrListedSeries& s);

struct sonarrEpisode {
  int64_t id = 0;
  int64_t seriesId = 0;
  int seasonNumber = 0;
  int episodeNumber = 0;
  std::string title;
  std::string overview;
  std::string airDateUtc;
  bool hasFile = false;
  bool monitored = false;
  int64_t episodeFileId = 0;
};
Status readJson(const json::Node& v, sonarrEpisode& e);

// Body of PUT episode/monitor.
struct sonarrEpisodeMonitor {
  std::vector<int64_t> episodeIds;
  bool monitored = false;
};
void writeJson(json::JsonWriter& w, const sonarrEpisodeMonitor& m);

struct sonarrQueueRecord : arrQueueRecord {
  std::optional<sonarrListedSeries> series;
  std::optional<sonarrEpisode> episode;
};
Status readJson(const json::Node& v, sonarrQueueRecord& r);

// At most kArrLookupCap records are kept (a page holds the 200 asked for).
struct sonarrQueuePage {
  int64_t totalRecords = 0;
  std::vector<sonarrQueueRecord> records;
  json::ListTally recordsLeftOut;  // what the cap left out
};
Status readJson(const json::Node& v, sonarrQueuePage& p);

// The queue's first page by Sonarr series id, in reply order.
using sonarrQueueIndex = std::map<int64_t, std::vector<arrQueueRecord>>;

// A series with its record exactly as Sonarr wrote it, for sending it back.
using sonarrHeld = arrHeld<sonarrSeries>;

class sonarrProvider : public Provider,
                       public Searcher,
                       public LibraryProvider,
                       public arrDetailer,
                       public Requester,
                       public ActivityProvider {
 public:
  // The id and name fall back to "sonarr" and "Sonarr"; the series type is
  // trimmed and lower-cased (empty: added series keep the lookup's type).
  explicit sonarrProvider(const arrConfig& cfg);

  std::vector<std::string> Capabilities() const override;
  std::vector<std::string> Domains() const override;
  search::Health Health(const ContextPtr& ctx) override;
  std::string ID() const override { return id_; }
  std::string Name() const override { return name_; }
  std::vector<std::string> Roles() const override;

  // Series matching the query; those already held are read again in full
  // (the first 12, 6 at a time) for their episode counts.
  Result<std::vector<MediaItem>> Search(const ContextPtr& ctx, std::string_view query,
                                        std::string_view domain) override;
  // Every series held.
  Result<std::vector<MediaItem>> Library(const ContextPtr& ctx, std::string_view domain) override;
  // The state of a series, season or episode; "unknown" (no error) for an id
  // of another kind.
  Result<LibraryState> LibraryStatus(const ContextPtr& ctx, std::string_view canonicalId) override;
  // A series with its seasons, a season with its episodes (when held), or
  // one episode.
  Result<arrDetails> Details(const ContextPtr& ctx, std::string_view canonicalId) override;
  Result<std::vector<ActivityItem>> Activity(const ContextPtr& ctx) override;
  // Requests a series (or, by the options, one of its seasons or episodes),
  // a season or an episode: adds the series when it is not held, then
  // monitors and searches for what was asked. Sonarr's 400 while adding is a
  // declined result with Sonarr's text.
  Result<RequestResult> Request(const ContextPtr& ctx, const MediaItem& item, const RequestOptions& options) override;

  arrClient& client() { return c_; }

 private:
  MediaItem seriesItem(const sonarrSeries& s, const sonarrQueueIndex* queue) const;
  MediaItem seasonItem(const sonarrSeries& s, int season, bool monitored, const std::optional<sonarrSeasonStats>& stats,
                       const sonarrQueueIndex* queue) const;
  MediaItem episodeItem(const sonarrSeries& s, const sonarrEpisode& e, const sonarrQueueIndex* queue) const;
  Result<std::optional<sonarrHeld>> librarySeries(const ContextPtr& ctx, std::string_view tvdbID);
  Result<std::vector<sonarrEpisode>> episodes(const ContextPtr& ctx, int64_t seriesID, int season);
  Result<sonarrQueueIndex> queueBySeries(const ContextPtr& ctx);
  Status queuePage(const ContextPtr& ctx, const url::Values& query, sonarrQueuePage& page);
  // The first series of a listing by TVDB id or a lookup by it, with its record.
  Result<std::optional<sonarrHeld>> firstSeries(const ContextPtr& ctx, std::string_view path, const url::Values& query);

  struct added {
    sonarrHeld series;
    bool everything = false;  // every episode monitored and searched for
  };
  Result<added> addSeries(const ContextPtr& ctx, const RequestOptions& options, int season, int episode,
                          const arrRef& ref);
  Result<RequestResult> requestSeries(const ContextPtr& ctx, const sonarrHeld& held);
  Result<RequestResult> requestSeason(const ContextPtr& ctx, const sonarrHeld& held, int season);
  Result<RequestResult> requestEpisode(const ContextPtr& ctx, const sonarrSeries& s, int season, int episode);

  arrClient c_;
  std::string id_;
  std::string name_;
  std::string seriesType_;
};

// The provider of one Sonarr configuration.
ProviderPtr newSonarrProvider(const arrConfig& cfg);

}  // namespace tq::search
