/*
 * Turns a Lidarr server's artists, albums, tracks and queue into the search layer's items, and
 * carries out requests to add, monitor and search for music. Reads go through one client into
 * records; the item builders then combine a record with the queue index to give its state, so
 * search, library, status and details agree on what a state means. In those reads a queue that
 * cannot be fetched costs the download states and not the answer. Requests look in the library
 * first, add what is absent, then switch on monitoring and finally send a search command, in that
 * order. Records that are written back are patched from Lidarr's own text and not rebuilt from the
 * fields decoded here.
 */
#include "search/managers/lidarr.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "platform/core/task.h"
#include "platform/text/case.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "search/base/schema.h"
#include "search/managers/arr_record.h"
#include "search/managers/arr_ref.h"

namespace tq::search {

namespace {

constexpr std::string_view kMusic = "music";
// The index needs nothing but the ids in each record, so the artist and album objects are not
// asked for here.
const url::Values kQueueQuery = {{"includeUnknownArtistItems", {"false"}}, {"pageSize", {"200"}}};
// Activity takes its titles and canonical ids from the embedded artist and album, so this query
// asks for both.
const url::Values kActivityQuery = {{"includeAlbum", {"true"}},
                                    {"includeArtist", {"true"}},
                                    {"includeUnknownArtistItems", {"false"}},
                                    {"pageSize", {"200"}}};
// Search looks up at most this many artists and this many albums in the library.
constexpr int kLibraryLookups = 12;

// At least one file is required, so an entry with 0 of 0 tracks is not complete, and neither is
// one without statistics. 12 files of 12 tracks is complete, 10 of 12 is not.
bool complete(const std::optional<lidarrStatistics>& st) {
  return st && st->trackFileCount > 0 && st->trackFileCount >= st->totalTrackCount;
}

// The pointer leads into the index, so it must not outlive the index or a change to that list.
// Null means that nothing is queued under the id; with several records the first in queue order
// speaks for the title.
const arrQueueRecord* firstOf(const std::map<int64_t, std::vector<arrQueueRecord>>& index, int64_t id) {
  auto it = index.find(id);
  return it == index.end() || it->second.empty() ? nullptr : &it->second.front();
}

Error wrapped(const std::string& what, const Error& cause) { return Error(what + ": " + cause.text(), cause); }

// The first record of a listing by id or a lookup by it, with its text as
// Lidarr wrote it (the only one these calls use).
template <class T>
Result<std::optional<lidarrHeld<T>>> firstHeld(arrClient& c, const ContextPtr& ctx, std::string_view path,
                                               const url::Values& query) {
  // The raw body is fetched, not a decoded value, because the record's text must survive for a
  // later PUT or POST. An empty optional means the answer held no record, which callers treat
  // differently from a failed call.
  auto body = c.exchange(ctx, "GET", path, kArrRecordLimit, query);
  if (!body) return fail(body.error());
  return arrFirstRecord<T>(*body, json::budgetFor(kArrRecordLimit));
}

// Lidarr's 400 while adding is the owner's answer, not a failure.
Result<RequestResult> judged(const Error& err) {
  // Used for the errors of ensureArtist. The response body becomes the message of a refused
  // request; an error with another status, or with no HTTP status at all, passes through
  // unchanged.
  if (auto h = asArrHTTPError(err); h && h->Status == 400) return RequestResult{false, h->Body};
  return fail(err);
}

}  // namespace

Status readJson(const json::Node& v, lidarrStatistics& s) {
  return json::ObjectReader(v)
      .field("albumCount", s.albumCount)
      .field("trackFileCount", s.trackFileCount)
      .field("trackCount", s.trackCount)
      .field("totalTrackCount", s.totalTrackCount)
      .field("sizeOnDisk", s.sizeOnDisk)
      .field("percentOfTracks", s.percentOfTracks)
      .done();
}

Status readJson(const json::Node& v, lidarrArtist& a) {
  return json::ObjectReader(v)
      .field("id", a.id)
      .field("artistName", a.artistName)
      .field("sortName", a.sortName)
      .field("overview", a.overview)
      .field("artistType", a.artistType)
      .field("status", a.status)
      .field("ended", a.ended)
      .field("foreignArtistId", a.foreignArtistId)
      .field("monitored", a.monitored)
      .field("statistics", a.statistics)
      .field("images", arrImagesForPoster{a.images})
      .field("qualityProfileId", a.qualityProfileId)
      .field("metadataProfileId", a.metadataProfileId)
      .field("rootFolderPath", a.rootFolderPath)
      .field("path", a.path)
      .field("monitorNewItems", a.monitorNewItems)
      .done();
}

Status readJson(const json::Node& v, lidarrAlbum& a) {
  return json::ObjectReader(v)
      .field("id", a.id)
      .field("title", a.title)
      .field("disambiguation", a.disambiguation)
      .field("overview", a.overview)
      .field("albumType", a.albumType)
      .field("releaseDate", a.releaseDate)
      .field("foreignAlbumId", a.foreignAlbumId)
      .field("artistId", a.artistId)
      .field("monitored", a.monitored)
      .field("anyReleaseOk", a.anyReleaseOk)
      .field("statistics", a.statistics)
      .field("images", arrImagesForPoster{a.images})
      .field("remoteCover", a.remoteCover)
      .field("artist", a.artist)
      .done();
}

Status readJson(const json::Node& v, lidarrTrack& t) {
  return json::ObjectReader(v)
      .field("id", t.id)
      .field("title", t.title)
      .field("trackNumber", t.trackNumber)
      .field("absoluteTrackNumber", t.absoluteTrackNumber)
      .field("mediumNumber", t.mediumNumber)
      .field("duration", t.duration)
      .field("hasFile", t.hasFile)
      .field("foreignTrackId", t.foreignTrackId)
      .field("albumId", t.albumId)
      .field("artistId", t.artistId)
      .done();
}

// The node is read twice, first for the shared members and then for the two objects. The cast
// picks the base record's overload; without it the call would choose this function again and never
// end.
Status readJson(const json::Node& v, lidarrQueueRecord& r) {
  if (Status st = readJson(v, static_cast<arrQueueRecord&>(r)); !st) return st;
  return json::ObjectReader(v).field("artist", r.artist).field("album", r.album).done();
}

// Records beyond the cap are counted in recordsLeftOut and not stored, and queuePage logs that
// count.
Status readJson(const json::Node& v, lidarrQueuePage& p) {
  return json::ObjectReader(v)
      .field("totalRecords", p.totalRecords)
      .field("records", json::capped(p.records, kArrLookupCap, json::KeepAll{}, &p.recordsLeftOut))
      .done();
}

// An empty id or name falls back to the default, so items and messages carry a usable label even
// when the configuration gives none.
lidarrProvider::lidarrProvider(const arrConfig& cfg)
    : c_("v1", "Lidarr", 1, cfg), id_(cfg.ID.empty() ? "lidarr" : cfg.ID), name_(cfg.Name.empty() ? "Lidarr" : cfg.Name) {}

std::vector<std::string> lidarrProvider::Capabilities() const {
  return {"health", "search", "details", "library", "libraryStatus", "request", "activity"};
}
std::vector<std::string> lidarrProvider::Domains() const { return {std::string(kMusic)}; }
std::vector<std::string> lidarrProvider::Roles() const { return {"discovery", "acquisition", "library"}; }
search::Health lidarrProvider::Health(const ContextPtr& ctx) { return c_.health(ctx); }

// Serves library and lookup records alike: an id above 0 marks a title Lidarr holds. For the rest
// the queue is not consulted. `queue` may be null, and the state then rests on files and
// monitoring alone.
MediaItem lidarrProvider::artistItem(const lidarrArtist& a, const lidarrQueueIndex* queue) const {
  const bool inLibrary = a.id > 0;
  const int64_t files = a.statistics ? a.statistics->trackFileCount : 0;
  const arrQueueRecord* queued = inLibrary && queue ? firstOf(queue->byArtist, a.id) : nullptr;
  MediaItem item;
  item.CanonicalID = "mbid:artist:" + a.foreignArtistId;
  item.Domain = std::string(kMusic);
  item.Type = "artist";
  item.Title = a.artistName;
  // 7 files of 12 tracks reads "7 of 12 tracks". Without a known total the artist type stands in,
  // which avoids "0 of 0 tracks".
  if (inLibrary && a.statistics && a.statistics->totalTrackCount > 0) {
    item.Subtitle = fmt::format("{} of {} tracks", files, a.statistics->totalTrackCount);
  } else {
    item.Subtitle = a.artistType;
  }
  item.Overview = a.overview;
  item.Artwork = arrPoster(a.images);
  item.ProviderID = id_;
  // "0" is the item id of a title that is not in the library; its canonical id still identifies
  // it.
  item.ProviderItemID = std::to_string(inLibrary ? a.id : 0);
  item.State = arrContainerState(inLibrary, files, a.monitored, queued);
  return item;
}

// Works as artistItem does, with the queue looked up by album id. A non-empty `artistName` wins
// over the artist embedded in the record; callers pass "" when they have no better name or need
// just the state.
MediaItem lidarrProvider::albumItem(const std::string& artistName, const lidarrAlbum& a,
                                    const lidarrQueueIndex* queue) const {
  const bool inLibrary = a.id > 0;
  const int64_t files = a.statistics ? a.statistics->trackFileCount : 0;
  const arrQueueRecord* queued = inLibrary && queue ? firstOf(queue->byAlbum, a.id) : nullptr;
  MediaItem item;
  item.CanonicalID = "mbid:album:" + a.foreignAlbumId;
  item.Domain = std::string(kMusic);
  item.Type = "album";
  item.Title = a.title;
  item.Subtitle = !artistName.empty() ? artistName : a.artist ? a.artist->artistName : "";
  item.Year = arrYear(a.releaseDate);
  item.Overview = a.overview;
  item.Artwork = arrPoster(a.images);
  // The separate cover address is a fallback, used when no image in the list has a public one.
  if (item.Artwork.empty()) item.Artwork = a.remoteCover;
  item.ProviderID = id_;
  item.ProviderItemID = std::to_string(inLibrary ? a.id : 0);
  item.State = arrContainerState(inLibrary, files, a.monitored, queued);
  return item;
}

// A track record has no date, images or monitored flag of its own, so year, artwork and monitoring
// are taken from the album it was listed under.
MediaItem lidarrProvider::trackItem(const std::string& artistName, const lidarrTrack& t,
                                    const lidarrAlbum& album) const {
  MediaItem item;
  item.CanonicalID = "mbid:track:" + t.foreignTrackId;
  item.Domain = std::string(kMusic);
  item.Type = "track";
  item.Title = t.title;
  item.Subtitle = std::string(text::trimSpace(artistName + " \u2014 " + album.title));
  item.Year = arrYear(album.releaseDate);
  item.Artwork = arrPoster(album.images);
  item.ProviderID = id_;
  item.ProviderItemID = std::to_string(t.id);
  // The queue holds albums, never single tracks.
  item.State = arrLeafState(t.id > 0, t.hasFile, album.monitored, nullptr);
  return item;
}

// Reads a JSON list into `out`, storing at most `cap` of the elements that `keep` accepts. The
// tally of those left out is logged after a successful read, so a shortened list leaves a trace.
template <class T, class Keep>
Status lidarrProvider::listed(const ContextPtr& ctx, std::string_view path, const url::Values& query, size_t limit,
                              size_t cap, std::vector<T>& out, Keep keep) {
  json::ListTally leftOut;
  if (Status st = c_.get(ctx, path, limit, query, json::capped(out, cap, keep, &leftOut)); !st) return st;
  arrLogCut(id_, path, cap, leftOut);
  return {};
}

// Both queue readers come through here, with different queries, so a cut queue is logged the same
// way for each.
Status lidarrProvider::queuePage(const ContextPtr& ctx, const url::Values& query, lidarrQueuePage& page) {
  if (Status st = c_.get(ctx, "queue", kArrListLimit, query, page); !st) return st;
  arrLogCut(id_, "queue", kArrLookupCap, page.recordsLeftOut);
  return {};
}

// Files each record under its artist and its album, so one with artist 5 and album 9 is found from
// either side. A list keeps the order of the queue, which firstOf relies on.
Result<lidarrQueueIndex> lidarrProvider::queueIndex(const ContextPtr& ctx) {
  // One page only: records past the first 200 are not seen.
  lidarrQueuePage page;
  if (Status st = queuePage(ctx, kQueueQuery, page); !st) return fail(st.error());
  lidarrQueueIndex index;
  for (const lidarrQueueRecord& r : page.records) {
    // Bound to the base type, so the index stores copies of the shared members and leaves the
    // embedded artist and album behind.
    const arrQueueRecord& common = r;
    // An id of 0 means the record named none; filing it would lump unrelated downloads under one
    // key.
    if (r.artistId != 0) index.byArtist[r.artistId].push_back(common);
    if (r.albumId != 0) index.byAlbum[r.albumId].push_back(common);
  }
  return index;
}

// Finds the artist by MusicBrainz id among those Lidarr holds. An empty optional means it is not
// in the library, while an error means the question went unanswered.
Result<std::optional<lidarrHeld<lidarrArtist>>> lidarrProvider::libraryArtist(const ContextPtr& ctx,
                                                                               const std::string& mbid) {
  return firstHeld<lidarrArtist>(c_, ctx, "artist", {{"mbId", {mbid}}});
}

Result<std::optional<lidarrHeld<lidarrAlbum>>> lidarrProvider::libraryAlbum(const ContextPtr& ctx,
                                                                             const std::string& mbid) {
  return firstHeld<lidarrAlbum>(c_, ctx, "album", {{"foreignAlbumId", {mbid}}});
}

// Looks the term up among artists and albums, then replaces each hit by its library record where
// there is one, since that record carries the files and monitoring behind the state. Another
// domain or a blank term gives an empty list without a request.
Result<std::vector<MediaItem>> lidarrProvider::Search(const ContextPtr& ctx, std::string_view query,
                                                      std::string_view domain) {
  if (!domain.empty() && !sameDomain(domain, kMusic)) return std::vector<MediaItem>{};
  const std::string term(text::trimSpace(query));
  if (term.empty()) return std::vector<MediaItem>{};

  std::vector<lidarrArtist> artists;
  std::vector<lidarrAlbum> albums;
  // The two lookups side by side; both have ended before either result is
  // used, also when one throws (a thrown lookup counts as a failed one).
  Status artistsSt = fail(Error("artist lookup failed unexpectedly"));
  Status albumsSt = fail(Error("album lookup failed unexpectedly"));
  // The two tasks write to separate lists and separate statuses, so they need no lock.
  forEachBounded("lidarr search", 2, 2, [&](size_t i) {
    if (i == 0) {
      artistsSt = listed(ctx, "artist/lookup", {{"term", {term}}}, kArrListLimit, kArrLookupCap, artists);
    } else {
      albumsSt = listed(ctx, "album/lookup", {{"term", {term}}}, kArrListLimit, kArrLookupCap, albums);
    }
  });
  // One failed lookup still leaves the other's results worth returning. When both fail, the artist
  // error is the one reported.
  if (!artistsSt && !albumsSt) return fail(artistsSt.error());
  // Drops whatever a failed lookup had already put into its list, so no partial results are shown.
  if (!artistsSt) artists.clear();
  if (!albumsSt) albums.clear();

  // A failed queue read leaves `q` null: the search goes on, and titles being downloaded show the
  // state their files and monitoring give.
  auto queue = queueIndex(ctx);
  const lidarrQueueIndex* q = queue ? &*queue : nullptr;

  // Each task writes only its own slot; a failed or empty look-up keeps the
  // lookup record.
  std::vector<std::optional<lidarrArtist>> heldArtists(artists.size());
  arrBoundedMap(static_cast<int>(artists.size()), kLibraryLookups, [&](int i) {
    if (auto held = libraryArtist(ctx, artists[i].foreignArtistId); held && *held) heldArtists[i] = (*held)->value;
  });
  std::vector<std::optional<lidarrAlbum>> heldAlbums(albums.size());
  arrBoundedMap(static_cast<int>(albums.size()), kLibraryLookups, [&](int i) {
    if (auto held = libraryAlbum(ctx, albums[i].foreignAlbumId); held && *held) heldAlbums[i] = (*held)->value;
  });

  std::vector<MediaItem> items;
  items.reserve(artists.size() + albums.size());
  // Artists come before albums, and within each group the order of the lookup is kept.
  for (size_t i = 0; i < artists.size(); ++i) items.push_back(artistItem(heldArtists[i].value_or(artists[i]), q));
  for (size_t i = 0; i < albums.size(); ++i) {
    // The lookup's artist name goes first; if it is empty, albumItem falls back on the artist in
    // the album record.
    const std::string artistName = albums[i].artist ? albums[i].artist->artistName : "";
    lidarrAlbum album = heldAlbums[i].value_or(albums[i]);
    if (!album.artist) album.artist = albums[i].artist;
    items.push_back(albumItem(artistName, album, q));
  }
  return items;
}

Result<std::vector<MediaItem>> lidarrProvider::Library(const ContextPtr& ctx, std::string_view domain) {
  if (!domain.empty() && !sameDomain(domain, kMusic)) return std::vector<MediaItem>{};
  std::vector<lidarrArtist> artists;
  // An artist without its MusicBrainz id has no canonical id: dropped as
  // read, so a library's worth of empty objects costs no record each.
  auto named = [](const lidarrArtist& a) { return !a.foreignArtistId.empty(); };
  // A failed artist listing fails the call, unlike the queue read after it, which merely adds
  // download states.
  if (Status st = listed(ctx, "artist", {}, kArrLibraryLimit, kArrLibraryCap, artists, named); !st) {
    return fail(st.error());
  }
  auto queue = queueIndex(ctx);
  std::vector<MediaItem> items;
  items.reserve(artists.size());
  for (const lidarrArtist& a : artists) items.push_back(artistItem(a, queue ? &*queue : nullptr));
  return items;
}

// An id that cannot be parsed is an error, one of another scheme or type is unknown, and a title
// without a library record is missing. The rest go through the item builders, so the state equals
// the one shown in search and library.
Result<LibraryState> lidarrProvider::LibraryStatus(const ContextPtr& ctx, std::string_view canonicalId) {
  auto ref = parseArrRef(canonicalId);
  if (!ref) return fail(ref.error());
  // Tracks have no state of their own here: the queue and the files are the album's.
  if (ref->Scheme != "mbid" || (ref->Type != "album" && ref->Type != "artist")) return std::string(StateUnknown);
  auto queue = queueIndex(ctx);
  const lidarrQueueIndex* q = queue ? &*queue : nullptr;
  if (ref->Type == "album") {
    auto held = libraryAlbum(ctx, ref->ID);
    if (!held) return fail(held.error());
    if (!*held) return std::string(StateMissing);
    // The name may be empty because nothing but the state is taken from this item.
    return albumItem("", (*held)->value, q).State;
  }
  auto held = libraryArtist(ctx, ref->ID);
  if (!held) return fail(held.error());
  if (!*held) return std::string(StateMissing);
  return artistItem((*held)->value, q).State;
}

// Describes a title from the library with its children, albums for an artist and tracks for an
// album. When the library has no record, it falls back to the online lookup, which gives the item
// alone.
Result<arrDetails> lidarrProvider::Details(const ContextPtr& ctx, std::string_view canonicalId) {
  auto ref = parseArrRef(canonicalId);
  if (!ref) return fail(ref.error());
  if (ref->Scheme != "mbid") return failf("{} cannot describe {}", name_, text::goQuote(canonicalId));
  if (ref->Type != "album" && ref->Type != "artist") {
    return failf("{} cannot describe a {} on its own", name_, ref->Type);
  }
  auto queue = queueIndex(ctx);
  const lidarrQueueIndex* q = queue ? &*queue : nullptr;
  arrDetails out;

  if (ref->Type == "album") {
    auto held = libraryAlbum(ctx, ref->ID);
    if (!held) return fail(held.error());
    if (*held) {
      const lidarrAlbum& album = (*held)->value;
      const std::string artistName = album.artist ? album.artist->artistName : "";
      std::vector<lidarrTrack> tracks;
      // The children are part of the answer, so failing to list them fails the whole call.
      if (Status st = listed(ctx, "track", {{"albumId", {std::to_string(album.id)}}}, kArrListLimit, kArrListCap, tracks);
          !st) {
        return fail(st.error());
      }
      // Orders by medium first and then by track, so medium 1 track 12 precedes medium 2 track 1.
      // Tracks equal in both keep the order Lidarr sent.
      std::stable_sort(tracks.begin(), tracks.end(), [](const lidarrTrack& a, const lidarrTrack& b) {
        return std::tie(a.mediumNumber, a.absoluteTrackNumber) < std::tie(b.mediumNumber, b.absoluteTrackNumber);
      });
      for (const lidarrTrack& t : tracks) out.children.push_back(trackItem(artistName, t, album));
      out.item = albumItem(artistName, album, q);
      return out;
    }
    // The "lidarr:" prefix makes the lookup search by MusicBrainz id and not by title.
    auto found = firstHeld<lidarrAlbum>(c_, ctx, "album/lookup", {{"term", {"lidarr:" + ref->ID}}});
    if (!found) return fail(found.error());
    if (!*found) return failf("{} knows nothing about {}", name_, canonicalId);
    out.item = albumItem("", (*found)->value, q);
    return out;
  }

  auto held = libraryArtist(ctx, ref->ID);
  if (!held) return fail(held.error());
  if (*held) {
    const lidarrArtist& artist = (*held)->value;
    std::vector<lidarrAlbum> albums;
    if (Status st = listed(ctx, "album", {{"artistId", {std::to_string(artist.id)}}}, kArrListLimit, kArrListCap, albums);
        !st) {
      return fail(st.error());
    }
    // Dates are compared as text, which is chronological when the year comes first: "1999-03-31"
    // precedes "2001-01-01". An album without a date has an empty text and so comes first.
    std::stable_sort(albums.begin(), albums.end(),
                     [](const lidarrAlbum& a, const lidarrAlbum& b) { return a.releaseDate < b.releaseDate; });
    for (const lidarrAlbum& a : albums) out.children.push_back(albumItem(artist.artistName, a, q));
    out.item = artistItem(artist, q);
    return out;
  }
  auto found = firstHeld<lidarrArtist>(c_, ctx, "artist/lookup", {{"term", {"lidarr:" + ref->ID}}});
  if (!found) return fail(found.error());
  if (!*found) return failf("{} knows nothing about {}", name_, canonicalId);
  out.item = artistItem((*found)->value, q);
  return out;
}

// The queue itself is the answer here, so failing to read it is an error and not something to pass
// over.
Result<std::vector<ActivityItem>> lidarrProvider::Activity(const ContextPtr& ctx) {
  lidarrQueuePage page;
  if (Status st = queuePage(ctx, kActivityQuery, page); !st) return fail(st.error());
  std::vector<ActivityItem> items;
  items.reserve(page.records.size());
  for (const lidarrQueueRecord& r : page.records) {
    ActivityItem item;
    // The album is the most exact identity for a download, then the artist. With neither, the
    // record's own title is shown and the canonical id stays empty.
    if (r.album) {
      item.Title = r.artist ? r.artist->artistName + " \u2014 " + r.album->title : r.album->title;
      item.CanonicalID = "mbid:album:" + r.album->foreignAlbumId;
    } else if (r.artist) {
      item.Title = r.artist->artistName;
      item.CanonicalID = "mbid:artist:" + r.artist->foreignArtistId;
    } else {
      item.Title = r.title;
    }
    item.Domain = std::string(kMusic);
    item.ProviderID = id_;
    // Only the shared part of the record is read here, for the stage, the progress and any error
    // text.
    arrQueueProgress(r, item);
    items.push_back(std::move(item));
  }
  return items;
}

// Returns the library's artist with `existed` set, or adds the artist and returns what Lidarr
// stored. `monitor` applies to an addition alone; an artist already held is left as it is.
Result<lidarrProvider::ensured> lidarrProvider::ensureArtist(const ContextPtr& ctx, const std::string& mbid,
                                                             bool monitor) {
  auto held = libraryArtist(ctx, mbid);
  if (!held) return fail(held.error());
  // The double dereference goes through the result and then the optional; the record is moved out,
  // since `held` is not used again.
  if (*held) return ensured{true, std::move(**held)};

  auto found = firstHeld<lidarrArtist>(c_, ctx, "artist/lookup", {{"term", {"lidarr:" + mbid}}});
  if (!found) return fail(found.error());
  if (!*found) return failf("{} could not find artist {}", name_, mbid);
  // Folder and profiles are resolved before the POST, so a failure in any of them leaves the
  // library unchanged.
  auto root = c_.resolveRootFolder(ctx);
  if (!root) return fail(root.error());
  auto quality = c_.resolveQualityProfile(ctx);
  if (!quality) return fail(quality.error());
  auto metadata = c_.resolveMetadataProfile(ctx);
  if (!metadata) return fail(metadata.error());

  // The lookup's own record goes back with the addition's members set, so
  // whatever else Lidarr put into it (links, genres, ratings) stays.
  auto rootText = json::toJson(*root);
  if (!rootText) return fail(rootText.error());
  const std::string flag = monitor ? "true" : "false";
  // With `monitor` false, addOptions becomes
  // {"monitor":"none","monitored":false,"searchForMissingAlbums":false}; the doubled braces are
  // format escapes. The search stays off in both cases because the callers send their own command,
  // for the whole artist or for a single album.
  auto record = arrPatchRecord((*found)->record,
                               {
                                   {"id", "0"},
                                   {"rootFolderPath", *rootText},
                                   {"qualityProfileId", std::to_string(*quality)},
                                   {"metadataProfileId", std::to_string(*metadata)},
                                   {"monitored", flag},
                                   {"addOptions", fmt::format(R"({{"monitor":"{}","monitored":{},)"
                                                              R"("searchForMissingAlbums":false}})",
                                                              monitor ? "all" : "none", flag)},
                               });
  if (!record) return fail(record.error());
  auto body = c_.exchange(ctx, "POST", "artist", kArrRecordLimit, {}, *record);
  if (!body) return fail(body.error());
  ensured out;
  // The reply is decoded because it holds the id Lidarr gave the artist, which the later search
  // command needs.
  if (Status st = json::decodeFirst(*body, out.artist.value, json::budgetFor(kArrRecordLimit)); !st) {
    return fail(st.error());
  }
  // The text is kept beside the decoded value, as for an artist found in the library, so both
  // kinds of result can be patched alike.
  out.artist.record = std::string(text::trimSpace(*body));
  return out;
}

// Makes sure the artist is there, then stops at the first case that settles the request:
// everything present, or no monitoring wanted. Otherwise it switches on monitoring where needed
// and starts a search.
Result<RequestResult> lidarrProvider::requestArtist(const ContextPtr& ctx, const std::string& mbid, bool monitor) {
  auto got = ensureArtist(ctx, mbid, monitor);
  if (!got) return judged(got.error());
  const lidarrArtist& a = got->artist.value;
  const std::string name = text::goQuote(a.artistName);
  // Completeness is judged for an artist that was there before the request; one just added goes on
  // to the steps below.
  if (got->existed && complete(a.statistics)) {
    return RequestResult{true, fmt::format("everything {} has of {} is already there", name_, name)};
  }
  if (!monitor) {
    return RequestResult{
        true, fmt::format("{} is on the shelf in {}, unmonitored \u2014 nothing will be downloaded", name, name_)};
  }
  // A new artist was already added as monitored, so the PUT is for one that was there before. The
  // full record goes back with one member changed, which keeps the artist's other settings.
  if (got->existed && !a.monitored) {
    auto record = arrPatchRecord(got->artist.record, {{"monitored", "true"}});
    // A failed patch is turned into a status, so it and a failed PUT share one error path. The
    // reply is not needed, hence the null target.
    Status st = record ? c_.call<json::Value>(ctx, "PUT", fmt::format("artist/{}", a.id), kArrRecordLimit, {},
                                              *record, nullptr)
                       : Status(fail(record.error()));
    if (!st) return fail(wrapped(fmt::format("monitoring {}", name), st.error()));
  }
  // The search goes last, so a failed PUT ends the request before any download can start. An error
  // here is a failure even with status 400, since it does not pass through judged.
  if (Status st = c_.send(ctx, "POST", "command", kArrRecordLimit, arrCommand{.name = "ArtistSearch", .artistId = a.id});
      !st) {
    return fail(wrapped(fmt::format("searching for {}", name), st.error()));
  }
  return RequestResult{true, fmt::format("{} is looking for {}", name_, name)};
}

// An album can enter the library only along with its artist, so an absent one is looked up for its
// artist's id, that artist is ensured, and the album is then read again. From there the steps
// match those for an artist, with the album's own record and search command.
Result<RequestResult> lidarrProvider::requestAlbum(const ContextPtr& ctx, const std::string& mbid, bool monitor) {
  auto held = libraryAlbum(ctx, mbid);
  if (!held) return fail(held.error());
  if (!*held) {
    auto found = firstHeld<lidarrAlbum>(c_, ctx, "album/lookup", {{"term", {"lidarr:" + mbid}}});
    if (!found) return fail(found.error());
    // Without an embedded artist there is no id to add by, so such a hit counts as not found.
    if (!*found || !(*found)->value.artist) return failf("{} could not find album {}", name_, mbid);
    // The artist comes in unmonitored: only the album asked for is wanted.
    if (auto got = ensureArtist(ctx, (*found)->value.artist->foreignArtistId, false); !got) {
      return judged(got.error());
    }
    // The rest needs the library's own record, whose id and text the PUT and the search use; the
    // lookup hit cannot stand in for it.
    held = libraryAlbum(ctx, mbid);
    if (!held) return fail(held.error());
    if (!*held) {
      return RequestResult{false, fmt::format("{} added the artist but has no row for album {} \u2014 its metadata "
                                              "profile may be filtering this release out",
                                              name_, mbid)};
    }
  }
  // Refers into `held`, which must therefore not be assigned again below this point.
  const lidarrAlbum& album = (*held)->value;
  const std::string title = text::goQuote(album.title);
  // Checked before monitoring, so a finished album is neither changed nor searched for again.
  if (complete(album.statistics)) return RequestResult{true, fmt::format("{} is already in {}", title, name_)};
  if (!monitor) {
    return RequestResult{
        true, fmt::format("{} is on the shelf in {}, unmonitored \u2014 nothing will be downloaded", title, name_)};
  }
  // An album that is already monitored skips the PUT and goes straight to the search.
  if (!album.monitored) {
    auto record = arrPatchRecord((*held)->record, {{"monitored", "true"}});
    Status st = record ? c_.call<json::Value>(ctx, "PUT", fmt::format("album/{}", album.id), kArrRecordLimit, {},
                                              *record, nullptr)
                       : Status(fail(record.error()));
    if (!st) return fail(wrapped(fmt::format("monitoring {}", title), st.error()));
  }
  // Names this one album, so the artist's other albums are not searched for.
  if (Status st = c_.send(ctx, "POST", "command", kArrRecordLimit, arrCommand{.name = "AlbumSearch", .albumIds = {album.id}});
      !st) {
    return fail(wrapped(fmt::format("searching for {}", title), st.error()));
  }
  return RequestResult{true, fmt::format("{} is looking for {}", name_, title)};
}

// Picks the path by the type in the canonical id. A track is answered with a refusal that tells
// the user what to request, while a foreign scheme or an unhandled type is an error.
Result<RequestResult> lidarrProvider::Request(const ContextPtr& ctx, const MediaItem& item,
                                              const RequestOptions& options) {
  auto ref = parseArrRef(item.CanonicalID);
  if (!ref) return fail(ref.error());
  if (ref->Scheme != "mbid") return failf("{} can only obtain music, not {}", name_, text::goQuote(item.CanonicalID));
  if (ref->Type == "album") return requestAlbum(ctx, ref->ID, options.Monitor);
  if (ref->Type == "artist") return requestArtist(ctx, ref->ID, options.Monitor);
  if (ref->Type == "track") {
    return RequestResult{false,
                         "Lidarr acquires albums, not single tracks \u2014 request the album this track is on"};
  }
  return failf("{} cannot obtain a {}", name_, ref->Type);
}

ProviderPtr newLidarrProvider(const arrConfig& cfg) { return std::make_shared<lidarrProvider>(cfg); }

}  // namespace tq::search
