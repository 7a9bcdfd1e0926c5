// Saved-page fixtures shaped like the two music services' public pages: the
// Spotify embed page with its __NEXT_DATA__ block and an Apple Music album
// page with its structured data, each cut down to what the readers look at
// plus enough of the surrounding page to be realistic. Test code only.
#pragma once

#include <string>

#include <fmt/format.h>

namespace tq::search::testing {

// A Spotify embed page of the given entity JSON.
inline std::string spotifyEmbedPage(const std::string& entity) {
  return fmt::format(
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"/><title>Spotify Embed</title>"
      "<script type=\"application/ld+json\">{{\"@type\":\"WebPage\"}}</script></head>"
      "<body><div id=\"__next\"><div class=\"EmbedWidget\"></div></div>\n"
      "<script id=\"__NEXT_DATA__\" type=\"application/json\">{{\"props\":{{\"pageProps\":{{\"state\":{{\"data\":"
      "{{\"entity\":{}}},\"settings\":{{\"rtl\":false}}}},\"config\":{{}}}},\"__N_SSP\":true}},"
      "\"page\":\"/embed/[entityType]/[id]\",\"query\":{{}},\"buildId\":\"b1\"}}</script>\n"
      "<script src=\"/embed/_next/static/chunks/main.js\"></script></body></html>",
      entity);
}

// An album of `tracks` numbered tracks by The Lanterns, as Spotify's embed
// data describes it (the item kind in "type").
inline std::string spotifyEntity(const std::string& type, int tracks) {
  std::string list;
  for (int i = 1; i <= tracks; ++i) {
    if (!list.empty()) list += ",";
    list += fmt::format(
        "{{\"uri\":\"spotify:track:{0:022d}\",\"uid\":\"u{0}\",\"title\":\"Track {0}\",\"subtitle\":\"The Lanterns\","
        "\"duration\":{1},\"isPlayable\":true,\"isExplicit\":false}}",
        i, 200000 + i);
  }
  return fmt::format(
      "{{\"type\":\"{}\",\"name\":\"Night Harbour\",\"uri\":\"spotify:{}:4aawyAB9vmqN3uQ7FjRGTy\","
      "\"id\":\"4aawyAB9vmqN3uQ7FjRGTy\",\"title\":\"Night Harbour\",\"subtitle\":\"The Lanterns\","
      "\"artists\":[{{\"name\":\"The Lanterns\",\"uri\":\"spotify:artist:0x\"}}],\"releaseDate\":{{\"isoString\":"
      "\"2019-05-03T00:00:00Z\"}},\"duration\":0,\"isPlayable\":true,\"visualIdentity\":{{\"backgroundBase\":"
      "{{\"alpha\":255}},\"image\":[{{\"url\":\"https://i.scdn.co/image/ab67616d00001e02aa\",\"maxHeight\":300,"
      "\"maxWidth\":300}},{{\"url\":\"https://i.scdn.co/image/ab67616d00004851aa\",\"maxHeight\":64}}]}},"
      "\"trackList\":[{}]}}",
      type, type, list);
}

// A single track: no track list, the item is the track.
inline const char* const kSpotifyTrackEntity =
    "{\"type\":\"track\",\"name\":\"Harbour Lights (feat. Mara Vey) - Remastered 2009\",\"uri\":"
    "\"spotify:track:11dFghVXANMlKmJXsNCbNl\",\"id\":\"11dFghVXANMlKmJXsNCbNl\",\"title\":\"Harbour Lights\","
    "\"artists\":[{\"name\":\"The Lanterns\"},{\"name\":\"\"},{\"name\":\"Mara Vey\"}],\"duration\":207959,"
    "\"visualIdentity\":{\"image\":[]},\"audioPreview\":{\"url\":\"https://p.scdn.co/mp3-preview/x\"}}";

// An Apple Music album page with its structured-data block.
inline std::string appleAlbumPage() {
  return "<!DOCTYPE html><html dir=\"ltr\" lang=\"en-US\"><head><meta charset=\"utf-8\">"
         "<title>Night Harbour by The Lanterns on Apple Music</title>"
         "<meta property=\"og:title\" content=\"Night Harbour\">\n"
         "<script id=schema:music-album type=\"application/ld+json\">\n"
         "{\"@context\":\"http://schema.org\",\"@type\":\"MusicAlbum\",\"name\":\"Night Harbour\","
         "\"description\":\"Listen to Night Harbour by The Lanterns on Apple Music.\","
         "\"url\":\"https://music.apple.com/us/album/night-harbour/1440000001\","
         "\"image\":\"https://is1-ssl.mzstatic.com/image/thumb/Music/aa/1200x630bb.jpg\","
         "\"byArtist\":[{\"@type\":\"MusicGroup\",\"name\":\"The Lanterns\",\"url\":"
         "\"https://music.apple.com/us/artist/the-lanterns/1\"}],\"datePublished\":\"2019-05-03\","
         "\"tracks\":[{\"@type\":\"MusicRecording\",\"name\":\"Harbour Lights\",\"duration\":\"PT3M20S\","
         "\"url\":\"https://music.apple.com/us/song/harbour-lights/1440000002\"},"
         "{\"@type\":\"MusicRecording\",\"name\":\"Tidewater (Live)\",\"duration\":\"PT1H2M3.5S\","
         "\"byArtist\":[{\"@type\":\"MusicGroup\",\"name\":\"Mara Vey\"}]},"
         "{\"@type\":\"MusicRecording\",\"name\":\"Lanterns Out\",\"duration\":\"\"}]}\n"
         "</script>\n<script type=\"module\" src=\"/assets/index.js\"></script></head><body></body></html>";
}

}  // namespace tq::search::testing
