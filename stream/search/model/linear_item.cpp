/*
 * Writes a channel library item as one flat JSON object, and derives the key that groups episodes
 * into a series.
 */
#include "search/model/linear_item.h"

#include "platform/text/strings.h"

namespace tq::search {

void writeJson(json::JsonWriter& w, const LinearItem& item) {
  w.beginObject();
  writeMediaItemMembers(w, item);
  w.field("durationSeconds", item.durationSeconds);
  w.fieldOpt("genres", item.genres);
  w.fieldOpt("network", item.network);
  w.fieldOpt("collection", item.collection);
  w.fieldOpt("rating", item.rating);
  w.fieldOpt("seriesId", item.seriesId);
  w.fieldOpt("libraryId", item.libraryId);
  w.endObject();
}

std::string seriesKey(const LinearItem& item) {
  const std::string_view series = text::trimSpace(item.seriesId);
  // The prefixes keep the kinds of key apart: a series id "lost" and a subtitle "lost" give
  // "s:lost" and "n:lost", two groups.
  if (!series.empty()) return "s:" + std::string(series);
  const std::string_view name = text::trimSpace(item.Subtitle);
  // A subtitle without a season or episode number is not taken as a series name, so such an item
  // stands alone.
  if ((item.Season > 0 || item.Episode > 0) && !name.empty()) return "n:" + text::toLower(name);
  return "one:" + item.CanonicalID;
}

}  // namespace tq::search
