/*
 * Writes the stream records as JSON objects with members in a fixed order, passing mimeType and
 * offsetSeconds through the writer's optional form.
 */
#include "search/model/stream_source.h"

namespace tq::search {

void writeJson(json::JsonWriter& w, const StreamSource& s) {
  w.beginObject();
  w.field("url", s.url);
  w.fieldOpt("mimeType", s.mimeType);
  w.field("directPlay", s.directPlay);
  w.field("seekable", s.seekable);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const StreamOptions& o) {
  w.beginObject();
  w.fieldOpt("offsetSeconds", o.offsetSeconds);
  w.endObject();
}

}  // namespace tq::search
