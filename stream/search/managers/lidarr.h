// The Lidarr provider: searches, lists, describes and watches music in one
// Lidarr instance and requests an artist or an album (adding the artist,
// unmonitored, when an album of an unknown artist is asked for). Artists,
// albums and tracks are mbid:artist|album|track:<MusicBrainz id>. A failing
// queue read never fails a search, listing, status or description; it only
// takes the download states away. Records sent back to Lidarr are Lidarr's
// own with only the changed members altered (see arr_record.h).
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
#include "search/managers/arr_state.h"
#include "search/provider/arr_detailer.h"
#include "search/provider/provider.h"

namespace tq::search {

struct lidarrStatistics {
  int albumCount = 0;
  int trackFileCount = 0;
  int trackCount = 0;
  int totalTrackCount = 0;
  int64_t sizeOnDisk = 0;
  double percentOfTracks = 0;
};
Status readJson(const json::Node& v, lidarrStatistics& s);

// An artist as Lidarr sends it (the members this program reads).
struct lidarrArtist {
  int64_t id = 0;
  std::string artistName;
  std::string sortName;
  std::string overview;
  std::string artistType;
  std::string status;
  bool ended = false;
  std::string foreignArtistId;
  bool monitored = false;
  std::optional<lidarrStatistics> statistics;
  std::vector<arrImage> images;
  int qualityProfileId = 0;
  int metadataProfileId = 0;
  std::string rootFolderPath;
  std::string path;
  std::string monitorNewItems;
};
Status readJson(const json::Node& v, lidarrArtist& a);

struct lidarrAlbum {
  int64_t id = 0;
  std::string title;
  std::string disambiguation;
  std::string overview;
  std::string albumType;
  std::string releaseDate;
  std::string foreignAlbumId;
  int64_t artistId = 0;
  bool monitored = false;
  bool anyReleaseOk = false;
  std::optional<lidarrStatistics> statistics;
  std::vector<arrImage> images;
  std::string remoteCover;
  std::optional<lidarrArtist> artist;
};
Status readJson(const json::Node& v, lidarrAlbum& a);

struct lidarrTrack {
  int64_t id = 0;
  std::string title;
  std::string trackNumber;
  int absoluteTrackNumber = 0;
  int mediumNumber = 0;
  int64_t duration = 0;
  bool hasFile = false;
  std::string foreignTrackId;
  int64_t albumId = 0;
  int64_t artistId = 0;
};
Status readJson(const json::Node& v, lidarrTrack& t);

struct lidarrQueueRecord : arrQueueRecord {
  std::optional<lidarrArtist> artist;
  std::optional<lidarrAlbum> album;
};
Status readJson(const json::Node& v, lidarrQueueRecord& r);

// At most kArrLookupCap records are kept (a page holds the 200 asked for).
struct lidarrQueuePage {
  int64_t totalRecords = 0;
  std::vector<lidarrQueueRecord> records;
  json::ListTally recordsLeftOut;  // what the cap left out
};
Status readJson(const json::Node& v, lidarrQueuePage& p);

// The queue's first page by Lidarr artist id and by album id, in reply
// order; one record can stand in both.
struct lidarrQueueIndex {
  std::map<int64_t, std::vector<arrQueueRecord>> byArtist;
  std::map<int64_t, std::vector<arrQueueRecord>> byAlbum;
};

// A record with its text exactly as Lidarr wrote it, for sending it back.
template <class T>
using lidarrHeld = arrHeld<T>;

class lidarrProvider : public Provider,
                       public Searcher,
                       public LibraryProvider,
                       public arrDetailer,
                       public Requester,
                       public ActivityProvider {
 public:
  // The id and name fall back to "lidarr" and "Lidarr".
  explicit lidarrProvider(const arrConfig& cfg);

  std::vector<std::string> Capabilities() const override;
  std::vector<std::string> Domains() const override;
  search::Health Health(const ContextPtr& ctx) override;
  std::string ID() const override { return id_; }
  std::string Name() const override { return name_; }
  std::vector<std::string> Roles() const override;

  // Artists, then albums, matching the query; the first 12 of each are
  // looked up in the library (6 at a time) for their track counts. Only both
  // lookups failing fails the search (with the artist lookup's error).
  Result<std::vector<MediaItem>> Search(const ContextPtr& ctx, std::string_view query,
                                        std::string_view domain) override;
  // Every artist held.
  Result<std::vector<MediaItem>> Library(const ContextPtr& ctx, std::string_view domain) override;
  // The state of an artist or an album; "unknown" (no error) for anything else.
  Result<LibraryState> LibraryStatus(const ContextPtr& ctx, std::string_view canonicalId) override;
  // An artist with its albums or an album with its tracks (when held).
  Result<arrDetails> Details(const ContextPtr& ctx, std::string_view canonicalId) override;
  Result<std::vector<ActivityItem>> Activity(const ContextPtr& ctx) override;
  // Requests an artist or an album; a track is declined. Lidarr's 400 while
  // adding the artist is a declined result with Lidarr's text.
  Result<RequestResult> Request(const ContextPtr& ctx, const MediaItem& item, const RequestOptions& options) override;

  arrClient& client() { return c_; }

 private:
  MediaItem artistItem(const lidarrArtist& a, const lidarrQueueIndex* queue) const;
  MediaItem albumItem(const std::string& artistName, const lidarrAlbum& a, const lidarrQueueIndex* queue) const;
  MediaItem trackItem(const std::string& artistName, const lidarrTrack& t, const lidarrAlbum& album) const;
  Result<std::optional<lidarrHeld<lidarrArtist>>> libraryArtist(const ContextPtr& ctx, const std::string& mbid);
  Result<std::optional<lidarrHeld<lidarrAlbum>>> libraryAlbum(const ContextPtr& ctx, const std::string& mbid);
  Result<lidarrQueueIndex> queueIndex(const ContextPtr& ctx);
  Status queuePage(const ContextPtr& ctx, const url::Values& query, lidarrQueuePage& page);
  // Records of a listing call within `limit`, at most `cap` of them (a cut
  // logged) of those `keep` takes.
  template <class T, class Keep = json::KeepAll>
  Status listed(const ContextPtr& ctx, std::string_view path, const url::Values& query, size_t limit, size_t cap,
                std::vector<T>& out, Keep keep = {});

  struct ensured {
    bool existed = false;
    lidarrHeld<lidarrArtist> artist;
  };
  Result<ensured> ensureArtist(const ContextPtr& ctx, const std::string& mbid, bool monitor);
  Result<RequestResult> requestArtist(const ContextPtr& ctx, const std::string& mbid, bool monitor);
  Result<RequestResult> requestAlbum(const ContextPtr& ctx, const std::string& mbid, bool monitor);

  arrClient c_;
  std::string id_;
  std::string name_;
};

// The provider of one Lidarr configuration.
ProviderPtr newLidarrProvider(const arrConfig& cfg);

}  // namespace tq::search
