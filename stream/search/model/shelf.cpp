/*
 * Turns shelf records into JSON objects, writing members in a fixed order. A row nests its entries
 * under "items", while optional members go through fieldOpt and are left out when empty.
 */
#include "search/model/shelf.h"

namespace tq::search {

using tq::json::JsonWriter;

void writeJson(JsonWriter& w, const discoverItm& it) {
  w.beginObject();
  w.field("title", it.title);
  w.field("year", it.year);
  w.fieldOpt("poster", it.poster);
  w.fieldOpt("backdrop", it.backdrop);
  w.fieldOpt("overview", it.overview);
  // Zero is the empty value here, so a rating of exactly 0 is left out like a missing one.
  w.fieldOpt("rating", it.rating);
  w.field("mediaType", it.mediaType);
  w.fieldOpt("play", it.play);
  w.fieldOpt("state", it.state);
  w.fieldOpt("source", it.source);
  w.fieldOpt("external", it.external);
  w.endObject();
}

void writeJson(JsonWriter& w, const discoverRow& r) {
  w.beginObject();
  w.field("title", r.title);
  w.field("key", r.key);
  w.field("items", r.items);
  w.endObject();
}

void writeJson(JsonWriter& w, const indexerState& s) {
  w.beginObject();
  w.field("configured", s.configured);
  w.field("reachable", s.reachable);
  w.fieldOpt("detail", s.detail);
  w.endObject();
}

}  // namespace tq::search
