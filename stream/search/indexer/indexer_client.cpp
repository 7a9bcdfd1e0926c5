/*
 * Searches Prowlarr and turns its answers into cards. searchProwlarr asks tiers() which enabled
 * indexers are fast and which slow, returns the cards of the fast ones and lets a background task
 * merge in the slow ones and put the whole into the cache; if the tiers or the fast search fail,
 * one aggregate request takes their place. Answers pass through readSearchAnswer, which drops
 * unusable results, and then buildCards, which groups releases into cards. The tier split is
 * cached under ixMu_, which is not held during requests.
 */
#include "search/indexer/indexer_client.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/text/case.h"
#include "platform/text/quote.h"
#include "platform/url/escape.h"
#include "search/base/json_reply.h"
#include "search/base/schema.h"
#include "search/indexer/category.h"
#include "search/indexer/magnet.h"
#include "search/model/release.h"

namespace tq::search {

// Returned when the API key is empty, before any request is made; errIndexersUnreachable marks a
// failed tier lookup and carries its cause.
const ErrorKind errNoIndexers{"no indexer configured"};
const ErrorKind errIndexersUnreachable{"indexer backend unreachable"};

namespace {

struct indexerEntry {
  int64_t id = 0;
  bool enable = false;
};

Status readJson(const json::Node& v, indexerEntry& e) {
  return json::ObjectReader(v).field("id", e.id).field("enable", e.enable).done();
}

struct indexerStat {
  int64_t indexerId = 0;
  int64_t averageResponseTime = 0;
};

Status readJson(const json::Node& v, indexerStat& s) {
  return json::ObjectReader(v)
      .field("indexerId", s.indexerId)
      .field("averageResponseTime", s.averageResponseTime)
      .done();
}

struct indexerStats {
  std::vector<indexerStat> indexers;
  json::ListTally left;
};

Status readJson(const json::Node& v, indexerStats& s) {
  return json::ObjectReader(v)
      .field("indexers", json::capped(s.indexers, kMaxIndexers, json::KeepAll{}, &s.left))
      .done();
}

// The indexer list as far as the tiers need it: the enabled indexers.
struct enabledIndexers {
  std::vector<indexerEntry> list;
  json::ListTally left;
};

Status readJson(const json::Node& v, enabledIndexers& e) {
  auto list = json::capped(e.list, kMaxIndexers, [](const indexerEntry& i) { return i.enable; }, &e.left);
  return readJson(v, list);
}

void logIndexersLeftOut(std::string_view path, const json::ListTally& left) {
  if (left.cut > 0) logf("prowlarr {}: {} indexers past the first {} were left out", path, left.cut, kMaxIndexers);
}

// One GET with the key; a failing status keeps method, address, status and
// the start of the body.
Result<std::string> fetch(const ContextPtr& ctx, http::HttpClient& client, const std::string& url,
                          const std::string& apiKey, size_t bodyLimit) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.header.set("X-Api-Key", apiKey);
  auto resp = client.send(ctx, req, bodyLimit);
  if (!resp) return fail(resp.error());
  // The status is checked before the size, so an error page longer than the limit is still
  // reported by its status. A cut-off 200 answer is an error, since its JSON would be incomplete.
  if (resp->status != 200) return fail(http::statusError("GET", url, resp->status, resp->body));
  if (resp->truncated) return failf("GET {}: answer larger than {} bytes", url, bodyLimit);
  return std::move(resp->body);
}

Result<std::vector<card>> fetchCards(const ContextPtr& ctx, http::HttpClient& client, const std::string& url,
                                     const std::string& apiKey) {
  Result<std::vector<prowlarrResult>> results = [&]() -> Result<std::vector<prowlarrResult>> {
    // The body goes once it is read, before the cards are made.
    auto body = fetch(ctx, client, url, apiKey, kProwlarrSearchBodyLimit);
    if (!body) return fail(body.error());
    return readSearchAnswer(*body);
  }();
  if (!results) return fail(results.error());
  return buildCards(*results);
}

// The fast cards as they are now, then every slow card whose key is new.
std::vector<card> mergeTiers(std::vector<card> fast, std::vector<card> slow) {
  std::set<std::string> seen;
  std::vector<card> merged;
  merged.reserve(fast.size() + slow.size());
  for (auto* list : {&fast, &slow}) {
    for (auto& c : *list) {
      // Fast cards come first, so on an equal key the fast card stays and the slow one, with its
      // sources, is dropped. Cards with an empty key are not compared and all stay: a, "" merged
      // with a, "", b gives a, "", "", b.
      if (!c.key.empty() && !seen.insert(c.key).second) continue;
      merged.push_back(std::move(c));
    }
  }
  return merged;
}

bool inRange(int64_t id, int64_t lo, int64_t hi) { return id >= lo && id <= hi; }

}  // namespace

// Builds the smaller view that usableMagnet, isAdult and groupsFor take. Categories are reduced to
// their ids in the same order, on which the order of a card's groups rests.
torrentResult prowlarrResult::torrent() const {
  torrentResult t;
  t.title = title;
  t.indexer = indexer;
  t.magnetUrl = magnetUrl;
  t.guid = guid;
  t.infoHash = infoHash;
  t.categories.reserve(categories.size());
  for (const auto& c : categories) t.categories.push_back(c.id);
  return t;
}

Status readJson(const json::Node& v, prowlarrCategory& c) {
  return json::ObjectReader(v).field("id", c.id).field("name", c.name).done();
}

Status readJson(const json::Node& v, prowlarrResult& r) {
  return json::ObjectReader(v)
      .field("title", r.title)
      .field("indexer", r.indexer)
      .field("size", r.size)
      .field("seeders", r.seeders)
      .field("leechers", r.leechers)
      .field("protocol", r.protocol)
      .field("publishDate", r.publishDate)
      .field("magnetUrl", r.magnetUrl)
      .field("guid", r.guid)
      .field("infoHash", r.infoHash)
      .field("categories", r.categories)
      .done();
}

Result<std::vector<prowlarrResult>> readSearchAnswer(std::string_view body) {
  // What buildCards would skip is not kept.
  auto usable = [](const prowlarrResult& r) {
    return r.protocol == "torrent" && !r.title.empty() && !usableMagnet(r.torrent()).empty();
  };
  std::vector<prowlarrResult> results;
  json::ListTally left;
  auto list = json::capped(results, kMaxProwlarrResults, usable, &left);
  if (auto st = json::decodeFirst(body, list, json::budgetFor(kProwlarrSearchBodyLimit)); !st) {
    return fail(st.error());
  }
  if (left.cut > 0) logf("prowlarr: {} results past the first {} were left out", left.cut, kMaxProwlarrResults);
  return results;
}

std::vector<int64_t> categoriesFor(std::string_view kind) {
  // A domain not listed here gives an empty list; searchUrl then adds no category parameter and
  // the search is not narrowed.
  const std::string domain = canonicalDomain(kind);
  if (domain == "game") return {1000, 4050};
  if (domain == "video") return {2000, 5000};
  if (domain == "music") return {3000};
  if (domain == "literature") return {7000};
  if (domain == "comic") return {7030};
  return {};
}

std::string kindOf(const prowlarrResult& result) {
  // The first category that falls in a listed range decides: {8010, 5070} skips 8010 and gives
  // "video", whatever follows. 7030 must be tested before 7000..7999, or comics would come out as
  // "book".
  for (const auto& c : result.categories) {
    const int64_t id = c.id;
    if (inRange(id, 1000, 1999) || inRange(id, 4050, 4069)) return "game";
    if (inRange(id, 2000, 2999) || inRange(id, 5000, 5999)) return "video";
    if (inRange(id, 3000, 3999)) return "audio";
    if (id == 7030) return "comic";
    if (inRange(id, 7000, 7999)) return "book";
  }
  return "other";
}

// Results whose parsed titles share a group key become one card with a source each: two releases
// with 10 and 40 seeders give one card with two sources and 40 seeders. Title, year, kind and
// series data come from the first result; seeders, adult and groups build up over all of them.
std::vector<card> buildCards(const std::vector<prowlarrResult>& results) {
  std::vector<card> cards;
  std::map<std::string, size_t> byKey;
  for (const auto& r : results) {
    if (r.protocol != "torrent") continue;
    const torrentResult t = r.torrent();
    std::string magnet = usableMagnet(t);
    if (magnet.empty()) continue;
    const parsed p = parseRelease(r.title);
    if (p.Title.empty()) continue;

    const std::string key = p.groupKey();
    const bool adult = isAdult(r.title, t);
    std::vector<std::string> groups = groupsFor(t);
    // cards.size() is the index the new card will get, so it must be pushed in this same pass. The
    // map keeps indexes because pointers would dangle when the vector grows; the reference c below
    // lasts for this pass only.
    auto [it, isNew] = byKey.try_emplace(key, cards.size());
    if (isNew) {
      card c;
      c.key = key;
      c.title = p.Title;
      c.year = p.Year;
      c.isSeries = p.IsSeries;
      c.season = p.Season;
      c.episode = p.Episode;
      c.kind = kindOf(r);
      cards.push_back(std::move(c));
    }
    card& c = cards[it->second];

    source s;
    s.title = r.title;
    s.indexer = r.indexer;
    s.size = r.size;
    s.sizeHuman = humanSize(r.size);
    s.seeders = r.seeders;
    s.leechers = r.leechers;
    s.magnet = std::move(magnet);
    s.quality = p.Quality;
    s.source = p.Source;
    s.codec = p.Codec;
    s.audio = p.Audio;
    s.group = p.Group;
    s.webSafe = p.WebSafe;
    s.published = r.publishDate;
    c.sources.push_back(std::move(s));

    c.seeders = std::max(c.seeders, r.seeders);
    c.adult = c.adult || adult;
    for (auto& g : groups) {
      if (std::find(c.groups.begin(), c.groups.end(), g) == c.groups.end()) c.groups.push_back(std::move(g));
    }
  }
  for (auto& c : cards) rankSources(c);
  std::sort(cards.begin(), cards.end(), [](const card& a, const card& b) {
    if (a.seeders != b.seeders) return a.seeders > b.seeders;
    return a.title < b.title;
  });
  return cards;
}

namespace {

http::ClientOptions prowlarrClientOptions(std::chrono::nanoseconds timeout) {
  http::ClientOptions o;
  o.timeout = timeout;
  o.proxy = http::ProxyMode::None;
  o.idleConnectionAge = std::chrono::seconds(120);
  o.maxConnectionsPerHost = 8;
  return o;
}

}  // namespace

IndexerClient::IndexerClient(std::string baseUrl, std::string apiKey, const Clock& clock, indexerTimings timings)
    : baseUrl_(std::move(baseUrl)),
      apiKey_(std::move(apiKey)),
      clock_(clock),
      timings_(timings),
      prowlarrClient_(std::make_shared<http::HttpClient>(prowlarrClientOptions(timings.clientTimeout))),
      breaker_(clock) {}

Result<std::string> IndexerClient::getBody(const ContextPtr& ctx, std::string_view path, size_t bodyLimit) {
  return fetch(ctx, *prowlarrClient_, baseUrl_ + std::string(path), apiKey_, bodyLimit);
}

Result<indexerTiers> IndexerClient::tiers(const ContextPtr& ctx) {
  {
    std::lock_guard<std::mutex> lock(ixMu_);
    // Two empty lists count as no cache: that is the state before the first lookup, as a stored
    // split holds at least one id.
    if (clock_.steadyNow() < ixExpires_ && !(ixCache_.fast.empty() && ixCache_.slow.empty())) return ixCache_;
  }

  // The lock is free during the requests, so other callers are not held up by them. Callers that
  // miss the cache together each fetch, and the last to finish sets it.
  enabledIndexers list;
  if (auto st = prowlarrJSON(ctx, "/api/v1/indexer", list, kProwlarrListBodyLimit); !st) return fail(st.error());
  logIndexersLeftOut("/api/v1/indexer", list.left);
  std::vector<int64_t> enabled;
  for (const auto& e : list.list) enabled.push_back(e.id);
  if (enabled.empty()) return fail(Error("no enabled indexers"));

  // Without statistics nothing is known to be slow, so every indexer is fast.
  std::set<int64_t> slowIds;
  indexerStats stats;
  if (prowlarrJSON(ctx, "/api/v1/indexerstats", stats, kProwlarrListBodyLimit)) {
    logIndexersLeftOut("/api/v1/indexerstats", stats.left);
    std::map<int64_t, int64_t> average;
    for (const auto& s : stats.indexers) average[s.indexerId] = s.averageResponseTime;
    // A repeated id has kept its last average, and one exactly at kSlowAboveMs still counts as
    // fast. Ids that are not enabled may land in slowIds without effect, because the split below
    // walks only the enabled ones.
    for (const auto& [id, ms] : average) {
      if (ms > kSlowAboveMs) slowIds.insert(id);
    }
  }

  indexerTiers t;
  for (int64_t id : enabled) (slowIds.count(id) ? t.slow : t.fast).push_back(id);
  std::sort(t.fast.begin(), t.fast.end());
  std::sort(t.slow.begin(), t.slow.end());

  std::lock_guard<std::mutex> lock(ixMu_);
  ixCache_ = t;
  ixExpires_ = clock_.steadyNow() + timings_.tierCacheLife;
  return t;
}

std::string IndexerClient::searchUrl(std::string_view q, std::string_view kind,
                                     const std::vector<int64_t>* ids) const {
  // With ids {3, 7} and a kind in the game domain, the query ends in categories=1000,
  // categories=4050, indexerIds=3 and indexerIds=7, each a parameter of its own. A null or empty
  // id list adds no indexerIds at all. The search text is escaped because it may hold characters
  // such as "&" that would start a new parameter.
  std::string u = fmt::format("{}/api/v1/search?query={}&limit=200", baseUrl_, url::queryEscape(q));
  for (int64_t c : categoriesFor(kind)) u += fmt::format("&categories={}", c);
  if (ids) {
    for (int64_t id : *ids) u += fmt::format("&indexerIds={}", id);
  }
  return u;
}

Result<std::vector<card>> IndexerClient::searchTier(const ContextPtr& ctx, const std::vector<int64_t>& ids,
                                                    std::string_view q, std::string_view kind) {
  return fetchCards(ctx, *prowlarrClient_, searchUrl(q, kind, &ids), apiKey_);
}

Result<std::vector<card>> IndexerClient::searchProwlarrAggregate(const ContextPtr& ctx, std::string_view q,
                                                                 std::string_view kind) {
  auto actx = Context::withTimeout(ctx, timings_.aggregateDeadline);
  return fetchCards(actx, plainClient_, searchUrl(q, kind, nullptr), apiKey_);
}

Result<tieredResult> IndexerClient::searchTiered(const ContextPtr& ctx, std::string_view q, std::string_view kind,
                                                 std::function<void(std::vector<card>)> onFull) {
  // Each stage gets its own deadline under the caller's context, so time spent on the tiers is not
  // taken from the allowance of the fast search.
  auto t = tiers(Context::withTimeout(ctx, timings_.tierDeadline));
  if (!t) {
    return fail(Error(errIndexersUnreachable, fmt::format("indexer backend unreachable: {}", t.error().text()),
                      t.error()));
  }

  // An empty fast list carries no ids and so asks every indexer.
  auto fast = searchTier(Context::withTimeout(ctx, timings_.fastDeadline), t->fast, q, kind);
  // A failed fast search ends the call before the slow tier is started; an empty but successful
  // one goes on.
  if (!fast) return fail(fast.error());

  tieredResult out;
  // Caller and slow task share this one object, so the merge starts from the cards as they stand
  // when the slow tier answers, not from a copy made now.
  out.fast = std::make_shared<sharedCards>(std::move(*fast));
  if (t->slow.empty()) return out;

  // The slow tier outlives the caller's request or job: it gets a context of
  // its own, and holds what it needs itself rather than this client.
  auto task = slowTier_.submit([client = prowlarrClient_, url = searchUrl(q, kind, &t->slow), apiKey = apiKey_,
                      deadline = timings_.slowDeadline, query = std::string(q), shared = out.fast,
                      onFull = std::move(onFull)] {
    auto sctx = Context::withTimeout(Context::background(), deadline);
    auto slow = fetchCards(sctx, *client, url, apiKey);
    if (!slow) {
      logf("slow tier {}: {}", text::goQuote(query), slow.error());
      return;
    }
    if (slow->empty() || !onFull) return;
    onFull(mergeTiers(shared->takeForMerge(), std::move(*slow)));
  });
  if (!task) {
    // A refused task is not an error: the fast cards are still returned, and slowRefused tells the
    // caller that no merge will follow.
    logf("slow tier {}: not started: {}", text::goQuote(q), task.error());
    out.slowRefused = true;
    return out;
  }
  out.slowPending = true;
  return out;
}

Result<SharedCardsPtr> IndexerClient::searchProwlarr(const ContextPtr& ctx, std::string_view q, std::string_view kind,
                                                  ResultCache& cache) {
  if (apiKey_.empty()) return fail(Error(errNoIndexers, "no indexer configured"));
  // The callback may run after this method has returned, so it owns its key, while cache is held
  // by reference and must outlive the slow task.
  auto r = searchTiered(ctx, q, kind, [&cache, key = searchKey(kind, q)](std::vector<card> merged) {
    cache.putCached(key, std::move(merged));
  });
  // Any error of the tiered search leads here, a failed fast search included. The caller sees an
  // error only if the aggregate call fails too, and then it is that call's error. Aggregate cards
  // are returned without being put into the cache here.
  if (!r) {
    logf("search {}: tiering unavailable ({}), using the aggregate call", text::goQuote(q), r.error());
    auto cards = searchProwlarrAggregate(ctx, q, kind);
    if (!cards) return fail(cards.error());
    return std::make_shared<sharedCards>(std::move(*cards));
  }
  if (r->slowPending) {
    const size_t n = r->fast->with([](const std::vector<card>& v) { return v.size(); });
    logf("search {}: {} cards from the fast tier, slow tier landing in cache", text::goQuote(q), n);
  }
  return r->fast;
}

}  // namespace tq::search
