// The browse rows of /api/rows: one page of one category named by its path,
// or the first pages of several rows named by their keys. A row key names
// its source: an Internet Archive collection ("ia:col:SLUG"), a game system
// ("ia:sys:ID", archive items with the Vimm's Lair works mixed in) or a TMDB
// genre ("tmdb:movie:ID", "tmdb:tv:ID"). Pages are kept in the browse cache
// for 3 hours under the canonical key, the limit and the page.
//
// Paging never skips nor repeats an item: an archive page asks the archive
// for exactly the row's share of documents, a game row keeps the catalogue
// and archive offsets fixed from page to page, and a TMDB row walks TMDB's
// own pages of 20. Stateless beyond the cache; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/writer.h"
#include "search/browse/browse_env.h"
#include "search/model/shelf.h"

namespace tq::search {

inline constexpr std::chrono::hours kRowLifetime{3};
inline constexpr int kDefaultRowLimit = 24;
inline constexpr int kMaxRowLimit = 100;
inline constexpr int kMaxRowPage = 60;
inline constexpr size_t kMaxRowKeys = 8;
// TMDB answers discover lists in pages of 20 and serves no page past 500.
inline constexpr int64_t kTmdbPageSize = 20;
inline constexpr int64_t kTmdbMaxPage = 500;

// Where a row comes from.
struct rowSource {
  std::string key;        // the canonical row key ("tmdb:movie:028" is "tmdb:movie:28")
  std::string title;
  std::string mediaType;
  std::string solr;       // archive query; empty for TMDB rows
  std::string solrSort;
  std::string tmdbPath;   // TMDB discover path; empty for archive rows
};

// The row key of a category path ("games/nes", "movies/feature-films",
// "tv/comedy"), or nothing.
std::optional<std::string> keyForPath(const browseEnv& env, std::string_view path);
// The source of a row key, or nothing for a key that names none.
std::optional<rowSource> sourceFor(const browseEnv& env, std::string_view key);

struct rowPage {
  discoverRow row;
  bool more = false;  // a further page exists
};

// One page of a row, from the cache or its source. Errors: "unknown row
// key", an archive failure (a game row with catalogue works answers those
// alone instead, unstored). A failed TMDB call answers an empty row, unstored.
Result<rowPage> browsePage(const browseEnv& env, const ContextPtr& ctx, std::string_view key, int limit, int page);

// The catalogue's share of a game row page: a third of the limit, at least
// one when the limit is above 1.
int gameShare(int limit);

// The minor entries spread evenly among the major ones.
std::vector<discoverItm> interleave(std::vector<discoverItm> major, std::vector<discoverItm> minor);

// The item count of a row: the browse count of its key; for a game system
// the archive count plus the catalogue's works.
int64_t categoryTotal(const browseEnv& env, std::string_view key);

// The answer for a path (members in sorted order).
struct rowPageReply {
  bool more = false;
  int64_t page = 1;
  std::string path;
  discoverRow row;
  int64_t total = 0;
};
// The answer for keys: the loaded rows that have entries, in request order.
struct rowSetReply {
  std::vector<discoverRow> rows;
};

void writeJson(json::JsonWriter& w, const rowPageReply& r);
void writeJson(json::JsonWriter& w, const rowSetReply& r);

// Serves /api/rows (any method): `path`, or up to 8 `key` values, with
// `limit` (1 to 100, else 24) and `page` (paths only: 1 to 60, else 1).
void handleRows(const browseEnv& env, http::ResponseWriter& w, http::Request& r);

}  // namespace tq::search
