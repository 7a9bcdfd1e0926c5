/*
 * Turns the films and download queue of one Radarr instance into media items, and carries out film
 * requests against it. Reading calls parse Radarr's JSON into radarrMovie or radarrQueuePage, join
 * films to queue records by Radarr's own film id, and let arrLeafState pick the state. Listings
 * read the queue beside the main call, while single-film calls read it after the film is known.
 * Request asks for the held film first and goes to the lookup only when there is none; it patches
 * Radarr's raw record instead of building one from the typed film.
 */
#include "search/managers/radarr.h"

#include <algorithm>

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

// Both the domain put on every item and the one a caller's domain is compared with.
constexpr std::string_view kVideo = "video";
// Leaves includeMovie out: the join in queueByMovie needs only movieId, while Activity also reads
// the film's title and TMDB id.
const url::Values kQueueQuery = {{"pageSize", {"200"}}, {"includeUnknownMovieItems", {"false"}}};
const url::Values kActivityQuery = {
    {"pageSize", {"200"}}, {"includeMovie", {"true"}}, {"includeUnknownMovieItems", {"false"}}};

// Either sign is enough: hasFile false with movieFileId 12 still counts as having a file.
bool hasFileOf(const radarrMovie& m) { return m.hasFile || m.movieFileId > 0; }

// The first film of a listing by TMDB id or a lookup (the only one these
// calls use), with its record as Radarr wrote it for sending it back.
Result<std::optional<arrHeld<radarrMovie>>> firstFilm(arrClient& c, const ContextPtr& ctx, std::string_view path,
                                                      const url::Values& query) {
  // Fetched as a raw body, because arrFirstRecord has to keep the record's own text beside the
  // typed film.
  auto body = c.exchange(ctx, "GET", path, kArrRecordLimit, query);
  if (!body) return fail(body.error());
  // An empty array gives an empty optional inside a successful result, so callers test the error
  // first and the optional second.
  return arrFirstRecord<radarrMovie>(*body, json::budgetFor(kArrRecordLimit));
}

// Returns the id part whatever the scheme is; callers check for scheme tmdb and type movie
// beforehand.
std::string tmdbOf(const arrRef& ref) { return ref.ID; }

}  // namespace

// A member added to radarrMovie keeps its default until it is also listed here.
Status readJson(const json::Node& v, radarrMovie& m) {
  return json::ObjectReader(v)
      .field("id", m.id)
      .field("title", m.title)
      .field("originalTitle", m.originalTitle)
      .field("sortTitle", m.sortTitle)
      .field("year", m.year)
      .field("overview", m.overview)
      .field("studio", m.studio)
      .field("tmdbId", m.tmdbId)
      .field("imdbId", m.imdbId)
      .field("hasFile", m.hasFile)
      .field("movieFileId", m.movieFileId)
      .field("sizeOnDisk", m.sizeOnDisk)
      .field("monitored", m.monitored)
      .field("isAvailable", m.isAvailable)
      .field("status", m.status)
      .field("images", arrImagesForPoster{m.images})
      .field("remotePoster", m.remotePoster)
      .field("titleSlug", m.titleSlug)
      .field("qualityProfileId", m.qualityProfileId)
      .field("rootFolderPath", m.rootFolderPath)
      .field("minimumAvailability", m.minimumAvailability)
      .done();
}

Status readJson(const json::Node& v, radarrQueueRecord& r) {
  // The cast selects the overload for the shared members; without it this function would call
  // itself without end.
  if (Status st = readJson(v, static_cast<arrQueueRecord&>(r)); !st) return st;
  return json::ObjectReader(v).field("movie", r.movie).done();
}

Status readJson(const json::Node& v, radarrQueuePage& p) {
  return json::ObjectReader(v)
      .field("totalRecords", p.totalRecords)
      .field("records", json::capped(p.records, kArrLookupCap, json::KeepAll{}, &p.recordsLeftOut))
      .done();
}

// The id and name fall back separately, so an ID of "radarr-4k" with an empty Name still shows as
// "Radarr".
radarrProvider::radarrProvider(const arrConfig& cfg)
    : c_("v3", "Radarr", 3, cfg), id_(cfg.ID.empty() ? "radarr" : cfg.ID), name_(cfg.Name.empty() ? "Radarr" : cfg.Name) {}

std::vector<std::string> radarrProvider::Capabilities() const {
  return {"health", "search", "details", "library", "libraryStatus", "request", "activity"};
}
std::vector<std::string> radarrProvider::Domains() const { return {std::string(kVideo)}; }
std::vector<std::string> radarrProvider::Roles() const { return {"discovery", "acquisition", "library"}; }
search::Health radarrProvider::Health(const ContextPtr& ctx) { return c_.health(ctx); }

// Joins one film with its queue record, if there is one. A null index stands for a queue that
// could not be read, and film id 0 for a lookup result Radarr does not hold; in both cases queued
// stays null and the state comes from the film alone.
MediaItem radarrProvider::toItem(const radarrQueueIndex* queue, const radarrMovie& film) const {
  const bool inLibrary = film.id > 0;
  const arrQueueRecord* queued = nullptr;
  if (inLibrary && queue != nullptr) {
    // Points into the caller's index, which outlives this call.
    if (auto it = queue->find(film.id); it != queue->end()) queued = &it->second;
  }
  MediaItem item;
  item.CanonicalID = fmt::format("tmdb:movie:{}", film.tmdbId);
  item.Domain = std::string(kVideo);
  item.Type = "movie";
  item.Title = film.title;
  item.Subtitle = film.studio;
  item.Year = film.year;
  item.Overview = film.overview;
  item.Artwork = arrPoster(film.images);
  // A poster among the images wins; remotePoster fills in for a record without one.
  if (item.Artwork.empty()) item.Artwork = film.remotePoster;
  item.ProviderID = id_;
  item.ProviderItemID = std::to_string(film.id);
  item.State = arrLeafState(inLibrary, hasFileOf(film), film.monitored, queued);
  return item;
}

// Both readers of the queue go through here, so a cut page is logged in one place. A cut page
// still counts as success.
Status radarrProvider::queuePage(const ContextPtr& ctx, const url::Values& query, radarrQueuePage& page) {
  if (Status st = c_.get(ctx, "queue", kArrListLimit, query, page); !st) return st;
  arrLogCut(id_, "queue", kArrLookupCap, page.recordsLeftOut);
  return {};
}

Result<radarrQueueIndex> radarrProvider::queueByMovie(const ContextPtr& ctx) {
  // One page only: records past the first 200 are not seen.
  radarrQueuePage page;
  if (Status st = queuePage(ctx, kQueueQuery, page); !st) return fail(st.error());
  radarrQueueIndex index;
  for (const radarrQueueRecord& r : page.records) {
    // Records tied to no film carry movieId 0 and would otherwise all share one entry.
    if (r.movieId == 0) continue;
    // try_emplace leaves an existing entry alone, which is what makes the first record win. Only
    // the shared part is copied, without the film.
    index.try_emplace(r.movieId, static_cast<const arrQueueRecord&>(r));
  }
  return index;
}

Result<std::vector<MediaItem>> radarrProvider::listWithQueue(const ContextPtr& ctx, std::string_view path,
                                                             const url::Values& query, size_t limit, size_t cap,
                                                             bool (*keep)(const radarrMovie&)) {
  // The queue read beside the main call; both have ended before either
  // result is used, also when one of them throws (a thrown main call fails
  // the listing, a thrown queue read only takes the download states away).
  std::optional<radarrQueueIndex> queue;
  std::vector<radarrMovie> films;
  json::ListTally leftOut;
  // Starts as a failure, so a main call that throws before assigning st is reported as a failed
  // listing and not as an empty one.
  Status st = fail(Error(fmt::format("{} {} failed unexpectedly", name_, path)));
  // Index 0 writes st, films and leftOut, index 1 writes queue. The two tasks share no variable
  // they write, so no lock is needed; keep it so when adding results.
  forEachBounded("radarr listing", 2, 2, [&](size_t i) {
    if (i == 0) {
      st = c_.get(ctx, path, limit, query, json::capped(films, cap, keep, &leftOut));
    } else if (auto q = queueByMovie(ctx)) {
      // On a failed read queue stays empty, and toItem then gets a null index.
      queue = std::move(*q);
    }
  });
  if (!st) return fail(st.error());
  arrLogCut(id_, path, cap, leftOut);
  std::vector<MediaItem> items;
  items.reserve(films.size());
  for (const radarrMovie& film : films) items.push_back(toItem(queue ? &*queue : nullptr, film));
  return items;
}

Result<std::vector<MediaItem>> radarrProvider::Search(const ContextPtr& ctx, std::string_view query,
                                                      std::string_view domain) {
  // An empty domain means no restriction, and sameDomain also accepts other names such as "films".
  if (!domain.empty() && !sameDomain(domain, kVideo)) return std::vector<MediaItem>{};
  // The trimmed term is the one sent, so " heat " asks for "heat".
  const std::string_view term = text::trimSpace(query);
  if (term.empty()) return std::vector<MediaItem>{};
  return listWithQueue(ctx, "movie/lookup", {{"term", {std::string(term)}}}, kArrListLimit, kArrLookupCap,
                       [](const radarrMovie&) { return true; });
}

Result<std::vector<MediaItem>> radarrProvider::Library(const ContextPtr& ctx, std::string_view domain) {
  if (!domain.empty() && !sameDomain(domain, kVideo)) return std::vector<MediaItem>{};
  // A film without its TMDB id has no canonical id: dropped as read, so a
  // library's worth of empty objects costs no record each.
  return listWithQueue(ctx, "movie", {}, kArrLibraryLimit, kArrLibraryCap,
                       [](const radarrMovie& f) { return f.tmdbId > 0; });
}

// Reads the film first and the queue only when the film has no file, which saves a call for
// complete films.
Result<LibraryState> radarrProvider::LibraryStatus(const ContextPtr& ctx, std::string_view canonicalId) {
  auto ref = parseArrRef(canonicalId);
  if (!ref) return fail(ref.error());
  // Only text that does not parse as an id is an error; tvdb:series:73 parses and ends here.
  if (ref->Scheme != "tmdb" || ref->Type != "movie") return std::string(StateUnknown);
  auto held = firstFilm(c_, ctx, "movie", {{"tmdbId", {tmdbOf(*ref)}}});
  if (!held) return fail(held.error());
  if (!*held) return std::string(StateMissing);
  const radarrMovie& film = (*held)->value;
  // A copy, because the index q is gone after the if block while the state is computed below it.
  std::optional<arrQueueRecord> queued;
  if (!film.hasFile && film.movieFileId == 0) {
    if (auto q = queueByMovie(ctx)) {
      if (auto it = q->find(film.id); it != q->end()) queued = it->second;
    }
  }
  return arrLeafState(true, hasFileOf(film), film.monitored, queued ? &*queued : nullptr);
}

Result<std::optional<radarrMovie>> radarrProvider::findMovie(const ContextPtr& ctx, std::string_view tmdbID) {
  auto held = firstFilm(c_, ctx, "movie", {{"tmdbId", {std::string(tmdbID)}}});
  if (!held) return fail(held.error());
  // Runs only after a successful but empty answer: a failed first call has already returned and is
  // never taken for "not held". Reusing held lets the next check cover the lookup's failure.
  if (!*held) held = firstFilm(c_, ctx, "movie/lookup", {{"term", {"tmdb:" + std::string(tmdbID)}}});
  if (!held) return fail(held.error());
  if (!*held) return std::optional<radarrMovie>();
  // Passes on the typed film and drops the raw record; Request needs that record and so calls
  // firstFilm itself.
  return std::optional<radarrMovie>(std::move((*held)->value));
}

Result<arrDetails> radarrProvider::Details(const ContextPtr& ctx, std::string_view canonicalId) {
  auto ref = parseArrRef(canonicalId);
  if (!ref) return fail(ref.error());
  if (ref->Scheme != "tmdb" || ref->Type != "movie") {
    return failf("{} cannot describe {}", name_, text::goQuote(canonicalId));
  }
  auto film = findMovie(ctx, tmdbOf(*ref));
  if (!film) return fail(film.error());
  if (!*film) return failf("{} knows nothing about {}", name_, canonicalId);
  // Read once the film is known, so an id nobody knows costs no queue call.
  auto queue = queueByMovie(ctx);
  return arrDetails{toItem(queue ? &*queue : nullptr, **film), {}};
}

Result<std::vector<ActivityItem>> radarrProvider::Activity(const ContextPtr& ctx) {
  radarrQueuePage page;
  // The queue is the whole answer here, so its failure is returned instead of being ignored.
  if (Status st = queuePage(ctx, kActivityQuery, page); !st) return fail(st.error());
  std::vector<ActivityItem> items;
  items.reserve(page.records.size());
  for (const radarrQueueRecord& r : page.records) {
    ActivityItem item;
    if (r.movie) item.CanonicalID = fmt::format("tmdb:movie:{}", r.movie->tmdbId);
    // Falls back to the queue record's own title when the film is absent or its title is empty.
    item.Title = r.movie && !r.movie->title.empty() ? r.movie->title : r.title;
    item.Domain = std::string(kVideo);
    item.ProviderID = id_;
    // Fills the stage, progress and detail; 250 left of 1000 gives a progress of 0.75.
    arrQueueProgress(r, item);
    items.push_back(std::move(item));
  }
  return items;
}

// Every path for a held film returns inside the first block, so the code after it runs only for a
// film Radarr does not hold. Steps already done are not undone: a film stays monitored when
// starting its search fails.
Result<RequestResult> radarrProvider::Request(const ContextPtr& ctx, const MediaItem& item,
                                              const RequestOptions& options) {
  auto ref = parseArrRef(item.CanonicalID);
  if (!ref) return fail(ref.error());
  if (ref->Scheme != "tmdb" || ref->Type != "movie") {
    return failf("{} can only obtain films, not {}", name_, text::goQuote(item.CanonicalID));
  }
  const std::string tmdbID = tmdbOf(*ref);

  auto held = firstFilm(c_, ctx, "movie", {{"tmdbId", {tmdbID}}});
  if (!held) return fail(held.error());
  if (*held) {
    const radarrMovie& film = (*held)->value;
    const std::string title = text::goQuote(film.title);
    // Tested before the Monitor option, so a complete film is never changed or searched for.
    if (hasFileOf(film)) return RequestResult{true, fmt::format("{} is already in {}", title, name_)};
    if (!options.Monitor) return RequestResult{true, fmt::format("{} is already tracking {}", name_, title)};
    if (!film.monitored) {
      // Change values are JSON text: true stands bare, while a string has to bring its own quotes.
      auto record = arrPatchRecord((*held)->record, {{"monitored", "true"}});
      // Folds a failed patch and a refused PUT into one status, so both errors name the film in
      // the same way.
      Status st = record ? c_.call<json::Value>(ctx, "PUT", fmt::format("movie/{}", film.id), kArrRecordLimit, {},
                                                *record, nullptr)
                         : Status(fail(record.error()));
      if (!st) return fail(Error(fmt::format("monitoring {}: {}", title, st.error().text()), st.error()));
    }
    // Reached for a film that was monitored before as well as for one just switched on.
    if (Status st = c_.send(ctx, "POST", "command", kArrRecordLimit,
                            arrCommand{.name = "MoviesSearch", .movieIds = {film.id}});
        !st) {
      return fail(Error(fmt::format("searching for {}: {}", title, st.error().text()), st.error()));
    }
    return RequestResult{true, fmt::format("{} is already tracking {}; a search has been started", name_, title)};
  }

  auto found = firstFilm(c_, ctx, "movie/lookup", {{"term", {"tmdb:" + tmdbID}}});
  if (!found) return fail(found.error());
  if (!*found) return failf("{} could not find tmdb id {}", name_, tmdbID);
  const radarrMovie& lookedUp = (*found)->value;
  // Folder and profile are resolved before anything is posted, so a failure here leaves Radarr
  // unchanged.
  auto root = c_.resolveRootFolder(ctx);
  if (!root) return fail(root.error());
  auto quality = c_.resolveQualityProfile(ctx);
  if (!quality) return fail(quality.error());

  // The lookup's own record goes back with the addition's members set, so
  // whatever else Radarr put into it (ratings, genres, collection...) stays.
  auto rootText = json::toJson(*root);
  if (!rootText) return fail(rootText.error());
  const std::string monitor = options.Monitor ? "true" : "false";
  // With profile 4 and monitoring on, this sets qualityProfileId to 4, monitored to true and
  // searchForMovie to true. Members the record already has are changed in place, the others are
  // appended.
  std::vector<arrMemberChange> changes = {
      {"id", "0"},
      {"rootFolderPath", *rootText},
      {"qualityProfileId", std::to_string(*quality)},
      {"monitored", monitor},
      {"addOptions", "{\"searchForMovie\":" + monitor + "}"},
  };
  // A value from the lookup is kept; only an empty or absent one becomes "released".
  if (lookedUp.minimumAvailability.empty()) changes.push_back({"minimumAvailability", "\"released\""});
  auto record = arrPatchRecord((*found)->record, changes);
  if (!record) return fail(record.error());

  radarrMovie created;
  if (Status st = c_.call(ctx, "POST", "movie", kArrRecordLimit, {}, *record, &created); !st) {
    // Only status 400 is read as Radarr declining the film; a 500 or a failed connection stays an
    // error.
    if (auto h = asArrHTTPError(st.error()); h && h->Status == 400) return RequestResult{false, h->Body};
    return fail(st.error());
  }
  // Taken from Radarr's reply to the addition, not from the lookup.
  const std::string title = text::goQuote(created.title);
  if (options.Monitor) return RequestResult{true, fmt::format("added {} to {} and started a search", title, name_)};
  return RequestResult{true,
                       fmt::format("added {} to {}, unmonitored \u2014 nothing will be downloaded", title, name_)};
}

ProviderPtr newRadarrProvider(const arrConfig& cfg) { return std::make_shared<radarrProvider>(cfg); }

}  // namespace tq::search
