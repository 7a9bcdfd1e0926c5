/*
 * Turns the JSON of addon answers into records, writes the records back out, and judges whether a
 * manifest can be used. Reading starts at a manifest or one of the four answers and works down
 * through the nested records, with long lists capped and the surplus reported in a count beside
 * them. Reading does not judge content, so a manifest has to go through validateManifest
 * afterwards. The functions keep no state between calls. What is written can differ in form from
 * what was read, since loose input comes out in one regular shape.
 */
#include "search/addon/protocol.h"

#include <algorithm>

#include "platform/text/case.h"
#include "platform/text/strings.h"

namespace tq::search {

// The same words are spelled out again in addonInvalid, so the two have to be changed together.
const ErrorKind ErrAddonInvalid{"not a valid addon manifest"};

Error addonInvalid(std::string_view detail) {
  return Error(ErrAddonInvalid, fmt::format("not a valid addon manifest: {}", detail));
}

// Looks in both the newer and the older list, and two empty lists give false. extraRequired is not
// consulted: a name found only there does not count as supported.
bool AddonCatalog::supportsExtra(std::string_view want) const {
  const auto same = [&](const std::string& name) { return text::equalFold(name, want); };
  return std::any_of(extra.begin(), extra.end(), [&](const AddonExtra& e) { return same(e.name); }) ||
         std::any_of(extraSupported.begin(), extraSupported.end(), same);
}

Status readJson(const json::Node& v, looseString& out) {
  // Cleared before the type is looked at, so a reused record that now meets null does not keep its
  // earlier text.
  out.value.clear();
  if (v.isString()) {
    out.value = v.str();
  } else if (v.isNumber()) {
    out.value = std::string(v.numberText());
  }
  // null, flags, objects and lists read as no text, without failing the record.
  return {};
}

// Accepts both forms of a resource. The bare word "stream" gives a record with that name and no
// types, which matters later: validateManifest may refuse a manifest whose resources name no
// types.
Status readJson(const json::Node& v, AddonResource& out) {
  if (v.isString()) {
    // Assigns a whole new record, so types and idPrefixes left from an earlier read are dropped
    // too.
    out = AddonResource{.name = v.str()};
    return {};
  }
  return json::ObjectReader(v).field("name", out.name).field("types", out.types).field("idPrefixes", out.idPrefixes).done();
}

Status readJson(const json::Node& v, AddonExtra& out) {
  return json::ObjectReader(v)
      .field("name", out.name)
      .field("isRequired", out.isRequired)
      .field("options", out.options)
      .field("optionsLimit", out.optionsLimit)
      .done();
}

// The two ways of naming extras are kept apart as they came, not merged; supportsExtra brings them
// together when asked.
Status readJson(const json::Node& v, AddonCatalog& out) {
  return json::ObjectReader(v)
      .field("type", out.type)
      .field("id", out.id)
      .field("name", out.name)
      .field("extra", out.extra)
      .field("extraSupported", out.extraSupported)
      .field("extraRequired", out.extraRequired)
      .done();
}

Status readJson(const json::Node& v, AddonManifestHints& out) {
  return json::ObjectReader(v)
      .field("adult", out.adult)
      .field("p2p", out.p2p)
      .field("configurable", out.configurable)
      .field("configurationRequired", out.configurationRequired)
      .done();
}

// catalogs and addonCatalogs share one record type, so a change to reading AddonCatalog affects
// both.
Status readJson(const json::Node& v, AddonManifest& out) {
  return json::ObjectReader(v)
      .field("id", out.id)
      .field("version", out.version)
      .field("name", out.name)
      .field("description", out.description)
      .field("resources", out.resources)
      .field("types", out.types)
      .field("idPrefixes", out.idPrefixes)
      .field("catalogs", out.catalogs)
      .field("addonCatalogs", out.addonCatalogs)
      .field("logo", out.logo)
      .field("background", out.background)
      .field("contactEmail", out.contactEmail)
      .field("behaviorHints", out.behaviorHints)
      .done();
}

Status readJson(const json::Node& v, AddonSubtitle& out) {
  return json::ObjectReader(v).field("id", out.id).field("url", out.url).field("lang", out.lang).done();
}

Status readJson(const json::Node& v, AddonStreamHints& out) {
  return json::ObjectReader(v)
      .field("notWebReady", out.notWebReady)
      .field("bingeGroup", out.bingeGroup)
      .field("countryWhitelist", out.countryWhitelist)
      .field("filename", out.filename)
      .field("videoSize", out.videoSize)
      .done();
}

Status readJson(const json::Node& v, AddonStream& out) {
  return json::ObjectReader(v)
      .field("url", out.url)
      .field("ytId", out.ytId)
      .field("infoHash", out.infoHash)
      .field("fileIdx", out.fileIdx)
      .field("externalUrl", out.externalUrl)
      .field("name", out.name)
      .field("title", out.title)
      .field("description", out.description)
      .field("sources", out.sources)
      .field("subtitles", out.subtitles)
      .field("behaviorHints", out.behaviorHints)
      .done();
}

// The streams inside a video are read as a plain list. kAddonMaxStreams is applied only to the
// list of a stream answer.
Status readJson(const json::Node& v, AddonVideo& out) {
  return json::ObjectReader(v)
      .field("id", out.id)
      .field("title", out.title)
      .field("season", out.season)
      .field("episode", out.episode)
      .field("released", out.released)
      .field("thumbnail", out.thumbnail)
      .field("overview", out.overview)
      .field("streams", out.streams)
      .done();
}

Status readJson(const json::Node& v, AddonMeta& out) {
  // Filled through the pointer handed to json::capped, so it has to outlive the whole chain and is
  // read only after done(). With 20003 videos, 20000 are kept and cut is 3.
  json::ListTally videos;
  Status st = json::ObjectReader(v)
      .field("id", out.id)
      .field("type", out.type)
      .field("name", out.name)
      .field("poster", out.poster)
      .field("posterShape", out.posterShape)
      .field("background", out.background)
      .field("logo", out.logo)
      .field("description", out.description)
      .field("releaseInfo", out.releaseInfo)
      .field("year", out.year)
      .field("imdbRating", out.imdbRating)
      .field("runtime", out.runtime)
      .field("released", out.released)
      .field("genres", out.genres)
      .field("genre", out.genre)
      .field("videos", json::capped(out.videos, kAddonMaxVideos, json::KeepAll{}, &videos))
      .done();
  out.videosNotRead = videos.cut;
  return st;
}

Status readJson(const json::Node& v, addonCatalogResponse& out) {
  json::ListTally metas;
  // Judges the record after it was read, and trims first, so a name of blanks alone counts as
  // none.
  auto named = [](const AddonMeta& m) { return !text::trimSpace(m.name).empty(); };
  Status st = json::ObjectReader(v)
                  .field("metas", json::capped(out.metas, kAddonMaxMetas, named, &metas))
                  .field("err", out.err)
                  .done();
  out.metasNotRead = metas.cut;
  return st;
}

// Reads the answer in two stages, because "meta" may be one record or a list. Only a fault in the
// outer object is returned as an error; a "meta" that fits neither shape gives success with no
// record, so callers must check out.meta as well as the status.
Status readJson(const json::Node& v, addonMetaResponse& out) {
  // Holds the member undecoded, which lets the code below try it as two different shapes.
  std::optional<json::Node> raw;
  if (auto st = json::ObjectReader(v).field("meta", raw).field("err", out.err).done(); !st) return st;
  out.meta.reset();
  // An answer without a record is not an error here; err may hold the addon's own explanation.
  if (!raw) return {};
  // One record first; some addons answer a list, whose first record counts.
  AddonMeta one;
  // Read into a local, so a failed try leaves nothing half filled in out.meta.
  if (readJson(*raw, one)) {
    out.meta = std::move(one);
    return {};
  }
  std::vector<AddonMeta> list;
  // The cap of 1 means the elements after the first are counted and not read. A list of three
  // metas gives the first.
  auto first = json::capped(list, 1);
  // The empty check guards front(): an empty list reads without error but holds no record.
  if (readJson(*raw, first) && !list.empty()) out.meta = std::move(list.front());
  return {};
}

Status readJson(const json::Node& v, addonStreamResponse& out) {
  json::ListTally streams;
  Status st = json::ObjectReader(v)
                  .field("streams", json::capped(out.streams, kAddonMaxStreams, json::KeepAll{}, &streams))
                  .field("err", out.err)
                  .done();
  // Copied whether or not the read succeeded, so the count means something only when st is a
  // success.
  out.streamsNotRead = streams.cut;
  return st;
}

Status readJson(const json::Node& v, addonSubtitlesResponse& out) {
  json::ListTally subtitles;
  Status st = json::ObjectReader(v)
                  .field("subtitles", json::capped(out.subtitles, kAddonMaxSubtitles, json::KeepAll{}, &subtitles))
                  .field("err", out.err)
                  .done();
  out.subtitlesNotRead = subtitles.cut;
  return st;
}

namespace {

// Leaves the member out when there is no text. A year that was null or an object on reading was
// stored as empty, and so disappears here instead of being written as "".
void optLoose(json::JsonWriter& w, std::string_view name, const looseString& s) {
  if (!s.value.empty()) w.field(name, s);
}

}  // namespace

// Always a JSON string, even if a number was read: 2019 comes out as "2019".
void writeJson(json::JsonWriter& w, const looseString& s) { w.value(s.value); }

// Always writes the object form, so a resource read as a bare "stream" leaves as an object with a
// name.
void writeJson(json::JsonWriter& w, const AddonResource& r) {
  w.beginObject();
  w.field("name", r.name);
  w.fieldOpt("types", r.types);
  w.fieldOpt("idPrefixes", r.idPrefixes);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const AddonExtra& e) {
  w.beginObject();
  w.field("name", e.name);
  w.fieldOpt("isRequired", e.isRequired);
  w.fieldOpt("options", e.options);
  w.fieldOpt("optionsLimit", e.optionsLimit);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const AddonCatalog& c) {
  w.beginObject();
  w.field("type", c.type);
  w.field("id", c.id);
  w.fieldOpt("name", c.name);
  w.fieldOpt("extra", c.extra);
  w.fieldOpt("extraSupported", c.extraSupported);
  w.fieldOpt("extraRequired", c.extraRequired);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const AddonManifestHints& h) {
  w.beginObject();
  w.fieldOpt("adult", h.adult);
  w.fieldOpt("p2p", h.p2p);
  w.fieldOpt("configurable", h.configurable);
  w.fieldOpt("configurationRequired", h.configurationRequired);
  w.endObject();
}

// resources, types, catalogs and behaviorHints use field, not fieldOpt, so they are handed to the
// writer even when empty.
void writeJson(json::JsonWriter& w, const AddonManifest& m) {
  w.beginObject();
  w.field("id", m.id);
  w.field("version", m.version);
  w.field("name", m.name);
  w.fieldOpt("description", m.description);
  w.field("resources", m.resources);
  w.field("types", m.types);
  w.fieldOpt("idPrefixes", m.idPrefixes);
  w.field("catalogs", m.catalogs);
  w.fieldOpt("addonCatalogs", m.addonCatalogs);
  w.fieldOpt("logo", m.logo);
  w.fieldOpt("background", m.background);
  w.fieldOpt("contactEmail", m.contactEmail);
  w.field("behaviorHints", m.behaviorHints);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const AddonSubtitle& s) {
  w.beginObject();
  w.fieldOpt("id", s.id);
  w.field("url", s.url);
  w.field("lang", s.lang);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const AddonStreamHints& h) {
  w.beginObject();
  w.fieldOpt("notWebReady", h.notWebReady);
  w.fieldOpt("bingeGroup", h.bingeGroup);
  w.fieldOpt("countryWhitelist", h.countryWhitelist);
  w.fieldOpt("filename", h.filename);
  w.fieldOpt("videoSize", h.videoSize);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const AddonStream& s) {
  w.beginObject();
  w.fieldOpt("url", s.url);
  w.fieldOpt("ytId", s.ytId);
  w.fieldOpt("infoHash", s.infoHash);
  // An optional, unlike the other numbers here, so index 0 stays distinct from no index.
  w.fieldOpt("fileIdx", s.fileIdx);
  w.fieldOpt("externalUrl", s.externalUrl);
  w.fieldOpt("name", s.name);
  w.fieldOpt("title", s.title);
  w.fieldOpt("description", s.description);
  w.fieldOpt("sources", s.sources);
  w.fieldOpt("subtitles", s.subtitles);
  w.field("behaviorHints", s.behaviorHints);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const AddonVideo& v) {
  w.beginObject();
  w.field("id", v.id);
  w.fieldOpt("title", v.title);
  // season and episode are plain integers starting at 0, so an absent number and a real 0 look the
  // same in the record.
  w.fieldOpt("season", v.season);
  w.fieldOpt("episode", v.episode);
  w.fieldOpt("released", v.released);
  w.fieldOpt("thumbnail", v.thumbnail);
  w.fieldOpt("overview", v.overview);
  w.fieldOpt("streams", v.streams);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const AddonMeta& m) {
  w.beginObject();
  w.field("id", m.id);
  w.field("type", m.type);
  w.field("name", m.name);
  w.fieldOpt("poster", m.poster);
  w.fieldOpt("posterShape", m.posterShape);
  w.fieldOpt("background", m.background);
  w.fieldOpt("logo", m.logo);
  w.fieldOpt("description", m.description);
  // These three are looseString records, so optLoose looks inside them for text to decide whether
  // they are written.
  optLoose(w, "releaseInfo", m.releaseInfo);
  optLoose(w, "year", m.year);
  optLoose(w, "imdbRating", m.imdbRating);
  w.fieldOpt("runtime", m.runtime);
  w.fieldOpt("released", m.released);
  w.fieldOpt("genres", m.genres);
  w.fieldOpt("genre", m.genre);
  w.fieldOpt("videos", m.videos);
  w.endObject();
}

// The checks run in a fixed order and the first failure is the one reported, so a manifest with
// neither id nor name is refused with "no id". The null test has to come first, as the rest
// dereference m.
Status validateManifest(const AddonManifest* m) {
  if (m == nullptr) return fail(addonInvalid("empty response"));
  if (text::trimSpace(m->id).empty()) return fail(addonInvalid("no id"));
  if (text::trimSpace(m->name).empty()) return fail(addonInvalid("no name"));
  // One resource with a name is enough; blank ones beside it are tolerated. An empty list gives
  // false and is refused.
  const bool named = std::any_of(m->resources.begin(), m->resources.end(),
                                 [](const AddonResource& r) { return !text::trimSpace(r.name).empty(); });
  if (!named) return fail(addonInvalid("declares no resources"));
  // Types on the manifest, or any catalog, settle the matter. Otherwise every resource must bring
  // its own: a lone bare "stream" is refused, while one listing "movie" passes. The check above
  // ensures at least one resource, so this loop never passes for want of elements.
  if (m->types.empty() && m->catalogs.empty()) {
    for (const auto& r : m->resources) {
      if (r.types.empty()) return fail(addonInvalid("declares no types"));
    }
  }
  return {};
}

}  // namespace tq::search
