/*
 * Maps the archive's JSON replies onto the plain records field by field, then answers from a
 * decoded item whether it may only be streamed. The item reader relies on the metadata and file
 * readers for its nested parts, and sifts files while decoding.
 */
#include "search/linear/archive_records.h"

#include "platform/json/decode.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "search/archive/body_limit.h"
#include "search/linear/archive_linear.h"

namespace tq::search {

Status readJson(const json::Node& v, archiveLinearDoc& d) {
  return json::ObjectReader(v)
      .field("identifier", d.identifier)
      .field("title", d.title)
      .field("year", d.year)
      .field("downloads", d.downloads)
      .field("licenseurl", d.licenseurl)
      .field("collection", d.collection)
      .done();
}

Status readJson(const json::Node& v, archiveMetaFile& f) {
  return json::ObjectReader(v).field("name", f.name).field("format", f.format).field("length", f.length).done();
}

Status readJson(const json::Node& v, archiveLinearMetadata& m) {
  return json::ObjectReader(v)
      .field("identifier", m.identifier)
      .field("title", m.title)
      .field("mediatype", m.mediatype)
      .field("licenseurl", m.licenseurl)
      .field("date", m.date)
      .field("year", m.year)
      .field("collection", m.collection)
      .field("access-restricted-item", m.accessRestricted)
      .done();
}

Status readJson(const json::Node& v, archiveLinearMeta& m) {
  // Tests that a rank exists, not its value, so a rank of zero would still count as playable.
  auto playable = [](const archiveMetaFile& f) { return archiveLinearPlayableRank(f).has_value(); };
  return json::ObjectReader(v)
      .field("metadata", m.metadata)
      .field("files", json::capped(m.files, kArchiveMaxFiles, playable, &m.filesLeft))
      .field("error", m.error)
      .done();
}

bool archiveLinearMeta::streamOnly() const {
  // One matching collection settles the answer, even if the restricted field says false.
  for (const auto& c : jsonStrings(metadata.collection)) {
    if (text::equalFold(text::trimSpace(c), "stream_only")) return true;
  }
  // The raw value may have either shape: " TRUE " gives true, while "1", a JSON number or null
  // gives false.
  const json::Value& restricted = metadata.accessRestricted;
  if (restricted.isBool()) return restricted.boolean();
  if (restricted.isString()) return text::equalFold(text::trimSpace(restricted.str()), "true");
  return false;
}

}  // namespace tq::search
