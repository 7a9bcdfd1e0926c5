/*
 * Answers search requests by collecting a card list, narrowing it for the device and the filters,
 * encoding it and sending it. handleSearch first looks for bytes already rendered from the cached
 * list, then renders that list itself; a cache miss or a system filter sends it through
 * collectSearch. handleSearchCollect joins the same road with the snapshot of a known job, and
 * both end in respondSearch. A searchOutcome carries the cards and the build place from collecting
 * to rendering. The order matters throughout: outside calls come first, then the place, then the
 * copying and encoding, and the place goes back before anything is sent.
 */
#include "search/search/search_endpoint.h"

#include <algorithm>
#include <set>

#include "platform/core/log.h"
#include "platform/text/case.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "search/access/owner.h"
#include "search/archive/archive.h"
#include "search/archive/music.h"
#include "search/base/json_reply.h"
#include "search/base/schema.h"
#include "search/catalogue/vimm.h"
#include "search/model/systems.h"

namespace tq::search {

namespace {

// The reply of both routes; members in key order, as a key/value map writes.
struct searchReply {
  const std::vector<card>* cards = nullptr;
  bool complete = false;
  // Null when the request names no known profile; the reply then leaves out both device and
  // filteredOut.
  const deviceProfile* device = nullptr;
  const facets* facetCounts = nullptr;
  int64_t filteredOut = 0;
  std::string_view job;
  bool partial = false;
  bool pending = false;
  std::string_view query;
  const sourceStates* sources = nullptr;
  int64_t total = 0;
};

// Optional members are left out rather than written empty: a finished answer has no partial and no
// retryMs, and an answer without a job has no job. The pointers cards and facetCounts are followed
// unchecked, so they must be set before encoding.
void writeJson(json::JsonWriter& w, const searchReply& r) {
  w.beginObject();
  w.field("cards", *r.cards);
  w.field("complete", r.complete);
  if (r.device) w.field("device", r.device->Name);
  w.field("facets", *r.facetCounts);
  if (r.device) w.field("filteredOut", r.filteredOut);
  if (!r.job.empty()) w.field("job", r.job);
  if (r.partial) w.field("partial", true);
  w.field("pending", r.pending);
  w.field("query", r.query);
  if (r.pending) w.field("retryMs", kRetryMs);
  if (r.sources && !r.sources->empty()) w.field("sources", *r.sources);
  w.field("total", r.total);
  w.endObject();
}

struct goneReply {};

void writeJson(json::JsonWriter& w, const goneReply&) {
  w.beginObject();
  w.field("error", "that search has expired \u2014 run it again");
  w.field("gone", true);
  w.endObject();
}

// Splits on white space after lowering, so "  Halo  Wars " gives "halo" and "wars". A blank query
// gives no terms, which localCards must catch itself.
std::vector<std::string> lowerTerms(std::string_view query) {
  std::vector<std::string> terms;
  const std::string lower = text::toLower(text::trimSpace(query));
  for (auto word : text::fields(lower)) terms.emplace_back(word);
  return terms;
}

// A stored answer goes out as it is, without a copy; the headers are those
// of every JSON answer.
void sendStoredHit(http::ResponseWriter& w, bool owner, const SharedBytes& body) {
  w.header().set("X-Cache", "HIT");
  privateWriter pw(w);
  // The owner's headers and body all pass through the private wrapper, so the public Cache-Control
  // below is set on it and not on the plain writer. The wrapper lives on this stack frame and must
  // outlast the write.
  http::ResponseWriter& out = owner ? static_cast<http::ResponseWriter&>(pw) : w;
  out.header().set("Content-Type", "application/json");
  out.header().set("Cache-Control", "public, max-age=60");
  out.writeHeader(200);
  (void)http::writeShared(out, body);
}

// Places for this request's build, from the routes' bound.
buildEntry entryOf(const searchDeps& deps, http::ResponseWriter& w, const http::Request& r) {
  // The closure keeps references to the handler's own arguments, so it must not be stored beyond
  // the request.
  return [&deps, &w, &r](size_t bytes) { return http::enterBuild(deps.builds, w, r, bytes); };
}

CardListPtr share(std::vector<card> cards) { return std::make_shared<const std::vector<card>>(std::move(cards)); }

// A job the pool refused has asked no source: its empty, finished look is
// no result, so it is answered busy, never as one.
searchOutcome refusedOutcome(const searchJob& job) {
  searchOutcome out;
  // An empty list rather than null, because users of an outcome dereference cards without a check.
  out.cards = share({});
  out.state.refused = true;
  out.query = job.query();
  return out;
}

// The archive results restricted to the filters' systems (cached under the
// archive key plus the systems), fetched when not cached; none without a
// system the table knows. An archive failure is logged and gives none: the
// archive is one source among several.
std::vector<card> systemResults(const jobSources& s, const ContextPtr& ctx, std::string_view q, std::string_view kind,
                                const filters& f) {
  const auto systems = resolveSystems(f.Systems);
  if (systems.empty()) return {};
  std::vector<std::string> ids;
  for (const auto* sys : systems) ids.emplace_back(sys->ID);
  // Sorted so that the key depends on the set of systems and not on their order: n64 and snes end
  // in "n64,snes" either way.
  std::sort(ids.begin(), ids.end());
  std::string key = archiveCacheKey(q, kind);
  key.push_back('\0');
  key += "sys";
  key.push_back('\0');
  key += text::join(ids, ",");

  // The cached list is shared and constant, so the caller gets a copy it may move cards out of.
  if (CardListPtr fresh = s.cache ? s.cache->getCached(key) : nullptr) return *fresh;
  if (!s.archive) return {};
  auto fetched = s.archive->searchArchiveOn(ctx, q, kind, systems);
  if (!fetched) {
    logf("system search {} [{}]: {}", text::goQuote(q), text::join(ids, " "), fetched.error().text());
    return {};
  }
  // An empty result is not stored, so the next request for these systems asks the archive again
  // instead of repeating the gap.
  if (!fetched->empty() && s.cache) s.cache->putCached(key, *fetched);
  return std::move(*fetched);
}

// cards, then the system results whose key they lack, then the Vimm's Lair
// games of the filters' systems. Nothing outside is asked.
std::vector<card> addSystemResults(const jobSources& s, std::string_view q, std::string_view kind, const filters& f,
                                   std::vector<card> cards, std::vector<card> extra) {
  if (!extra.empty()) {
    std::set<std::string, std::less<>> have;
    for (const auto& c : cards) have.insert(c.key);
    for (auto& c : extra) {
      if (!have.count(c.key)) cards.push_back(std::move(c));
    }
  }
  // Runs after the merge, so the catalogue step receives the complete list, and it runs even when
  // the archive gave nothing.
  return vimmDeepen(s.vimm, q, kind, std::move(cards), f.Systems);
}

// Deepening needs a system the table knows; without one the list is used as
// it is, without a copy.
CardListPtr deepenShared(const jobSources& sources, std::string_view q, std::string_view kind, const filters& f,
                         CardListPtr cards, std::vector<card> extra) {
  // Testing this first also means the shared list is handed on unchanged, so its owner can still
  // be recognised by pointer and no cards are copied.
  if (resolveSystems(f.Systems).empty()) return cards;
  return share(addSystemResults(sources, q, kind, f, *cards, std::move(extra)));
}

}  // namespace

const languageRules& searchLanguages() {
  // A function-local static is built once, even under concurrent first calls, and the returned
  // reference stays valid for later requests.
  static const languageRules rules{&normaliseLanguage, &musicLanguageAllows};
  return rules;
}

std::string searchQuery(std::string_view raw) {
  // Trimming comes before the cut, so outer blanks do not use up the limit: three spaces and 130
  // letters give the first 128 letters.
  std::string_view q = text::trimSpace(raw);
  return std::string(q.substr(0, std::min(q.size(), kMaxQueryBytes)));
}

// Terms match anywhere in the title, in any order, so "halo" also matches "halos". With no terms
// the result is true, so callers must rule out an empty list first.
bool titleHasAll(std::string_view lowerTitle, const std::vector<std::string>& terms) {
  return std::all_of(terms.begin(), terms.end(),
                     [&](const std::string& t) { return lowerTitle.find(t) != std::string_view::npos; });
}

std::vector<card> localCards(const ResultCache* cache, std::string_view query, std::string_view kind, size_t limit) {
  std::vector<card> out;
  const auto terms = lowerTerms(query);
  // Without this check a blank query would match every title and fill the answer with unrelated
  // recent cards.
  if (terms.empty() || !cache || limit == 0) return out;
  const SteadyTime since = cache->clock().steadyNow() - kRecentWindow;
  std::set<std::string, std::less<>> taken;
  cache->forEachEntry([&](const CardListPtr& cards, SteadyTime storedAt) {
    // In this callback true means go on to the next entry and false ends the walk; an entry that
    // is too old is only skipped.
    if (storedAt < since) return true;
    for (const auto& c : *cards) {
      if (out.size() >= limit) return false;
      // Cards without a key are dropped here, unlike in mergeCards, since they could not be told
      // apart as duplicates.
      if (c.key.empty() || taken.count(c.key)) continue;
      if (!kind.empty() && !sameDomain(c.kind, kind)) continue;
      if (!titleHasAll(text::toLower(c.title), terms)) continue;
      // Marked as taken only after all checks pass, so a card that failed on its title does not
      // block a later one with the same key and a matching title.
      taken.insert(c.key);
      out.push_back(c);
    }
    return out.size() < limit;
  });
  return out;
}

// The order of first is kept and its cards win: keys a, b merged with b, c, c give a, b, c.
// Duplicates already inside first are left alone.
std::vector<card> mergeCards(std::vector<card> first, const std::vector<card>& then) {
  std::set<std::string, std::less<>> taken;
  for (const auto& c : first) {
    if (!c.key.empty()) taken.insert(c.key);
  }
  for (const auto& c : then) {
    if (!c.key.empty() && !taken.insert(c.key).second) continue;
    first.push_back(c);
  }
  return first;
}

std::vector<card> deepenBySystem(const jobSources& s, const ContextPtr& ctx, std::string_view q, std::string_view kind,
                                 const filters& f, std::vector<card> cards) {
  if (resolveSystems(f.Systems).empty()) return cards;
  return addSystemResults(s, q, kind, f, std::move(cards), systemResults(s, ctx, q, kind, f));
}

std::optional<searchOutcome> collectSearch(const searchDeps& deps, const ContextPtr& ctx, const std::string& query,
                                           const filters& f, const buildEntry& enter) {
  const jobSources& s = deps.sources;
  const std::string& kind = f.Kind;
  const std::string key = searchKey(kind, query);
  // The hit branch starts no job; it reaches outside only through systemResults, and only when the
  // filters name a known system.
  if (CardListPtr hit = s.cache ? s.cache->getCached(key) : nullptr) {
    std::vector<card> extra = systemResults(s, ctx, query, kind, f);
    auto build = enter(cardListBytes(*hit) + cardListBytes(extra));
    if (!build) return std::nullopt;
    searchOutcome out;
    out.build = std::move(*build);
    out.cards = out.build.run([&] { return deepenShared(s, query, kind, f, std::move(hit), std::move(extra)); });
    out.state.cache = "HIT";
    out.query = query;
    return out;
  }

  auto [job, started] = deps.jobs->start(s, query, kind);
  (void)started;
  // A timeout alone is no failure: while the request's own context lives, the code goes on with
  // whatever the job has so far. Only an ended request gives up here.
  if (!job->firstWave().wait(Context::withTimeout(ctx, kFirstWaveWait)) && ctx->done()) return std::nullopt;
  if (job->refused()) return refusedOutcome(*job);
  std::vector<card> extra = systemResults(s, ctx, query, kind, f);
  // The place before the copy: requests waiting for one hold no copy.
  auto build = enter(job->cardBytes() + cardListBytes(extra));
  if (!build) return std::nullopt;

  searchOutcome out;
  out.build = std::move(*build);
  out.build.run([&] {
    // The job first, then the cache: never both locks at once.
    jobSnapshot snap = job->snapshot();
    std::vector<card> merged = mergeCards(std::move(snap.cards), localCards(s.cache, query, kind, kRecentLimit));
    CardListPtr cards;
    // Only when neither the job nor the recent cards gave anything is the cache asked again under
    // the same key, this time through getAny instead of getCached.
    if (merged.empty() && s.cache) cards = s.cache->getAny(key);
    if (!cards) cards = share(std::move(merged));
    out.state.cache = snap.complete ? "MISS" : "PARTIAL";
    out.state.job = job->id();
    // Both flags follow the one snapshot, so they describe exactly the cards copied from it, even
    // if the job finishes meanwhile.
    out.state.pending = out.state.partial = !snap.complete;
    out.state.sources = std::move(snap.sources);
    out.cards = deepenShared(s, query, kind, f, std::move(cards), std::move(extra));
  });
  out.query = query;
  return out;
}

// Differs from collectSearch in that it neither waits for a first wave nor falls back on getAny: a
// poll reports the job as it stands, topped up with recent cards.
std::optional<searchOutcome> collectJob(const jobSources& s, const ContextPtr& ctx, const searchJob& job,
                                        const filters& f, const buildEntry& enter) {
  if (job.refused()) return refusedOutcome(job);
  std::vector<card> extra = systemResults(s, ctx, job.query(), job.kind(), f);
  auto build = enter(job.cardBytes() + cardListBytes(extra));
  if (!build) return std::nullopt;
  searchOutcome out;
  out.build = std::move(*build);
  out.build.run([&] {
    jobSnapshot snap = job.snapshot();
    std::vector<card> merged =
        mergeCards(std::move(snap.cards), localCards(s.cache, job.query(), job.kind(), kRecentLimit));
    out.state.cache = "JOB";
    out.state.job = job.id();
    out.state.pending = out.state.partial = !snap.complete;
    out.state.sources = std::move(snap.sources);
    out.cards = deepenShared(s, job.query(), job.kind(), f, share(std::move(merged)), std::move(extra));
  });
  out.query = job.query();
  return out;
}

// Counts come from three stages. With 100 cards, 80 left by the device profile and 30 by the
// filters, the reply holds 30 cards, a total of 80 and filteredOut 20.
OwnedJSON renderSearch(std::string_view query, const filters& f, const deviceProfile* profile,
                       const std::vector<card>& cards, const searchState& state) {
  std::vector<card> profiled;
  const std::vector<card>* deviceCards = &cards;
  if (profile) {
    profiled = profile->applyDevice(cards);
    deviceCards = &profiled;
  }
  const std::vector<card> shown = f.apply(*deviceCards);
  // Built from the list before the filters, so the choices a filter hides still have their counts.
  const facets counts = buildFacets(*deviceCards, f.Languages);

  searchReply reply;
  reply.cards = &shown;
  reply.complete = !state.pending;
  reply.device = profile;
  reply.facetCounts = &counts;
  reply.total = static_cast<int64_t>(deviceCards->size());
  reply.filteredOut = static_cast<int64_t>(cards.size()) - reply.total;
  reply.job = state.job;
  reply.partial = state.partial;
  reply.pending = state.pending;
  reply.query = query;
  reply.sources = state.sources ? &*state.sources : nullptr;

  // The reply only points at lists local to this function, so the encoding has to finish before it
  // returns.
  return encodeLargeJSON(reply);
}

void sendSearch(http::ResponseWriter& w, const searchState& state, bool ownerView, OwnedJSON body) {
  w.header().set("X-Cache", state.cache);
  // A pending answer changes from poll to poll, so it goes through the private writer even for
  // other callers.
  if (ownerView || state.pending) {
    privateWriter pw(w);
    sendJSON(pw, 200, std::move(body));
  } else {
    sendJSON(w, 200, std::move(body));
  }
}

void respondSearch(http::ResponseWriter& w, const buildEntry& enter, searchOutcome out, const filters& f,
                   const deviceProfile* profile, bool ownerView) {
  if (out.state.refused) return http::writeBusy(w);
  // A list shared from the cache was not copied, and may be large all the
  // same.
  if (!out.build.holdsPlace()) {
    auto build = enter(cardListBytes(*out.cards));
    if (!build) return;
    out.build = std::move(*build);
  }
  OwnedJSON body = out.build.run([&] {
    OwnedJSON text = renderSearch(out.query, f, profile, *out.cards, out.state);
    // Drops this reference to the cards while the place is still held, so their memory is not kept
    // during sending.
    out.cards.reset();
    return text;
  });
  // Given back before sending, so a slow client does not keep other requests waiting for a place.
  out.build.release();
  sendSearch(w, out.state, ownerView, std::move(body));
}

void handleSearch(const searchDeps& deps, http::ResponseWriter& w, http::Request& r) {
  const url::Values values = r.query();
  if (std::string id(text::trimSpace(url::firstValue(values, "job"))); !id.empty()) {
    handleSearchCollect(deps, w, r, id);
    return;
  }
  const std::string query = searchQuery(url::firstValue(values, "q"));
  const filters f = parseFilters(values, searchLanguages());
  // A request without a query is still valid when it names a group or a kind.
  if (query.empty() && f.Groups.empty() && f.Kind.empty()) {
    writeJSONError(w, 400, "missing q");
    return;
  }
  const deviceProfile* profile = deviceProfileFor(url::firstValue(values, "device"));
  // Settled before any build place is taken, so a slow identity check holds none.
  const bool owner = isOwner(*deps.auth, r);
  const ResultCache* cache = deps.sources.cache;
  const buildEntry enter = entryOf(deps, w, r);

  // A hit that needs no deepening is the same bytes for the same request
  // over the same stored list.
  if (CardListPtr hit = cache ? cache->getCached(searchKey(f.Kind, query)) : nullptr;
      hit && resolveSystems(f.Systems).empty()) {
    searchState state;
    state.cache = "HIT";
    const std::string shape = hitKey(values);
    if (auto body = deps.hits->find(hit, shape)) {
      sendStoredHit(w, owner, body);
      return;
    }
    auto build = enter(cardListBytes(*hit));
    // A missing place means the request was already answered, so nothing more may be written.
    if (!build) return;
    // The same request may have stored it while this one waited.
    if (auto body = deps.hits->find(hit, shape)) {
      build->release();
      sendStoredHit(w, owner, body);
      return;
    }
    // One copy, stored and answered alike.
    OwnedJSON rendered = build->run([&] { return renderSearch(query, f, profile, *hit, state); });
    build->release();
    // A failed encoding is sent as an error and never stored, so the next request tries again.
    if (!rendered) return sendSearch(w, state, owner, fail(rendered.error()));
    // Stored under this exact list: once the cache replaces the list, find no longer matches and
    // the answer is rendered anew.
    deps.hits->put(hit, shape, *rendered);
    sendStoredHit(w, owner, *rendered);
    return;
  }

  // Gone client, or answered busy; a job runs on.
  auto out = collectSearch(deps, r.ctx, query, f, enter);
  if (!out) return;
  respondSearch(w, enter, std::move(*out), f, profile, owner);
}

// Nothing touches the response before the final send, so after false the caller can still pass the
// same request to handleSearch.
bool attemptCachedSearch(const searchDeps& deps, http::ResponseWriter& w, http::Request& r) {
  // The same steps as handleSearch up to its stored hit; anything else is
  // left to it.
  const url::Values values = r.query();
  if (!text::trimSpace(url::firstValue(values, "job")).empty()) return false;
  const std::string query = searchQuery(url::firstValue(values, "q"));
  const filters f = parseFilters(values, searchLanguages());
  if (query.empty() && f.Groups.empty() && f.Kind.empty()) return false;
  const std::optional<bool> owner = isOwnerLocal(*deps.auth, r);
  // No value means ownership could not be settled locally; guessing could send the owner's answer
  // with public caching.
  if (!owner) return false;
  const ResultCache* cache = deps.sources.cache;
  CardListPtr hit = cache ? cache->getCached(searchKey(f.Kind, query)) : nullptr;
  if (!hit || !resolveSystems(f.Systems).empty()) return false;
  SharedBytes body = deps.hits->find(hit, hitKey(values));
  // Rendering is left to handleSearch, which also stores the bytes, so a later attempt can succeed
  // here.
  if (!body) return false;
  sendStoredHit(w, *owner, body);
  return true;
}

void handleSearchCollect(const searchDeps& deps, http::ResponseWriter& w, http::Request& r, std::string_view id) {
  const url::Values values = r.query();
  // Filters and device come from the poll itself, while query and kind come from the job, so a
  // client may change its filters between polls.
  const filters f = parseFilters(values, searchLanguages());
  const deviceProfile* profile = deviceProfileFor(url::firstValue(values, "device"));
  SearchJobPtr job = deps.jobs->get(id);
  if (!job) {
    writeJSON(w, 410, goneReply{});
    return;
  }
  // Asked before the build: it may call the identity provider.
  const bool owner = isOwner(*deps.auth, r);
  const buildEntry enter = entryOf(deps, w, r);
  auto out = collectJob(deps.sources, r.ctx, *job, f, enter);
  if (!out) return;
  respondSearch(w, enter, std::move(*out), f, profile, owner);
}

}  // namespace tq::search
