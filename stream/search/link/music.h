// Music links: Spotify and Apple Music streams are DRM-protected, so nothing
// is downloaded from them. Instead the public page of a pasted track, album,
// playlist or artist link is read for its title, artist and track list, and
// every track becomes a search query the client runs against the system's
// own indexers. Pure functions, except the page fetches, which go through the
// guarded egress. Safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "search/base/addresses.h"
#include "search/link/egress/guard.h"

namespace tq::search {

// Where the two services live. The hosts are compared in lower case without
// port; the embed base (scheme and host) is where Spotify's embed page is
// read, overridable so tests can serve it.
struct musicSites {
  std::vector<std::string> spotifyHosts{std::string(kSpotifyWebHost), std::string(kSpotifyPlayerHost)};
  std::string spotifyEmbedBase{kSpotifyEmbedBase};
  std::vector<std::string> appleHosts{std::string(kAppleMusicWebHost), std::string(kAppleMusicEmbedHost),
                                      std::string(kAppleStoreHost)};
};

// A recognised music link.
struct musicRef {
  std::string Provider;  // "spotify" or "apple"
  std::string Kind;      // "track", "album", "playlist" or "artist"
  std::string ID;        // the item id (Spotify only)
  std::string URL;       // the pasted link, trimmed
  bool operator==(const musicRef&) const = default;
};

struct linkMusicTrack {
  std::string title;
  std::string artist;   // left out when empty
  double duration = 0;  // seconds; left out when 0
  std::string query;
};

// The tracks of one page that are read: far more than any album or the
// first stretch of a playlist that the pages show. Those past it are
// counted, not read.
inline constexpr size_t kMaxTracks = 5000;
// What the tracks of one answer hold at most (their texts and records):
// a real page's come to a few hundred KiB.
inline constexpr size_t kTracksText = 4u << 20;

struct musicResult {
  std::string provider;
  std::string kind;
  std::string title;
  std::string artist;   // left out when empty
  std::string artwork;  // left out when empty
  std::string source;
  std::vector<linkMusicTrack> tracks;  // at least one
  std::string query;
  std::string disclaimer;
  std::vector<std::string> notes;  // left out when empty
  size_t tracksLeftOut = 0;        // listed past kMaxTracks or kTracksText; not written
};

void writeJson(json::JsonWriter& w, const linkMusicTrack& t);
void writeJson(json::JsonWriter& w, const musicResult& r);

// The fixed sentence every answer carries.
extern const std::string_view kMusicDisclaimer;

// A Spotify link (track, album, playlist or artist, optionally under a
// regional intl-xx/ prefix, with an id of 16 to 32 letters and digits) or an
// Apple Music link (/cc/album|playlist|song|artist/...; a song, or any link
// with a non-empty "i" parameter, is a track). Nothing for anything else.
std::optional<musicRef> parseMusicLink(std::string_view text, const musicSites& sites = {});

// The query to search one track by: the title without its decorations,
// preceded by the first of the artists unless the title already names it.
std::string searchQueryFor(std::string_view artist, std::string_view title);
// Removes "(feat. X)", "[Remastered]"-style notes and a trailing
// "- 2009 Remaster"-style suffix.
std::string stripTrackDecorations(std::string_view title);
// "PT1H2M3.5S" -> 3723.5; anything else -> 0.
double parseISODuration(std::string_view text);

// The page readers, apart from the fetch: the embed page's data block, and
// the structured-data block of an Apple Music page.
Result<musicResult> readSpotifyEmbed(std::string_view page, const musicRef& ref);
Result<musicResult> readAppleLD(std::string_view page, const musicRef& ref);

// The public page at address: the target check, then a GET as a browser
// would send it (15-second time-out) through proxyAddress; a status other
// than 200 fails with "that page answered 404 Not Found"; at most 3 MiB are
// kept.
Result<std::string> fetchPublicPage(const ContextPtr& ctx, const std::string& address, const std::string& proxyAddress,
                                    const AddressPolicy& policy = linkPolicy());

// Spotify reads its embed page for the link's kind and id; Apple Music reads
// the pasted link itself.
Result<musicResult> fetchSpotifyMeta(const ContextPtr& ctx, const musicRef& ref, const std::string& proxyAddress,
                                     const musicSites& sites = {}, const AddressPolicy& policy = linkPolicy());
Result<musicResult> fetchAppleMeta(const ContextPtr& ctx, const musicRef& ref, const std::string& proxyAddress,
                                   const AddressPolicy& policy = linkPolicy());

}  // namespace tq::search
