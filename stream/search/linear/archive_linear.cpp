/*
 * Builds and serves the catalogue of one Internet Archive collection per library object. A read
 * takes mu_, starts a background build if one is due and answers at once from cached_; runBuild
 * then calls refresh, which searches, spreads one metadata read per result over a few workers and
 * hands back the list that runBuild stores. Workers offer growing snapshots to the same cached_ on
 * the way, so a first build can show items before it ends. When a build fails, the error, the
 * failure count and the next allowed time change while cached_ stays. The free functions hold the
 * rules for licences, file choice, ids, addresses and back-off.
 */
#include "search/linear/archive_linear.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/json/decode.h"
#include "platform/sys/duration.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "platform/url/escape.h"
#include "platform/url/query.h"
#include "search/archive/linear_duration.h"
#include "search/archive/names.h"
#include "search/linear/errors.h"
#include "search/linear/hash.h"

namespace tq::search {

namespace {

using namespace std::chrono_literals;

// The first partial catalogue is offered after this many finished items,
// then after every further kPartialStep.
constexpr size_t kPartialFirst = 12;
// A full page of 220 results therefore offers snapshots at 12, 52, 92, 132, 172 and 212 finished
// items.
constexpr size_t kPartialStep = 40;
constexpr auto kBackoffFirst = 60s;
constexpr auto kBackoffMax = 30min;

// Sent as the page size, used to size the body limit and passed to the decoder as its bound, so
// the three stay in step. One page is asked for, which makes this the ceiling on a library's size
// too.
constexpr int kSearchRows = 220;

// The error readers get while the first catalogue is being built.
const Error& archiveLinearBuilding() {
  // Built on first use; C++ guards the initialisation of a local static, so readers of several
  // libraries may arrive here together. The second argument is the cause that lets callers
  // recognise ErrLinearSourceWarming with is().
  static const Error e(fmt::format("{} from {}; the channel will fill in shortly", ErrLinearSourceWarming.name,
                                   archiveLabel),
                       linearError(ErrLinearSourceWarming));
  return e;
}

// The query of a collection row, narrowed to public-domain licences (the
// backslashes are part of the query language).
std::string searchQuery(const archiveLinearCollection& row) {
  return fmt::format(R"(({}) AND licenseurl:(*publicdomain* OR *publicdomain\/mark* OR *{}\/publicdomain*))",
                     row.Query, creativeCommonsHost);
}

std::string trimmed(std::string_view s) { return std::string(text::trimSpace(s)); }

}  // namespace

const std::vector<archiveLinearCollection>& archiveLinearCollections() {
  // Channels name their library by ID (a seeded one lists "Classic TV"), so an ID cannot be
  // renamed on its own.
  static const std::vector<archiveLinearCollection> rows = {
      {"Cartoons", "collection:(classic_cartoons OR vintage_cartoons OR more_animation) AND mediatype:(movies)",
       "Animation"},
      {"Classic TV", "collection:(classic_tv_1940s OR classic_tv_1950s OR classic_tv_1960s) AND mediatype:(movies)",
       "Classic TV"},
  };
  return rows;
}

const std::vector<std::pair<std::string_view, int>>& archiveLinearFormats() {
  // Names must be lower case: the file's format is lowered and then compared whole, so "h.264 IA"
  // finds rank 0 while a name with an extra word finds nothing.
  static const std::vector<std::pair<std::string_view, int>> formats = {
      {"h.264 ia", 0}, {"h.264", 1}, {"hd mpeg4", 2}, {"512kb mpeg4", 3}, {"mpeg4", 4},
  };
  return formats;
}

bool archiveLinearIsPD(std::string_view licence) {
  std::string rest = text::toLower(text::trimSpace(licence));
  if (rest.empty()) return false;
  // r is a view into rest, which has to stay alive and unchanged while r is used.
  std::string_view r = rest;
  r = text::trimPrefix(r, "https://");
  r = text::trimPrefix(r, "http://");
  r = text::trimPrefix(r, "www.");
  for (std::string_view path : {"/publicdomain/", "/licenses/publicdomain", "/share-your-work/public-domain/"}) {
    // Host and path are compared as one prefix, so neither the right path on another host nor a
    // path such as /licenses/by/4.0/ passes.
    const std::string prefix = std::string(creativeCommonsHost) + std::string(path);
    if (r.starts_with(prefix)) return true;
  }
  return false;
}

std::optional<int> archiveLinearPlayableRank(const archiveMetaFile& f) {
  const std::string_view name = text::trimSpace(f.name);
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const std::string format = text::toLower(text::trimSpace(f.format));
  const auto& formats = archiveLinearFormats();
  auto it = std::find_if(formats.begin(), formats.end(), [&](const auto& e) { return e.first == format; });
  if (it == formats.end() || archiveLinearDuration(f.length) <= 0) return std::nullopt;
  return it->second;
}

archiveLinearFile archiveLinearPickFile(const std::vector<archiveMetaFile>& files) {
  archiveLinearFile best;
  int bestRank = std::numeric_limits<int>::max();
  for (const auto& f : files) {
    const std::optional<int> rank = archiveLinearPlayableRank(f);
    // A strictly better rank is needed to replace the pick, which keeps the first of equals.
    // "h.264" (1) followed by "h.264 IA" (0) ends with the second, whatever the two lengths are.
    if (!rank || *rank >= bestRank) continue;
    best = {trimmed(f.name), archiveLinearDuration(f.length), true};
    bestRank = *rank;
  }
  return best;
}

archiveLinearID parseArchiveLinearID(std::string_view canonicalId) {
  std::string_view id = text::trimSpace(canonicalId);
  if (!id.starts_with("ia:")) return {};
  id.remove_prefix(3);
  // Splitting at the first slash lets the file part hold more of them: "ia:a/b/c.mp4" gives "a"
  // and "b/c.mp4".
  const size_t slash = id.find('/');
  if (slash == std::string_view::npos) return {};
  archiveLinearID out{std::string(id.substr(0, slash)), std::string(id.substr(slash + 1)), false};
  // The parts may be filled even when ok is false, as with "ia:popeye/", so callers must test ok
  // first.
  out.ok = !out.identifier.empty() && !out.file.empty();
  return out;
}

std::string archiveLinearURL(std::string_view base, std::string_view identifier, std::string_view file) {
  // The base has to end in a slash, since none is added. Escaping each part turns a slash inside a
  // file name into %2F, so it cannot start a new segment.
  return std::string(base) + "download/" + url::pathEscape(identifier) + "/" + url::pathEscape(file);
}

std::chrono::seconds archiveLinearBackoff(int64_t failures) {
  if (failures <= 0) return 0s;
  // 60 s << 5 already passes the cap, so larger shifts are never computed.
  if (failures > 5) return kBackoffMax;
  // One to five failures shift by 0 to 4 and give 60, 120, 240, 480 and 960 seconds, all under the
  // cap of 1800.
  return std::min<std::chrono::seconds>(kBackoffFirst * (int64_t{1} << (failures - 1)), kBackoffMax);
}

// Members are initialised in the order of their declaration, so options_ must stay declared before
// clock_, which reads it.
archiveLinearLibrary::archiveLinearLibrary(archiveLinearCollection row, archiveLinearOptions options)
    : row_(std::move(row)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : systemClock()) {}

archiveLinearLibraryPtr newArchiveLinearLibrary(archiveLinearCollection row, archiveLinearOptions options) {
  // The object must be owned by a shared_ptr, because shared_from_this() in startRefreshLocked
  // throws otherwise.
  return std::make_shared<archiveLinearLibrary>(std::move(row), std::move(options));
}

Error archiveLinearLibrary::withLabel(const Error& cause) const {
  return Error(fmt::format("{} {}: {}", archiveLabel, row_.ID, cause.text()), cause);
}

Result<LinearCatalogue> archiveLinearLibrary::LinearCatalogueNow(const ContextPtr&) {
  std::lock_guard lock(mu_);
  // Starting comes first so that the tests below see the new state. They are in order of
  // precedence: a non-empty catalogue beats any error, and a build under way beats the failure of
  // the one before.
  const Status started = startRefreshLocked();
  if (cached_ && !cached_->empty()) return LinearCatalogue{*cached_, cachedPartial_};
  // A build that could not start yet is one not done yet.
  if (building_ || !started) return fail(withLabel(archiveLinearBuilding()));
  if (lastErr_) return fail(withLabel(*lastErr_));
  // Reached after a build that succeeded but dropped every result; the empty list is then a valid
  // answer until it ages out.
  return LinearCatalogue{};
}

Result<std::vector<LinearItem>> archiveLinearLibrary::LinearItems(const ContextPtr& ctx) {
  auto got = LinearCatalogueNow(ctx);
  if (!got) return fail(got.error());
  return std::move(got->items);
}

Status archiveLinearLibrary::Warm(const ContextPtr& ctx) {
  std::shared_ptr<OneShot> settled;
  {
    std::lock_guard lock(mu_);
    if (auto started = startRefreshLocked(); !started) {
      if (cached_ && !cached_->empty()) return {};
      return fail(withLabel(started.error()));
    }
    // Copied under the lock and waited on without it, because runBuild needs mu_ to finish. The
    // copy stays tied to this build even if a later one replaces settled_.
    if (building_) settled = settled_;
  }
  if (settled && !settled->wait(ctx)) return fail(ctx->err().value_or(Error(kCanceled, "context canceled")));
  std::lock_guard lock(mu_);
  // A failed rebuild leaves lastErr_ set beside the older catalogue, so the error alone does not
  // mean there is nothing to serve.
  if (!lastErr_ || (cached_ && !cached_->empty())) return {};
  return fail(withLabel(*lastErr_));
}

Status archiveLinearLibrary::startRefreshLocked() {
  if (building_) return {};
  const auto now = clock_.steadyNow();
  if (now < nextTry_) return {};
  // fetched_ is set by finished builds and not by snapshots, so a partial catalogue left by a
  // failed first build never counts as fresh. An age of exactly maxAge is already due.
  if (cached_ && fetched_ && now - *fetched_ < options_.maxAge) return {};
  try {
    spawn(fmt::format("{} {} build", archiveLabel, row_.ID), [self = shared_from_this()] { self->runBuild(); });
  } catch (const std::system_error& e) {
    // Not a failed build: nothing was asked of the archive, so no back-off;
    // the library stays as it was and the next read tries again.
    logf("{} {}: cannot start the build: {}", archiveLabel, row_.ID, e.what());
    return failf("cannot start the build: {}", e.what());
  }
  // Set once the build runs, still under mu_: it takes mu_ before it reads
  // or clears them.
  building_ = true;
  settled_ = std::make_shared<OneShot>();
  return {};
}

void archiveLinearLibrary::runBuild() {
  // The build's own deadline, whoever's read started it.
  const ContextPtr ctx = Context::withTimeout(Context::background(), options_.buildDeadline);
  const auto start = clock_.steadyNow();
  Result<std::vector<LinearItem>> built = fail(Error("the build did not run"));
  // No exception may leave the task: building_ would stay true and settled_ would not fire, so no
  // further build could start and Warm would wait until its context ended.
  try {
    built = refresh(ctx);
  } catch (...) {
    built = fail(Error("the build crashed: " + currentExceptionText()));
  }
  ctx->cancel();
  const auto now = clock_.steadyNow();
  const std::string took = durationString(roundDuration(now - start, 1s));
  // Taken after refresh has returned, since its workers lock mu_ themselves in publishPartial.
  std::lock_guard lock(mu_);
  if (!built) {
    ++failures_;
    lastErr_ = built.error();
    const auto wait = archiveLinearBackoff(failures_);
    nextTry_ = now + wait;
    logf("{} {}: refresh failed after {} (attempt {}), retrying in {}: {}", archiveLabel, row_.ID, took, failures_,
         durationString(wait), built.error());
  } else {
    const auto playable =
        std::count_if(built->begin(), built->end(), [](const LinearItem& it) { return it.durationSeconds > 0; });
    cached_ = std::move(*built);
    cachedPartial_ = false;
    fetched_ = now;
    failures_ = 0;
    // The zero time point lifts the back-off and leaves the next build to the age test.
    nextTry_ = {};
    lastErr_.reset();
    logf("{} {}: {} programmes ({})", archiveLabel, row_.ID, playable, took);
  }
  // Cleared and fired after the outcome is stored, all under mu_, so a waiter woken in Warm finds
  // the result in place.
  building_ = false;
  settled_->fire();
}

// The shared state of one build's workers.
struct archiveLinearLibrary::build {
  std::mutex mu;
  size_t next = 0;                     // the next result to take
  std::vector<LinearItem> items;       // by result position; a blank id is a dropped result
  size_t completed = 0;
  size_t metaFailures = 0;
  std::optional<Error> firstMetaError;

  // Call with mu held, or once the workers have ended. Walking by position keeps the order of the
  // search, however the reads finished, and skips slots still unfilled.
  std::vector<LinearItem> snapshotLocked() const {
    std::vector<LinearItem> out;
    for (const auto& it : items) {
      if (!text::trimSpace(it.CanonicalID).empty()) out.push_back(it);
    }
    return out;
  }
};

Result<std::vector<LinearItem>> archiveLinearLibrary::refresh(const ContextPtr& ctx) {
  auto docs = search(ctx);
  if (!docs) return fail(docs.error());
  if (docs->empty()) return failf("the collection returned no public-domain items");

  build b;
  // Sized before the workers start, so each result has a fixed slot and the vector never grows
  // under them.
  b.items.resize(docs->size());
  auto work = [&] {
    for (;;) {
      size_t i = 0;
      {
        std::lock_guard lock(b.mu);
        // Results are handed out one at a time, so a slow read holds up one worker and not a whole
        // share. An ended context stops further handing out.
        if (b.next >= docs->size() || ctx->done()) return;
        i = b.next++;
      }
      std::optional<LinearItem> item;
      std::optional<Error> metaErr;
      try {
        item = itemFor(ctx, (*docs)[i], metaErr);
      } catch (...) {
        // An exception costs this one result. It still counts as completed below, and as a
        // metadata failure if metaErr was already set.
        item.reset();
      }
      std::optional<std::vector<LinearItem>> snapshot;
      {
        std::lock_guard lock(b.mu);
        if (item) b.items[i] = std::move(*item);
        if (metaErr) {
          ++b.metaFailures;
          if (!b.firstMetaError) b.firstMetaError = std::move(metaErr);
        }
        ++b.completed;
        if (b.completed == kPartialFirst || (b.completed > kPartialFirst && (b.completed - kPartialFirst) % kPartialStep == 0)) {
          snapshot = b.snapshotLocked();
        }
      }
      // Published after b.mu is released, so the two mutexes are never held together. Snapshots
      // can then arrive out of order, and publishPartial turns the smaller one away.
      if (snapshot) publishPartial(std::move(*snapshot));
    }
  };
  {
    // This thread is one of the workers: a helper that cannot start leaves
    // its share to the others instead of failing the build.
    const size_t n = std::min<size_t>(static_cast<size_t>(std::max(options_.workers, 1)), docs->size());
    forEachBounded(fmt::format("{} {} build", archiveLabel, row_.ID), n, n, [&](size_t) { work(); });
  }

  // A build its deadline cut short, or one that could read no metadata at
  // all, says nothing about the collection: it must not replace a catalogue
  // that was good, so it counts as a failure.
  if (auto ended = ctx->err()) {
    return fail(Error(fmt::format("cut short after {} of {} items: {}", b.completed, docs->size(), ended->text()),
                      *ended));
  }
  // Most of the reads failing (the archive throttling us, say) leaves a
  // catalogue that is a sliver of the collection; six hours of that is worse
  // than the last good one, so such a build counts as failed too.
  if (b.metaFailures * 2 > docs->size()) {
    const Error first = b.firstMetaError.value_or(Error("no reply"));
    return fail(Error(fmt::format("{} of the {} metadata reads failed, the first with: {}", b.metaFailures,
                                  docs->size(), first.text()),
                      first));
  }

  std::vector<LinearItem> catalogue = b.snapshotLocked();
  const auto unusable =
      std::count_if(catalogue.begin(), catalogue.end(), [](const LinearItem& it) { return it.durationSeconds <= 0; });
  if (unusable > 0) {
    logf("{} {}: {} of {} candidates have no usable duration and will not be scheduled", archiveLabel, row_.ID,
         unusable, catalogue.size());
  }
  return catalogue;
}

void archiveLinearLibrary::publishPartial(std::vector<LinearItem> snapshot) {
  std::lock_guard lock(mu_);
  // A snapshot must be larger than what is served, so the 12 items of a rebuild do not displace a
  // complete catalogue of 60.
  if (!cached_ || snapshot.size() > cached_->size()) {
    cached_ = std::move(snapshot);
    cachedPartial_ = true;
  }
}

Result<std::vector<archiveLinearDoc>> archiveLinearLibrary::search(const ContextPtr& ctx) {
  url::Values form;
  form["q"] = {searchQuery(row_)};
  form["fl[]"] = {"identifier", "title", "year", "downloads", "licenseurl", "collection"};
  form["sort[]"] = {"downloads desc"};
  form["rows"] = {std::to_string(kSearchRows)};
  form["page"] = {"1"};
  form["output"] = {"json"};
  // The archive's one capped read: an answer past its limit is refused, not held.
  auto body = options_.archive->read(ctx, options_.archive->searchAPI() + "?" + url::encodeValues(form), "search",
                                     archiveSearchBodyLimit(kSearchRows));
  if (!body) return fail(body.error());
  archiveLinearSearchReply reply;
  if (auto st = decodeAdvancedSearch(*body, kSearchRows, reply, fmt::format("{} {} search", archiveLabel, row_.ID));
      !st) {
    return fail(Error::wrap("search", st.error()));
  }
  std::vector<archiveLinearDoc> kept;
  std::set<std::string> seen;
  for (auto& doc : reply.response.docs) {
    // An identifier enters seen once its licence has passed, so a refused row does not block a
    // later row of the same item.
    if (doc.identifier.empty() || seen.contains(doc.identifier)) continue;
    if (!archiveLinearIsPD(doc.licenseurl.value)) continue;
    // Inserted before the move below, which may leave doc.identifier empty.
    seen.insert(doc.identifier);
    kept.push_back(std::move(doc));
  }
  return kept;
}

Result<archiveLinearMeta> archiveLinearLibrary::metadata(const ContextPtr& ctx, const std::string& identifier) {
  const std::string what = fmt::format("metadata {}", identifier);
  auto body = options_.archive->read(ctx, options_.archive->base() + "metadata/" + url::pathEscape(identifier), what,
                                     kArchiveLinearMetadataBodyLimit);
  if (!body) return fail(body.error());
  archiveLinearMeta meta;
  if (auto st = json::decodeFirst(*body, meta, json::budgetFor(kArchiveLinearMetadataBodyLimit)); !st) {
    return fail(Error::wrap(what, st.error()));
  }
  logFilesLeftOut(fmt::format("{} {} {}", archiveLabel, row_.ID, what), meta.filesLeft);
  // A reply that decodes can still carry an error text; it is treated as a failed read and counts
  // towards the limit in refresh.
  if (!text::trimSpace(meta.error).empty()) return failf("metadata {}: {}", identifier, meta.error);
  return meta;
}

std::optional<LinearItem> archiveLinearLibrary::itemFor(const ContextPtr& ctx, const archiveLinearDoc& doc,
                                                        std::optional<Error>& metaErr) {
  auto meta = metadata(ctx, doc.identifier);
  if (!meta) {
    metaErr = meta.error();
    return std::nullopt;
  }
  const std::string licence = trimmed(meta->metadata.licenseurl.value);
  // The item's own licence overrules the one in the search row, but a missing one does not drop
  // it, since the search row's has already passed.
  if ((!licence.empty() && !archiveLinearIsPD(licence)) || meta->streamOnly()) return std::nullopt;

  std::string title = trimmed(doc.title.value);
  if (title.empty()) title = trimmed(meta->metadata.title.value);
  if (title.empty()) title = doc.identifier;
  // Tested after the fallbacks, so the title judged is the one that will be shown.
  if (isAdultItem(title, doc.identifier, doc.collection.values)) return std::nullopt;

  int64_t year = archiveYear(doc.year);
  if (year == 0) year = archiveYear(meta->metadata.year);
  if (year == 0 && meta->metadata.date.value.size() >= 4) year = linearAtoi(meta->metadata.date.value.substr(0, 4));

  const archiveLinearFile file = archiveLinearPickFile(meta->files);
  LinearItem item;
  // Without a playable file the id ends in a slash, as in "ia:nofile/". That is not blank, so
  // snapshots keep the item, but parseArchiveLinearID refuses it.
  item.CanonicalID = "ia:" + doc.identifier + "/" + (file.found ? file.name : "");
  item.Domain = "video";
  item.Type = "movie";
  item.Title = std::move(title);
  // The year is read as 64 bits; one that does not fit an int becomes 0, the same as an unknown
  // year.
  const bool fits = year >= std::numeric_limits<int>::min() && year <= std::numeric_limits<int>::max();
  item.Year = fits ? static_cast<int>(year) : 0;
  item.Artwork = options_.archive->base() + "services/img/" + doc.identifier;
  item.ProviderID = std::string(archiveProviderID);
  item.ProviderItemID = doc.identifier;
  item.durationSeconds = file.found ? file.seconds : 0;
  item.genres = {row_.Genre};
  item.collection = row_.ID;
  item.libraryId = row_.ID;
  item.rating = "Public Domain";
  return item;
}

}  // namespace tq::search
