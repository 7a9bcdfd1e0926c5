/*
 * Writes an item as a JSON object and derives the key under which items of one series fall
 * together. Both only read the item they are given.
 */
#include "search/linear/item.h"

#include "platform/text/strings.h"

namespace tq::search {

void writeJson(json::JsonWriter& w, const LinearItem& item) {
  w.beginObject();
  w.field("canonicalId", item.CanonicalID);
  w.field("domain", item.Domain);
  w.field("type", item.Type);
  w.field("title", item.Title);
  w.fieldOpt("subtitle", item.Subtitle);
  w.fieldOpt("year", item.Year);
  w.fieldOpt("overview", item.Overview);
  w.fieldOpt("artwork", item.Artwork);
  w.field("providerId", item.ProviderID);
  w.fieldOpt("providerItemId", item.ProviderItemID);
  w.fieldOpt("state", item.State);
  w.fieldOpt("season", item.Season);
  w.fieldOpt("episode", item.Episode);
  w.field("durationSeconds", item.durationSeconds);
  w.fieldOpt("genres", item.genres);
  w.fieldOpt("network", item.network);
  w.fieldOpt("collection", item.collection);
  w.fieldOpt("rating", item.rating);
  w.fieldOpt("seriesId", item.seriesId);
  w.fieldOpt("libraryId", item.libraryId);
  w.endObject();
}

// The prefixes keep the three kinds of key from colliding. A series id is used as spelled, while a
// name is lowercased, so "Lost" and "LOST" with a season or episode number both give "n:lost".
// With both numbers at 0 the subtitle is not taken for a series name, and the item stands alone
// under its canonical id.
std::string seriesKey(const LinearItem& item) {
  const std::string_view series = text::trimSpace(item.seriesId);
  if (!series.empty()) return "s:" + std::string(series);
  const std::string_view name = text::trimSpace(item.Subtitle);
  if ((item.Season > 0 || item.Episode > 0) && !name.empty()) return "n:" + text::toLower(name);
  return "one:" + item.CanonicalID;
}

}  // namespace tq::search
