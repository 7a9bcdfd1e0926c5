// Music searches on the Internet Archive: live concert recordings, early 78
// rpm recordings, Creative Commons netlabel releases and the musopen
// collection, each only where VBR MP3 files exist. Builds the music query,
// turns the rows into music cards with their facts, and holds the table of
// recording languages the language filter uses.
//
// Thread-safety: the tables are built once on first use and then only read;
// every function is pure. The uncached search itself is
// ArchiveClient::searchArchiveMusic (archive.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/json/node.h"
#include "platform/json/value.h"
#include "search/archive/archive.h"
#include "search/model/card.h"
#include "search/model/result_cache.h"

namespace tq::search {

// The archive collection of the early 78 rpm recordings (the Great 78 Project).
inline constexpr std::string_view earlyRecordingsCollection = "georgeblood";
// The Creative Commons domain as it occurs inside licence addresses.
inline constexpr std::string_view ccLicenceHost = "creativecommons.org";

// One row of a music advanced-search answer. A wrong type in `identifier`
// or `downloads` fails the whole answer; the other fields never do.
struct musicDoc {
  std::string identifier;
  flexString title;
  flexStrings creator;
  flexString mediatype;
  flexString venue;
  flexString coverage;
  flexString date;
  flexStrings language;
  flexString licenseurl;
  int64_t downloads = 0;
  json::Value year;
  flexStrings collection;
};

Status readJson(const json::Node& v, musicDoc& d);

using musicResponse = advancedSearchAnswer<musicDoc>;

// The fields asked of the archive, in the order they are sent.
const std::vector<std::string_view>& musicFields();

// The scope every music query is restricted to.
const std::string& archiveMusicScope();

// "ia-music" NUL the trimmed, lower-cased query.
std::string musicCacheKey(std::string_view q);

// "(title:(a AND b) OR creator:(a AND b))", or "" when q gives no token.
std::string musicClauseFor(std::string_view q);
// The whole music query: the clause (when any) AND the music scope.
std::string musicQueryFor(std::string_view q);

// Cards from rows: one per identifier (the first row wins), most downloaded
// first. `base` is the archive's base address.
std::vector<card> musicCards(const std::vector<musicDoc>& docs, std::string_view base);

// The date trimmed, cut before a "T" after its first character, then to at
// most 10 bytes.
std::string musicDate(std::string_view date);
// "concert" for the media type etree (any case, trimmed), else "release".
std::string musicForm(std::string_view mediatype);
// The label of the collection a recording came from.
std::string musicSourceLabel(std::string_view mediatype, const std::vector<std::string>& collections);
std::string musicSourceLabel(const musicDoc& doc);

// Two-letter code -> the written forms of the archive's `language` field.
using languageTable = std::map<std::string, std::vector<std::string>, std::less<>>;
const languageTable& musicLanguages();
// The words that switch the language filter off.
const std::vector<std::string_view>& musicLanguageOff();

// The language code of a user's wish: "en" for none, "" (no filter) for an
// off-word or an unknown language.
std::string normaliseLanguage(std::string_view want);
// Whether an item's stated languages pass the filter for a code.
bool musicLanguageAllows(std::string_view want, std::string_view stated);
// The archive clause of a language, also matching items that state none;
// "" for an unknown code.
std::string musicLanguageClause(std::string_view code);

// The music search through the result cache under musicCacheKey.
Result<std::vector<card>> searchArchiveMusicCached(ArchiveClient& archive, ResultCache& cache,
                                                   const ContextPtr& ctx, std::string_view q);

}  // namespace tq::search
