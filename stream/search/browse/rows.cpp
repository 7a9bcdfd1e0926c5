/*
 * Turns a category path or a row key into one page of titles from the archive, the game catalogue
 * or TMDB, and answers the HTTP request for it. A path is first translated to a key; from there
 * both forms go through browsePage, which resolves the key to a rowSource, looks in the cache, and
 * otherwise lets fetchRow pick the fetcher by which source field is filled. Each fetcher also says
 * whether a further page exists and whether its answer may be cached. Requests by key run their
 * rows side by side, and a row that fails is dropped without failing the others.
 */
#include "search/browse/rows.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/json/decode.h"
#include "platform/text/strings.h"
#include "platform/url/escape.h"
#include "platform/url/query.h"
#include "search/archive/names.h"
#include "search/base/json_reply.h"
#include "search/browse/categories.h"
#include "search/browse/vimm_browse.h"
#include "search/model/systems.h"
#include "search/search/filter.h"

namespace tq::search {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSysPrefix = "ia:sys:";
// Goes into the discover query as the minimum number of votes. The genre counts use the same
// floor; if the two differed, a row's total would not match what it can page through.
constexpr int kMinVotes = 200;

// A page as its source made it, and whether the cache may keep it.
struct fetched {
  discoverRow row;
  bool more = false;
  // False for an answer made while a source was failing; storing it would repeat the gap for the
  // whole of kRowLifetime.
  bool keep = true;
};

// A decimal id above 0 without sign, blanks or overflow.
std::optional<int64_t> genreId(std::string_view text) {
  // Eighteen digits stay below the int64 maximum of about 9.2e18, so the loop cannot overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + (c - '0');
  }
  // Refuses "0" and "000". Leading zeros are otherwise accepted: "028" gives 28.
  if (id < 1) return std::nullopt;
  return id;
}

archiveRow archiveRowOf(const rowSource& src) {
  return archiveRow{src.key, src.title, src.solr, src.solrSort, src.mediaType};
}

// Whether the archive holds documents past this window.
bool archiveHasMore(const archiveWindow& w, int rows, int page) {
  // Widened before multiplying. With 24 rows, page 2 has seen 48 documents, so a numFound of 50
  // means there is more.
  const int64_t seen = static_cast<int64_t>(page) * rows;
  if (w.numFound > 0) return seen < w.numFound;
  // Without a total, a full window is taken as a sign of another page and a short one as the end.
  return w.documents >= static_cast<size_t>(rows);
}

Result<fetched> collectionRow(const browseEnv& env, const ContextPtr& ctx, const rowSource& src, int limit,
                              int page) {
  auto w = env.shelves->fetchArchiveWindow(ctx, limit, page, archiveRowOf(src));
  if (!w) return fail(w.error());
  // Braced values are evaluated left to right, so the row has already been moved out when
  // archiveHasMore runs; that works because it reads only numFound and documents.
  return fetched{std::move(w->row), archiveHasMore(*w, limit, page), true};
}

Result<fetched> gameRow(const browseEnv& env, const ContextPtr& ctx, const rowSource& src, int limit, int page) {
  const std::string system = src.key.substr(kSysPrefix.size());
  const int64_t works = static_cast<int64_t>(worksBySystem(env.vimm, system).size());
  // Fixed shares on every page keep both offsets aligned: the catalogue's
  // page p starts at share * (p - 1), the archive's at (limit - share) * (p - 1).
  const int share = works > 0 ? gameShare(limit) : 0;
  // For a limit of 24 the catalogue gives 8 and the archive 16, so page 3 starts at 16 and 32. The
  // share depends on the system having works at all, not on this page having some; once the
  // catalogue runs out, pages get shorter rather than shifting the archive's offsets.
  const int archiveRows = limit - share;
  std::vector<discoverItm> local;
  if (share > 0) local = vimmBrowseItems(env.vimm, system, static_cast<int64_t>(share) * (page - 1), share);
  const bool localMore = static_cast<int64_t>(share) * page < works;

  auto w = env.shelves->fetchArchiveWindow(ctx, archiveRows, page, archiveRowOf(src));
  if (!w) {
    // Only a page with no catalogue entries of its own reports the archive's failure to the
    // caller.
    if (local.empty()) return fail(w.error());
    logf("browse {}: {} unavailable, serving {} catalogue entries: {}", src.key, archiveLabel, local.size(),
         w.error().text());
    // Not kept: the next request tries the archive again.
    return fetched{discoverRow{src.title, src.key, std::move(local)}, localMore, false};
  }
  fetched out;
  out.row.title = w->row.title;
  out.row.key = w->row.key;
  out.row.items = interleave(std::move(w->row.items), std::move(local));
  out.more = localMore || archiveHasMore(*w, archiveRows, page);
  return out;
}

// Every result keeps its place (the row's positions count them all), so
// none is left out as it is read; only the cap applies.
struct tmdbDiscoverReply {
  std::vector<tmdbHit> results;
  int64_t total_results = 0;
  int64_t total_pages = 0;
  // Records what the cap on results left out; tmdbRow hands it to logTmdbCut.
  json::ListTally left;
};
Status readJson(const json::Node& v, tmdbDiscoverReply& r) {
  return json::ObjectReader(v)
      .field("results", json::capped(r.results, kTmdbMaxResults, json::KeepAll{}, &r.left))
      .field("total_results", r.total_results)
      .field("total_pages", r.total_pages)
      .done();
}

// The title is passed in because the caller has already chosen between the film and the series
// field.
discoverItm tmdbItem(const browseEnv& env, const tmdbHit& h, const std::string& title, const std::string& mediaType) {
  discoverItm it;
  it.title = title;
  // Films carry release_date and series first_air_date, so the second is used when the first is
  // empty.
  it.year = yearOf(h.release_date.empty() ? h.first_air_date : h.release_date);
  it.overview = h.overview;
  it.rating = h.vote_average;
  it.mediaType = mediaType;
  // TMDB's paths begin with a slash, so base, width and path join directly. Without a path the
  // field stays empty instead of holding an address that leads nowhere.
  if (!h.poster_path.empty()) it.poster = env.tmdbImageBase + "w342" + h.poster_path;
  if (!h.backdrop_path.empty()) it.backdrop = env.tmdbImageBase + "w1280" + h.backdrop_path;
  return it;
}

// Row page p holds TMDB's results p*limit-limit to p*limit-1 (counted over
// all of TMDB's pages), read from every TMDB page they fall on.
Result<fetched> tmdbRow(const browseEnv& env, const ContextPtr& ctx, const rowSource& src, int limit, int page) {
  if (!env.tmdbOn()) return failf("tmdb not configured");
  const int64_t from = static_cast<int64_t>(limit) * (page - 1);
  const int64_t to = from + limit;
  fetched out;
  out.row.title = src.title;
  out.row.key = src.key;
  int64_t available = 0;
  // With a limit of 24, row page 2 covers results 24 to 47, which lie on TMDB pages 24/20+1 = 2
  // and 47/20+1 = 3. Subtracting 1 from the end avoids an extra request when the window ends
  // exactly on a page boundary.
  for (int64_t k = from / kTmdbPageSize + 1; k <= (to - 1) / kTmdbPageSize + 1 && k <= kTmdbMaxPage; ++k) {
    // src.tmdbPath already contains a "?" with parameters, so the rest is appended with "&".
    const std::string address = env.tmdbBase + src.tmdbPath + fmt::format("&page={}", k) +
                                "&api_key=" + url::queryEscape(env.tmdb->apiKey()) + "&language=en-US";
    tmdbDiscoverReply reply;
    // Also discards entries read from an earlier TMDB page in this loop, so a half-filled row is
    // never returned or stored.
    if (!env.tmdb->getJSON(ctx, address, reply)) {
      // An empty answer now, and not kept, so the next request asks again.
      return fetched{discoverRow{src.title, src.key, {}}, false, false};
    }
    logTmdbCut("discover results", reply.left, kTmdbMaxResults);
    available = reply.total_results;
    const int64_t pages = reply.total_pages > 0 ? std::min(reply.total_pages, kTmdbMaxPage) : kTmdbMaxPage;
    // Results past the last page TMDB serves cannot be reached: a total of 45000 is cut to 500 *
    // 20 = 10000, so that more does not promise pages that cannot be loaded.
    available = std::min(available, pages * kTmdbPageSize);
    for (size_t i = 0; i < reply.results.size(); ++i) {
      const int64_t at = (k - 1) * kTmdbPageSize + static_cast<int64_t>(i);
      // The first and last TMDB pages usually reach beyond the window; the overlap belongs to the
      // neighbouring row pages.
      if (at < from || at >= to) continue;
      const tmdbHit& h = reply.results[i];
      const std::string& title = h.title.empty() ? h.name : h.title;
      // An untitled result is dropped but its position still counts, so this page comes out
      // shorter and the later ones keep their offsets.
      if (title.empty()) continue;
      out.row.items.push_back(tmdbItem(env, h, title, src.mediaType));
    }
    if (static_cast<int64_t>(reply.results.size()) < kTmdbPageSize) break;  // TMDB's last page
  }
  out.more = to < available;
  return out;
}

Result<fetched> fetchRow(const browseEnv& env, const ContextPtr& ctx, const rowSource& src, int limit, int page) {
  // sourceFor fills either solr or tmdbPath. Both archive kinds have a query, so the key prefix
  // separates game systems, which also mix in catalogue works.
  if (!src.solr.empty()) {
    if (src.key.starts_with(kSysPrefix)) return gameRow(env, ctx, src, limit, page);
    return collectionRow(env, ctx, src, limit, page);
  }
  if (!src.tmdbPath.empty()) return tmdbRow(env, ctx, src, limit, page);
  return failf("row has no source");
}

// A limit out of range falls back to the default instead of the nearest bound: 0 and 101 both give
// 24.
int readLimit(const url::Values& q) {
  const int64_t limit = atoiDefault(url::firstValue(q, "limit"), kDefaultRowLimit);
  return limit < 1 || limit > kMaxRowLimit ? kDefaultRowLimit : static_cast<int>(limit);
}

}  // namespace

// Slashes at the ends are ignored, so "/games/nes/" works, but exactly two non-empty parts must
// remain.
std::optional<std::string> keyForPath(const browseEnv& env, std::string_view path) {
  const auto parts = text::split(text::trimRight(text::trimLeft(path, "/"), "/"), "/");
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) return std::nullopt;
  const std::string& domain = parts[0];
  const std::string& name = parts[1];
  if (domain == "games") {
    if (systemWithID(name)) return std::string(kSysPrefix) + name;
    return std::nullopt;
  }
  // Collections come before genres, in line with the category tree, where a collection owns the
  // path it shares with a genre. The domain must match too, so a film collection's slug is not
  // found under "tv".
  if (const iaCollection* c = iaCollectionBySlug(name); c && c->Domain == domain) return "ia:col:" + name;
  const char* kind = domain == "movies" ? "movie" : domain == "tv" ? "tv" : nullptr;
  if (!kind || !env.tmdbOn()) return std::nullopt;
  // A slug cannot be turned back into a name, so each genre name is slugified and compared:
  // "Sci-Fi & Fantasy" answers to "sci-fi-fantasy".
  for (int64_t id : env.tmdb->genreIDs()) {
    auto genre = env.tmdb->genreName(id);
    if (genre && slugify(*genre) == name) return fmt::format("tmdb:{}:{}", kind, id);
  }
  return std::nullopt;
}

std::optional<rowSource> sourceFor(const browseEnv& env, std::string_view key) {
  const size_t first = key.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = key.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // Splits at the second colon: "tmdb:movie:28" gives the prefix "tmdb:movie" and the rest "28". A
  // key with fewer than two colons names no source.
  const std::string_view prefix = key.substr(0, second);
  const std::string_view rest = key.substr(second + 1);

  if (prefix == "ia:col") {
    const iaCollection* c = iaCollectionBySlug(rest);
    if (!c) return std::nullopt;
    rowSource src;
    src.key = std::string(key);
    src.title = std::string(c->Title);
    src.mediaType = c->MediaType == "audio" || c->MediaType == "etree" ? "audio"
                    : c->MediaType == "texts"                          ? "text"
                                                                       : "video";
    src.solr = iaCollectionQuery(*c);
    src.solrSort = "downloads desc";
    return src;
  }
  if (prefix == "ia:sys") {
    const gameSystem* s = systemWithID(rest);
    if (!s) return std::nullopt;
    rowSource src;
    src.key = std::string(key);
    src.title = std::string(s->Name);
    src.mediaType = "game";
    src.solr = systemQuery(*s);
    src.solrSort = "downloads desc";
    return src;
  }
  if (prefix == "tmdb:movie" || prefix == "tmdb:tv") {
    // Skips "tmdb:", leaving "movie" or "tv", which serves as the media type and as a segment of
    // the discover path.
    const std::string kind(prefix.substr(5));
    const auto id = genreId(rest);
    if (!id || !env.tmdbOn()) return std::nullopt;
    auto name = env.tmdb->genreName(*id);
    if (!name) return std::nullopt;
    rowSource src;
    // Rebuilt from the parsed number, so "tmdb:movie:028" and "tmdb:movie:28" share one cache
    // entry.
    src.key = fmt::format("tmdb:{}:{}", kind, *id);
    src.title = *name;
    src.mediaType = kind;
    src.tmdbPath =
        fmt::format("/discover/{}?with_genres={}&sort_by=popularity.desc&vote_count.gte={}", kind, *id, kMinVotes);
    return src;
  }
  return std::nullopt;
}

// 24 gives 8 and 100 gives 33. A limit of 2 would round down to 0, so it is raised to 1; a single
// place goes to the archive.
int gameShare(int limit) {
  if (limit <= 1) return 0;
  return std::max(limit / 3, 1);
}

std::vector<discoverItm> interleave(std::vector<discoverItm> major, std::vector<discoverItm> minor) {
  if (minor.empty()) return major;
  if (major.empty()) return minor;
  // The average distance between minor entries; the early return above rules out dividing by zero.
  // Four major and two minor entries give step 3 and a first target of index 2, so the order is M
  // M m M M m.
  const double step = static_cast<double>(major.size() + minor.size()) / static_cast<double>(minor.size());
  double next = step - 1;
  std::vector<discoverItm> out;
  out.reserve(major.size() + minor.size());
  size_t m = 0;
  for (auto& entry : major) {
    // A loop rather than a single test, because with more minor than major entries the step is
    // below 2 and several may be due before the next major one.
    while (m < minor.size() && next <= static_cast<double>(out.size())) {
      out.push_back(std::move(minor[m++]));
      next += step;
    }
    out.push_back(std::move(entry));
  }
  while (m < minor.size()) out.push_back(std::move(minor[m++]));
  return out;
}

Result<rowPage> browsePage(const browseEnv& env, const ContextPtr& ctx, std::string_view key, int limit, int page) {
  auto src = sourceFor(env, key);
  if (!src) return failf("unknown row key");
  // The limit is part of the key because it decides where each page starts. The source is resolved
  // before the cache is read, so a key that no longer resolves is not answered from an old entry.
  const std::string cacheKey = rowCacheKey(src->key, limit, page);
  if (auto hit = env.cache->row(cacheKey)) return rowPage{std::move(hit->row), hit->more};
  auto got = fetchRow(env, ctx, *src, limit, page);
  if (!got) return fail(got.error());
  // Must come before the return, which moves the row out.
  if (got->keep) env.cache->putRow(cacheKey, kRowLifetime, got->row, got->more);
  return rowPage{std::move(got->row), got->more};
}

int64_t categoryTotal(const browseEnv& env, std::string_view key) {
  // These are the stored counts without catalogue works. The works are added below, so starting
  // from allCounts(env), which already includes them, would count them twice.
  const systemCounts counts = env.cache->allCounts();
  auto countOf = [&](std::string_view k) -> int64_t {
    auto it = counts.find(k);
    return it == counts.end() ? 0 : it->second;
  };
  if (key.starts_with(kSysPrefix)) {
    const std::string_view system = key.substr(kSysPrefix.size());
    return countOf(system) + static_cast<int64_t>(worksBySystem(env.vimm, system).size());
  }
  return countOf(key);
}

// The members are written in sorted order by hand; a new one has to be placed accordingly.
void writeJson(json::JsonWriter& w, const rowPageReply& r) {
  w.beginObject();
  w.field("more", r.more);
  w.field("page", r.page);
  w.field("path", r.path);
  w.field("row", r.row);
  w.field("total", r.total);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const rowSetReply& r) {
  w.beginObject();
  w.field("rows", r.rows);
  w.endObject();
}

void handleRows(const browseEnv& env, http::ResponseWriter& w, http::Request& r) {
  const url::Values q = r.query();
  const int limit = readLimit(q);
  const int64_t askedPage = atoiDefault(url::firstValue(q, "page"), 1);
  const ContextPtr ctx = Context::withTimeout(r.ctx, 25s);
  // Cancels the context on every way out of the handler. It refers to ctx, which is declared
  // earlier and therefore destroyed later.
  struct release {
    const ContextPtr& c;
    ~release() { c->cancel(); }
  } released{ctx};

  // A non-empty path takes precedence; key values sent along with it are ignored.
  if (const std::string path = url::firstValue(q, "path"); !path.empty()) {
    auto key = keyForPath(env, path);
    if (!key) return writeJSONError(w, 404, "no such category");
    // The range is checked while the value is still 64 bits wide, so a huge number becomes page 1
    // instead of being cut to some other page. The reply reports the page actually served.
    const int page = askedPage < 1 || askedPage > kMaxRowPage ? 1 : static_cast<int>(askedPage);
    auto got = browsePage(env, ctx, *key, limit, page);
    if (!got) return writeJSONError(w, 502, "could not load that category");
    rowPageReply reply;
    reply.more = got->more;
    reply.page = page;
    reply.path = path;
    reply.row = std::move(got->row);
    reply.total = categoryTotal(env, *key);
    return writeJSON(w, 200, reply);
  }

  std::vector<std::string> keys;
  if (auto it = q.find("key"); it != q.end()) keys = it->second;
  if (keys.empty()) return writeJSONError(w, 400, "missing path or key");
  // Keys past the eighth are dropped without an error, which also bounds how many fetches run at
  // once.
  if (keys.size() > kMaxRowKeys) keys.resize(kMaxRowKeys);

  std::vector<std::function<Result<rowPage>(const ContextPtr&)>> branches;
  for (const auto& key : keys) {
    // Each branch owns copies of env and key and gets its context as an argument, so it relies on
    // none of this function's locals. Requests by key serve the first page only.
    branches.push_back([env, key, limit](const ContextPtr& c) { return browsePage(env, c, key, limit, 1); });
  }
  auto outcomes = fanOut(ctx, branches, 25s);
  rowSetReply reply;
  // Outcomes line up with keys by index, which keeps the rows in request order. Failed and empty
  // rows are left out, so the reply can be shorter than the request and still has status 200.
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i]) {
      logf("browse {}: {}", keys[i], outcomes[i].error().text());
      continue;
    }
    if (!outcomes[i]->row.items.empty()) reply.rows.push_back(std::move(outcomes[i]->row));
  }
  writeJSON(w, 200, reply);
}

}  // namespace tq::search
