/*
 * Builds the tree of browse categories and keeps its item counts fresh. A request joins the fixed
 * collection table, the game systems and the TMDB genres with the counts already in the browse
 * cache, so it waits for no count. Separately, countLoop runs refreshCounts, which turns the same
 * three sources into jobs, asks the archive or TMDB for each total and merges the answers into
 * that cache. The two sides meet only through the count keys, so a key must be spelled alike in
 * countJobs and where the tree looks it up.
 */
#include "search/browse/categories.h"

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/json/decode.h"
#include "platform/text/strings.h"
#include "platform/url/escape.h"
#include "platform/url/query.h"
#include "search/archive/archive.h"
#include "search/archive/body_limit.h"
#include "search/base/json_reply.h"
#include "search/browse/vimm_browse.h"
#include "search/discover/archive_shelves.h"
#include "search/discover/count_gate.h"

namespace tq::search {

namespace {

using json::ObjectReader;

// A TMDB genre counts only titles with at least this many votes, as its
// rows show.
constexpr int kMinVotes = 200;

// Each entry gives slug, title, archive collection, media type, domain and group, in that order.
// The slug makes both the count key and the path: "pulp" gives "ia:col:pulp" and "books/pulp".
// Table order matters too: it sets the order of a domain's groups and breaks ties between equal
// counts.
std::vector<iaCollection> buildCollections() {
  return {
      {"classics", "Public domain classics", publicDomainBooksCollection, "texts", "books", "books"},
      {"pulp", "Pulp magazines", "pulpmagazinearchive", "texts", "books", "books"},
      {"magazines", "Magazine rack", "magazine_rack", "texts", "books", "books"},
      {"scifi-books", "Science fiction", "sciencefiction", "texts", "books", "books"},
      {"cookbooks", "Cookbooks", "cookbooks", "texts", "books", "books"},
      {"childrens", "Children's books", "iacl", "texts", "books", "books"},
      {"manuals", "Computer manuals", "computermanuals", "texts", "books", "books"},
      {"biodiversity", "Natural history", "biodiversity", "texts", "books", "books"},
      {"fawcett", "Fawcett Comics", comicsPublisherCollection, "texts", "comics", "comics"},
      {"four-favorites", "Four Favorites", "four-favorites-comics", "texts", "comics", "comics"},
      {"ace-dotty", "Ace Comics", "comic-ace-dotty", "texts", "comics", "comics"},
      {"historietas", "Historietas", "historietas-collection", "texts", "comics", "comics"},
      {"feature-films", "Feature films", "feature_films", "movies", "movies", "archive"},
      {"silent", "Silent film", "silent_films", "movies", "movies", "archive"},
      {"scifi-horror", "Sci-fi & horror", "SciFi_Horror", "movies", "movies", "archive"},
      {"cartoons", "Animation & cartoons", "animationandcartoons", "movies", "movies", "archive"},
      {"prelinger", "Prelinger Archives", ephemeralFilmsCollection, "movies", "movies", "archive"},
      {"classic-tv", "Classic television", "classic_tv", "movies", "tv", "archive"},
      {"librivox", "LibriVox audiobooks", "librivoxaudio", "audio", "music", "audio"},
      {"etree", "Live Music Archive", "etree", "etree", "music", "audio"},
      {"78rpm", "78 RPM & cylinders", "78rpm", "audio", "music", "audio"},
      {"netlabels", "Netlabels", "netlabels", "audio", "music", "audio"},
      {"oldtimeradio", "Old time radio", "oldtimeradio", "audio", "music", "audio"},
  };
}

// Gives 0 for an unknown key as well as for a counted 0; use listed() where the two must differ.
int64_t countOf(const systemCounts& counts, std::string_view key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

// Hidden only by a count known to be 0: an unknown count (never counted,
// or every count of it failed) says nothing about the category.
bool listed(const systemCounts& counts, std::string_view key) {
  auto it = counts.find(key);
  return it == counts.end() || it->second != 0;
}

// One emulator with a browser core is enough; a system without emulators gives false.
bool playsInBrowser(const gameSystem& s) {
  return std::any_of(s.Emulators.begin(), s.Emulators.end(),
                     [](std::string_view e) { return !ejsCoreFor(e).empty(); });
}

std::vector<browseGroup> gameGroups(const systemCounts& counts) {
  std::vector<browseGroup> groups;
  for (const auto& family : systemFamilies()) {
    browseGroup g{std::string(family.Key), std::string(family.Title), {}};
    for (const gameSystem* s : systemsInFamily(family.Key, counts)) {
      if (!listed(counts, s->ID)) continue;
      browseCategory c;
      // The row key carries the "ia:sys:" prefix, but the count is stored under the bare system
      // ID: "ia:sys:nes" is counted as "nes". The catalogue's works are added under that bare ID
      // too.
      c.key = "ia:sys:" + std::string(s->ID);
      c.path = "games/" + std::string(s->ID);
      c.title = std::string(s->Name);
      c.badge = std::string(s->Short);
      c.find = text::join(s->Aliases, " ");
      c.count = countOf(counts, s->ID);
      c.plays = playsInBrowser(*s);
      g.categories.push_back(std::move(c));
    }
    if (!g.categories.empty()) groups.push_back(std::move(g));
  }
  return groups;
}

// `domain` goes into the path and `kind` into the key, and they differ for films: a genre 28 named
// "Action" gets the key "tmdb:movie:28" and the path "movies/action". Without TMDB the group comes
// back empty, and categoryTree drops it.
browseGroup genreGroup(const browseEnv& env, std::string_view domain, std::string_view kind,
                       const systemCounts& counts) {
  browseGroup g{"genre", "Genres", {}};
  if (!env.tmdbOn()) return g;
  for (int64_t id : env.tmdb->genreIDs()) {
    auto name = env.tmdb->genreName(id);
    if (!name) continue;
    const std::string slug = slugify(*name);
    // A collection of the domain under the same name takes the path.
    if (const iaCollection* c = iaCollectionBySlug(slug); c && c->Domain == domain) continue;
    browseCategory cat;
    cat.key = fmt::format("tmdb:{}:{}", kind, id);
    cat.path = std::string(domain) + "/" + slug;
    cat.title = *name;
    cat.count = countOf(counts, cat.key);
    g.categories.push_back(std::move(cat));
  }
  return g;
}

struct totalResults {
  int64_t total_results = 0;
};
Status readJson(const json::Node& v, totalResults& t) {
  return ObjectReader(v).field("total_results", t.total_results).done();
}

// A count's answer: `response.numFound` alone (the count asks for no rows).
struct countBody {
  int64_t numFound = 0;
};
Status readJson(const json::Node& v, countBody& b) { return ObjectReader(v).field("numFound", b.numFound).done(); }
struct countAnswer {
  countBody response;
};
Status readJson(const json::Node& v, countAnswer& a) { return ObjectReader(v).field("response", a.response).done(); }

}  // namespace

const std::vector<iaCollection>& iaCollections() {
  static const std::vector<iaCollection> table = buildCollections();
  return table;
}

const iaCollection* iaCollectionBySlug(std::string_view slug) {
  // The map holds views and pointers into the static table, which stay valid because that vector
  // is never changed after it is built. Were a slug repeated, emplace would keep the first entry.
  static const auto bySlug = [] {
    std::map<std::string_view, const iaCollection*, std::less<>> m;
    for (const auto& c : iaCollections()) m.emplace(c.Slug, &c);
    return m;
  }();
  auto it = bySlug.find(slug);
  return it == bySlug.end() ? nullptr : it->second;
}

std::string iaCollectionQuery(const iaCollection& c) {
  return fmt::format("collection:({}) AND mediatype:({})", c.Collection, c.MediaType);
}

std::string_view groupTitle(std::string_view group) {
  if (group == "books") return "Shelves";
  if (group == "comics") return "Golden age";
  if (group == "archive") return "From the Internet Archive";
  if (group == "audio") return "Recordings";
  return "";
}

// A separator is written only after a kept character, which rules out a leading or doubled "-";
// the last loop strips a trailing one. " TV Movie!" becomes "tv-movie-" and then "tv-movie". Text
// with no ASCII letter or digit gives "".
std::string slugify(std::string_view text) {
  std::string out;
  // Byte by byte: every byte of a character outside a-z and 0-9 would write
  // the same single "-", so characters need not be decoded.
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

void writeJson(json::JsonWriter& w, const browseCategory& c) {
  w.beginObject();
  w.field("key", c.key);
  w.field("path", c.path);
  w.field("title", c.title);
  w.fieldOpt("badge", c.badge);
  w.fieldOpt("find", c.find);
  w.fieldOpt("count", c.count);
  w.fieldOpt("plays", c.plays);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const browseGroup& g) {
  w.beginObject();
  w.field("key", g.key);
  w.field("title", g.title);
  w.field("categories", g.categories);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const browseDomain& d) {
  w.beginObject();
  w.field("key", d.key);
  w.field("title", d.title);
  w.field("groups", d.groups);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const categoriesReply& r) {
  w.beginObject();
  w.field("domains", r.domains);
  w.endObject();
}

systemCounts allCounts(const browseEnv& env) {
  systemCounts counts = env.cache->allCounts();
  // Adds to a local copy, so the cached counts stay purely those of the refresh and repeated calls
  // do not add the works twice. With 5 archived items and 3 works a system shows 8; with 0 and 2
  // it shows 2 and stays listed.
  for (const auto& [system, n] : vimmSystemCounts(env.vimm)) counts[system] += n;
  return counts;
}

std::vector<browseGroup> archiveGroupsFor(std::string_view domain, const systemCounts& counts) {
  std::vector<browseGroup> groups;
  for (const auto& c : iaCollections()) {
    if (c.Domain != domain) continue;
    const std::string key = "ia:col:" + std::string(c.Slug);
    if (!listed(counts, key)) continue;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const browseGroup& x) { return x.key == c.Group; });
    if (g == groups.end()) {
      groups.push_back(browseGroup{std::string(c.Group), std::string(groupTitle(c.Group)), {}});
      // push_back may move the groups, so the iterator is taken anew before it is used below.
      g = std::prev(groups.end());
    }
    browseCategory cat;
    cat.key = key;
    cat.path = std::string(domain) + "/" + std::string(c.Slug);
    cat.title = std::string(c.Title);
    cat.count = countOf(counts, key);
    g->categories.push_back(std::move(cat));
  }
  for (auto& g : groups) {
    // Largest count first. Uncounted collections hold 0 here and so go last, and the stable sort
    // leaves them in table order: counts of 9, unknown, 40, unknown come out as 40, 9, then the
    // two unknown ones as they stood.
    std::stable_sort(g.categories.begin(), g.categories.end(),
                     [](const browseCategory& a, const browseCategory& b) { return a.count > b.count; });
  }
  return groups;
}

std::vector<browseDomain> categoryTree(const browseEnv& env, const systemCounts& counts) {
  std::vector<browseDomain> domains;
  auto add = [&](browseDomain d) {
    // Empty groups go first, so that a domain left with none of them is dropped as well.
    std::erase_if(d.groups, [](const browseGroup& g) { return g.categories.empty(); });
    if (!d.groups.empty()) domains.push_back(std::move(d));
  };
  add(browseDomain{"games", "Games", gameGroups(counts)});
  for (auto [domain, title, kind] : {std::tuple{"movies", "Movies", "movie"}, std::tuple{"tv", "TV", "tv"}}) {
    browseDomain d{domain, title, {}};
    // Genres come ahead of the archive groups. genreGroup leaves out a genre whose slug belongs to
    // a collection of this domain, so the two do not claim the same path.
    d.groups.push_back(genreGroup(env, domain, kind, counts));
    for (auto& g : archiveGroupsFor(domain, counts)) d.groups.push_back(std::move(g));
    add(std::move(d));
  }
  add(browseDomain{"books", "Books", archiveGroupsFor("books", counts)});
  add(browseDomain{"comics", "Comics", archiveGroupsFor("comics", counts)});
  add(browseDomain{"music", "Music", archiveGroupsFor("music", counts)});
  return domains;
}

void handleCategories(const browseEnv& env, http::ResponseWriter& w, http::Request&) {
  // The tree is built anew for each request, so merged counts show from the next request on.
  writeJSON(w, 200, categoriesReply{categoryTree(env, allCounts(env))});
}

// Exactly one of the two query fields is filled per job, and refreshCounts picks the service by
// whether `archiveQuery` is empty. The keys must match those that gameGroups, archiveGroupsFor and
// genreGroup look up, or a count would be stored and never shown.
std::vector<countJob> countJobs(const browseEnv& env) {
  std::vector<countJob> jobs;
  for (const auto& s : gameSystems()) jobs.push_back({std::string(s.ID), systemQuery(s), ""});
  for (const auto& c : iaCollections()) jobs.push_back({"ia:col:" + std::string(c.Slug), iaCollectionQuery(c), ""});
  if (env.tmdbOn()) {
    // Read once, so films and television are counted for the same genres: 3 genres make 6 jobs.
    const auto ids = env.tmdb->genreIDs();
    for (const char* kind : {"movie", "tv"}) {
      for (int64_t id : ids) {
        jobs.push_back({fmt::format("tmdb:{}:{}", kind, id), "",
                        fmt::format("/discover/{}?with_genres={}&vote_count.gte={}", kind, id, kMinVotes)});
      }
    }
  }
  return jobs;
}

Result<int64_t> archiveCount(const browseEnv& env, const ContextPtr& ctx, const std::string& query) {
  url::Values form;
  form["q"] = {query};
  // Asks for the total without any items, which is why the body limit below is the one for 0 rows.
  form["rows"] = {"0"};
  form["output"] = {"json"};
  http::Headers h;
  h.set("User-Agent", env.shelves->userAgent());
  constexpr size_t kLimit = archiveSearchBodyLimit(0);
  auto resp = env.cache->countClient().get(ctx, env.shelves->searchAPI() + "?" + url::encodeValues(form), h, kLimit);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return failf("status {}", resp->status);
  // A cut-off body is refused before decoding, so it is reported as oversized and not as bad JSON.
  if (resp->truncated) return fail(oversizedArchiveAnswer("count", kLimit));
  countAnswer answer;
  if (auto st = json::decodeFirst(resp->body, answer, json::budgetFor(kLimit)); !st) return fail(st.error());
  return answer.response.numFound;
}

Result<int64_t> tmdbCount(const browseEnv& env, const ContextPtr& ctx, const std::string& path) {
  if (!env.tmdbOn()) return failf("tmdb not configured");
  // Paths from countJobs already have a query, so the key is joined with "&"; a bare path gets
  // "?". The key is escaped because it may hold characters with a meaning in an address.
  const std::string address = env.tmdbBase + path + (path.find('?') == std::string::npos ? "?" : "&") +
                              "api_key=" + url::queryEscape(env.tmdb->apiKey());
  totalResults t;
  if (auto st = env.tmdb->getJSON(ctx, address, t); !st) return fail(st.error());
  return t.total_results;
}

// Starts one thread per job and lets the gate limit how many of them ask at once. It blocks until
// every job has counted down the latch, so the objects `env` points to need to live only as long
// as this call. With no jobs the latch starts at 0 and the wait ends at once.
size_t refreshCounts(const browseEnv& env, const ContextPtr& ctx) {
  const std::vector<countJob> jobs = countJobs(env);
  struct shared {
    explicit shared(size_t n) : done(static_cast<std::ptrdiff_t>(n)) {}
    std::mutex mu;
    systemCounts fresh;
    countGate gate{kCountGate};
    std::latch done;
  };
  // Shared ownership: the last thread may still be inside count_down() when the wait below
  // returns, and its own reference keeps the latch alive until it has left.
  auto sh = std::make_shared<shared>(jobs.size());
  for (const auto& job : jobs) {
    try {
      spawn("browse count", [env, sh, ctx, job] {
        // Counts down on every way out, early returns included; a missed count would leave the
        // wait below blocked for good. Being declared first it is destroyed last, after the result
        // is stored and both the lock and the gate place are given up.
        struct finish {
          std::latch& l;
          ~finish() { l.count_down(); }
        } finished{sh->done};
        // A count still waiting when the pass's deadline ends has failed.
        gatePlace place(sh->gate, ctx);
        if (!place) return;
        auto n =
            job.archiveQuery.empty() ? tmdbCount(env, ctx, job.tmdbPath) : archiveCount(env, ctx, job.archiveQuery);
        if (!n) return;
        std::lock_guard<std::mutex> lock(sh->mu);
        sh->fresh[job.key] = *n;
      });
    } catch (...) {
      // No thread for this count: it fails like any other, silently, and
      // the pass goes on with the rest.
      sh->done.count_down();
    }
  }
  sh->done.wait();
  std::lock_guard<std::mutex> lock(sh->mu);
  // When every count failed, the cache is left as it was and nothing is logged.
  if (sh->fresh.empty()) return 0;
  env.cache->putCounts(sh->fresh);
  logf("browse: counted {} of {} categories", sh->fresh.size(), jobs.size());
  return sh->fresh.size();
}

void countLoop(const browseEnv& env, const ContextPtr& stop, std::chrono::nanoseconds pass,
               std::chrono::nanoseconds every) {
  while (!stop->done()) {
    // The deadline context is a child of `stop`, so ending `stop` also cuts short a pass under
    // way.
    refreshCounts(env, Context::withTimeout(stop, pass));
    // The wait starts when a pass has ended, so the time from one start to the next is `every`
    // plus the length of the pass: a 10-minute pass with a 12-hour wait starts again after 12h
    // 10min.
    if (stop->waitFor(every)) return;
  }
}

}  // namespace tq::search
