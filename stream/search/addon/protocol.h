// The records of the Stremio addon protocol as this service reads and passes
// them on: the manifest, catalog entries and meta records, streams and
// subtitles, and the four resource answers. Reading is tolerant where real
// addons are loose (resources as bare names, years and ratings as numbers,
// a meta answer holding a list) and strict elsewhere: a member of the wrong
// JSON type makes the whole document unreadable. Records are plain values,
// safe to share read-only between threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/json/decode.h"
#include "platform/json/writer.h"

namespace tq::search {

// Every failure meaning that an answer is not addon data wraps this:
// "not a valid addon manifest: <detail>".
extern const ErrorKind ErrAddonInvalid;
// An error of kind ErrAddonInvalid: "not a valid addon manifest: " + detail.
Error addonInvalid(std::string_view detail);

// A text read from a JSON string or number (a number keeps its literal, so
// 7.5 and 2019 stay as written); always written as a string.
struct looseString {
  std::string value;
  bool operator==(const looseString&) const = default;
};

struct AddonResource {
  std::string name;
  std::vector<std::string> types;       // optional
  std::vector<std::string> idPrefixes;  // optional, kept
};

struct AddonExtra {
  std::string name;
  bool isRequired = false;           // optional
  std::vector<std::string> options;  // optional
  int64_t optionsLimit = 0;          // optional
};

struct AddonCatalog {
  std::string type;
  std::string id;
  std::string name;                         // optional
  std::vector<AddonExtra> extra;            // optional
  std::vector<std::string> extraSupported;  // optional: the older way of naming extras
  std::vector<std::string> extraRequired;   // optional

  // An `extra` entry or an `extraSupported` word equals name, ignoring case.
  bool supportsExtra(std::string_view name) const;
};

struct AddonManifestHints {
  bool adult = false;
  bool p2p = false;                    // streams are peer-to-peer
  bool configurable = false;           // kept
  bool configurationRequired = false;  // answers nothing until configured on its own site
};

struct AddonManifest {
  std::string id;
  std::string version;
  std::string name;
  std::string description;  // optional
  std::vector<AddonResource> resources;
  std::vector<std::string> types;
  std::vector<std::string> idPrefixes;  // optional, kept
  std::vector<AddonCatalog> catalogs;
  std::vector<AddonCatalog> addonCatalogs;  // optional, kept
  std::string logo;                         // optional
  std::string background;                   // optional, kept
  std::string contactEmail;                 // optional, kept
  AddonManifestHints behaviorHints;
};

struct AddonSubtitle {
  std::string id;  // optional
  std::string url;
  std::string lang;
};

struct AddonStreamHints {
  bool notWebReady = false;
  std::string bingeGroup;
  std::vector<std::string> countryWhitelist;
  std::string filename;
  int64_t videoSize = 0;
};

struct AddonStream {
  std::string url;
  std::string ytId;
  std::string infoHash;
  std::optional<int64_t> fileIdx;  // written whenever present, 0 included
  std::string externalUrl;
  std::string name;
  std::string title;
  std::string description;
  std::vector<std::string> sources;
  std::vector<AddonSubtitle> subtitles;
  AddonStreamHints behaviorHints;
};

struct AddonVideo {
  std::string id;
  std::string title;
  int64_t season = 0;
  int64_t episode = 0;
  std::string released;
  std::string thumbnail;
  std::string overview;
  std::vector<AddonStream> streams;
};

struct AddonMeta {
  std::string id;
  std::string type;
  std::string name;
  std::string poster;
  std::string posterShape;
  std::string background;
  std::string logo;
  std::string description;
  looseString releaseInfo;
  looseString year;
  looseString imdbRating;
  std::string runtime;
  std::string released;
  std::vector<std::string> genres;
  std::vector<std::string> genre;
  std::vector<AddonVideo> videos;  // at most kAddonMaxVideos
  size_t videosNotRead = 0;         // past them; never written
};

// The longest lists of the answers that are read: far longer than any real
// addon's (a catalog page holds a hundred or so, an item's streams a few
// hundred, a long-running daily show some thousands of episodes). The
// elements past them are counted, not read; the answers say how many.
inline constexpr size_t kAddonMaxMetas = 1000;
inline constexpr size_t kAddonMaxVideos = 20000;
inline constexpr size_t kAddonMaxStreams = 10000;
inline constexpr size_t kAddonMaxSubtitles = 10000;

// What reading one answer of an addon may keep: four times its body limit,
// and 4 MiB for the small manifest, whose sparse records (catalogs, options)
// take several times their text. A real answer's records take about its
// text, and its lists are capped above; an answer made of empty elements
// fails once it reaches the budget.
constexpr json::DecodeBudget addonDecodeBudget(size_t bodyLimit) {
  return {std::max(4 * bodyLimit, size_t{4} << 20)};
}

struct addonCatalogResponse {
  // Those with a name (a meta without one names nothing), at most
  // kAddonMaxMetas.
  std::vector<AddonMeta> metas;
  std::string err;  // the addon's own report of failure
  size_t metasNotRead = 0;  // named or not, past kAddonMaxMetas
};

struct addonMetaResponse {
  std::optional<AddonMeta> meta;  // its videos at most kAddonMaxVideos
  std::string err;
};

struct addonStreamResponse {
  std::vector<AddonStream> streams;  // at most kAddonMaxStreams
  std::string err;
  size_t streamsNotRead = 0;
};

struct addonSubtitlesResponse {
  std::vector<AddonSubtitle> subtitles;  // at most kAddonMaxSubtitles
  std::string err;
  size_t subtitlesNotRead = 0;
};

Status readJson(const json::Node& v, looseString& out);
Status readJson(const json::Node& v, AddonResource& out);
Status readJson(const json::Node& v, AddonExtra& out);
Status readJson(const json::Node& v, AddonCatalog& out);
Status readJson(const json::Node& v, AddonManifestHints& out);
Status readJson(const json::Node& v, AddonManifest& out);
Status readJson(const json::Node& v, AddonSubtitle& out);
Status readJson(const json::Node& v, AddonStreamHints& out);
Status readJson(const json::Node& v, AddonStream& out);
Status readJson(const json::Node& v, AddonVideo& out);
Status readJson(const json::Node& v, AddonMeta& out);
Status readJson(const json::Node& v, addonCatalogResponse& out);
Status readJson(const json::Node& v, addonMetaResponse& out);
Status readJson(const json::Node& v, addonStreamResponse& out);
Status readJson(const json::Node& v, addonSubtitlesResponse& out);

void writeJson(json::JsonWriter& w, const looseString& s);
void writeJson(json::JsonWriter& w, const AddonResource& r);
void writeJson(json::JsonWriter& w, const AddonExtra& e);
void writeJson(json::JsonWriter& w, const AddonCatalog& c);
void writeJson(json::JsonWriter& w, const AddonManifestHints& h);
void writeJson(json::JsonWriter& w, const AddonManifest& m);
void writeJson(json::JsonWriter& w, const AddonSubtitle& s);
void writeJson(json::JsonWriter& w, const AddonStreamHints& h);
void writeJson(json::JsonWriter& w, const AddonStream& s);
void writeJson(json::JsonWriter& w, const AddonVideo& v);
void writeJson(json::JsonWriter& w, const AddonMeta& m);

// Nothing, or why the manifest is not usable (wrapping ErrAddonInvalid):
// missing, blank id or name, no named resource, or no types anywhere.
Status validateManifest(const AddonManifest* manifest);

}  // namespace tq::search
