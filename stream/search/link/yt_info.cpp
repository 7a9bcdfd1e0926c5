#include "search/link/yt_info.h"

#include "platform/json/decode.h"

namespace tq::search {

Status readJson(const json::Node& v, ytFormat& f) {
  // yt-dlp writes "maybe" for a format whose DRM it has yet to test; only a
  // plain true marks it, and the word must not break the whole description.
  json::Value drm;
  auto st = json::ObjectReader(v)
      .field("format_id", f.FormatID)
      .field("ext", f.Ext)
      .field("url", f.URL)
      .field("width", f.Width)
      .field("height", f.Height)
      .field("fps", f.FPS)
      .field("vcodec", f.VCodec)
      .field("acodec", f.ACodec)
      .field("filesize", f.Filesize)
      .field("filesize_approx", f.FilesizeApprox)
      .field("tbr", f.TBR)
      .field("abr", f.ABR)
      .field("vbr", f.VBR)
      .field("protocol", f.Protocol)
      .field("format_note", f.FormatNote)
      .field("resolution", f.Resolution)
      .field("dynamic_range", f.DynamicRange)
      .field("language", f.Language)
      .field("has_drm", drm)
      .field("http_headers", f.HTTPHeaders)
      .field("audio_channels", f.AudioChannels)
      .done();
  if (!st) return st;
  if (!drm.isNull()) f.HasDRM = drm.isBool() && drm.boolean();
  return {};
}

namespace {

// The members of a page that are not lists, in declaration order; a page
// adds its formats and entries between them.
template <class Lists>
Status readPage(const json::Node& v, ytInfo& info, Lists&& lists) {
  json::ObjectReader r(v);
  r.field("_type", info.Type)
      .field("id", info.ID)
      .field("title", info.Title)
      .field("uploader", info.Uploader)
      .field("channel", info.Channel)
      .field("extractor", info.Extractor)
      .field("duration", info.Duration)
      .field("thumbnail", info.Thumbnail)
      .field("webpage_url", info.WebpageURL)
      .field("is_live", info.IsLive)
      .field("live_status", info.LiveStatus)
      .field("age_limit", info.AgeLimit);
  lists(r);
  return r.field("ext", info.Ext).field("url", info.URL).field("vcodec", info.VCodec).field("acodec", info.ACodec).done();
}

// One entry of a collection: what its answer shows of it.
struct ytEntry {
  ytInfo info;
};
Status readJson(const json::Node& v, ytEntry& e) {
  return readPage(v, e.info, [](json::ObjectReader&) {});
}

}  // namespace

Status readJson(const json::Node& v, ytInfo& info) {
  std::vector<ytEntry> entries;
  json::ListTally formatsTally, entriesTally;
  auto formats = json::capped(info.Formats, kMaxFormats, json::KeepAll{}, &formatsTally);
  auto shown = json::capped(entries, kCollectionItems, json::KeepAll{}, &entriesTally);
  Status st = readPage(v, info, [&](json::ObjectReader& r) { r.field("formats", formats).field("entries", shown); });
  if (!st) return st;
  info.Entries.clear();
  for (ytEntry& e : entries) info.Entries.push_back(std::move(e.info));
  info.FormatsNotRead = formatsTally.cut;
  info.EntriesNotRead = entriesTally.cut;
  return {};
}

}  // namespace tq::search
