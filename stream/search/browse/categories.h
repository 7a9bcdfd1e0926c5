// The browse categories: game systems grouped by family, TMDB genres of films
// and television, and the browsable Internet Archive collections, answered as
// one tree by /api/categories with an item count per category. The counts
// are refreshed in the background every 12 hours, at most 6 at a time.
//
// The tables are built on first use and never change; every function may be
// called from any thread. The counts live in the browse cache, which guards
// itself; /api/categories makes no outside call.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/writer.h"
#include "search/browse/browse_env.h"
#include "search/model/systems.h"

namespace tq::search {

// One browsable archive collection.
struct iaCollection {
  std::string_view Slug;        // path segment and key part
  std::string_view Title;
  std::string_view Collection;  // archive collection id
  std::string_view MediaType;   // archive media type of its query
  std::string_view Domain;      // browse domain key
  std::string_view Group;       // browse group key
};

// The collections in table order.
const std::vector<iaCollection>& iaCollections();
// The collection with this slug, or nullptr.
const iaCollection* iaCollectionBySlug(std::string_view slug);
// "collection:(ID) AND mediatype:(TYPE)".
std::string iaCollectionQuery(const iaCollection& c);
// The title of a group key ("" when unknown).
std::string_view groupTitle(std::string_view group);

// Lower-case a-z and 0-9 kept; every run of anything else one "-", never
// leading or trailing: "Sci-Fi & Fantasy" -> "sci-fi-fantasy".
std::string slugify(std::string_view text);

struct browseCategory {
  std::string key;    // the row key /api/rows takes as `key`
  std::string path;   // the path /api/rows takes as `path`
  std::string title;
  std::string badge;  // optional
  std::string find;   // optional
  int64_t count = 0;  // optional
  bool plays = false; // optional
};

struct browseGroup {
  std::string key;
  std::string title;
  std::vector<browseCategory> categories;
};

struct browseDomain {
  std::string key;
  std::string title;
  std::vector<browseGroup> groups;
};

struct categoriesReply {
  std::vector<browseDomain> domains;
};

void writeJson(json::JsonWriter& w, const browseCategory& c);
void writeJson(json::JsonWriter& w, const browseGroup& g);
void writeJson(json::JsonWriter& w, const browseDomain& d);
void writeJson(json::JsonWriter& w, const categoriesReply& r);

// The browse cache's counts with the catalogue's works per system added.
systemCounts allCounts(const browseEnv& env);

// The whole tree. A category whose count is known to be 0 is left out; one
// never counted (or whose every count failed) is listed without a count, so
// a failing archive never empties the tree. Groups without categories and
// domains without groups are left out.
std::vector<browseDomain> categoryTree(const browseEnv& env, const systemCounts& counts);
// The archive collection groups of one domain.
std::vector<browseGroup> archiveGroupsFor(std::string_view domain, const systemCounts& counts);

// Serves /api/categories: the tree of allCounts(env), whatever the method.
void handleCategories(const browseEnv& env, http::ResponseWriter& w, http::Request& r);

// One count of the refresh: the count key and either an archive query or a
// TMDB path.
struct countJob {
  std::string key;
  std::string archiveQuery;
  std::string tmdbPath;
};

// Every system, every collection, then every known film and television
// genre (none without TMDB).
std::vector<countJob> countJobs(const browseEnv& env);

// `response.numFound` of the query, through the cache's count client.
Result<int64_t> archiveCount(const browseEnv& env, const ContextPtr& ctx, const std::string& query);
// `total_results` of a TMDB path; "tmdb not configured" without TMDB.
Result<int64_t> tmdbCount(const browseEnv& env, const ContextPtr& ctx, const std::string& path);

// At most this many counts of one refresh run at a time.
inline constexpr int kCountGate = 6;
// Each refresh ends by this deadline; counts still waiting or running fail.
inline constexpr std::chrono::minutes kCountPassDeadline{20};
inline constexpr std::chrono::hours kCountEvery{12};

// Runs every job, at most kCountGate at a time, and merges the successful
// counts (0 included) into the browse cache; a failed count keeps the key's
// last value. Logs "browse: counted N of M categories" unless nothing was
// counted. Returns the number counted.
size_t refreshCounts(const browseEnv& env, const ContextPtr& ctx);

// A refresh at once, then one every `every`, each under its own `pass`
// deadline; returns only when `stop` ends.
void countLoop(const browseEnv& env, const ContextPtr& stop, std::chrono::nanoseconds pass = kCountPassDeadline,
               std::chrono::nanoseconds every = kCountEvery);

}  // namespace tq::search
