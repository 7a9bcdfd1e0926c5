/*
 * Connects a Sonarr server to the program's provider interface: searching, listing, describing and
 * requesting television under tvdb ids. Reads fetch series, episodes and the download queue, then
 * seriesItem, seasonItem and episodeItem combine them into media items whose state depends on
 * library membership, files, monitoring and queue records. Request finds the series in the library
 * or adds it through addSeries, then hands over to requestSeries, requestSeason or requestEpisode,
 * which monitor first and search second. Series changes are patched into the record text Sonarr
 * sent, so that text travels beside the decoded value in sonarrHeld.
 */
#include "search/managers/sonarr.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "platform/text/case.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "search/base/schema.h"
#include "search/managers/arr_record.h"

namespace tq::search {

namespace {

constexpr std::string_view kVideo = "video";
// Used where only the state of series, seasons and episodes matters, so it does not ask for the
// embedded series and episode objects that kActivityQuery requests.
const url::Values kQueueQuery = {{"pageSize", {"200"}}, {"includeUnknownSeriesItems", {"false"}}};
// Activity builds titles and canonical ids from the embedded series and episode; a record that
// arrives without them falls back to its own release title.
const url::Values kActivityQuery = {{"includeEpisode", {"true"}},
                                    {"includeSeries", {"true"}},
                                    {"includeUnknownSeriesItems", {"false"}},
                                    {"pageSize", {"200"}}};
// Search reads at most this many held results again in full.
constexpr int kFullReads = 12;

bool isAnime(const sonarrSeries& s) { return text::equalFoldAscii(s.seriesType, "anime"); }

// The type part follows the series type, so tvdbId 12345 gives "tvdb:anime:12345" for an anime,
// however that word is capitalised, and "tvdb:series:12345" for anything else.
std::string seriesIDOf(const sonarrSeries& s) {
  return fmt::format("tvdb:{}:{}", isAnime(s) ? "anime" : "series", s.tvdbId);
}

// The types this provider serves: anything else (a film's or an album's id
// under the tvdb scheme) is not television.
bool isTelevision(const arrRef& ref) {
  return ref.Scheme == "tvdb" &&
         (ref.Type == "series" || ref.Type == "anime" || ref.Type == "season" || ref.Type == "episode");
}

// Needs at least one file, so a season with 0 of 0 episodes does not count as complete. With 10
// files of 10 episodes the answer is true, with 9 of 10 false, and with absent statistics false.
bool complete(const std::optional<sonarrSeasonStats>& st) {
  return st && st->episodeFileCount > 0 && st->episodeFileCount >= st->totalEpisodeCount;
}

// Two digits are a minimum width, not a limit: season 1 episode 5 gives "S01E05", season 10
// episode 123 gives "S10E123".
std::string sxe(int season, int episode) { return fmt::format("S{:02}E{:02}", season, episode); }

// Returns the first matching record in queue order, or null. A null queue stands for a queue read
// that failed and is treated as nothing queued. The pointer refers into the index, so the index
// must outlive its use and stay unmodified meanwhile.
const arrQueueRecord* firstQueued(const sonarrQueueIndex* queue, int64_t seriesID,
                                  const std::function<bool(const arrQueueRecord&)>& match) {
  // Lookup results for series Sonarr does not hold have id 0, and those cannot have queue records.
  if (queue == nullptr || seriesID <= 0) return nullptr;
  auto it = queue->find(seriesID);
  if (it == queue->end()) return nullptr;
  for (const arrQueueRecord& r : it->second) {
    if (match(r)) return &r;
  }
  return nullptr;
}

// Puts the attempted step in front of the message and also passes the cause itself on to the new
// Error, not just its text.
Error wrapped(const std::string& what, const Error& cause) { return Error(what + ": " + cause.text(), cause); }

// The season list of a series record with each entry's `monitored` set
// where `flag` answers, built entry by entry from the record's own text.
struct patchedSeasons {
  // A reference, so the function given to patchSeries must live until decoding ends. An answer of
  // nullopt leaves that season entry as it is.
  const std::function<std::optional<bool>(int season)>& flag;
  std::optional<std::string> text;  // that of the last "seasons" member
};

// Called through the JSON decoder, but it writes rather than reads: it walks the record and
// assembles a new seasons list in p.text. If the record has no "seasons" member, p.text stays
// empty and patchSeries adds no change for it.
Status readJson(const json::Node& v, patchedSeasons& p) {
  if (!v.isObject()) return {};  // the record's own patch refuses it
  return v.forEachMember([&p](std::string_view key, const json::Node& m) -> Status {
    if (key != "seasons") return {};
    std::string seasons = "[";
    // A null list becomes "[]", while any other value that is not a list is an error.
    if (!m.isNull()) {
      if (!m.isArray()) return fail(json::detail::typeError(m, "a list"));
      Status st = m.forEachElement([&](const json::Node& element) -> Status {
        // The opening bracket alone has size 1, so a larger size means an element was already
        // written and a comma is due.
        if (seasons.size() > 1) seasons += ",";
        sonarrSeason entry;
        if (Status read = readJson(element, entry); !read) return read;
        std::optional<bool> want = p.flag(entry.seasonNumber);
        if (!want) {
          // The raw text is copied instead of re-encoding sonarrSeason, which knows three members
          // and would lose the others.
          seasons += element.raw();
          return {};
        }
        auto patched = arrPatchRecord(element.raw(), {{"monitored", *want ? "true" : "false"}});
        if (!patched) return fail(patched.error());
        seasons += *patched;
        return {};
      });
      if (!st) return st;
    }
    seasons += "]";
    p.text = std::move(seasons);
    return {};
  });
}

// The series record with `changes` applied and, where `flag` answers, the
// `monitored` member of each season entry set; every other member of the
// series and of its seasons goes back as Sonarr wrote it.
Result<std::string> patchSeries(const std::string& record, std::vector<arrMemberChange> changes,
                                const std::function<std::optional<bool>(int season)>& flag) {
  // An empty function skips the season pass altogether, leaving the seasons member exactly as
  // received. addSeries relies on this when the whole series is wanted.
  if (flag) {
    patchedSeasons seasons{flag, std::nullopt};
    // The new list is built from the original record before arrPatchRecord runs, then joins the
    // other changes, so the record is patched in one go and a malformed season entry fails the
    // whole patch.
    if (Status st = json::decodeWhole(record, seasons, json::budgetFor(record.size())); !st) return fail(st.error());
    if (seasons.text) changes.push_back({"seasons", std::move(*seasons.text)});
  }
  return arrPatchRecord(record, changes);
}

// The members of a series, its season entries only when `withSeasons`.
Status readSeries(const json::Node& v, sonarrSeries& s, bool withSeasons) {
  json::ObjectReader r(v);
  r.field("id", s.id)
      .field("title", s.title)
      .field("sortTitle", s.sortTitle)
      .field("year", s.year)
      .field("overview", s.overview)
      .field("network", s.network)
      .field("status", s.status)
      .field("ended", s.ended)
      .field("tvdbId", s.tvdbId)
      .field("imdbId", s.imdbId)
      .field("monitored", s.monitored)
      .field("seriesType", s.seriesType)
      .field("titleSlug", s.titleSlug);
  auto seasons = json::capped(s.seasons, kSonarrSeasonCap, json::KeepAll{}, &s.seasonsLeftOut);
  if (withSeasons) r.field("seasons", seasons);
  return r.field("statistics", s.statistics)
      .field("images", arrImagesForPoster{s.images})
      .field("remotePoster", s.remotePoster)
      .field("qualityProfileId", s.qualityProfileId)
      .field("rootFolderPath", s.rootFolderPath)
      .field("path", s.path)
      .field("seasonFolder", s.seasonFolder)
      .done();
}

}  // namespace

Status readJson(const json::Node& v, sonarrSeasonStats& s) {
  return json::ObjectReader(v)
      .field("episodeFileCount", s.episodeFileCount)
      .field("episodeCount", s.episodeCount)
      .field("totalEpisodeCount", s.totalEpisodeCount)
      .field("sizeOnDisk", s.sizeOnDisk)
      .field("percentOfEpisodes", s.percentOfEpisodes)
      .done();
}

Status readJson(const json::Node& v, sonarrSeason& s) {
  return json::ObjectReader(v)
      .field("seasonNumber", s.seasonNumber)
      .field("monitored", s.monitored)
      .field("statistics", s.statistics)
      .done();
}

Status readJson(const json::Node& v, sonarrSeries& s) { return readSeries(v, s, true); }

// The static type of the target picks this overload, so Search and Library get series without
// season entries, while firstSeries decodes sonarrSeries and gets them.
Status readJson(const json::Node& v, sonarrListedSeries& s) { return readSeries(v, s, false); }

Status readJson(const json::Node& v, sonarrEpisode& e) {
  return json::ObjectReader(v)
      .field("id", e.id)
      .field("seriesId", e.seriesId)
      .field("seasonNumber", e.seasonNumber)
      .field("episodeNumber", e.episodeNumber)
      .field("title", e.title)
      .field("overview", e.overview)
      .field("airDateUtc", e.airDateUtc)
      .field("hasFile", e.hasFile)
      .field("monitored", e.monitored)
      .field("episodeFileId", e.episodeFileId)
      .done();
}

void writeJson(json::JsonWriter& w, const sonarrEpisodeMonitor& m) {
  w.beginObject();
  w.field("episodeIds", m.episodeIds);
  w.field("monitored", m.monitored);
  w.endObject();
}

// Reads the same node twice: first the members shared with arrQueueRecord, then the embedded
// series and episode, which may be absent.
Status readJson(const json::Node& v, sonarrQueueRecord& r) {
  // The cast selects the base overload; passing r directly would call this function again without
  // end.
  if (Status st = readJson(v, static_cast<arrQueueRecord&>(r)); !st) return st;
  return json::ObjectReader(v).field("series", r.series).field("episode", r.episode).done();
}

// At most kArrLookupCap records are kept; the number left out goes to recordsLeftOut, which
// queuePage logs.
Status readJson(const json::Node& v, sonarrQueuePage& p) {
  return json::ObjectReader(v)
      .field("totalRecords", p.totalRecords)
      .field("records", json::capped(p.records, kArrLookupCap, json::KeepAll{}, &p.recordsLeftOut))
      .done();
}

// The configured series type is normalised here, so " Anime " becomes "anime". If it ends up
// empty, addSeries keeps the type found in the lookup record.
sonarrProvider::sonarrProvider(const arrConfig& cfg)
    : c_("v3", "Sonarr", 3, cfg),
      id_(cfg.ID.empty() ? "sonarr" : cfg.ID),
      name_(cfg.Name.empty() ? "Sonarr" : cfg.Name),
      seriesType_(text::asciiLower(text::trimSpace(cfg.SeriesType))) {}

std::vector<std::string> sonarrProvider::Capabilities() const {
  return {"health", "search", "details", "library", "libraryStatus", "request", "activity"};
}
std::vector<std::string> sonarrProvider::Domains() const { return {std::string(kVideo)}; }
std::vector<std::string> sonarrProvider::Roles() const { return {"discovery", "acquisition", "library"}; }
search::Health sonarrProvider::Health(const ContextPtr& ctx) { return c_.health(ctx); }

// Serves both library and lookup records; an id above 0 is what marks a series as held. Any queue
// record of the series counts towards its state, whichever season it belongs to.
MediaItem sonarrProvider::seriesItem(const sonarrSeries& s, const sonarrQueueIndex* queue) const {
  const bool inLibrary = s.id > 0;
  const int64_t files = s.statistics ? s.statistics->episodeFileCount : 0;
  const arrQueueRecord* queued = firstQueued(queue, s.id, [](const arrQueueRecord&) { return true; });
  MediaItem item;
  item.CanonicalID = seriesIDOf(s);
  item.Domain = std::string(kVideo);
  item.Type = isAnime(s) ? "anime" : "series";
  item.Title = s.title;
  // A held series with 7 files of 10 episodes shows "7 of 10 episodes". A lookup result, or a
  // series with a zero total, shows its network instead.
  if (inLibrary && s.statistics && s.statistics->totalEpisodeCount > 0) {
    item.Subtitle = fmt::format("{} of {} episodes", files, s.statistics->totalEpisodeCount);
  } else {
    item.Subtitle = s.network;
  }
  item.Year = s.year;
  item.Overview = s.overview;
  item.Artwork = arrPoster(s.images);
  if (item.Artwork.empty()) item.Artwork = s.remotePoster;
  item.ProviderID = id_;
  // Zero marks a result Sonarr does not hold yet, so callers must use the canonical id to refer to
  // it.
  item.ProviderItemID = std::to_string(inLibrary ? s.id : 0);
  item.State = arrContainerState(inLibrary, files, s.monitored, queued);
  return item;
}

// Monitoring and statistics come as separate arguments rather than a sonarrSeason, so that Details
// can also describe a season the series record does not list. Only queue records of the same
// season affect the state.
MediaItem sonarrProvider::seasonItem(const sonarrSeries& s, int season, bool monitored,
                                     const std::optional<sonarrSeasonStats>& stats,
                                     const sonarrQueueIndex* queue) const {
  const int total = stats ? stats->totalEpisodeCount : 0;
  const int files = stats ? stats->episodeFileCount : 0;
  const arrQueueRecord* queued =
      firstQueued(queue, s.id, [season](const arrQueueRecord& r) { return r.seasonNumber == season; });
  MediaItem item;
  item.CanonicalID = arrSeasonID(s.tvdbId, season);
  item.Domain = std::string(kVideo);
  item.Type = "season";
  item.Title = season == 0 ? "Specials" : fmt::format("Season {}", season);
  item.Subtitle = total > 0 ? fmt::format("{} \u2014 {} of {} episodes", s.title, files, total) : s.title;
  item.Artwork = arrPoster(s.images);
  item.ProviderID = id_;
  // Seasons are identified by series id and number together: season 3 of series 42 gives "42:3".
  item.ProviderItemID = fmt::format("{}:{}", s.id, season);
  item.State = arrContainerState(s.id > 0, files, monitored, queued);
  item.Season = season;
  return item;
}

// Takes its tvdb number and poster from the series and the rest from the episode, so s must be the
// series that e belongs to.
MediaItem sonarrProvider::episodeItem(const sonarrSeries& s, const sonarrEpisode& e,
                                      const sonarrQueueIndex* queue) const {
  const arrQueueRecord* queued =
      e.id == 0 ? nullptr : firstQueued(queue, s.id, [&e](const arrQueueRecord& r) { return r.episodeId == e.id; });
  MediaItem item;
  item.CanonicalID = arrEpisodeID(s.tvdbId, e.seasonNumber, e.episodeNumber);
  item.Domain = std::string(kVideo);
  item.Type = "episode";
  item.Title = e.title;
  item.Subtitle = fmt::format("{} \u2014 {}", s.title, sxe(e.seasonNumber, e.episodeNumber));
  item.Year = arrYear(e.airDateUtc);
  item.Overview = e.overview;
  item.Artwork = arrPoster(s.images);
  item.ProviderID = id_;
  item.ProviderItemID = std::to_string(e.id);
  // Either sign of a file is enough: the hasFile flag or a file id above 0.
  item.State = arrLeafState(e.id > 0, e.hasFile || e.episodeFileId > 0, e.monitored, queued);
  item.Season = e.seasonNumber;
  item.Episode = e.episodeNumber;
  return item;
}

// Common to queueBySeries and Activity, which differ in the query they pass. A page cut at the cap
// is logged and still counts as success.
Status sonarrProvider::queuePage(const ContextPtr& ctx, const url::Values& query, sonarrQueuePage& page) {
  if (Status st = c_.get(ctx, "queue", kArrListLimit, query, page); !st) return st;
  arrLogCut(id_, "queue", kArrLookupCap, page.recordsLeftOut);
  return {};
}

// Groups the page by series id, keeping page order within a series, which decides what firstQueued
// finds first. Callers treat a failure as an absent queue and carry on, so states may then lack
// download progress but the answer itself still arrives.
Result<sonarrQueueIndex> sonarrProvider::queueBySeries(const ContextPtr& ctx) {
  // One page only: records past the first 200 are not seen.
  sonarrQueuePage page;
  if (Status st = queuePage(ctx, kQueueQuery, page); !st) return fail(st.error());
  sonarrQueueIndex index;
  for (const sonarrQueueRecord& r : page.records) {
    // Records with no series id cannot be looked up later and are dropped. The cast keeps the base
    // part alone, without the embedded series and episode.
    if (r.seriesId != 0) index[r.seriesId].push_back(static_cast<const arrQueueRecord&>(r));
  }
  return index;
}

// Fetches the raw body instead of decoding straight into a value, because patchSeries later needs
// the record text. An empty optional means nothing matched and is not an error: LibraryStatus
// reports the title as missing, Details tries the lookup and Request adds the series.
Result<std::optional<sonarrHeld>> sonarrProvider::firstSeries(const ContextPtr& ctx, std::string_view path,
                                                              const url::Values& query) {
  auto body = c_.exchange(ctx, "GET", path, kArrRecordLimit, query);
  if (!body) return fail(body.error());
  auto first = arrFirstRecord<sonarrSeries>(*body, json::budgetFor(kArrRecordLimit));
  if (first && *first) arrLogCut(id_, path, kSonarrSeasonCap, (*first)->value.seasonsLeftOut);
  return first;
}

// Asks the library itself, filtered by tvdb number, whereas "series/lookup" also finds series that
// are not held.
Result<std::optional<sonarrHeld>> sonarrProvider::librarySeries(const ContextPtr& ctx, std::string_view tvdbID) {
  return firstSeries(ctx, "series", {{"tvdbId", {std::string(tvdbID)}}});
}

Result<std::vector<sonarrEpisode>> sonarrProvider::episodes(const ContextPtr& ctx, int64_t seriesID, int season) {
  url::Values query = {{"seriesId", {std::to_string(seriesID)}}};
  // Season 0 is Specials and is a real filter, so only a negative season asks for the episodes of
  // all seasons.
  if (season >= 0) query["seasonNumber"] = {std::to_string(season)};
  std::vector<sonarrEpisode> out;
  json::ListTally leftOut;
  if (Status st = c_.get(ctx, "episode", kArrListLimit, query, json::capped(out, kArrListCap, json::KeepAll{}, &leftOut));
      !st) {
    return fail(st.error());
  }
  arrLogCut(id_, "episode", kArrListCap, leftOut);
  return out;
}

// Another domain or a blank term gives an empty list rather than an error, and no request is sent.
// The results keep the order of the lookup.
Result<std::vector<MediaItem>> sonarrProvider::Search(const ContextPtr& ctx, std::string_view query,
                                                      std::string_view domain) {
  if (!domain.empty() && !sameDomain(domain, kVideo)) return std::vector<MediaItem>{};
  const std::string_view term = text::trimSpace(query);
  if (term.empty()) return std::vector<MediaItem>{};
  std::vector<sonarrListedSeries> results;
  json::ListTally leftOut;
  if (Status st = c_.get(ctx, "series/lookup", kArrListLimit, {{"term", {std::string(term)}}},
                         json::capped(results, kArrLookupCap, json::KeepAll{}, &leftOut));
      !st) {
    return fail(st.error());
  }
  arrLogCut(id_, "series/lookup", kArrLookupCap, leftOut);
  // A failed queue read does not fail the search; seriesItem then gets a null queue.
  auto queue = queueBySeries(ctx);

  // Lookup records of held series lack the episode counts; the full record
  // has them. A failed read keeps the lookup record.
  std::mutex mu;
  // Each call copies its id under the lock, reads the series without holding it and stores the
  // result under the lock again, so a slow read does not block the others. Writing to slot i keeps
  // the order, and the vector must not be resized while this runs.
  arrBoundedMap(static_cast<int>(results.size()), kFullReads, [&](int i) {
    int64_t id = 0;
    {
      std::lock_guard lock(mu);
      id = results[i].id;
    }
    if (id == 0) return;
    sonarrListedSeries full;
    if (Status st = c_.get(ctx, fmt::format("series/{}", id), kArrRecordLimit, {}, full); !st) return;
    std::lock_guard lock(mu);
    results[i] = std::move(full);
  });

  std::vector<MediaItem> items;
  items.reserve(results.size());
  for (const sonarrSeries& s : results) items.push_back(seriesItem(s, queue ? &*queue : nullptr));
  return items;
}

// Uses the same item building as Search but needs no second read per series, and likewise survives
// a failed queue read.
Result<std::vector<MediaItem>> sonarrProvider::Library(const ContextPtr& ctx, std::string_view domain) {
  if (!domain.empty() && !sameDomain(domain, kVideo)) return std::vector<MediaItem>{};
  std::vector<sonarrListedSeries> all;
  json::ListTally leftOut;
  // A series without its TVDB number has no canonical id: dropped as read,
  // so a library's worth of empty objects costs no record each.
  auto named = [](const sonarrListedSeries& s) { return s.tvdbId > 0; };
  if (Status st = c_.get(ctx, "series", kArrLibraryLimit, {}, json::capped(all, kArrLibraryCap, named, &leftOut));
      !st) {
    return fail(st.error());
  }
  arrLogCut(id_, "series", kArrLibraryCap, leftOut);
  auto queue = queueBySeries(ctx);
  std::vector<MediaItem> items;
  items.reserve(all.size());
  for (const sonarrSeries& s : all) items.push_back(seriesItem(s, queue ? &*queue : nullptr));
  return items;
}

// Separates three outcomes: an id that does not parse or a failed series read is an error, an id
// that is not television is unknown, and a series, season or episode Sonarr does not list is
// missing.
Result<LibraryState> sonarrProvider::LibraryStatus(const ContextPtr& ctx, std::string_view canonicalId) {
  auto ref = parseArrRef(canonicalId);
  if (!ref) return fail(ref.error());
  if (!isTelevision(*ref)) return std::string(StateUnknown);
  auto held = librarySeries(ctx, ref->ID);
  if (!held) return fail(held.error());
  if (!*held) return std::string(StateMissing);
  const sonarrSeries& s = (*held)->value;
  auto queue = queueBySeries(ctx);
  const sonarrQueueIndex* q = queue ? &*queue : nullptr;

  if (ref->Type == "season") {
    for (const sonarrSeason& season : s.seasons) {
      if (season.seasonNumber == ref->Season) {
        // Building the full item and taking its state keeps this answer identical to the one
        // Details gives for the same data.
        return seasonItem(s, season.seasonNumber, season.monitored, season.statistics, q).State;
      }
    }
    return std::string(StateMissing);
  }
  if (ref->Type == "episode") {
    auto list = episodes(ctx, s.id, ref->Season);
    if (!list) return fail(list.error());
    for (const sonarrEpisode& e : *list) {
      if (e.seasonNumber == ref->Season && e.episodeNumber == ref->Episode) return episodeItem(s, e, q).State;
    }
    return std::string(StateMissing);
  }
  return seriesItem(s, q).State;
}

// Returns the item with its children: seasons for a series, episodes for a season, none for an
// episode. The library record is preferred because its id is needed to list episodes; otherwise
// the lookup record describes the series.
Result<arrDetails> sonarrProvider::Details(const ContextPtr& ctx, std::string_view canonicalId) {
  auto ref = parseArrRef(canonicalId);
  if (!ref) return fail(ref.error());
  if (!isTelevision(*ref)) return failf("{} cannot describe {}", name_, text::goQuote(canonicalId));

  auto held = librarySeries(ctx, ref->ID);
  if (!held) return fail(held.error());
  const bool inLibrary = held->has_value();
  sonarrSeries s;
  if (inLibrary) {
    s = std::move((*held)->value);
  } else {
    // The "tvdb:" prefix makes Sonarr look up the exact id instead of searching by title.
    auto found = firstSeries(ctx, "series/lookup", {{"term", {"tvdb:" + ref->ID}}});
    if (!found) return fail(found.error());
    if (!*found) return failf("{} knows nothing about {}", name_, canonicalId);
    s = std::move((*found)->value);
  }
  auto queue = queueBySeries(ctx);
  const sonarrQueueIndex* q = queue ? &*queue : nullptr;

  arrDetails out;
  if (ref->Type == "series" || ref->Type == "anime") {
    // A copy is sorted, so s keeps Sonarr's order. Seasons come out ascending, with Specials
    // (season 0) first.
    std::vector<sonarrSeason> seasons = s.seasons;
    std::stable_sort(seasons.begin(), seasons.end(),
                     [](const sonarrSeason& a, const sonarrSeason& b) { return a.seasonNumber < b.seasonNumber; });
    for (const sonarrSeason& season : seasons) {
      out.children.push_back(seasonItem(s, season.seasonNumber, season.monitored, season.statistics, q));
    }
    out.item = seriesItem(s, q);
    return out;
  }
  if (ref->Type == "season") {
    const sonarrSeason* entry = nullptr;
    for (const sonarrSeason& season : s.seasons) {
      if (season.seasonNumber == ref->Season) {
        entry = &season;
        break;
      }
    }
    // A season missing from the record is still described, as unmonitored and with no files,
    // instead of failing.
    out.item = entry ? seasonItem(s, ref->Season, entry->monitored, entry->statistics, q)
                     : seasonItem(s, ref->Season, false, std::nullopt, q);
    // Episodes are listed by Sonarr's own series id, so a series that is not held gets a season
    // without children.
    if (inLibrary) {
      auto list = episodes(ctx, s.id, ref->Season);
      if (!list) return fail(list.error());
      std::stable_sort(list->begin(), list->end(), [](const sonarrEpisode& a, const sonarrEpisode& b) {
        return a.episodeNumber < b.episodeNumber;
      });
      for (const sonarrEpisode& e : *list) out.children.push_back(episodeItem(s, e, q));
    }
    return out;
  }
  // An episode.
  if (!inLibrary) return failf("{} does not have {} yet, so its episodes are unknown", name_, s.title);
  auto list = episodes(ctx, s.id, ref->Season);
  if (!list) return fail(list.error());
  for (const sonarrEpisode& e : *list) {
    if (e.episodeNumber == ref->Episode) {
      out.item = episodeItem(s, e, q);
      return out;
    }
  }
  return failf("{} has no {} of {}", name_, sxe(ref->Season, ref->Episode), s.title);
}

// Lists one page of the queue in its own order. With series and episode embedded a title reads
// like "Show — S01E05 Pilot"; with the series alone the item points to the series; with neither it
// has no canonical id.
Result<std::vector<ActivityItem>> sonarrProvider::Activity(const ContextPtr& ctx) {
  sonarrQueuePage page;
  if (Status st = queuePage(ctx, kActivityQuery, page); !st) return fail(st.error());
  std::vector<ActivityItem> items;
  items.reserve(page.records.size());
  for (const sonarrQueueRecord& r : page.records) {
    ActivityItem item;
    if (r.series && r.episode) {
      item.Title = fmt::format("{} \u2014 {} {}", r.series->title, sxe(r.episode->seasonNumber, r.episode->episodeNumber),
                               r.episode->title);
      item.CanonicalID = arrEpisodeID(r.series->tvdbId, r.episode->seasonNumber, r.episode->episodeNumber);
    } else if (r.series) {
      item.Title = r.series->title;
      item.CanonicalID = seriesIDOf(*r.series);
    } else {
      item.Title = r.title;
    }
    item.Domain = std::string(kVideo);
    item.ProviderID = id_;
    arrQueueProgress(r, item);
    items.push_back(std::move(item));
  }
  return items;
}

// Turns a lookup record into a new library entry. All lookups and patching come before the POST,
// so a failure in them adds no series. The returned flag tells Request whether Sonarr was already
// asked to search for everything.
Result<sonarrProvider::added> sonarrProvider::addSeries(const ContextPtr& ctx, const RequestOptions& options,
                                                        int season, int episode, const arrRef& ref) {
  auto found = firstSeries(ctx, "series/lookup", {{"term", {"tvdb:" + ref.ID}}});
  if (!found) return fail(found.error());
  if (!*found) return failf("{} could not find tvdb id {}", name_, ref.ID);
  auto root = c_.resolveRootFolder(ctx);
  if (!root) return fail(root.error());
  auto quality = c_.resolveQualityProfile(ctx);
  if (!quality) return fail(quality.error());

  // Only a request for the whole series monitors everything; a season id
  // asks for that season alone, Specials (season 0) included.
  const bool wholeSeries = (ref.Type == "series" || ref.Type == "anime") && season == 0 && episode == 0;
  const bool all = options.Monitor && wholeSeries;
  // Change values are inserted as raw JSON text, so strings are encoded first, while numbers and
  // booleans are written out directly.
  auto rootText = json::toJson(*root);
  if (!rootText) return fail(rootText.error());
  std::vector<arrMemberChange> changes = {
      {"id", "0"},
      {"rootFolderPath", *rootText},
      {"qualityProfileId", std::to_string(*quality)},
      {"seasonFolder", "true"},
      {"monitored", options.Monitor ? "true" : "false"},
  };
  if (!seriesType_.empty()) {
    auto typeText = json::toJson(seriesType_);
    if (!typeText) return fail(typeText.error());
    changes.push_back({"seriesType", *typeText});
  }
  // Doubled braces are literal ones to fmt. For a whole, monitored request this gives
  // "monitor":"all" and a search for missing episodes; otherwise "none" and no search, leaving the
  // rest to Request.
  changes.push_back({"addOptions", fmt::format("{{\"monitor\":\"{}\",\"searchForMissingEpisodes\":{},"
                                               "\"searchForCutoffUnmetEpisodes\":false,"
                                               "\"ignoreEpisodesWithFiles\":false,"
                                               "\"ignoreEpisodesWithoutFiles\":false}}",
                                               all ? "all" : "none", all ? "true" : "false")});
  // With nothing monitored as a whole, no season is either: the request
  // then switches on only what was asked for.
  std::function<std::optional<bool>(int)> seasons;
  if (!all) seasons = [](int) { return std::optional<bool>(false); };
  auto record = patchSeries((*found)->record, std::move(changes), seasons);
  if (!record) return fail(record.error());

  auto body = c_.exchange(ctx, "POST", "series", kArrRecordLimit, {}, *record);
  if (!body) return fail(body.error());
  added out;
  // The answer is decoded because it carries the id Sonarr assigned, which the later season,
  // episode and command calls need.
  if (Status st = json::decodeFirst(*body, out.series.value, json::budgetFor(kArrRecordLimit)); !st) {
    return fail(st.error());
  }
  arrLogCut(id_, "series", kSonarrSeasonCap, out.series.value.seasonsLeftOut);
  // Keeps the stored form of the record, so a following requestSeason patches what Sonarr saved
  // and not the lookup text.
  out.series.record = std::string(text::trimSpace(*body));
  out.everything = all;
  return out;
}

// Problems with ids or connections come back as errors, while a request Sonarr cannot fulfil comes
// back as a RequestResult holding false and a reason.
Result<RequestResult> sonarrProvider::Request(const ContextPtr& ctx, const MediaItem& item,
                                              const RequestOptions& options) {
  auto ref = parseArrRef(item.CanonicalID);
  if (!ref) return fail(ref.error());
  if (!isTelevision(*ref)) {
    return failf("{} can only obtain television, not {}", name_, text::goQuote(item.CanonicalID));
  }
  const bool whole = ref->Type == "series" || ref->Type == "anime";
  // A series id takes its season and episode from the options, so "tvdb:series:12345" with Season
  // 2 asks for season 2. Season and episode ids carry their own numbers, and the options are
  // ignored.
  const int season = whole ? options.Season : ref->Season;
  const int episode = whole ? options.Episode : ref->Episode;

  auto held = librarySeries(ctx, ref->ID);
  if (!held) return fail(held.error());
  sonarrHeld series;
  if (*held) {
    series = std::move(**held);
  } else {
    auto add = addSeries(ctx, options, season, episode, *ref);
    if (!add) {
      // Status 400 is Sonarr declining the series, so its body becomes the message of a refused
      // request; other failures stay errors.
      if (auto h = asArrHTTPError(add.error()); h && h->Status == 400) return RequestResult{false, h->Body};
      return fail(add.error());
    }
    // The add options already made Sonarr monitor and search, so sending a command as well would
    // search twice.
    if (add->everything) {
      return RequestResult{true, fmt::format("added {} to {} and started looking for every episode",
                                             text::goQuote(add->series.value.title), name_)};
    }
    series = std::move(add->series);
  }
  const sonarrSeries& s = series.value;
  const std::string title = text::goQuote(s.title);

  // What is already on disk needs nothing.
  if (s.id > 0 && episode == 0) {
    if (ref->Type == "season") {
      for (const sonarrSeason& entry : s.seasons) {
        if (entry.seasonNumber == season && complete(entry.statistics)) {
          return RequestResult{true, fmt::format("Season {} of {} is already in {}", season, title, name_)};
        }
      }
    } else if (season == 0 && complete(s.statistics)) {
      return RequestResult{true, fmt::format("every episode of {} is already in {}", title, name_)};
    }
  }
  // Stops before any monitoring change or search command. A series that was not held has been
  // added by now, with its seasons switched off.
  if (!options.Monitor) {
    return RequestResult{true,
                         fmt::format("{} is on the shelf in {}, unmonitored \u2014 nothing will be downloaded", title,
                                     name_)};
  }
  // The order matters: an episode request also has a season, so episodes are tested first. The
  // type test then catches Specials, whose season 0 would otherwise be taken for a request for the
  // whole series.
  if (episode > 0) return requestEpisode(ctx, s, season, episode);
  if (season > 0 || ref->Type == "season") return requestSeason(ctx, series, season);
  return requestSeries(ctx, series);
}

Result<RequestResult> sonarrProvider::requestSeries(const ContextPtr& ctx, const sonarrHeld& held) {
  const sonarrSeries& s = held.value;
  const std::string title = text::goQuote(s.title);
  // A series already monitored is not rewritten: seasons the owner switched
  // off stay off.
  if (!s.monitored) {
    // The flag answers true for all season numbers, so a series that was unmonitored gets each
    // listed season switched on, Specials included.
    auto record = patchSeries(held.record, {{"monitored", "true"}}, [](int) { return std::optional<bool>(true); });
    // A failed patch and a failed PUT share one status, so both get the same prefix, and neither
    // lets the search start.
    Status st = record ? c_.call<json::Value>(ctx, "PUT", fmt::format("series/{}", s.id), kArrRecordLimit, {},
                                              *record, nullptr)
                       : Status(fail(record.error()));
    if (!st) return fail(wrapped(fmt::format("monitoring {}", title), st.error()));
  }
  if (Status st = c_.send(ctx, "POST", "command", kArrRecordLimit, arrCommand{.name = "SeriesSearch", .seriesId = s.id});
      !st) {
    return fail(wrapped(fmt::format("searching for {}", title), st.error()));
  }
  return RequestResult{true, fmt::format("{} is looking for every episode of {}", name_, title)};
}

// Needs the season entries and the record text of the held series. A season that is not listed is
// refused without changing anything.
Result<RequestResult> sonarrProvider::requestSeason(const ContextPtr& ctx, const sonarrHeld& held, int season) {
  const sonarrSeries& s = held.value;
  const std::string title = text::goQuote(s.title);
  bool present = false;
  bool changed = false;
  for (const sonarrSeason& entry : s.seasons) {
    if (entry.seasonNumber != season) continue;
    present = true;
    // The loop does not stop at the first match, so if a season number is listed twice, one
    // unmonitored entry is enough to trigger the update.
    changed = changed || !entry.monitored;
  }
  if (!present) return RequestResult{false, fmt::format("{} has no season {}", title, season)};
  // The series flag counts too: a monitored season in an unmonitored series still leads to an
  // update. If both are already on, the PUT is skipped.
  if (changed || !s.monitored) {
    auto record = patchSeries(held.record, {{"monitored", "true"}}, [season](int n) {
      // Other seasons answer nullopt and go back untouched: asking for season 2 of three rewrites
      // entry 2 and copies 1 and 3 as they were.
      return n == season ? std::optional<bool>(true) : std::nullopt;
    });
    Status st = record ? c_.call<json::Value>(ctx, "PUT", fmt::format("series/{}", s.id), kArrRecordLimit, {},
                                              *record, nullptr)
                       : Status(fail(record.error()));
    if (!st) return fail(wrapped(fmt::format("monitoring season {} of {}", season, title), st.error()));
  }
  arrCommand cmd{.name = "SeasonSearch", .seriesId = s.id, .seasonNumber = season};
  if (Status st = c_.send(ctx, "POST", "command", kArrRecordLimit, cmd); !st) {
    return fail(wrapped(fmt::format("searching season {} of {}", season, title), st.error()));
  }
  return RequestResult{true, fmt::format("{} is looking for season {} of {}", name_, season, title)};
}

// Works with episode ids instead of the series record, so it takes the plain series and patches no
// record text. An episode with a file ends the request early, before monitoring or searching.
Result<RequestResult> sonarrProvider::requestEpisode(const ContextPtr& ctx, const sonarrSeries& s, int season,
                                                     int episode) {
  const std::string title = text::goQuote(s.title);
  const std::string code = sxe(season, episode);
  auto list = episodes(ctx, s.id, season);
  if (!list) return fail(list.error());
  const sonarrEpisode* wanted = nullptr;
  for (const sonarrEpisode& e : *list) {
    if (e.episodeNumber == episode) {
      wanted = &e;
      break;
    }
  }
  if (wanted == nullptr) return RequestResult{false, fmt::format("{} has no {}", title, code)};
  if (wanted->hasFile) return RequestResult{true, fmt::format("{} of {} is already in {}", code, title, name_)};
  if (!wanted->monitored) {
    // Monitoring is switched on for this episode id alone; if that fails, no search is sent.
    if (Status st = c_.send(ctx, "PUT", "episode/monitor", kArrRecordLimit, sonarrEpisodeMonitor{{wanted->id}, true});
        !st) {
      return fail(wrapped(fmt::format("monitoring {}", code), st.error()));
    }
  }
  if (Status st = c_.send(ctx, "POST", "command", kArrRecordLimit,
                          arrCommand{.name = "EpisodeSearch", .episodeIds = {wanted->id}});
      !st) {
    return fail(wrapped(fmt::format("searching {}", code), st.error()));
  }
  return RequestResult{true, fmt::format("{} is looking for {} of {}", name_, code, title)};
}

ProviderPtr newSonarrProvider(const arrConfig& cfg) { return std::make_shared<sonarrProvider>(cfg); }

}  // namespace tq::search
