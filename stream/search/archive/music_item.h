// The music item reader behind /api/music/item: one Internet Archive audio
// item as an album a browser or television can play at once, with its facts
// and one track per song in the most preferred audio format the archive has
// derived. Every request reads the item's metadata again; nothing is cached.
//
// Thread-safety: a musicReader is built once at start and then only read; its
// HTTP client is safe for concurrent use, so any number of requests may share
// it. The free functions are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/answer_builds.h"
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/node.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "search/archive/archive.h"

namespace tq::search {

// One file of an item as the metadata lists it.
struct musicMetaFile {
  std::string name;    // the path inside the item
  std::string format;  // the archive's format name ("VBR MP3", "Flac", ...)
  flexString title;
  flexString track;
  flexString length;
  flexString album;
  flexString artist;
  flexString creator;
  std::string size;
};

// The item-level facts; the raw members are read a second time with
// jsonStrings or archiveYear, since the archive sends them in several shapes.
struct musicMetaFields {
  std::string identifier;
  flexString title;
  json::Value creator;
  flexString mediatype;
  flexString date;
  json::Value year;
  flexString venue;
  flexString coverage;
  flexString licenseurl;
  json::Value language;
  json::Value collection;
  json::Value accessRestricted;  // "access-restricted-item"
};

// The archive's item-metadata answer. Only files that can become a track
// (a name, and a format of the music formats) are kept as it is read, at
// most kArchiveMaxFiles of them; `filesLeft` says what was left out.
struct musicMetadata {
  musicMetaFields metadata;
  std::vector<musicMetaFile> files;
  std::string error;  // the archive's own error message
  json::ListTally filesLeft;
};

Status readJson(const json::Node& v, musicMetaFile& f);
Status readJson(const json::Node& v, musicMetaFields& m);
Status readJson(const json::Node& v, musicMetadata& m);

// One playable track.
struct musicTrack {
  int64_t number = 0;
  std::string title;
  std::string artist;
  std::string album;
  int64_t durationSeconds = 0;
  std::string url;
  std::string mimeType;
  std::string format;
  int64_t sizeBytes = 0;  // -1 when the archive states no readable size
  std::string file;       // the name inside the item, as the archive sent it
};

// The answer of /api/music/item.
struct musicItem {
  std::string id;
  std::string domain = "music";
  std::string type = "album";
  std::string form = "release";
  std::string title;
  std::string artist;
  std::string album;
  int64_t year = 0;
  std::string date;
  std::string venue;
  std::string place;
  std::string artwork;
  std::string details;
  std::string licence;
  std::string language;
  std::string source;
  bool downloadable = false;
  std::vector<musicTrack> tracks;  // written as [] when empty, never left out
  int64_t totalSeconds = 0;
  std::string reason;  // why nothing or little could be shown
};

void writeJson(json::JsonWriter& w, const musicTrack& t);
void writeJson(json::JsonWriter& w, const musicItem& m);

// The reasons an item shows less than it could.
inline constexpr std::string_view kMusicNoAnswer =
    "the Internet Archive did not answer for this item, so what is in it is unknown.";
inline constexpr std::string_view kMusicNoItem = "the Internet Archive has no item with this identifier.";
inline constexpr std::string_view kMusicNoAudio =
    "this item holds nothing a browser can play -- the Internet Archive has derived no audio for it.";

// The preference rank and MIME type of an audio format (trimmed, compared
// lower-cased); nullptr for a format that cannot become a track.
struct musicFormat {
  std::string_view name;
  int rank;
  std::string_view mime;
};
const musicFormat* musicFormatOf(std::string_view format);

// True when the item may only be streamed: it sits in the stream_only
// collection, or access-restricted-item is true (as a boolean or the text).
bool streamOnly(const musicMetadata& m);

// The name without the extension of its last path element, lower-cased, so
// one song's MP3, FLAC and Ogg files share a key while disc1/x and disc2/x
// do not.
std::string musicTrackKey(std::string_view name);

// A title from a file name: its last path element without extension, "_" as
// blanks, a leading track number ("01", "01.", "1-") dropped when more words
// follow.
std::string musicTitleFromName(std::string_view name);

// "3/12" -> 3, "7" -> 7; empty, unreadable or negative -> 0.
int64_t musicTrackNumber(std::string_view text);

// The album every track with an album agrees on (ignoring letter case, the
// first one's spelling), or "" when two differ or none has one.
std::string musicAlbumOf(const std::vector<musicTrack>& tracks);

// Where the archive is and how the reader introduces itself to it.
struct musicReaderSettings {
  std::string base;       // the archive's base address, ending in "/"
  std::string userAgent;  // the archive User-Agent
  std::chrono::nanoseconds timeout = std::chrono::seconds(12);  // whole request
  // The bound an item's metadata is read and its answer encoded under
  // (null: none).
  http::AnswerBuilds* builds = nullptr;
};

class musicReader {
 public:
  explicit musicReader(musicReaderSettings settings);
  musicReader(const musicReader&) = delete;
  musicReader& operator=(const musicReader&) = delete;

  // /api/music/item?id=...: 400 without a usable identifier (a bare one, an
  // item or download address on the base address's host, or "ia:ID"), else
  // 200 with the item, whatever happened while reading it. Any method. The
  // metadata is fetched without a place of the builds' bound; reading it
  // takes one when it is large.
  void handleMusicItem(http::ResponseWriter& w, http::Request& r);

  // The whole item; never fails (a failure becomes the reason).
  musicItem Resolve(const ContextPtr& ctx, std::string_view id);

  // One item-metadata request under a 12-second deadline. Transport failures
  // come back as they are; a failing status, an undecodable body and the
  // archive's own error message are errors naming the identifier.
  Result<musicMetadata> metadata(const ContextPtr& ctx, std::string_view id);

  // The playable tracks of the files, one per track key in the order keys
  // first appear, then numbered tracks first by number.
  std::vector<musicTrack> musicTracks(std::string_view id, const std::vector<musicMetaFile>& files) const;

  const std::string& metadataBase() const { return metadataBase_; }
  const std::string& downloadBase() const { return downloadBase_; }
  const std::string& detailsBase() const { return detailsBase_; }

 private:
  // metadata() in its two steps: the fetch, then the reading of its body.
  Result<std::string> metadataText(const ContextPtr& ctx, std::string_view id);
  static Result<musicMetadata> readMetadata(std::string_view id, std::string_view text);
  // Resolve() of what metadata() gave.
  musicItem itemOf(std::string_view id, const Result<musicMetadata>& read) const;

  const std::string base_;
  const std::string host_;  // item addresses are recognised on it
  const std::string userAgent_;
  const std::string metadataBase_;
  const std::string downloadBase_;
  const std::string detailsBase_;
  http::HttpClient client_;
  http::AnswerBuilds* const builds_;
};

}  // namespace tq::search
