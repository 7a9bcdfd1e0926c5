/*
 * Drives the Lidarr provider through its public calls while FakeArr plays the server. A test first
 * registers a reply for a request, written as method, path and query, then makes the call and
 * compares the items, states or error texts that come back. Registering the same request again
 * replaces its reply for later calls, which is how one test moves from a working server to a
 * failing one. Request tests also compare the calls and written bodies the fake recorded, so the
 * order of the provider's HTTP calls is part of what is fixed here. The shared constants are one
 * held artist and one of its albums, tied together by artist id 3 and album id 30.
 */
#include "search/managers/lidarr.h"

#include <gtest/gtest.h>

#include <map>

#include "search/managers/arr_env.h"
#include "search/managers/arr_test_fakes.h"

namespace tq::search {
namespace {

using testing::FakeArr;
using namespace std::chrono_literals;

// Each provider call takes a new context, so the 20 seconds count per call and a slow step does
// not eat into the time of the next one.
ContextPtr ctx() { return Context::withTimeout(Context::background(), 20s); }

// The query is part of the key, with its parameters in alphabetical order, so a change to a
// parameter or to the page size needs a change here. Activity asks for the queue with two more
// parameters and has its own key.
const std::string kQueue = "GET /api/v1/queue?includeUnknownArtistItems=false&pageSize=200";
// The ids in these two keys match foreignArtistId and foreignAlbumId in the records below; the
// provider finds held records by MusicBrainz id and then uses Lidarr's numeric id for updates and
// child lists.
const std::string kHeldArtist = "GET /api/v1/artist?mbId=a74b";
const std::string kHeldAlbum = "GET /api/v1/album?foreignAlbumId=b1";

// A held artist with 40 of 120 track files, and a held album of it with
// none; members this program does not read (path, tags, releases) ride along.
const std::string kRadiohead =
    R"({"id":3,"artistName":"Radiohead","foreignArtistId":"a74b","monitored":false,"artistType":"Group",)"
    R"("path":"/music/Radiohead","tags":[2],"statistics":{"trackFileCount":40,"totalTrackCount":120},)"
    R"("images":[{"coverType":"poster","remoteUrl":"https://img/rh.jpg"}]})";
// Unmonitored with 0 of 12 files, the album counts as "missing" unless the queue says otherwise.
// The embedded artist supplies the subtitle in Details, and the year 1997 is taken from a release
// date that also carries a time.
const std::string kOKComputer =
    R"({"id":30,"title":"OK Computer","foreignAlbumId":"b1","releaseDate":"1997-05-21T00:00:00Z",)"
    R"("monitored":false,"artistId":3,"statistics":{"trackFileCount":0,"totalTrackCount":12},)"
    R"("images":[{"coverType":"cover","remoteUrl":"https://img/okc.jpg"}],)"
    R"("artist":{"id":3,"artistName":"Radiohead","foreignArtistId":"a74b"},"releases":[{"id":1}]})";

// The order of the result is fixed by the kind of manager, not by the environment: Lidarr is named
// first here yet comes after Radarr and Sonarr, with its extra instance behind the default one.
TEST(Lidarr, IdentityFromTheEnvironmentAfterSonarr) {
  auto env = testing::envOf({
      {"LIDARR_URL", "http://lidarr"},       {"SONARR_URL", "http://sonarr"},   {"RADARR_URL", "http://radarr"},
      {"LIDARR_INSTANCES", "vinyl_rips"},    {"LIDARR_VINYL_RIPS_URL", "http://vinyl"},
  });
  std::vector<ProviderPtr> got = arrProvidersFromEnv(env);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]->ID(), "radarr");
  EXPECT_EQ(got[1]->ID(), "sonarr");
  EXPECT_EQ(got[2]->ID(), "lidarr");
  EXPECT_EQ(got[2]->Name(), "Lidarr");
  // The instance vinyl_rips is upper-cased to find LIDARR_VINYL_RIPS_URL, its underscore becomes a
  // hyphen in the id, and the display name keeps it as written.
  EXPECT_EQ(got[3]->ID(), "lidarr-vinyl-rips");
  EXPECT_EQ(got[3]->Name(), "Lidarr vinyl_rips");
  EXPECT_EQ(got[2]->Domains(), std::vector<std::string>{"music"});
  EXPECT_EQ(got[2]->Capabilities(), (std::vector<std::string>{"health", "search", "details", "library",
                                                              "libraryStatus", "request", "activity"}));
  // All four must be able to stand in one registry at the same time, the two Lidarr instances
  // included.
  Registry reg;
  for (const auto& p : got) EXPECT_TRUE(reg.Add(p)) << p->ID();
}

// A search merges three sources: the lookup gives the hits, the library gives ids and track counts
// for those held, and the queue gives download states. Each hit here has a different mix of them.
TEST(Lidarr, SearchJoinsArtistsAndAlbums) {
  FakeArr fake;
  fake.on("GET /api/v1/artist/lookup?term=radiohead",
          R"([{"artistName":"Radiohead","foreignArtistId":"a74b","artistType":"Group"},)"
          R"({"artistName":"Radiohead Tribute","foreignArtistId":"x1","artistType":"Person"}])");
  // The artist name is spelled differently from the library's, and the held record for b1 has no
  // artist at all, so the subtitle checked below can only have come from the lookup record.
  fake.on("GET /api/v1/album/lookup?term=radiohead",
          R"j([{"title":"OK Computer","foreignAlbumId":"b1","artist":{"artistName":"Radiohead (lookup)"}},)j"
          R"({"title":"Bootleg","foreignAlbumId":"b9","releaseDate":"2001","remoteCover":"https://img/boot.jpg"}])");
  fake.on(kHeldArtist, "[" + kRadiohead + "]");
  fake.on("GET /api/v1/artist?mbId=x1", "[]");
  fake.on(kHeldAlbum, R"([{"id":30,"title":"OK Computer","foreignAlbumId":"b1","monitored":true}])");
  fake.on("GET /api/v1/album?foreignAlbumId=b9", "down", 500);  // silent: the lookup record stays
  // One queue record names both artist 3 and album 30. The album, without files, turns
  // "downloading"; the artist has 40 files and stays "available".
  fake.on(kQueue, R"({"records":[{"artistId":3,"albumId":30,"status":"downloading"}]})");
  lidarrProvider p(fake.config());

  // A domain that is not music and a blank query both give an empty list rather than an error.
  EXPECT_TRUE(p.Search(ctx(), "radiohead", "video").value().empty());
  EXPECT_TRUE(p.Search(ctx(), " ", "").value().empty());
  // This has to stand before the first real search, since it proves that neither of the two calls
  // above sent a request.
  EXPECT_TRUE(fake.calls().empty());

  // An empty domain and the three music spellings must give identical results. The registered
  // replies are not used up, so the same ones serve each round.
  for (const char* domain : {"", "music", "audio", "album"}) {
    SCOPED_TRACE(domain);
    auto items = p.Search(ctx(), "radiohead", domain);
    ASSERT_TRUE(items) << items.error().text();
    ASSERT_EQ(items->size(), 4u);
    const MediaItem& artist = (*items)[0];
    EXPECT_EQ(artist.CanonicalID, "mbid:artist:a74b");
    EXPECT_EQ(artist.Type, "artist");
    EXPECT_EQ(artist.Subtitle, "40 of 120 tracks");
    EXPECT_EQ(artist.State, "available");
    EXPECT_EQ(artist.ProviderItemID, "3");
    EXPECT_EQ(artist.Artwork, "https://img/rh.jpg");
    // An artist not in the library has no track counts, so its type becomes the subtitle, and its
    // numeric id stays at the default 0.
    EXPECT_EQ((*items)[1].Subtitle, "Person");
    EXPECT_EQ((*items)[1].ProviderItemID, "0");
    EXPECT_EQ((*items)[1].State, "missing");
    const MediaItem& album = (*items)[2];
    EXPECT_EQ(album.CanonicalID, "mbid:album:b1");
    EXPECT_EQ(album.Subtitle, "Radiohead (lookup)");  // the lookup record's artist
    EXPECT_EQ(album.ProviderItemID, "30");
    EXPECT_EQ(album.State, "downloading");
    // A release date of only a year is enough to fill Year.
    EXPECT_EQ((*items)[3].Year, 2001);
    EXPECT_EQ((*items)[3].Artwork, "https://img/boot.jpg");
    // The library call for b9 answered 500, so this hit is built from the lookup record alone and
    // counts as not held.
    EXPECT_EQ((*items)[3].State, "missing");
  }

  // Only the album lookup failing: the artists alone; both failing: the artist error.
  fake.on("GET /api/v1/album/lookup?term=radiohead", "album trouble", 500);
  auto artists = p.Search(ctx(), "radiohead", "");
  ASSERT_TRUE(artists) << artists.error().text();
  EXPECT_EQ(artists->size(), 2u);
  // The album lookup still fails from the step above, so both lookups now fail and the search
  // returns an error. It is the artist's 503 that is reported, not the album's 500.
  fake.on("GET /api/v1/artist/lookup?term=radiohead", "artist trouble", 503);
  EXPECT_EQ(p.Search(ctx(), "radiohead", "").error().text(), "GET artist/lookup: status 503: artist trouble");
  // With the artist lookup still failing, a working album lookup is enough for the search to
  // succeed. No library reply is registered for b2, and its item must come back all the same.
  fake.on("GET /api/v1/album/lookup?term=radiohead", R"([{"title":"Amnesiac","foreignAlbumId":"b2"}])");
  EXPECT_EQ(p.Search(ctx(), "radiohead", "").value().size(), 1u);
}

// Covers how a state is put together from the library record and the queue, and which of the two
// may fail without failing the call.
TEST(Lidarr, LibraryAndStatus) {
  FakeArr fake;
  fake.on("GET /api/v1/artist", "[" + kRadiohead + "]");
  fake.on(kHeldArtist, "[" + kRadiohead + "]");
  fake.on(kHeldAlbum, "[" + kOKComputer + "]");
  fake.on("GET /api/v1/album?foreignAlbumId=none", "[]");
  fake.on("GET /api/v1/artist?mbId=none", "[]");
  fake.on(kQueue, R"({"records":[{"albumId":30,"artistId":3,"trackedDownloadState":"importing"}]})");
  lidarrProvider p(fake.config());

  auto library = p.Library(ctx(), "");
  ASSERT_TRUE(library) << library.error().text();
  ASSERT_EQ(library->size(), 1u);
  EXPECT_EQ((*library)[0].Title, "Radiohead");
  // A foreign domain gives an empty list, not every artist held.
  EXPECT_TRUE(p.Library(ctx(), "tv").value().empty());

  struct Case {
    const char* id;
    const char* want;
  };
  // The queue record names artist 3 as well as album 30, but only the album shows "importing",
  // because the artist already has files. An empty library answer means "missing", while a track
  // or another scheme gives "unknown"; none of these is an error.
  for (const Case& c : std::vector<Case>{{"mbid:artist:a74b", "available"},
                                         {"mbid:album:b1", "importing"},  // unmonitored, but queued
                                         {"mbid:album:none", "missing"},
                                         {"mbid:artist:none", "missing"},
                                         {"mbid:track:t1", "unknown"},
                                         {"tvdb:series:1", "unknown"}}) {
    auto got = p.LibraryStatus(ctx(), c.id);
    ASSERT_TRUE(got) << c.id << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.id;
  }
  // Without the queue the album falls back to what its own record says: unmonitored and 0 of 12
  // files, hence "missing" where it was "importing" before.
  fake.on(kQueue, "no", 500);
  EXPECT_EQ(p.LibraryStatus(ctx(), "mbid:album:b1").value(), "missing");
  // A failing library read does become an error, since "missing" would then be a claim nobody
  // checked.
  fake.on(kHeldAlbum, "no", 500);
  EXPECT_EQ(p.LibraryStatus(ctx(), "mbid:album:b1").error().text(), "GET album: status 500: no");
}

// Covers artists with albums, albums with tracks, an album known only to the lookup, and the ids
// that cannot be described.
TEST(Lidarr, Details) {
  FakeArr fake;
  fake.on(kHeldArtist, "[" + kRadiohead + "]");
  // The albums arrive out of order, to be sorted by release date: the empty date comes first, then
  // 1997-05-21, then 2000-10-02. They carry no artist, so their subtitle has to come from the
  // artist that was asked for.
  fake.on("GET /api/v1/album?artistId=3",
          R"([{"id":31,"title":"Kid A","foreignAlbumId":"b3","releaseDate":"2000-10-02"},)"
          R"({"id":32,"title":"Demos","foreignAlbumId":"b4","releaseDate":""},)"
          R"({"id":30,"title":"OK Computer","foreignAlbumId":"b1","releaseDate":"1997-05-21"}])");
  fake.on(kHeldAlbum, "[" + kOKComputer + "]");
  // Tracks are sorted by medium first and by number within it: (1,1) Airbag, (1,2) Paranoid
  // Android, (2,1) Lucky. By number alone, Lucky would tie with Airbag.
  fake.on("GET /api/v1/track?albumId=30",
          R"([{"id":303,"title":"Lucky","mediumNumber":2,"absoluteTrackNumber":1,"foreignTrackId":"t3"},)"
          R"({"id":302,"title":"Paranoid Android","mediumNumber":1,"absoluteTrackNumber":2,"foreignTrackId":"t2"},)"
          R"({"id":301,"title":"Airbag","mediumNumber":1,"absoluteTrackNumber":1,"foreignTrackId":"t1",)"
          R"("hasFile":true}])");
  // An empty library answer sends the provider on to the lookup, with the term lidarr:<id>; the
  // colon appears as %3A in the key.
  fake.on("GET /api/v1/album?foreignAlbumId=b7", "[]");
  fake.on("GET /api/v1/album/lookup?term=lidarr%3Ab7",
          R"([{"title":"Loose Album","foreignAlbumId":"b7","artist":{"artistName":"Someone"}}])");
  fake.on("GET /api/v1/artist?mbId=gone", "[]");
  fake.on("GET /api/v1/artist/lookup?term=lidarr%3Agone", "[]");
  fake.on(kQueue, R"({"records":[]})");
  // The name differs from the default, so the error texts below show that they use the configured
  // name and not a fixed "Lidarr".
  lidarrProvider p(fake.config("lidarr-lossless", "Lidarr lossless"));

  auto artist = p.Details(ctx(), "mbid:artist:a74b");
  ASSERT_TRUE(artist) << artist.error().text();
  EXPECT_EQ(artist->item.Title, "Radiohead");
  ASSERT_EQ(artist->children.size(), 3u);
  EXPECT_EQ(artist->children[0].Title, "Demos");  // undated first
  EXPECT_EQ(artist->children[1].Title, "OK Computer");
  EXPECT_EQ(artist->children[2].Title, "Kid A");
  EXPECT_EQ(artist->children[2].Subtitle, "Radiohead");
  EXPECT_EQ(artist->children[2].Year, 2000);

  auto album = p.Details(ctx(), "mbid:album:b1");
  ASSERT_TRUE(album) << album.error().text();
  EXPECT_EQ(album->item.Subtitle, "Radiohead");
  EXPECT_EQ(album->item.Artwork, "https://img/okc.jpg");
  ASSERT_EQ(album->children.size(), 3u);
  // The track record holds only its title, numbers, ids and file flag; the subtitle, year and
  // artwork checked here are passed down from the album.
  const MediaItem& airbag = album->children[0];
  EXPECT_EQ(airbag.CanonicalID, "mbid:track:t1");
  EXPECT_EQ(airbag.Type, "track");
  EXPECT_EQ(airbag.Subtitle, "Radiohead \u2014 OK Computer");
  EXPECT_EQ(airbag.Year, 1997);
  EXPECT_EQ(airbag.Artwork, "https://img/okc.jpg");
  EXPECT_EQ(airbag.ProviderItemID, "301");
  EXPECT_EQ(airbag.State, "available");
  EXPECT_EQ(album->children[1].Title, "Paranoid Android");
  EXPECT_EQ(album->children[1].State, "missing");  // the album is not monitored
  EXPECT_EQ(album->children[2].Title, "Lucky");

  // An album without its artist: the track subtitle starts with the dash.
  // Its tracks without a file are "requested" once it is monitored, also
  // while the album itself is downloading: the queue never shows on a track.
  fake.on(kHeldAlbum, R"([{"id":30,"title":"OK Computer","foreignAlbumId":"b1","monitored":true}])");
  fake.on(kQueue, R"({"records":[{"albumId":30,"status":"downloading"}]})");
  album = p.Details(ctx(), "mbid:album:b1");
  ASSERT_TRUE(album) << album.error().text();
  EXPECT_EQ(album->item.State, "downloading");
  EXPECT_EQ(album->children[0].Subtitle, "\u2014 OK Computer");
  EXPECT_EQ(album->children[1].State, "requested");

  // An album that is not held has no numeric id to list tracks by, so its details are the lookup
  // record with no children.
  auto loose = p.Details(ctx(), "mbid:album:b7");
  ASSERT_TRUE(loose) << loose.error().text();
  EXPECT_EQ(loose->item.Subtitle, "Someone");
  EXPECT_EQ(loose->item.State, "missing");
  EXPECT_TRUE(loose->children.empty());

  struct Bad {
    const char* id;
    const char* error;
  };
  // An id nobody knows, a track, and a scheme other than mbid each fail with their own text. The
  // last one has a type the provider does handle, so the scheme must be checked as well as the
  // type.
  for (const Bad& c : std::vector<Bad>{
           {"mbid:artist:gone", "Lidarr lossless knows nothing about mbid:artist:gone"},
           {"mbid:track:t1", "Lidarr lossless cannot describe a track on its own"},
           {"tvdb:album:1", R"(Lidarr lossless cannot describe "tvdb:album:1")"},
       }) {
    auto got = p.Details(ctx(), c.id);
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// Covers how a queue record gets its title and id, depending on which of artist and album Lidarr
// embedded.
TEST(Lidarr, Activity) {
  FakeArr fake;
  // The two include parameters ask Lidarr to embed the artist and album. The four records have
  // both, the album only, the artist only, and neither.
  fake.on("GET /api/v1/queue?includeAlbum=true&includeArtist=true&includeUnknownArtistItems=false&pageSize=200",
          R"({"records":[
      {"artistId":3,"albumId":30,"status":"downloading","size":200,"sizeleft":50,
       "artist":{"id":3,"artistName":"Radiohead","foreignArtistId":"a74b"},
       "album":{"id":30,"title":"OK Computer","foreignAlbumId":"b1"}},
      {"albumId":31,"status":"queued","album":{"id":31,"title":"Kid A","foreignAlbumId":"b3"},
       "trackedDownloadStatus":"WARNING"},
      {"artistId":3,"status":"paused","artist":{"id":3,"artistName":"Radiohead","foreignArtistId":"a74b"}},
      {"title":"some.release","status":"failed","errorMessage":"unpack failed"}]})");
  lidarrProvider p(fake.config());
  auto items = p.Activity(ctx());
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ((*items)[0].Title, "Radiohead \u2014 OK Computer");
  // With both embedded, the item points at the album, the more exact of the two; the artist's id
  // is used only when there is no album, as in the third record.
  EXPECT_EQ((*items)[0].CanonicalID, "mbid:album:b1");
  // Progress is the share already fetched: size 200 with 50 left gives (200 - 50) / 200 = 0.75.
  EXPECT_DOUBLE_EQ((*items)[0].Progress, 0.75);
  EXPECT_EQ((*items)[0].Domain, "music");
  EXPECT_EQ((*items)[1].Title, "Kid A");
  // The status is matched without regard to case, and since the record has no message of its own,
  // a general text takes its place.
  EXPECT_EQ((*items)[1].Detail, "the download client reported a warning");
  EXPECT_EQ((*items)[2].Title, "Radiohead");
  EXPECT_EQ((*items)[2].CanonicalID, "mbid:artist:a74b");
  EXPECT_EQ((*items)[2].Stage, "paused");
  // With nothing embedded, the release title is all there is to show, and the canonical id stays
  // empty.
  EXPECT_EQ((*items)[3].Title, "some.release");
  EXPECT_EQ((*items)[3].CanonicalID, "");
  EXPECT_EQ((*items)[3].Detail, "unpack failed");
  EXPECT_EQ((*items)[3].Stage, "failed");
}

// Each case runs one request against its own fake and checks the outcome together with the exact
// sequence of calls, so an extra, missing or reordered call fails it.
TEST(Lidarr, RequestFlow) {
  const std::string portishead = R"({"artistName":"Portishead","foreignArtistId":"p1"})";
  // Adding an artist reads the root folder and both kinds of profile before it posts, because the
  // posted record must name all three.
  const std::vector<std::string> addCalls = {"GET /api/v1/rootfolder", "GET /api/v1/qualityprofile",
                                             "GET /api/v1/metadataprofile", "POST /api/v1/artist"};
  // Joins two call lists; head is taken by value, so the shared addCalls is left unchanged for the
  // other cases.
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    const char* name;
    std::string id;
    bool monitor = true;
    // Replies that differ from the defaults set up in the loop, as status and body per request.
    // Several replies for one request are given out in order, for a record that appears only after
    // an earlier step.
    std::map<std::string, std::vector<std::pair<int, std::string>>> answers;
    bool accepted = true;
    std::string detail;
    // When set, the request itself must fail with this text, and accepted and detail are not
    // looked at. A refusal by Lidarr is different: the call succeeds with accepted false.
    std::string error;
    std::vector<std::string> calls;
    std::string added;  // the members the added artist carries, when one is added
  };
  // A new artist goes in already monitored, so no PUT follows, and searchForMissingAlbums stays
  // false because the search is sent as a separate command. For an album the new artist is added
  // with "none", so that its other albums are not fetched; the album is then read again, as its
  // row exists only after the artist is added. Complete or unmonitored requests for held records
  // stop after the first read. A 400 on adding becomes a declined result with its text trimmed,
  // while a 500 on an update is an error.
  const std::vector<Case> cases = {
      {.name = "a held artist is monitored and searched",
       .id = "mbid:artist:a74b",
       .detail = R"(Lidarr is looking for "Radiohead")",
       .calls = {kHeldArtist, "PUT /api/v1/artist/3", "POST /api/v1/command"}},
      {.name = "a held artist with every track",
       .id = "mbid:artist:a74b",
       .answers = {{kHeldArtist, {{200, R"([{"id":3,"artistName":"Radiohead","foreignArtistId":"a74b",)"
                                        R"("statistics":{"trackFileCount":12,"totalTrackCount":12}}])"}}}},
       .detail = R"(everything Lidarr has of "Radiohead" is already there)",
       .calls = {kHeldArtist}},
      {.name = "a held artist without monitoring",
       .id = "mbid:artist:a74b",
       .monitor = false,
       .detail = "\"Radiohead\" is on the shelf in Lidarr, unmonitored \u2014 nothing will be downloaded",
       .calls = {kHeldArtist}},
      {.name = "a new artist is added monitored and searched, not updated again",
       .id = "mbid:artist:p1",
       .detail = R"(Lidarr is looking for "Portishead")",
       .calls = with({"GET /api/v1/artist?mbId=p1", "GET /api/v1/artist/lookup?term=lidarr%3Ap1"},
                     with(addCalls, {"POST /api/v1/command"})),
       .added = R"("monitored":true,"addOptions":{"monitor":"all","monitored":true,"searchForMissingAlbums":false})"},
      {.name = "Lidarr refuses the artist",
       .id = "mbid:artist:p1",
       .answers = {{"POST /api/v1/artist", {{400, R"( [{"errorMessage":"Path already exists"}] )"}}}},
       .accepted = false,
       .detail = R"([{"errorMessage":"Path already exists"}])",
       .calls = with({"GET /api/v1/artist?mbId=p1", "GET /api/v1/artist/lookup?term=lidarr%3Ap1"}, addCalls)},
      {.name = "an artist nobody knows",
       .id = "mbid:artist:zz",
       .error = "Lidarr could not find artist zz",
       .calls = {"GET /api/v1/artist?mbId=zz", "GET /api/v1/artist/lookup?term=lidarr%3Azz"}},
      {.name = "a held album is monitored and searched",
       .id = "mbid:album:b1",
       .detail = R"(Lidarr is looking for "OK Computer")",
       .calls = {kHeldAlbum, "PUT /api/v1/album/30", "POST /api/v1/command"}},
      {.name = "monitoring the album fails",
       .id = "mbid:album:b1",
       .answers = {{"PUT /api/v1/album/30", {{500, "locked"}}}},
       .error = R"(monitoring "OK Computer": PUT album/30: status 500: locked)",
       .calls = {kHeldAlbum, "PUT /api/v1/album/30"}},
      {.name = "a complete album",
       .id = "mbid:album:b1",
       .answers = {{kHeldAlbum, {{200, R"([{"id":30,"title":"OK Computer","foreignAlbumId":"b1",)"
                                       R"("statistics":{"trackFileCount":12,"totalTrackCount":12}}])"}}}},
       .detail = R"("OK Computer" is already in Lidarr)",
       .calls = {kHeldAlbum}},
      {.name = "an album of a new artist: the artist comes in unmonitored, then the album",
       .id = "mbid:album:d1",
       .answers = {{"GET /api/v1/album?foreignAlbumId=d1",
                    {{200, "[]"}, {200, R"([{"id":50,"title":"Dummy","foreignAlbumId":"d1","monitored":false}])"}}}},
       .detail = R"(Lidarr is looking for "Dummy")",
       .calls = with({"GET /api/v1/album?foreignAlbumId=d1", "GET /api/v1/album/lookup?term=lidarr%3Ad1",
                      "GET /api/v1/artist?mbId=p1", "GET /api/v1/artist/lookup?term=lidarr%3Ap1"},
                     with(addCalls, {"GET /api/v1/album?foreignAlbumId=d1", "PUT /api/v1/album/50",
                                     "POST /api/v1/command"})),
       .added = R"("monitored":false,"addOptions":{"monitor":"none","monitored":false,"searchForMissingAlbums":false})"},
      {.name = "an album the metadata profile filters out; the artist stays",
       .id = "mbid:album:d1",
       .accepted = false,
       .detail = "Lidarr added the artist but has no row for album d1 \u2014 its metadata profile may be "
                 "filtering this release out",
       .calls = with({"GET /api/v1/album?foreignAlbumId=d1", "GET /api/v1/album/lookup?term=lidarr%3Ad1",
                      "GET /api/v1/artist?mbId=p1", "GET /api/v1/artist/lookup?term=lidarr%3Ap1"},
                     with(addCalls, {"GET /api/v1/album?foreignAlbumId=d1"}))},
      {.name = "an album lookup without an artist",
       .id = "mbid:album:d2",
       .error = "Lidarr could not find album d2",
       .calls = {"GET /api/v1/album?foreignAlbumId=d2", "GET /api/v1/album/lookup?term=lidarr%3Ad2"}},
      {.name = "a track",
       .id = "mbid:track:t1",
       .accepted = false,
       .detail = "Lidarr acquires albums, not single tracks \u2014 request the album this track is on"},
      {.name = "another type", .id = "mbid:movie:1", .error = "Lidarr cannot obtain a movie"},
      {.name = "another scheme", .id = "tvdb:series:1", .error = R"(Lidarr can only obtain music, not "tvdb:series:1")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps its recorded calls and replaced replies from reaching the
    // next one.
    FakeArr fake;
    fake.on(kHeldArtist, "[" + kRadiohead + "]");
    fake.on(kHeldAlbum, "[" + kOKComputer + "]");
    fake.on("GET /api/v1/artist?mbId=p1", "[]");
    fake.on("GET /api/v1/artist/lookup?term=lidarr%3Ap1", "[" + portishead + "]");
    fake.on("GET /api/v1/artist?mbId=zz", "[]");
    fake.on("GET /api/v1/artist/lookup?term=lidarr%3Azz", "[]");
    fake.on("GET /api/v1/album?foreignAlbumId=d1", "[]");
    fake.on("GET /api/v1/album/lookup?term=lidarr%3Ad1",
            R"([{"title":"Dummy","foreignAlbumId":"d1","artist":)" + portishead + "}]");
    fake.on("GET /api/v1/album?foreignAlbumId=d2", "[]");
    fake.on("GET /api/v1/album/lookup?term=lidarr%3Ad2", R"([{"title":"Orphan","foreignAlbumId":"d2"}])");
    fake.on("GET /api/v1/rootfolder", R"([{"id":1,"path":"/music","accessible":true}])");
    fake.on("GET /api/v1/qualityprofile", R"([{"id":2}])");
    // The profiles are listed as 5 and then 1, so a provider that simply took the first would be
    // told apart where the posted body is compared.
    fake.on("GET /api/v1/metadataprofile", R"([{"id":5},{"id":1}])");
    fake.on("POST /api/v1/artist", R"({"id":8,"artistName":"Portishead","foreignArtistId":"p1"})", 201);
    fake.on("POST /api/v1/command", R"({"id":1})", 201);
    // This must come after the defaults, because a later registration replaces an earlier one.
    for (const auto& [request, replies] : c.answers) {
      // Reads the first reply without a check, so an entry in answers needs at least one.
      fake.on(request, replies[0].second, replies[0].first);
      for (size_t i = 1; i < replies.size(); ++i) fake.then(request, replies[i].second, replies[i].first);
    }
    lidarrProvider p(fake.config());
    // A season is passed although it means nothing for music; none of the expected calls or texts
    // depends on it.
    auto got = p.Request(ctx(), MediaItem{.CanonicalID = c.id}, RequestOptions{.Season = 1, .Monitor = c.monitor});
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Accepted, c.accepted);
      EXPECT_EQ(got->Detail, c.detail);
    }
    // Also checked after errors and refusals. The cases for a track, another type and another
    // scheme list no calls, so they must be turned down before anything is sent.
    EXPECT_EQ(fake.calls(), c.calls);
    std::string added;
    for (const auto& [request, body] : fake.writes()) {
      if (request == "POST /api/v1/artist") added = body;
    }
    if (c.added.empty()) continue;
    // Only a run of neighbouring members is searched for, so their order matters here while the
    // rest of the body is left open; the next test compares whole bodies.
    EXPECT_NE(added.find(c.added), std::string::npos) << added;
  }
}

// Updates and additions carry Lidarr's own record with only the request's
// members changed, so paths, tags and releases survive.
TEST(Lidarr, RecordsSentBackKeepEveryMember) {
  FakeArr fake;
  fake.on(kHeldArtist, "[" + kRadiohead + "]");
  fake.on(kHeldAlbum, "[" + kOKComputer + "]");
  fake.on("GET /api/v1/artist?mbId=p1", "[]");
  // The links and genres are not members of lidarrArtist, so they can reach the POST only if the
  // lookup's own text is sent back rather than a record rebuilt from the parsed fields.
  fake.on("GET /api/v1/artist/lookup?term=lidarr%3Ap1",
          R"([{"artistName":"Portishead","foreignArtistId":"p1","links":[{"url":"https://x"}],"genres":["Trip hop"]}])");
  fake.on("GET /api/v1/rootfolder", R"([{"id":1,"path":"/music","accessible":true}])");
  fake.on("GET /api/v1/qualityprofile", R"([{"id":2}])");
  fake.on("GET /api/v1/metadataprofile", R"([{"id":5},{"id":1}])");
  lidarrProvider p(fake.config());
  // The three requests share one fake, and their writes are compared as one list, so their order
  // must match the list below.
  ASSERT_TRUE(p.Request(ctx(), MediaItem{.CanonicalID = "mbid:artist:a74b"}, RequestOptions{.Monitor = true}));
  ASSERT_TRUE(p.Request(ctx(), MediaItem{.CanonicalID = "mbid:album:b1"}, RequestOptions{.Monitor = true}));
  // Asked for without monitoring, the artist is added but not searched for, which is why the list
  // ends with the POST and no command follows it.
  ASSERT_TRUE(p.Request(ctx(), MediaItem{.CanonicalID = "mbid:artist:p1"}, RequestOptions{.Monitor = false}));

  // In the updates "monitored" changes in place, between the same neighbours as before. Members
  // the lookup record lacks are appended after its own, beginning with "id":0 for an artist that
  // has no row yet. The bodies are compared as text, so member order counts too.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"PUT /api/v1/artist/3",
       R"({"id":3,"artistName":"Radiohead","foreignArtistId":"a74b","monitored":true,"artistType":"Group",)"
       R"("path":"/music/Radiohead","tags":[2],"statistics":{"trackFileCount":40,"totalTrackCount":120},)"
       R"("images":[{"coverType":"poster","remoteUrl":"https://img/rh.jpg"}]})"},
      {"POST /api/v1/command", R"({"name":"ArtistSearch","artistId":3})"},
      {"PUT /api/v1/album/30",
       R"({"id":30,"title":"OK Computer","foreignAlbumId":"b1","releaseDate":"1997-05-21T00:00:00Z",)"
       R"("monitored":true,"artistId":3,"statistics":{"trackFileCount":0,"totalTrackCount":12},)"
       R"("images":[{"coverType":"cover","remoteUrl":"https://img/okc.jpg"}],)"
       R"("artist":{"id":3,"artistName":"Radiohead","foreignArtistId":"a74b"},"releases":[{"id":1}]})"},
      {"POST /api/v1/command", R"({"name":"AlbumSearch","albumIds":[30]})"},
      {"POST /api/v1/artist",
       R"({"artistName":"Portishead","foreignArtistId":"p1","links":[{"url":"https://x"}],"genres":["Trip hop"],)"
       R"("id":0,"rootFolderPath":"/music","qualityProfileId":2,"metadataProfileId":1,"monitored":false,)"
       R"("addOptions":{"monitor":"none","monitored":false,"searchForMissingAlbums":false}})"},
  };
  EXPECT_EQ(fake.writes(), want);
}

// The application name is right but the version is 0.8.1, and that is reported as "incompatible"
// with the version still filled in, passed through by the provider as the client found it.
TEST(Lidarr, HealthIsTheClients) {
  FakeArr fake;
  fake.on("GET /api/v1/system/status", R"({"appName":"Lidarr","version":"0.8.1"})");
  lidarrProvider p(fake.config());
  search::Health h = p.Health(ctx());
  EXPECT_EQ(h.State, "incompatible");
  EXPECT_EQ(h.Version, "0.8.1");
}

}  // namespace
}  // namespace tq::search
