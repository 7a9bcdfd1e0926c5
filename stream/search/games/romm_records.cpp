/*
 * Fills the RomM record structs from JSON nodes, one readJson overload per struct. Nested members
 * go to the overload for their own type, so a page leads to rommRom and from there to the private
 * metadatum helper. The helper types serve only while a ROM is read; rommRom keeps just the text
 * of the date.
 */
#include "search/games/romm_records.h"

#include "platform/json/decode.h"
#include "search/games/romm_client.h"

namespace tq::search {

namespace {

// A release date kept as its literal: RomM sends seconds as a JSON number;
// a number in a text is taken as that text, as a JSON number type would.
struct releaseDate {
  std::string text;
};
// Null leaves the text as it was, which is empty for a fresh record. A number is copied as its
// literal, so 1.50 stays "1.50" instead of passing through a floating-point type; anything else
// goes to the string reader, whose status is returned.
tq::Status readJson(const tq::json::Node& v, releaseDate& d) {
  if (v.isNull()) return {};
  if (v.isNumber()) {
    d.text = std::string(v.numberText());
    return {};
  }
  return tq::json::readJson(v, d.text);
}

struct metadatum {
  releaseDate first_release_date;
};
tq::Status readJson(const tq::json::Node& v, metadatum& m) {
  return tq::json::ObjectReader(v).field("first_release_date", m.first_release_date).done();
}

}  // namespace

tq::Status readJson(const tq::json::Node& v, rommHeartbeat::system& s) {
  return tq::json::ObjectReader(v)
      .field("VERSION", s.VERSION)
      .field("SHOW_SETUP_WIZARD", s.SHOW_SETUP_WIZARD)
      .done();
}

tq::Status readJson(const tq::json::Node& v, rommHeartbeat& h) {
  return tq::json::ObjectReader(v).field("SYSTEM", h.SYSTEM).done();
}

tq::Status readJson(const tq::json::Node& v, rommRom& rom) {
  // The date sits one level down on the wire but flat in rommRom, so it is read into a local and
  // moved over at the end.
  metadatum meta;
  auto st = tq::json::ObjectReader(v)
                .field("id", rom.id)
                .field("name", rom.name)
                .field("fs_name_no_ext", rom.fs_name_no_ext)
                .field("fs_name", rom.fs_name)
                .field("platform_slug", rom.platform_slug)
                .field("platform_display_name", rom.platform_display_name)
                .field("summary", rom.summary)
                .field("regions", tq::json::capped(rom.regions, 1))  // only the first is shown
                .field("revision", rom.revision)
                .field("url_cover", rom.url_cover)
                .field("path_cover_large", rom.path_cover_large)
                .field("path_cover_small", rom.path_cover_small)
                .field("missing_from_fs", rom.missing_from_fs)
                .field("metadatum", meta)
                .done();
  if (!st) return st;
  rom.first_release_date = std::move(meta.first_release_date.text);
  return {};
}

tq::Status readJson(const tq::json::Node& v, rommRomsPage& page) {
  return tq::json::ObjectReader(v)
      .field("items", tq::json::capped(page.items, kGameListCap, tq::json::KeepAll{}, &page.itemsLeftOut))
      .done();
}

}  // namespace tq::search
