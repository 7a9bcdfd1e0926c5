// The Internet Archive search client for everything but music: one
// advanced-search request per search text, media kind and optional game
// systems, its rows turned into result cards, and the cached search with one
// fetch per key at a time. Also the small readers other code uses on archive
// data: the tolerant text fields, the year, the adult test, an item's game
// system and its in-browser emulator core.
//
// Thread-safety: an ArchiveClient is built once and then only read; its HTTP
// client is safe for concurrent use, so any number of searches may run on it
// at once. The tables are built on first use and never change; every free
// function is pure.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/log.h"
#include "platform/http/client.h"
#include "platform/json/decode.h"
#include "platform/json/value.h"
#include "search/archive/body_limit.h"
#include "search/base/addresses.h"
#include "search/model/card.h"
#include "search/model/result_cache.h"
#include "search/model/systems.h"

namespace tq::search {

// The archive collection of public-domain e-books.
inline constexpr std::string_view publicDomainBooksCollection = "gutenberg";

// A text field the archive sends as a string or as a list of strings.
// Decoding never fails: a string (or the first of a list) is the text; null,
// numbers, objects and mixed lists give the empty text; an empty list leaves
// the value as it was.
struct flexString {
  std::string value;
  const std::string& str() const { return value; }
};

// A list field the archive sends as a list of strings or as one string.
// Decoding never fails: anything else (a number, a mixed list) is empty.
struct flexStrings {
  std::vector<std::string> values;
};

Status readJson(const json::Node& v, flexString& out);
Status readJson(const json::Node& v, flexStrings& out);

// One row of an advanced-search answer. A wrong type in `identifier` or
// `downloads` fails the whole answer; the other fields never do.
struct archiveDoc {
  std::string identifier;
  flexString title;
  flexString emulator;
  int64_t downloads = 0;
  json::Value year;  // as sent, number literals kept; read with archiveYear
  flexStrings collection;
};

// The envelope of an advanced-search answer, over the record its documents
// are read into (the search's and the music search's). Reading keeps at most
// `maxDocs` documents (the rows asked for: the archive never sends more) and
// leaves out, as it reads them, documents without an identifier, which every
// reader skips; `left` says what was left out.
template <typename Doc>
struct advancedSearchBody {
  int64_t numFound = 0;
  std::vector<Doc> docs;
  size_t maxDocs = SIZE_MAX;
  json::ListTally left;
};

template <typename Doc>
struct advancedSearchAnswer {
  advancedSearchBody<Doc> response;
};

template <typename Doc>
Status readJson(const json::Node& v, advancedSearchBody<Doc>& b) {
  auto identified = [](const Doc& d) { return !d.identifier.empty(); };
  return json::ObjectReader(v)
      .field("numFound", b.numFound)
      .field("docs", json::capped(b.docs, b.maxDocs, identified, &b.left))
      .done();
}

template <typename Doc>
Status readJson(const json::Node& v, advancedSearchAnswer<Doc>& r) {
  return json::ObjectReader(v).field("response", r.response).done();
}

// Decodes the answer to a request for `rows` documents, within the budget of
// that request's body limit. Documents past the rows are not read, and `what`
// ("Internet Archive search") logs how many there were.
template <typename Doc>
Status decodeAdvancedSearch(std::string_view body, int rows, advancedSearchAnswer<Doc>& out, std::string_view what) {
  out.response.maxDocs = static_cast<size_t>(std::max(rows, 0));
  auto st = json::decodeFirst(body, out, json::budgetFor(archiveSearchBodyLimit(rows)));
  if (st && out.response.left.cut > 0) {
    logf("{}: {} documents past the {} asked for were left out", what, out.response.left.cut, rows);
  }
  return st;
}

Status readJson(const json::Node& v, archiveDoc& d);

using archiveResponse = advancedSearchAnswer<archiveDoc>;

// One entry of an item's file list in the archive's metadata answer.
struct archiveMetadataFile {
  std::string name;    // path inside the item
  std::string format;  // the archive's format name
  std::string size;    // bytes, as the archive writes them
};

Status readJson(const json::Node& v, archiveMetadataFile& f);

using scopeMap = std::map<std::string, std::string, std::less<>>;

// Media kind -> the query scope of archive searches of that kind, music
// included. Kinds missing here cannot be searched on the archive.
const scopeMap& archiveScopes();

// The archive collections whose items are adult (lower case).
const std::vector<std::string_view>& adultArchiveCollections();

// Adult when the title, the identifier or a collection looks adult, or a
// collection (trimmed, lower-cased) is a known adult collection.
bool isAdultItem(std::string_view title, std::string_view identifier, const std::vector<std::string>& collections);

// The year of an archive `year` value: an integer as it is, a text of at
// least 4 bytes by the number at its start (of those 4 bytes); 0 otherwise.
int64_t archiveYear(const json::Value& year);
// The same over the value's raw JSON text; an empty or unparsable text is 0.
int64_t archiveYear(std::string_view raw);

// A list of strings (each trimmed, blanks dropped) or a single non-blank
// string as a list; anything else, null and absent values give no texts.
std::vector<std::string> jsonStrings(const json::Value& v);
std::vector<std::string> jsonStrings(std::string_view raw);

// (system identifier, label) of an archive software item; two empty texts
// when neither the emulator nor a collection names a system.
std::pair<std::string, std::string> identifySystem(std::string_view emulator,
                                                   const std::vector<std::string>& collections);

// The EmulatorJS core that runs items of this archive emulator in the
// browser, or "" when they cannot run there.
std::string ejsCoreFor(std::string_view emulator);

// The advanced-search query; "" when the kind cannot be searched.
std::string archiveQueryOn(std::string_view q, std::string_view kind,
                           const std::vector<const gameSystem*>& systems);

// The rows that belong to one of the systems (all rows when none are given).
std::vector<archiveDoc> keepSystems(const std::vector<archiveDoc>& docs,
                                    const std::vector<const gameSystem*>& systems);

// "ia" NUL kind NUL the trimmed, lower-cased query.
std::string archiveCacheKey(std::string_view q, std::string_view kind);
// The cache key searchArchiveDomain stores its answer under.
std::string archiveSuggestKey(std::string_view q, std::string_view kind);

// Where the archive is and how this server introduces itself to it.
struct archiveSettings {
  std::string base{kArchiveBase};  // scheme and host with a trailing "/"
  std::string productURL{kProductURL};  // the product's web address, for the User-Agent
  std::chrono::nanoseconds timeout = std::chrono::seconds(20);  // whole request
};

// The one client of every Internet Archive search of the process.
class ArchiveClient {
 public:
  explicit ArchiveClient(archiveSettings settings);
  ArchiveClient(const ArchiveClient&) = delete;
  ArchiveClient& operator=(const ArchiveClient&) = delete;

  // The archive's base address ("https://archive.org/" in production).
  const std::string& base() const { return settings_.base; }
  // The advanced-search endpoint.
  const std::string& searchAPI() const { return searchAPI_; }
  // "vesk.it/1.0 (+<product address>)".
  const std::string& userAgent() const { return userAgent_; }
  // The shared pooled client, for other archive calls.
  http::HttpClient& client() { return client_; }

  // GET of an archive address with the archive's User-Agent; the body of a
  // 200 answer. `call` names the call in errors: "<label> <call>: status N"
  // or "<label> <call>: <cause>".
  Result<std::string> fetch(const ContextPtr& ctx, const std::string& url, std::string_view call, size_t bodyLimit);
  // The same read with `what` as the whole name in its errors ("<what>:
  // status N", "<what>: <cause>"). Either way at most `bodyLimit` is read
  // (body_limit.h): a longer answer is refused ("<what>: the answer is
  // larger than 16.0 MiB"), never cut and decoded.
  Result<std::string> read(const ContextPtr& ctx, const std::string& url, std::string_view what, size_t bodyLimit);

  // One uncached advanced-search request and its ranked cards; an empty
  // list without a request when the kind cannot be searched.
  Result<std::vector<card>> searchArchiveOn(const ContextPtr& ctx, std::string_view q, std::string_view kind,
                                            const std::vector<const gameSystem*>& systems);
  // Cards from rows: one per identifier (the first row wins), most
  // downloaded first.
  std::vector<card> archiveCards(const std::vector<archiveDoc>& docs, std::string_view kind) const;
  // The play and page sources of one row.
  std::vector<source> sourcesFor(const std::string& title, const std::string& label, const archiveDoc& doc) const;

  // One uncached music search (see music.h).
  Result<std::vector<card>> searchArchiveMusic(const ContextPtr& ctx, std::string_view q);

  // One HEAD request to the search endpoint under a 10-second deadline, so a
  // pooled connection is open before the first search. Failures are ignored.
  // Blocks; start-up runs it on a task of its own.
  void warmArchiveConnection();

 private:
  const archiveSettings settings_;
  const std::string searchAPI_;
  const std::string userAgent_;
  http::HttpClient client_;
};

// The search answer for one key through the result cache, with one fetch per
// key at a time: a fresh entry answers at once; otherwise the first claimant
// fetches and stores a non-empty result, and the others wait for it (or for
// their own context) and take any non-empty entry, fetching themselves when
// there is none.
Result<std::vector<card>> cachedSearch(ResultCache& cache, const ContextPtr& ctx, const std::string& key,
                                       const std::function<Result<std::vector<card>>()>& fetch);

// One archive search of a kind without system restriction, cached.
Result<std::vector<card>> searchArchiveCached(ArchiveClient& archive, ResultCache& cache, const ContextPtr& ctx,
                                              std::string_view q, std::string_view kind);
// The cached music search when the kind is music, else searchArchiveCached.
Result<std::vector<card>> searchArchiveDomain(ArchiveClient& archive, ResultCache& cache, const ContextPtr& ctx,
                                              std::string_view q, std::string_view kind);

}  // namespace tq::search
