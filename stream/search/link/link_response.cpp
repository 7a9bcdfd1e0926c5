/*
 * Turns what yt-dlp reported about a link into the resolve answer and its JSON. A caller tells
 * with isCollection which of the two builders fits: one lists the entries of a collection, the
 * other describes a single item from formats already prepared and a chosen index. The single
 * builder also asks formatNotes for the sentences that explain the limits of those formats to the
 * visitor.
 */
#include "search/link/link_response.h"

#include <algorithm>

#include <fmt/format.h>

namespace tq::search {

void writeJson(json::JsonWriter& w, const linkItem& item) {
  w.beginObject();
  w.field("title", item.title);
  w.field("url", item.url);
  w.fieldOpt("thumbnail", item.thumbnail);
  w.fieldOpt("duration", item.duration);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const linkResponse& r) {
  w.beginObject();
  w.field("kind", r.kind);
  w.field("source", r.source);
  w.fieldOpt("extractor", r.extractor);
  w.field("title", r.title);
  w.fieldOpt("uploader", r.uploader);
  w.fieldOpt("duration", r.duration);
  w.fieldOpt("thumbnail", r.thumbnail);
  w.fieldOpt("isLive", r.isLive);
  w.fieldOpt("ageLimit", r.ageLimit);
  w.fieldOpt("formats", r.formats);
  // An index into formats, so 0 is a real choice; a collection carries -1.
  w.field("best", r.best);
  w.fieldOpt("items", r.items);
  w.fieldOpt("notes", r.notes);
  w.endObject();
}

// Entries alone do not make a collection: an item that has formats as well counts as single unless
// its type is "playlist".
bool isCollection(const ytInfo& info) {
  return info.Type == "playlist" || (!info.Entries.empty() && info.Formats.empty());
}

linkResponse collectionResponse(const std::string& link, const ytInfo& info) {
  linkResponse r;
  r.kind = "collection";
  r.source = link;
  r.extractor = info.Extractor;
  r.title = info.Title.empty() ? "Collection" : info.Title;
  r.best = -1;
  // The limit applies to entries looked at, not to items kept: one without any address is skipped
  // and no later entry takes its place.
  const size_t shown = std::min(info.Entries.size(), kCollectionItems);
  for (size_t i = 0; i < shown; ++i) {
    const ytInfo& e = info.Entries[i];
    std::string address = !e.WebpageURL.empty() ? e.WebpageURL : e.URL;
    if (address.empty()) continue;
    linkItem item;
    // The title falls back to the ID and then to the address, so it has to be chosen before the
    // address is moved away on the next step.
    item.title = !e.Title.empty() ? e.Title : !e.ID.empty() ? e.ID : address;
    item.url = std::move(address);
    item.thumbnail = e.Thumbnail;
    item.duration = e.Duration;
    r.items.push_back(std::move(item));
  }
  // Compares the listed total, not the number of items built, so skipped entries alone never cause
  // this note.
  if (info.entriesListed() > kCollectionItems) {
    r.notes.push_back(
        fmt::format("that link holds {} items \u2014 showing the first {}", info.entriesListed(), kCollectionItems));
  }
  return r;
}

linkResponse singleResponse(const std::string& link, const ytInfo& info, std::vector<linkFormat> formats, int best) {
  linkResponse r;
  r.source = link;
  r.extractor = info.Extractor;
  r.title = !info.Title.empty() ? info.Title : !info.ID.empty() ? info.ID : "Untitled";
  r.uploader = !info.Uploader.empty() ? info.Uploader : info.Channel;
  r.duration = info.Duration;
  r.thumbnail = info.Thumbnail;
  r.isLive = info.IsLive || info.LiveStatus == "is_live";
  r.ageLimit = info.AgeLimit;
  // An empty format list has no video and is therefore reported as "audio".
  const bool anyVideo = std::any_of(formats.begin(), formats.end(), [](const linkFormat& f) { return f.HasVideo; });
  r.kind = anyVideo ? "video" : "audio";
  // The notes have to be made before the formats are moved into the answer.
  r.notes = formatNotes(formats, best);
  r.formats = std::move(formats);
  r.best = best;
  return r;
}

// Counts everything in one pass, then adds the notes in a fixed order. The counts overlap: a
// format that is both segmented and of guessed size appears in two notes. For an empty list with
// best at -1, the only note is the one saying that nothing has both picture and sound.
std::vector<std::string> formatNotes(const std::vector<linkFormat>& formats, int best) {
  int joined = 0, silent = 0, streaming = 0, estimated = 0, tallestWithSound = 0;
  for (const linkFormat& f : formats) {
    const int cls = formatClass(f);
    if (f.Muxed) ++joined;
    if (cls == 3) ++silent;
    // Only classes 0 and 1 count as having sound here. With a class 1 format at 720 and a class 3
    // format at 1080, the note on silent tracks names 720p as the highest with sound.
    if ((cls == 0 || cls == 1) && f.Height > tallestWithSound) tallestWithSound = f.Height;
    if (f.Streaming) ++streaming;
    if (f.BytesGuessed) ++estimated;
  }
  std::vector<std::string> notes;
  if (joined > 0) {
    notes.push_back(fmt::format("This network serves picture and sound as separate tracks. {} of these are joined back "
                                "together as they download, so what you save has both.",
                                joined));
  }
  if (silent > 0) {
    std::string s = fmt::format(
        "{} carry no audio track and could not be paired with one \u2014 they are marked, and none of them is the "
        "default.",
        silent);
    // Zero means no format with sound gave a height, so the sentence is left out.
    if (tallestWithSound > 0) s += fmt::format(" The highest quality with sound is {}p.", tallestWithSound);
    notes.push_back(std::move(s));
  }
  if (streaming > 0) {
    notes.push_back(fmt::format(
        "{} are segmented streams (HLS/DASH) \u2014 they play here, but they are not a single file you can save.",
        streaming));
  }
  if (estimated > 0) {
    notes.push_back(fmt::format(
        "{} sizes are marked ~ because that network would not tell us and the file would not answer a size request.",
        estimated));
  }
  // This range check also guards the indexing in the branch below, so it has to come first.
  if (best < 0 || best >= static_cast<int>(formats.size())) {
    notes.push_back(
        "Nothing here has both picture and sound in one file, and this server cannot join them. Pick a video track "
        "and an audio track and join them yourself.");
  } else if (formats[best].HasVideo && !formats[best].AudioKnown) {
    notes.push_back(
        "This network does not report codecs, so we cannot promise the audio track is there \u2014 it almost always "
        "is.");
  }
  return notes;
}

}  // namespace tq::search
