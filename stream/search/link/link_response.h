// The success answer of the resolve route: what a pasted page holds, either
// the formats of one video or sound (each with its label, size and media
// address, one of them the default) or the entries of a collection, with the
// sentences that explain what the visitor sees. Pure functions; the formats
// arrive already probed, paired and signed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "platform/json/writer.h"
#include "search/link/formats.h"
#include "search/link/yt_info.h"

namespace tq::search {

// One entry of a collection.
struct linkItem {
  std::string title;
  std::string url;
  std::string thumbnail;  // left out when empty
  double duration = 0;    // seconds; left out when 0
};

struct linkResponse {
  std::string kind;       // "video", "audio" or "collection"
  std::string source;     // the pasted link, trimmed
  std::string extractor;  // left out when empty
  std::string title;
  std::string uploader;  // left out when empty
  double duration = 0;   // seconds; left out when 0
  std::string thumbnail;  // left out when empty
  bool isLive = false;    // left out when false
  int ageLimit = 0;       // left out when 0
  std::vector<linkFormat> formats;  // left out when empty
  int best = -1;                    // index into formats, -1 for none; always written
  std::vector<linkItem> items;      // left out when empty
  std::vector<std::string> notes;   // left out when empty
  // Not written: when its earliest media address expires on the wall clock
  // (nothing when it carries none), for the result cache.
  std::optional<SystemTime> mediaExpires;
};

void writeJson(json::JsonWriter& w, const linkItem& item);
void writeJson(json::JsonWriter& w, const linkResponse& r);

// A playlist, or a description with entries and no formats.
bool isCollection(const ytInfo& info);

// The first 60 entries as items (an entry with neither page nor own address
// is skipped but still counts), with a note when there were more. A
// collection has no formats, so its default is -1.
linkResponse collectionResponse(const std::string& link, const ytInfo& info);

// One video or sound: the description's title (else its id, else
// "Untitled"), uploader (else channel), live flag, kind from the formats, and
// the notes of formatNotes.
linkResponse singleResponse(const std::string& link, const ytInfo& info, std::vector<linkFormat> formats, int best);

// The explanatory sentences for a list of formats and its default, in a
// fixed order: joined tracks, silent pictures, segmented streams, estimated
// sizes, then either "nothing playable with sound" or the codec caveat.
std::vector<std::string> formatNotes(const std::vector<linkFormat>& formats, int best);

}  // namespace tq::search
