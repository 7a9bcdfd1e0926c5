/*
 * Turns the archive's metadata answer for one item into an album with playable tracks, and serves
 * it as JSON. A request is reduced to an identifier, its metadata text is fetched, decoded and
 * checked for the archive's own error, and itemOf builds the answer from the result. The handler
 * and Resolve both end in itemOf, which takes a failure as readily as metadata, so a failed read
 * still yields an item carrying a reason. Tracks come from grouping files by path without
 * extension and keeping the best-ranked format of each group. The item's album and total length
 * are worked out from the finished tracks, so they must come after them.
 */
#include "search/archive/music_item.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "platform/json/decode.h"
#include "platform/sys/number.h"
#include "platform/text/strings.h"
#include "platform/url/escape.h"
#include "platform/url/url.h"
#include "search/archive/archive_files.h"
#include "search/archive/body_limit.h"
#include "search/archive/linear_duration.h"
#include "search/archive/music.h"
#include "search/archive/names.h"
#include "search/archive/pages.h"
#include "search/base/json_reply.h"

namespace tq::search {

namespace {

// Names must stay lower case, because musicFormatOf lower-cases what it looks up and compares
// exactly. The lower rank wins when musicTracks finds one song in several formats, so a new row
// needs a rank that fits the order of preference.
constexpr std::array<musicFormat, 7> kMusicFormats{{
    {"vbr mp3", 0, "audio/mpeg"},
    {"128kbps mp3", 1, "audio/mpeg"},
    {"64kbps mp3", 2, "audio/mpeg"},
    {"mp3", 3, "audio/mpeg"},
    {"ogg vorbis", 4, "audio/ogg"},
    {"24bit flac", 5, "audio/flac"},
    {"flac", 6, "audio/flac"},
}};

std::string trimmed(std::string_view s) { return std::string(text::trimSpace(s)); }

// Empty text is not a number, so a word such as "--", which is empty once its punctuation is
// stripped, is not taken for a track number.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host of the archive's base address, on which pasted item and
// download addresses are recognised.
std::string hostOf(std::string_view base) {
  auto u = url::parse(base);
  return u ? u->host : std::string();
}

// The extension of a path's last element, from its last "." ("" when none).
size_t extensionStart(std::string_view name) {
  // The result is an index, and the full length when there is no extension, so substr(0, result)
  // then keeps the whole name. A dot before the last slash belongs to a folder: "disc.1/song" has
  // no extension.
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return name.size();
  return dot;
}

// The file that stays fills what it lacks from the other file of its track.
void fillFrom(musicMetaFile& keep, const musicMetaFile& other) {
  // Name, format and size are not copied, since they describe the particular file that is kept.
  // Emptiness is tested on the raw value, so a field holding only blanks counts as filled.
  for (auto [mine, theirs] : {std::pair{&keep.title, &other.title}, std::pair{&keep.track, &other.track},
                              std::pair{&keep.album, &other.album}, std::pair{&keep.artist, &other.artist},
                              std::pair{&keep.creator, &other.creator}, std::pair{&keep.length, &other.length}}) {
    if (mine->value.empty()) mine->value = theirs->value;
  }
}

http::ClientOptions clientOptions(std::chrono::nanoseconds timeout) {
  http::ClientOptions o;
  o.timeout = timeout;
  return o;
}

}  // namespace

Status readJson(const json::Node& v, musicMetaFile& f) {
  return json::ObjectReader(v)
      .field("name", f.name)
      .field("format", f.format)
      .field("title", f.title)
      .field("track", f.track)
      .field("length", f.length)
      .field("album", f.album)
      .field("artist", f.artist)
      .field("creator", f.creator)
      .field("size", f.size)
      .done();
}

Status readJson(const json::Node& v, musicMetaFields& m) {
  return json::ObjectReader(v)
      .field("identifier", m.identifier)
      .field("title", m.title)
      .field("creator", m.creator)
      .field("mediatype", m.mediatype)
      .field("date", m.date)
      .field("year", m.year)
      .field("venue", m.venue)
      .field("coverage", m.coverage)
      .field("licenseurl", m.licenseurl)
      .field("language", m.language)
      .field("collection", m.collection)
      .field("access-restricted-item", m.accessRestricted)
      .done();
}

Status readJson(const json::Node& v, musicMetadata& m) {
  // These are the same two tests musicTracks applies, so a file dropped while decoding could not
  // have become a track. Change both places together.
  auto playable = [](const musicMetaFile& f) {
    return !text::trimSpace(f.name).empty() && musicFormatOf(f.format) != nullptr;
  };
  return json::ObjectReader(v)
      .field("metadata", m.metadata)
      .field("files", json::capped(m.files, kArchiveMaxFiles, playable, &m.filesLeft))
      .field("error", m.error)
      .done();
}

void writeJson(json::JsonWriter& w, const musicTrack& t) {
  w.beginObject();
  w.fieldOpt("number", t.number);
  w.field("title", t.title);
  w.fieldOpt("artist", t.artist);
  w.fieldOpt("album", t.album);
  w.fieldOpt("durationSeconds", t.durationSeconds);
  w.field("url", t.url);
  w.field("mimeType", t.mimeType);
  w.fieldOpt("format", t.format);
  w.fieldOpt("sizeBytes", t.sizeBytes);
  w.field("file", t.file);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const musicItem& m) {
  w.beginObject();
  w.field("id", m.id);
  w.field("domain", m.domain);
  w.field("type", m.type);
  w.field("form", m.form);
  w.field("title", m.title);
  w.fieldOpt("artist", m.artist);
  w.fieldOpt("album", m.album);
  w.fieldOpt("year", m.year);
  w.fieldOpt("date", m.date);
  w.fieldOpt("venue", m.venue);
  w.fieldOpt("place", m.place);
  w.fieldOpt("artwork", m.artwork);
  w.field("details", m.details);
  w.fieldOpt("licence", m.licence);
  w.fieldOpt("language", m.language);
  w.fieldOpt("source", m.source);
  w.field("downloadable", m.downloadable);
  w.field("tracks", m.tracks);
  w.fieldOpt("totalSeconds", m.totalSeconds);
  w.fieldOpt("reason", m.reason);
  w.endObject();
}

const musicFormat* musicFormatOf(std::string_view format) {
  // " VBR MP3 " finds "vbr mp3" at rank 0, while a name that merely contains a known one finds
  // nothing. The pointer leads into the constant table, so callers may keep it.
  const std::string key = text::toLower(text::trimSpace(format));
  for (const auto& f : kMusicFormats) {
    if (f.name == key) return &f;
  }
  return nullptr;
}

// Either sign is enough, and the collection is looked at first. An access value that is missing,
// or neither text nor boolean, counts as unrestricted.
bool streamOnly(const musicMetadata& m) {
  for (const auto& c : jsonStrings(m.metadata.collection)) {
    if (text::equalFold(c, "stream_only")) return true;
  }
  const json::Value& restricted = m.metadata.accessRestricted;
  if (restricted.isString()) return text::equalFold(text::trimSpace(restricted.str()), "true");
  if (restricted.isBool()) return restricted.boolean();
  return false;
}

std::string musicTrackKey(std::string_view name) { return text::toLower(name.substr(0, extensionStart(name))); }

std::string musicTitleFromName(std::string_view name) {
  std::string_view last = name;
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  last = last.substr(0, extensionStart(last));
  const std::string spaced = text::replaceAll(last, "_", " ");
  const auto words = text::fields(spaced);
  // "disc1/01._Blue_Moon.mp3" has become "01. Blue Moon" here; "01." strips to "01", so the title
  // is "Blue Moon". "1999.mp3" keeps "1999", as dropping its only word would leave no title, and
  // "01-Blue.mp3" stays whole because it is one word.
  if (words.size() >= 2 && allDigits(text::trimRight(text::trimLeft(words[0], ".-"), ".-"))) {
    return text::join(std::vector<std::string_view>(words.begin() + 1, words.end()), " ");
  }
  return trimmed(spaced);
}

int64_t musicTrackNumber(std::string_view raw) {
  std::string_view s = text::trimSpace(raw);
  if (s.empty()) return 0;
  // The search starts at the second character, so a leading slash is no separator: "/12" stays
  // whole and gives no number, while "3 / 12" is cut to "3 " and gives 3. The result 0 stands for
  // no number, and musicTracks sorts such tracks last.
  if (size_t slash = s.find('/', 1); slash != std::string_view::npos) s = s.substr(0, slash);
  auto n = parseInt(text::trimSpace(s));
  if (!n || *n < 0) return 0;
  return *n;
}

std::string musicAlbumOf(const std::vector<musicTrack>& tracks) {
  std::string album;
  for (const auto& t : tracks) {
    if (t.album.empty()) continue;
    if (album.empty()) {
      album = t.album;
    } else if (!text::equalFold(album, t.album)) {
      return "";
    }
  }
  return album;
}

// Members are initialised in the order they are declared in the class, so base_ must stay declared
// before the host and the three address prefixes built from it; settings.base has been moved from
// by then. The prefixes are plain concatenation and rely on the base ending in "/". The builds
// pointer is only borrowed and must outlive the reader.
musicReader::musicReader(musicReaderSettings settings)
    : base_(std::move(settings.base)),
      host_(hostOf(base_)),
      userAgent_(std::move(settings.userAgent)),
      metadataBase_(base_ + "metadata/"),
      downloadBase_(base_ + "download/"),
      detailsBase_(base_ + "details/"),
      client_(clientOptions(settings.timeout)),
      builds_(settings.builds) {}

void musicReader::handleMusicItem(http::ResponseWriter& w, http::Request& r) {
  const std::string id = archiveIdentifier(r.queryValue("id"), host_);
  if (id.empty()) {
    writeJSONError(w, 400,
                   fmt::format("id is required: an {} identifier, or any {} item URL", archiveLabel, archiveLabel));
    return;
  }
  Result<std::string> text = metadataText(r.ctx, id);
  const size_t estimate = text ? text->size() : 0;
  // The builder captures local variables by reference and moves the body out of text, so it can do
  // its work only once and only while this call is running. The estimate is taken beforehand for
  // the same reason: it is the body's size in bytes, or 0 after a failed fetch.
  writeBuiltJSON(builds_, w, r, estimate, 200, [&] {
    if (!text) return itemOf(id, fail(text.error()));
    const std::string body = std::move(*text);  // goes once it is read
    return itemOf(id, readMetadata(id, body));
  });
}

Result<musicMetadata> musicReader::metadata(const ContextPtr& ctx, std::string_view id) {
  Result<std::string> text = metadataText(ctx, id);
  if (!text) return fail(text.error());
  return readMetadata(id, *text);
}

Result<std::string> musicReader::metadataText(const ContextPtr& ctx, std::string_view id) {
  // This deadline is separate from the client's timeout, so raising the timeout in the settings
  // does not give the fetch more than 12 seconds.
  auto deadline = Context::withTimeout(ctx, std::chrono::seconds(12));
  http::Headers h;
  h.set("Accept", "application/json");
  h.set("User-Agent", userAgent_);
  auto resp = client_.get(deadline, metadataBase_ + url::pathEscape(id), h, kArchiveMetadataBodyLimit);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return failf("{} metadata {}: status {}", archiveLabel, id, resp->status);
  // Checked before the body is handed on, so that an answer cut at the limit is reported as too
  // large and not as broken JSON.
  if (resp->truncated) {
    return fail(oversizedArchiveAnswer(fmt::format("{} metadata {}", archiveLabel, id), kArchiveMetadataBodyLimit));
  }
  return std::move(resp->body);
}

Result<musicMetadata> musicReader::readMetadata(std::string_view id, std::string_view text) {
  musicMetadata m;
  const std::string what = fmt::format("{} metadata {}", archiveLabel, id);
  if (auto st = json::decodeFirst(text, m, json::budgetFor(kArchiveMetadataBodyLimit)); !st) {
    return fail(Error(fmt::format("{}: {}", what, st.error().text()), st.error()));
  }
  logFilesLeftOut(what, m.filesLeft);
  // The archive can report an error inside a 200 answer. It becomes a failure here, so itemOf
  // gives kMusicNoAnswer as the reason and not kMusicNoItem.
  if (std::string_view msg = text::trimSpace(m.error); !msg.empty()) {
    return failf("{} metadata {}: {}", archiveLabel, id, msg);
  }
  return m;
}

// The first pass merges files into groups, the second turns each group into a track. With
// "01.flac" titled "Intro" followed by an untitled VBR "01.mp3", the MP3 replaces the FLAC (rank 0
// against 6), takes over its title and keeps its place in the order.
std::vector<musicTrack> musicReader::musicTracks(std::string_view id, const std::vector<musicMetaFile>& files) const {
  struct group {
    musicMetaFile file;
    const musicFormat* format;
  };
  std::vector<group> groups;
  std::map<std::string, size_t, std::less<>> byKey;
  for (const auto& f : files) {
    const std::string_view name = text::trimSpace(f.name);
    if (name.empty()) continue;
    const musicFormat* format = musicFormatOf(f.format);
    if (!format) continue;
    // The map holds indexes, not pointers, because groups may reallocate as it grows.
    // groups.size() is the index the new group gets, which holds only because a fresh key is
    // pushed straight away.
    auto [it, fresh] = byKey.try_emplace(musicTrackKey(name), groups.size());
    if (fresh) {
      groups.push_back({f, format});
      continue;
    }
    group& g = groups[it->second];
    // Strictly lower, so of two files with equal rank the first listed stays. The loser still
    // fills gaps in either case, so facts gather over all files of the group.
    if (format->rank < g.format->rank) {
      // The earlier file is moved aside before it is overwritten, since its fields are needed
      // afterwards to fill the new one.
      musicMetaFile earlier = std::move(g.file);
      g.file = f;
      g.format = format;
      fillFrom(g.file, earlier);
    } else {
      fillFrom(g.file, f);
    }
  }

  const std::string prefix = downloadBase_ + url::pathEscape(id) + "/";
  std::vector<musicTrack> tracks;
  tracks.reserve(groups.size());
  for (const auto& [f, format] : groups) {
    musicTrack t;
    t.title = trimmed(f.title.value);
    if (t.title.empty()) t.title = musicTitleFromName(text::trimSpace(f.name));
    t.artist = trimmed(f.artist.value);
    if (t.artist.empty()) t.artist = trimmed(f.creator.value);
    t.number = musicTrackNumber(f.track.value);
    t.album = trimmed(f.album.value);
    t.durationSeconds = archiveLinearDuration(f.length.value);
    t.url = prefix + archiveFilePath(f.name);
    t.mimeType = std::string(format->mime);
    t.format = trimmed(f.format);
    t.sizeBytes = parseArchiveSize(f.size);
    t.file = f.name;
    tracks.push_back(std::move(t));
  }
  // Numbers 0, 2, 0, 1 become 1, 2, 0, 0. Two unnumbered tracks compare as equal, which the sort
  // needs for a consistent order, and stability keeps them, and tracks sharing a number, in the
  // order their keys first appeared.
  std::stable_sort(tracks.begin(), tracks.end(), [](const musicTrack& a, const musicTrack& b) {
    if (a.number == 0 || b.number == 0) return a.number != 0 && b.number == 0;
    return a.number < b.number;
  });
  return tracks;
}

musicItem musicReader::Resolve(const ContextPtr& ctx, std::string_view id) { return itemOf(id, metadata(ctx, id)); }

musicItem musicReader::itemOf(std::string_view id, const Result<musicMetadata>& read) const {
  musicItem item;
  // Set before the first return, so even an item that could not be read carries its identifier and
  // details address.
  item.id = std::string(id);
  item.details = detailsBase_ + url::pathEscape(id);

  if (!read) {
    item.reason = std::string(kMusicNoAnswer);
    return item;
  }
  const musicMetadata& m = *read;
  const musicMetaFields& meta = m.metadata;
  // Files left out while decoding still prove that the item exists. An item holding only pictures
  // therefore passes this check and ends with kMusicNoAudio, not kMusicNoItem.
  const bool noFiles = m.files.empty() && m.filesLeft.dropped == 0 && m.filesLeft.cut == 0;
  if (meta.identifier.empty() && meta.title.value.empty() && noFiles) {
    item.reason = std::string(kMusicNoItem);
    return item;
  }

  item.title = trimmed(meta.title.value);
  if (item.title.empty()) item.title = item.id;
  if (auto creators = jsonStrings(meta.creator); !creators.empty()) item.artist = creators.front();
  item.form = musicForm(meta.mediatype.value);
  item.date = musicDate(meta.date.value);
  item.year = archiveYear(meta.year);
  // The date stands in when the year field gives 0, so item.date must be set first: "1977-05-08"
  // gives 1977, while "May 1977" gives none because its first four characters are not all digits.
  if (item.year == 0 && item.date.size() >= 4 && allDigits(std::string_view(item.date).substr(0, 4))) {
    item.year = parseInt(std::string_view(item.date).substr(0, 4)).value_or(0);
  }
  item.venue = trimmed(meta.venue.value);
  item.place = trimmed(meta.coverage.value);
  item.licence = trimmed(meta.licenseurl.value);
  item.language = text::join(jsonStrings(meta.language), ", ");
  item.artwork = base_ + "services/img/" + url::pathEscape(id);
  item.source = musicSourceLabel(meta.mediatype.value, jsonStrings(meta.collection));
  item.downloadable = !streamOnly(m);

  item.tracks = musicTracks(id, m.files);
  // Title, artist, artwork and the other facts are already filled in, so an item without audio
  // still shows them beside the reason.
  if (item.tracks.empty()) {
    item.reason = std::string(kMusicNoAudio);
    return item;
  }
  item.album = musicAlbumOf(item.tracks);
  // Each length is the item's own text, up to the int64 limit: their sum
  // stays at that limit rather than overflowing past it.
  for (const auto& t : item.tracks) {
    // The builtin stores the wrapped sum even when it reports overflow, so the limit is written
    // back at once. A later track of positive length overflows again and is held at the limit the
    // same way.
    if (__builtin_add_overflow(item.totalSeconds, t.durationSeconds, &item.totalSeconds)) {
      item.totalSeconds = std::numeric_limits<int64_t>::max();
    }
  }
  return item;
}

}  // namespace tq::search
