/*
 * Serialises a link failure as one flat JSON object through the caller's writer, members in fixed
 * order.
 */
#include "search/link/resolve_error.h"

namespace tq::search {

void writeJson(json::JsonWriter& w, const resolveError& e) {
  w.beginObject();
  w.field("code", e.Code);
  w.field("error", e.Message);
  w.field("extractor", e.Extractor);
  w.field("upstream", e.Upstream);
  w.endObject();
}

}  // namespace tq::search
