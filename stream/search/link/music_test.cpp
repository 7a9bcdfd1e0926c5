/*
 * Checks the music link code from the pure text functions up to whole fetches. The parsing and
 * query tests are tables of inputs and expected values. The reader tests feed HTML straight to
 * readSpotifyEmbed and readAppleLD, partly from the shared page helpers and partly written inline
 * to break one thing at a time. Two tests build very large track lists to hold the readers to
 * kMaxTracks and kTracksText. The MusicFetch fixture alone uses a server, a local fake reached
 * under the services' real host names through a scripted resolver.
 */
#include "search/link/music.h"

#include <gtest/gtest.h>

#include "platform/json/writer.h"
#include "platform/testing/fake_server.h"
#include "search/link/egress/egress_test_support.h"
#include "search/link/music_test_pages.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;
using tq::testing::FakeServer;

// Each refusal breaks one rule: an id one character short, a kind not in the pattern, an Apple
// path without its country, a foreign host, a scheme other than http, and empty text. The accepted
// links also show that the stored URL keeps its case, port and query while outer spaces go.
TEST(ParseMusicLink, RecognisesTheTwoServicesOnly) {
  struct Case {
    std::string link;
    std::optional<musicRef> want;
  };
  const std::vector<Case> cases = {
      {"https://open.spotify.com/track/11dFghVXANMlKmJXsNCbNl",
       musicRef{"spotify", "track", "11dFghVXANMlKmJXsNCbNl", "https://open.spotify.com/track/11dFghVXANMlKmJXsNCbNl"}},
      {"  https://open.spotify.com/intl-de/album/4aawyAB9vmqN3uQ7FjRGTy?si=x ",
       musicRef{"spotify", "album", "4aawyAB9vmqN3uQ7FjRGTy",
                "https://open.spotify.com/intl-de/album/4aawyAB9vmqN3uQ7FjRGTy?si=x"}},
      {"https://PLAY.Spotify.com:443/playlist/37i9dQZF1DXcBWIGoYBM5M",
       musicRef{"spotify", "playlist", "37i9dQZF1DXcBWIGoYBM5M", "https://PLAY.Spotify.com:443/playlist/37i9dQZF1DXcBWIGoYBM5M"}},
      {"https://open.spotify.com/track/123456789012345", std::nullopt},  // 15 characters
      {"https://open.spotify.com/episode/11dFghVXANMlKmJXsNCbNl", std::nullopt},
      {"https://music.apple.com/us/song/harbour-lights/1440000002",
       musicRef{"apple", "track", "", "https://music.apple.com/us/song/harbour-lights/1440000002"}},
      {"https://music.apple.com/gb/album/night-harbour/1440000001?i=1440000002",
       musicRef{"apple", "track", "", "https://music.apple.com/gb/album/night-harbour/1440000001?i=1440000002"}},
      {"https://music.apple.com/us/album/night-harbour/1440000001?i=",
       musicRef{"apple", "album", "", "https://music.apple.com/us/album/night-harbour/1440000001?i="}},
      {"https://embed.music.apple.com/us/playlist/x/pl.1",
       musicRef{"apple", "playlist", "", "https://embed.music.apple.com/us/playlist/x/pl.1"}},
      {"https://itunes.apple.com/us/artist/the-lanterns/1",
       musicRef{"apple", "artist", "", "https://itunes.apple.com/us/artist/the-lanterns/1"}},
      {"https://music.apple.com/album/x/1", std::nullopt},
      {"https://www.youtube.com/watch?v=abc", std::nullopt},
      {"ftp://open.spotify.com/track/11dFghVXANMlKmJXsNCbNl", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMusicLink(c.link), c.want) << c.link;
}

// Covers both artist separators, both kinds of decoration and the titles that must stay as they
// are. In the first row the bracket goes, then the suffix, and "Band, Other" is cut at the comma,
// which gives "Band Song".
TEST(SearchQuery, StripsDecorationsAndNamesTheFirstArtistOnce) {
  struct Case {
    std::string artist, title, want;
  };
  const std::vector<Case> cases = {
      {"Band, Other", "Song (feat. Other) - Remastered 2009", "Band Song"},
      {"Band; Other", "Song [Deluxe Edition]", "Band Song"},
      {"The Lanterns", "The Lanterns Theme", "The Lanterns Theme"},
      {"the lanterns", "THE LANTERNS live", "THE LANTERNS live"},
      {"", "  Song (Live at Home) ", "Song"},
      {" Band ", "Song - 2011 Remaster", "Band Song"},
      {"Band", "Song - Single Version", "Band Song"},
      {"Band", "Well - Known - Song", "Band Well - Known - Song"},
      {",Band", "Song", ",Band Song"},
      {"Band", "Song (Acoustic)", "Band Song (Acoustic)"},
  };
  for (const auto& c : cases) EXPECT_EQ(searchQueryFor(c.artist, c.title), c.want) << c.artist << " / " << c.title;
}

TEST(ParseISODuration, HoursMinutesSeconds) {
  // "P1D" is a valid ISO duration but has no time part, so it reads as 0 just like the plain
  // "3:20". The spaces around "PT45S" check the trimming.
  const std::vector<std::pair<std::string, double>> cases = {
      {"PT3M20S", 200}, {"PT1H2M3.5S", 3723.5}, {"", 0}, {" PT45S ", 45}, {"PT2H", 7200}, {"P1D", 0}, {"3:20", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_DOUBLE_EQ(parseISODuration(in), want) << in;
}

// The readers do not look at the id; what matters to them is the kind, which is copied into the
// result and decides on the partial-playlist note.
musicRef spotifyRef(const std::string& kind) {
  return musicRef{"spotify", kind, "4aawyAB9vmqN3uQ7FjRGTy", "https://open.spotify.com/" + kind + "/4aawyAB9vmqN3uQ7FjRGTy"};
}

TEST(ReadSpotifyEmbed, AlbumTracksWithTheirQueries) {
  auto r = readSpotifyEmbed(testing::spotifyEmbedPage(testing::spotifyEntity("album", 3)), spotifyRef("album"));
  // ASSERT leaves the test on failure, so the lines below never read the value of a failed Result.
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->provider, "spotify");
  EXPECT_EQ(r->kind, "album");
  EXPECT_EQ(r->title, "Night Harbour");
  EXPECT_EQ(r->artist, "The Lanterns");
  EXPECT_EQ(r->artwork, "https://i.scdn.co/image/ab67616d00001e02aa");
  EXPECT_EQ(r->query, "The Lanterns Night Harbour");
  EXPECT_EQ(r->disclaimer, kMusicDisclaimer);
  ASSERT_EQ(r->tracks.size(), 3u);
  EXPECT_EQ(r->tracks[0].title, "Track 1");
  EXPECT_EQ(r->tracks[0].artist, "The Lanterns");
  // The fraction shows that milliseconds are divided as a double and not rounded to whole seconds.
  EXPECT_DOUBLE_EQ(r->tracks[0].duration, 200.001);
  EXPECT_EQ(r->tracks[2].query, "The Lanterns Track 3");
  EXPECT_TRUE(r->notes.empty());
  json::JsonWriter w;
  w.value(*r);
  // Compares the raw text, so it also fixes the order in which writeJson emits the members.
  EXPECT_TRUE(w.str().starts_with(R"({"provider":"spotify","kind":"album","title":"Night Harbour","artist":"The Lanterns","artwork":)"))
      << w.str();
}

TEST(ReadSpotifyEmbed, ALongPlaylistMayBePartial) {
  // The two sides of kPartialPlaylist: nine tracks give no note, ten give one.
  for (int n : {9, 10}) {
    auto r = readSpotifyEmbed(testing::spotifyEmbedPage(testing::spotifyEntity("playlist", n)), spotifyRef("playlist"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->notes.size(), n >= 10 ? 1u : 0u) << n;
  }
  // An album of ten is complete.
  auto album = readSpotifyEmbed(testing::spotifyEmbedPage(testing::spotifyEntity("album", 12)), spotifyRef("album"));
  ASSERT_TRUE(album.has_value());
  EXPECT_TRUE(album->notes.empty());
}

TEST(ReadSpotifyEmbed, ATrackIsItsOwnOnlyTrack) {
  auto r = readSpotifyEmbed(testing::spotifyEmbedPage(testing::kSpotifyTrackEntity), spotifyRef("track"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The title is answered with its decorations; only the query loses them. "(feat. Mara Vey)" goes
  // first, then "- Remastered 2009", and the artist list is cut at its comma, leaving "The
  // Lanterns Harbour Lights".
  EXPECT_EQ(r->title, "Harbour Lights (feat. Mara Vey) - Remastered 2009");
  EXPECT_EQ(r->artist, "The Lanterns, Mara Vey");  // no subtitle: the non-empty artist names
  EXPECT_EQ(r->artwork, "");
  // The list comes from the fallback that adds the item itself, with its own duration of 207959 ms
  // and the query already built for the result.
  ASSERT_EQ(r->tracks.size(), 1u);
  EXPECT_DOUBLE_EQ(r->tracks[0].duration, 207.959);
  EXPECT_EQ(r->tracks[0].query, "The Lanterns Harbour Lights");
  EXPECT_EQ(r->query, "The Lanterns Harbour Lights");
}

TEST(ReadSpotifyEmbed, PageShapeFailures) {
  struct Case {
    std::string page, want;
  };
  // The first page lacks the type attribute, so the pattern finds no block. The second has an
  // artist but neither name nor title. The third stops at pageProps, which reads as an empty
  // entity and so ends in the same error.
  const std::vector<Case> cases = {
      {"<html><script id=\"__NEXT_DATA__\">{}</script></html>",
       "spotify embed page has no data block (their page shape changed)"},
      {testing::spotifyEmbedPage("{\"type\":\"album\",\"subtitle\":\"X\"}"), "spotify returned no title for that link"},
      {"<script id=\"__NEXT_DATA__\" type=\"application/json\">{\"props\":{\"pageProps\":{}}}</script>",
       "spotify returned no title for that link"},
  };
  for (const auto& c : cases) {
    auto r = readSpotifyEmbed(c.page, spotifyRef("album"));
    ASSERT_FALSE(r.has_value()) << c.page;
    EXPECT_EQ(r.error().text(), c.want);
  }
  // Undecodable data is the decoder's own error.
  auto broken = readSpotifyEmbed("<script id=\"__NEXT_DATA__\" type=\"application/json\">{\"props\":</script>",
                                 spotifyRef("album"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().text(), "");
  // The title is fine here, but a track list that is an object must fail the whole page rather
  // than read as an empty list.
  auto wrongType = readSpotifyEmbed(testing::spotifyEmbedPage("{\"name\":\"X\",\"trackList\":{}}"), spotifyRef("album"));
  EXPECT_FALSE(wrongType.has_value());
}

TEST(ReadAppleLD, AlbumTracksNoneSkipped) {
  musicRef ref{"apple", "album", "", "https://music.apple.com/us/album/night-harbour/1440000001"};
  auto r = readAppleLD(testing::appleAlbumPage(), ref);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->provider, "apple");
  EXPECT_EQ(r->title, "Night Harbour");
  EXPECT_EQ(r->artist, "The Lanterns");
  EXPECT_EQ(r->artwork, "https://is1-ssl.mzstatic.com/image/thumb/Music/aa/1200x630bb.jpg");
  EXPECT_EQ(r->source, ref.URL);
  ASSERT_EQ(r->tracks.size(), 3u);
  // Durations are compared in seconds: this page gives ISO texts, not the milliseconds of
  // Spotify's data.
  EXPECT_DOUBLE_EQ(r->tracks[0].duration, 200);
  // This track names its own artist, which takes precedence over the album's both here and in the
  // query below.
  EXPECT_EQ(r->tracks[1].artist, "Mara Vey");
  EXPECT_DOUBLE_EQ(r->tracks[1].duration, 3723.5);
  EXPECT_EQ(r->tracks[1].query, "Mara Vey Tidewater");
  EXPECT_EQ(r->tracks[2].query, "The Lanterns Lanterns Out");  // "lanterns" alone does not name the artist
}

TEST(ReadAppleLD, PageShapeFailures) {
  musicRef ref{"apple", "track", "", "https://music.apple.com/us/song/x/1"};
  // A script of type application/json is not structured data, so the pattern must pass over it.
  auto none = readAppleLD("<html><script type=\"application/json\">{}</script></html>", ref);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "apple music page carries no structured data (their page shape changed)");
  // The block is found and decodes, and only the name is missing, which separates this error from
  // the one above.
  auto untitled = readAppleLD("<script type=\"application/ld+json\">{\"@type\":\"MusicRecording\"}</script>", ref);
  ASSERT_FALSE(untitled.has_value());
  EXPECT_EQ(untitled.error().text(), "apple music returned no title for that link");
  // A page without tracks: the item itself, without duration.
  auto single = readAppleLD(
      "<script type=\"application/ld+json\">{\"name\":\"Song (Mono)\",\"byArtist\":[{\"name\":\"Band\"}]}</script>",
      ref);
  ASSERT_TRUE(single.has_value());
  ASSERT_EQ(single->tracks.size(), 1u);
  // "(Mono)" is removed from the query alone; the item's title keeps it.
  EXPECT_EQ(single->tracks[0].query, "Band Song");
  EXPECT_EQ(single->tracks[0].duration, 0);
}

// `element` repeated, comma-separated, to about `size` bytes.
std::string repeated(std::string_view element, size_t size) {
  std::string out(element);
  // Every element after the first adds its own size and a comma. Asking for 2000 * 13 bytes of a
  // 12-byte element therefore stops at exactly 2000 elements and 25,999 bytes.
  while (out.size() + element.size() + 1 < size) {
    out += ',';
    out += element;
  }
  return out;
}

// A page within the limit of the smallest tracks its list takes: read up to
// the cap (a track without a title is skipped as it is read), the rest counted.
TEST(MusicPages, TrackListsOfEmptyElementsAreReadUpToTheCap) {
  // Leaves 4096 bytes below the 3 MiB page limit for the HTML and JSON put around the list.
  constexpr size_t kPage = (3 << 20) - 4096;
  const std::string empties = repeated("{}", kPage);
  auto spotify = readSpotifyEmbed(
      testing::spotifyEmbedPage(R"({"type":"playlist","name":"Mix","subtitle":"DJ","trackList":[)" + empties + "]}"),
      spotifyRef("playlist"));
  ASSERT_TRUE(spotify.has_value()) << spotify.error().text();
  ASSERT_EQ(spotify->tracks.size(), 1u);  // none has a title: the item is its own track
  EXPECT_EQ(spotify->tracks[0].query, "DJ Mix");

  musicRef ref{"apple", "playlist", "", "https://music.apple.com/us/playlist/x/pl.1"};
  auto apple = readAppleLD(
      R"(<script type="application/ld+json">{"name":"Mix","byArtist":[{"name":"DJ"}],"tracks":[)" + empties +
          "]}</script>",
      ref);
  ASSERT_TRUE(apple.has_value()) << apple.error().text();
  // Empty tracks are cheap enough that all 5000 stay within kTracksText, so the cap on the list is
  // what stops the reading.
  ASSERT_EQ(apple->tracks.size(), kMaxTracks);  // none skipped, up to the cap
  EXPECT_EQ(apple->tracks[0].artist, "DJ");
  // "{}" and its comma take 3 bytes and the last has no comma, so n elements take 3n - 1 bytes and
  // size / 3 + 1 gives n back. Here n is 1,047,210, which leaves 1,042,210 uncounted in the
  // answer's list.
  EXPECT_EQ(apple->tracksLeftOut, empties.size() / 3 + 1 - kMaxTracks);
}

// An artist that every track without one of its own takes: the tracks
// answered stop where their text would pass what an answer holds, instead of
// costing the artist's length times the number of tracks.
TEST(MusicPages, ALongArtistIsNotCopiedIntoEveryTrack) {
  // 64 KiB, held twice by each track that takes it: once as its artist and once inside its query.
  // That is about 128 KiB a track, so some thirty fit into the 4 MiB of kTracksText.
  const std::string artist(64 << 10, 'a');
  const std::string named = repeated(R"({"name":"t"})", 2000 * 13);
  musicRef ref{"apple", "album", "", "https://music.apple.com/us/album/x/1"};
  auto apple = readAppleLD(R"(<script type="application/ld+json">{"name":"Album","byArtist":[{"name":")" + artist +
                               R"("}],"tracks":[)" + named + "]}</script>",
                           ref);
  ASSERT_TRUE(apple.has_value()) << apple.error().text();
  size_t text = 0;
  for (const auto& t : apple->tracks) text += t.title.size() + t.artist.size() + t.query.size();
  EXPECT_LE(text, kTracksText);
  // A lower bound as well, so that a reader which gave up at once and answered only the item
  // itself would not pass.
  EXPECT_GT(apple->tracks.size(), 10u);
  // Each of the 2000 tracks is either answered or counted, with none lost at the point where the
  // answer closes.
  EXPECT_EQ(apple->tracks.size() + apple->tracksLeftOut, 2000u);

  auto spotify = readSpotifyEmbed(
      testing::spotifyEmbedPage(R"({"type":"album","name":"Album","subtitle":")" + artist + R"(","trackList":[)" +
                                repeated(R"({"title":"t"})", 2000 * 14) + "]}"),
      spotifyRef("album"));
  ASSERT_TRUE(spotify.has_value()) << spotify.error().text();
  text = 0;
  for (const auto& t : spotify->tracks) text += t.title.size() + t.artist.size() + t.query.size();
  EXPECT_LE(text, kTracksText);
  // The same sum for the other reader, which copies the item's artist in its own loop.
  EXPECT_EQ(spotify->tracks.size() + spotify->tracksLeftOut, 2000u);
}

// The two services played by one loopback fake under their own names, which
// the scripted resolver points at 127.0.0.1.
class MusicFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The paths are the ones the code must ask for. The Spotify one is built from the link's kind
    // and id, the Apple one is taken from the pasted link.
    origin_.reply("/embed/album/4aawyAB9vmqN3uQ7FjRGTy", 200,
                  testing::spotifyEmbedPage(testing::spotifyEntity("album", 2)), "text/html");
    origin_.reply("/us/album/night-harbour/1440000001", 200, testing::appleAlbumPage(), "text/html");
    origin_.reply("/us/album/gone/1", 404, "gone", "text/html");
  }
  // Admits loopback addresses and resolves the two real host names to the fake, so the requests go
  // through the target check and the guarded client as usual.
  AddressPolicy policy() {
    return testing::loopbackAdmitted(std::make_shared<testing::scriptedResolver>(
        std::map<std::string, std::vector<IpAddr>>{{"open.spotify.com", {testing::kLoopback4}},
                                                   {"music.apple.com", {testing::kLoopback4}}}));
  }
  std::string port() { return std::to_string(origin_.port()); }
  FakeServer origin_;
};

TEST_F(MusicFetch, ReadsBothServicesPagesAsABrowserWould) {
  musicSites sites;
  // The trailing slash is deliberate: the registered path is met only if fetchSpotifyMeta drops it
  // before adding "/embed".
  sites.spotifyEmbedBase = "http://open.spotify.com:" + port() + "/";
  auto spotify = fetchSpotifyMeta(Context::background(), spotifyRef("album"), "", sites, policy());
  ASSERT_TRUE(spotify.has_value()) << spotify.error().text();
  EXPECT_EQ(spotify->tracks.size(), 2u);

  musicRef apple{"apple", "album", "", "http://music.apple.com:" + port() + "/us/album/night-harbour/1440000001"};
  auto am = fetchAppleMeta(Context::background(), apple, "", policy());
  ASSERT_TRUE(am.has_value()) << am.error().text();
  EXPECT_EQ(am->tracks.size(), 3u);

  auto reqs = origin_.requests();
  // One request for each service: the track list comes from a single page, with no further call
  // per track.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header.get("User-Agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 "
              "Safari/537.36");
    EXPECT_EQ(r.header.get("Accept"), "text/html,application/xhtml+xml");
    EXPECT_EQ(r.header.get("Accept-Language"), "en-US,en;q=0.9");
  }
}

TEST_F(MusicFetch, RefusalsAndFailingStatuses) {
  // The path is registered with a 404, so this request does reach the fake, which matters for the
  // count at the end.
  auto gone = fetchPublicPage(Context::background(), "http://music.apple.com:" + port() + "/us/album/gone/1", "", policy());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(), "that page answered 404 Not Found");
  // Without the test's policy, loopback is refused before anything is sent.
  auto refused = fetchPublicPage(Context::background(), origin_.url() + "/us/album/night-harbour/1440000001", "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(kBlocked)) << refused.error().text();
  // Only the 404 request above was received, which proves that the refusal came before any
  // connection delivered a request.
  EXPECT_EQ(origin_.requests().size(), 1u);
}

TEST_F(MusicFetch, LongPagesAreCutAtThreeMebibytes) {
  std::string page = testing::appleAlbumPage();
  // The padding alone is longer than the limit, so the body must be cut whatever the size of the
  // album page in front of it.
  page += std::string((3 << 20) + 1000, ' ');
  origin_.reply("/us/album/long/1", 200, page, "text/html");
  auto body = fetchPublicPage(Context::background(), "http://music.apple.com:" + port() + "/us/album/long/1", "", policy());
  // Going past the limit is not an error: the caller gets the first part of the page, exactly
  // 3,145,728 bytes.
  ASSERT_TRUE(body.has_value()) << body.error().text();
  EXPECT_EQ(body->size(), size_t{3} << 20);
}

}  // namespace
}  // namespace tq::search
