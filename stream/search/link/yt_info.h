// The two records yt-dlp's single-JSON page description is read into, with
// yt-dlp's own member names. Missing members read as empty, zero or false;
// other members are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/json/node.h"
#include "platform/json/value.h"

namespace tq::search {

// One downloadable format.
struct ytFormat {
  std::string FormatID;  // "format_id"
  std::string Ext;
  std::string URL;
  int Width = 0, Height = 0;  // pixels
  double FPS = 0;
  std::string VCodec, ACodec;  // "none" means the side is absent
  int64_t Filesize = 0, FilesizeApprox = 0;  // bytes
  double TBR = 0, ABR = 0, VBR = 0;  // kbit/s: total, audio, video
  std::string Protocol;  // "https", "m3u8_native", "http_dash_segments", ...
  std::string FormatNote, Resolution, DynamicRange, Language;
  bool HasDRM = false;
  std::map<std::string, std::string> HTTPHeaders;  // headers the URL must be fetched with
  int AudioChannels = 0;
};

// The formats of a page that are read: far more than any site offers for
// one page (a video with many dubbed audio tracks has a couple of hundred).
// Those past it are counted, not read.
inline constexpr size_t kMaxFormats = 1000;
// The entries of a collection that are read: the ones its answer shows.
// Those past it are counted, not read.
inline constexpr size_t kCollectionItems = 60;

// A page, or one entry of a collection.
struct ytInfo {
  std::string Type;  // "_type": "video", "playlist", ...
  std::string ID, Title, Uploader, Channel, Extractor;
  double Duration = 0;  // seconds
  std::string Thumbnail, WebpageURL;
  bool IsLive = false;
  std::string LiveStatus;
  int AgeLimit = 0;
  std::vector<ytFormat> Formats;  // at most kMaxFormats
  // At most kCollectionItems, each read without its own formats and entries,
  // which nothing shows.
  std::vector<ytInfo> Entries;
  // A page with a single format may describe it at the top level.
  std::string Ext, URL, VCodec, ACodec;
  // Formats and entries the description lists past those read.
  size_t FormatsNotRead = 0;
  size_t EntriesNotRead = 0;

  size_t formatsListed() const { return Formats.size() + FormatsNotRead; }
  size_t entriesListed() const { return Entries.size() + EntriesNotRead; }
};

Status readJson(const json::Node& v, ytFormat& f);
Status readJson(const json::Node& v, ytInfo& info);

}  // namespace tq::search
