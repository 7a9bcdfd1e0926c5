/*
 * Covers how one archive item's metadata becomes a music item with tracks. The first tests call
 * the name, number, album and restriction helpers directly, the next give the reader hand-made
 * file lists, and the last go through an HTTP round trip with a fake archive. There the reader
 * takes an identifier or item URL, fetches /metadata/<id> below its base, decodes the answer and
 * builds the item from it. Those tests check both what comes back and which requests the server
 * saw, so a reply has to be registered before the reader is called.
 */
#include "search/archive/music_item.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/json/decode.h"
#include "platform/testing/eventually.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/recorder.h"

namespace tq::search {
namespace {

using testing::FakeServer;
using testing::ResponseRecorder;

// Builds one file entry, with an empty string standing for a field the archive does not state.
// Album, artist and creator have no parameter here, so tests that need them set them on the
// result.
musicMetaFile file(std::string name, std::string format, std::string title = "", std::string track = "",
                   std::string length = "", std::string size = "") {
  musicMetaFile f;
  f.name = std::move(name);
  f.format = std::move(format);
  f.title.value = std::move(title);
  f.track.value = std::move(track);
  f.length.value = std::move(length);
  f.size = std::move(size);
  return f;
}

// The base has to end in a slash: the expected links are the base followed directly by
// "download/", "details/" or "services/img/". No builds bound is set, so these readers never wait
// for a place.
musicReader readerAt(const std::string& base) {
  return musicReader(musicReaderSettings{.base = base, .userAgent = "vesk.it/1.0 (+test)"});
}

// ---- names, numbers and albums ------------------------------------------------

TEST(MusicTrackKey, ExtensionOfTheLastElementOnly) {
  // The key decides which files count as the same track. A dot before the last slash is no
  // extension, so "v1.0/track" stays whole, and "a.b.ogg" loses only ".ogg". The directory stays
  // in the key, which keeps disc1/song and disc2/song two tracks.
  struct Case {
    std::string name, key;
  } cases[] = {
      {"Song.MP3", "song"},           {"song.flac", "song"},       {"disc1/Song.mp3", "disc1/song"},
      {"disc2/song.mp3", "disc2/song"}, {"v1.0/track", "v1.0/track"}, {"a.b.ogg", "a.b"},
      {"NoExtension", "noextension"},
  };
  for (const auto& c : cases) EXPECT_EQ(musicTrackKey(c.name), c.key) << c.name;
}

// Folder and extension go first and underscores become spaces: "01._Intro_Theme.flac" turns into
// "01. Intro Theme". Then the first word is dropped if it is only digits and punctuation and
// another word follows, which leaves "Intro Theme". Only one such word goes, so the dash of "02 -
// Scarlet Begonias" stays, and "d1t03-Fire" is kept because it starts with a letter.
TEST(MusicTitleFromName, LeadingNumbersDroppedWhenWordsFollow) {
  struct Case {
    std::string name, title;
  } cases[] = {
      {"01_Intro.mp3", "Intro"},
      {"01._Intro_Theme.flac", "Intro Theme"},
      {"Intro.mp3", "Intro"},
      {"1977-05-08.mp3", "1977-05-08"},  // one word stays as it is
      {"disc1/02 - Scarlet Begonias.mp3", "- Scarlet Begonias"},
      {"gd77/d1t03-Fire_on_the_Mountain.ogg", "d1t03-Fire on the Mountain"},
      {"_01_.mp3", "01"},
      {"1-_Song.mp3", "Song"},
      {"Track 2 mix.mp3", "Track 2 mix"},
  };
  for (const auto& c : cases) EXPECT_EQ(musicTitleFromName(c.name), c.title) << c.name;
}

// The part before a slash is trimmed and must be a whole number: "3/12" gives 3 and " 4 / 9" gives
// 4, while "2.5" and "A1" give 0. Leading zeros are decimal, so "08" is 8. Negative numbers also
// become 0, the value for a track without a position.
TEST(MusicTrackNumber, FirstNumberOfAPosition) {
  struct Case {
    std::string text;
    int64_t number;
  } cases[] = {
      {"3/12", 3}, {"7", 7},   {"", 0},     {"  08 ", 8}, {"/5", 0}, {" 4 / 9", 4},
      {"-2", 0},   {"A1", 0}, {"2.5", 0}, {"+6", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(musicTrackNumber(c.text), c.number) << c.text;
}

// Tracks without an album have no say, and the first spelling found is the one returned: "Live"
// and "LIVE" agree on "Live". A single different name makes the result empty, as does a list with
// no albums at all.
TEST(MusicAlbumOf, AgreementIgnoringCase) {
  auto tracks = [](std::vector<std::string> albums) {
    std::vector<musicTrack> out;
    for (auto& a : albums) {
      musicTrack t;
      t.album = a;
      out.push_back(t);
    }
    return out;
  };
  EXPECT_EQ(musicAlbumOf(tracks({"A", "a"})), "A");
  EXPECT_EQ(musicAlbumOf(tracks({"", "Live", "", "LIVE"})), "Live");
  EXPECT_EQ(musicAlbumOf(tracks({"A", "B"})), "");
  EXPECT_EQ(musicAlbumOf(tracks({"", ""})), "");
  EXPECT_EQ(musicAlbumOf({}), "");
}

// Either sign is enough. The collection may be a list or a single string and is compared without
// regard to case. The restriction counts as a JSON true or as the word "true" in any case with
// spaces around it; the number 1 does not count.
TEST(MusicStreamOnly, CollectionOrRestriction) {
  struct Case {
    std::string metadata;
    bool streamOnly;
  } cases[] = {
      {R"({"collection":["etree","Stream_Only"]})", true},
      {R"({"collection":"stream_only"})", true},
      {R"({"access-restricted-item":true})", true},
      {R"({"access-restricted-item":" TRUE "})", true},
      {R"({"access-restricted-item":false})", false},
      {R"({"access-restricted-item":"false"})", false},
      {R"({"access-restricted-item":1})", false},
      {R"({"access-restricted-item":""})", false},
      {R"({"collection":["etree"]})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    musicMetadata m;
    // The cases differ in JSON type (list, string, boolean, number), so they go through the
    // decoder instead of being set on the struct. A failed decode ends the test here, before a
    // half-filled value is judged.
    ASSERT_TRUE(json::decodeWhole(R"({"metadata":)" + c.metadata + "}", m, json::kUnlimited)) << c.metadata;
    EXPECT_EQ(streamOnly(m), c.streamOnly) << c.metadata;
  }
}

// ---- tracks -------------------------------------------------------------------------

TEST(MusicTracks, OneTrackPerKeyInThePreferredFormat) {
  musicReader reader = readerAt("https://archive.test/");
  auto flac = file("01 Song.flac", "Flac", "Song Title", "", "4:05", "40000000");
  flac.album.value = "Live";
  // The MP3, FLAC and Ogg files share the key "01 song" and collapse into one track. The image and
  // the metadata file are no audio, and the file with a blank name is skipped although its format
  // would do.
  auto tracks = reader.musicTracks("gd 1977", {
                                                  file("01 Song.mp3", "VBR MP3", "", "", "", "5000000"),
                                                  flac,
                                                  file("01 Song.ogg", "Ogg Vorbis", "Ogg Title"),
                                                  file("cover.jpg", "JPEG"),
                                                  file("gd1977_meta.xml", "Metadata"),
                                                  file("  ", "VBR MP3"),
                                              });
  ASSERT_EQ(tracks.size(), 1u);
  const musicTrack& t = tracks[0];
  EXPECT_EQ(t.file, "01 Song.mp3");
  EXPECT_EQ(t.format, "VBR MP3");
  EXPECT_EQ(t.mimeType, "audio/mpeg");
  EXPECT_EQ(t.title, "Song Title");  // the MP3 has none: the first other file with one gives it
  EXPECT_EQ(t.album, "Live");
  // Borrowed from the FLAC, since the MP3 states no length: "4:05" is 4 * 60 + 5 = 245 seconds.
  EXPECT_EQ(t.durationSeconds, 245);
  EXPECT_EQ(t.sizeBytes, 5000000);  // sizes are the file's own, never borrowed
  // Identifier and file name are both percent-encoded, so the space in each becomes %20.
  EXPECT_EQ(t.url, "https://archive.test/download/gd%201977/01%20Song.mp3");
}

TEST(MusicTracks, BetterRankTakesOverAndKeepsWhatItLacks) {
  musicReader reader = readerAt("https://archive.test/");
  // The plain MP3 comes first and has a track number; the 128kbps file ranks
  // better, replaces it and borrows its number.
  auto tracks = reader.musicTracks("x", {file("a.mp3", "MP3", "Plain", "2"), file("a.m4a", " 128Kbps MP3 ", "Better")});
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].file, "a.m4a");
  // Borrowing only fills gaps: the winner has a title, so "Plain" is not carried over along with
  // the number.
  EXPECT_EQ(tracks[0].title, "Better");
  EXPECT_EQ(tracks[0].number, 2);
  // The format is matched and stored without the spaces around it, but keeps its own letter case.
  EXPECT_EQ(tracks[0].format, "128Kbps MP3");

  // Equal ranks: the earlier file stays.
  tracks = reader.musicTracks("x", {file("b.mp3", "MP3"), file("B.MP3", "mp3", "Named")});
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].file, "b.mp3");
  // Losing the contest does not make a file useless: its title still fills the gap in the file
  // that stays.
  EXPECT_EQ(tracks[0].title, "Named");
}

TEST(MusicTracks, NumberedFirstThenFileOrder) {
  musicReader reader = readerAt("https://archive.test/");
  // "3/12" and "3" both read as 3 and keep their file order, then comes 7. "junk" reads as 0 like
  // a missing number, and 0 sorts behind the numbered tracks instead of before them, so Loose and
  // Bonus come last in file order. The disc2 folder keeps "Three again" from being merged into
  // "Three".
  auto tracks = reader.musicTracks("x", {
                                            file("loose.mp3", "VBR MP3", "Loose"),
                                            file("seven.mp3", "VBR MP3", "Seven", "7"),
                                            file("bonus.mp3", "VBR MP3", "Bonus", "junk"),
                                            file("three.mp3", "VBR MP3", "Three", "3/12"),
                                            file("disc2/three.mp3", "VBR MP3", "Three again", "3"),
                                        });
  std::vector<std::string> titles;
  for (const auto& t : tracks) titles.push_back(t.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Three", "Three again", "Seven", "Loose", "Bonus"}));
}

TEST(MusicTracks, FileFacts) {
  musicReader reader = readerAt("https://archive.test/");
  auto withArtist = file("02_Fire.ogg", "Ogg Vorbis", "", "", "245.6");
  withArtist.creator.value = " Grateful Dead ";
  auto withBoth = file("03.flac", "24bit Flac");
  withBoth.artist.value = "Artist";
  withBoth.creator.value = "Creator";
  // No file states a track number, so the indexes below follow the order of this list.
  auto tracks = reader.musicTracks("id", {
                                             withArtist,
                                             withBoth,
                                             file("sub dir/a#b?.mp3", "MP3", "", "", "", " 12 bytes"),
                                             file("neg.mp3", "MP3", "", "", "", "-4"),
                                         });
  ASSERT_EQ(tracks.size(), 4u);
  EXPECT_EQ(tracks[0].title, "Fire");
  // The creator stands in when the file names no artist, and is trimmed.
  EXPECT_EQ(tracks[0].artist, "Grateful Dead");
  EXPECT_EQ(tracks[0].mimeType, "audio/ogg");
  // The length may also be plain seconds with a fraction, which is cut off and not rounded:
  // "245.6" gives 245.
  EXPECT_EQ(tracks[0].durationSeconds, 245);
  EXPECT_EQ(tracks[0].sizeBytes, -1);  // no size stated
  // With both fields filled, the artist wins over the creator.
  EXPECT_EQ(tracks[1].artist, "Artist");
  // "03" is the only word of the name, so it is kept as the title instead of leaving none.
  EXPECT_EQ(tracks[1].title, "03");
  EXPECT_EQ(tracks[1].mimeType, "audio/flac");
  EXPECT_EQ(tracks[1].durationSeconds, 0);
  // The slash stays a path separator, while the space, "#" and "?" are encoded. Left as they are,
  // "#" would start a fragment and "?" a query, and the link would name another file.
  EXPECT_EQ(tracks[2].url, "https://archive.test/download/id/sub%20dir/a%23b%3F.mp3");
  // Only the leading number of " 12 bytes" is read.
  EXPECT_EQ(tracks[2].sizeBytes, 12);
  // A negative size is treated like a missing one.
  EXPECT_EQ(tracks[3].sizeBytes, -1);
}

// ---- the item against a fake archive ------------------------------------------------

constexpr std::string_view kConcert = R"({
  "metadata": {
    "identifier": "gd1977-05-08",
    "title": "  Grateful Dead Live at Barton Hall  ",
    "creator": ["Grateful Dead", "Other"],
    "mediatype": "etree",
    "date": "1977-05-08",
    "venue": " Barton Hall ",
    "coverage": "Ithaca, NY",
    "licenseurl": " http://creativecommons.org/licenses/by-nc-sa/3.0/ ",
    "language": ["eng", " ", "fre"],
    "collection": ["GratefulDead", "etree"]
  },
  "files": [
    {"name": "gd77d1t02.mp3", "format": "VBR MP3", "title": "Jack Straw", "track": "2", "length": "5:01", "size": "7000"},
    {"name": "gd77d1t01.mp3", "format": "VBR MP3", "title": "New Minglewood Blues", "track": "1", "length": "5:17", "size": "8000"},
    {"name": "gd77d1t01.flac", "format": "Flac", "album": "Cornell", "size": "90000"},
    {"name": "gd77d1t02.flac", "format": "Flac", "album": "cornell"},
    {"name": "gd77.jpg", "format": "JPEG"}
  ]
})";

TEST(MusicItem, ConcertAgainstTheArchive) {
  FakeServer archive;
  archive.reply("/metadata/gd1977-05-08", 200, std::string(kConcert));
  musicReader reader = readerAt(archive.url() + "/");
  ResponseRecorder rec;
  // The id is a whole item page address on the fake server, with a further path element and a
  // query behind the identifier. It is accepted because its host is the reader's own base.
  auto req = testing::makeRequest("POST", "/api/music/item?id=" + archive.url() + "/details/gd1977-05-08/track?x=1");
  reader.handleMusicItem(rec, req);
  ASSERT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
  const std::string base = archive.url() + "/";
  // The body is compared byte for byte, so field order, left-out fields and the final newline are
  // all part of the check. The files list track 2 before track 1, yet the tracks come out by
  // number, and the album takes the spelling of track 1, "Cornell". The year comes from the date,
  // the blank language is dropped, and the total is 317 + 301 = 618 seconds.
  EXPECT_EQ(rec.body(),
            R"({"id":"gd1977-05-08","domain":"music","type":"album","form":"concert",)"
            R"("title":"Grateful Dead Live at Barton Hall","artist":"Grateful Dead","album":"Cornell",)"
            R"("year":1977,"date":"1977-05-08","venue":"Barton Hall","place":"Ithaca, NY",)"
            R"("artwork":")" + base + R"(services/img/gd1977-05-08","details":")" + base +
                R"(details/gd1977-05-08",)"
                R"("licence":"http://creativecommons.org/licenses/by-nc-sa/3.0/","language":"eng, fre",)"
                R"("source":"Live Music Archive","downloadable":true,"tracks":[)"
                R"({"number":1,"title":"New Minglewood Blues","album":"Cornell","durationSeconds":317,"url":")" +
                base + R"(download/gd1977-05-08/gd77d1t01.mp3","mimeType":"audio/mpeg","format":"VBR MP3",)"
                R"("sizeBytes":8000,"file":"gd77d1t01.mp3"},)"
                R"({"number":2,"title":"Jack Straw","album":"cornell","durationSeconds":301,"url":")" +
                base + R"(download/gd1977-05-08/gd77d1t02.mp3","mimeType":"audio/mpeg","format":"VBR MP3",)"
                R"("sizeBytes":7000,"file":"gd77d1t02.mp3"}],"totalSeconds":618})"
                "\n");
  auto seen = archive.requests();
  // One metadata request is enough for the whole answer; the artwork and the tracks are only
  // linked.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/metadata/gd1977-05-08");
  EXPECT_EQ(seen[0].header.get("Accept"), "application/json");
  EXPECT_EQ(seen[0].header.get("User-Agent"), "vesk.it/1.0 (+test)");
}

// Lengths near the int64 limit, as an item may write them, add up to that
// limit.
TEST(MusicItem, TracksLongerThanAnyTimeAddUpToTheLongestTotal) {
  FakeServer archive;
  std::string item(kConcert);
  for (const char* length : {R"("5:01")", R"("5:17")"}) {
    // The quotes are part of the search text and of the replacement, so the item stays valid JSON.
    // Both lengths must be found, as replace throws when given npos.
    item.replace(item.find(length), std::string_view(length).size(), R"("9000000000000000000")");
  }
  archive.reply("/metadata/gd1977-05-08", 200, item);
  ResponseRecorder rec;
  auto req = testing::makeRequest("GET", "/api/music/item?id=gd1977-05-08");
  readerAt(archive.url() + "/").handleMusicItem(rec, req);
  ASSERT_EQ(rec.status(), 200);
  EXPECT_NE(rec.body().find(R"("durationSeconds":9000000000000000000,)"), std::string::npos) << rec.body();
  // Two lengths of 9000000000000000000 make 18000000000000000000, more than the int64 limit of
  // 9223372036854775807. The total stops at that limit, where a plain addition would overflow.
  EXPECT_NE(rec.body().find(R"("totalSeconds":9223372036854775807})"), std::string::npos) << rec.body();
}

// A large item's metadata is fetched at once, then read under a place of the
// bound, and the answer is the one made without a bound.
TEST(MusicItem, ALargeItemIsFetchedFirstAndReadUnderAPlace) {
  FakeServer archive;
  std::string large(kConcert);
  // The filler goes in before the last brace, as a neighbour of "metadata" and "files". It makes
  // the body 300000 bytes longer without touching the facts or the tracks.
  large.insert(large.rfind('}'), R"(, "notes": ")" + std::string(300000, 'n') + "\"");
  archive.reply("/metadata/gd1977-05-08", 200, large);
  const std::string target = "/api/music/item?id=gd1977-05-08";
  ResponseRecorder alone;
  auto first = testing::makeRequest("GET", target);
  // This reader has no bound and gives the reference answer. Its fetch is the first of the two
  // requests counted further down.
  readerAt(archive.url() + "/").handleMusicItem(alone, first);
  ASSERT_EQ(alone.status(), 200);

  // There is a single place, and the request for /other takes it. While it is held, the bounded
  // reader can fetch but has to wait before it reads.
  http::AnswerBuilds builds(1);
  ResponseRecorder holder;
  auto held = builds.enter(holder, testing::makeRequest("GET", "/other"), http::kSmallBuildBytes);
  ASSERT_TRUE(held && held->holdsPlace());
  musicReader bounded(musicReaderSettings{
      .base = archive.url() + "/", .userAgent = "vesk.it/1.0 (+test)", .builds = &builds});
  ResponseRecorder waited;
  // The handler blocks until the place is free, so it needs its own thread. The thread is declared
  // after everything it captures: if an assertion ends the test early, the jthread is joined
  // before those objects are destroyed.
  std::jthread reader([&] {
    auto r = testing::makeRequest("GET", target);
    r.ctx = Context::withTimeout(Context::background(), std::chrono::seconds(30));
    r.writeDeadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    bounded.handleMusicItem(waited, r);
  });
  ASSERT_TRUE(testing::eventually([&] { return builds.places().waiting() == 1; }));
  // One request from the unbounded reader and one from this one, which has therefore fetched
  // before getting its place.
  EXPECT_EQ(archive.requests().size(), 2u) << "the fetch holds no place";
  // Status 0 means that nothing has been written to the response yet.
  EXPECT_EQ(waited.status(), 0);
  held->release();
  // The join has to come before the final checks, since the other thread writes to the recorder
  // until it ends.
  reader.join();
  EXPECT_EQ(waited.status(), 200);
  EXPECT_EQ(waited.body(), alone.body());
}

TEST(MusicItem, IdentifierForms) {
  FakeServer archive;
  archive.reply("/metadata/item1", 200, R"({"metadata":{"identifier":"item1"},"files":[]})");
  musicReader reader = readerAt(archive.url() + "/");
  // An identifier may come bare, padded, with "ia:" in front, or inside a details or download
  // address on the reader's own host. "%23t=1" arrives as "#t=1" within the id and is ignored.
  // Refused are an empty id, a path without a host, another host, and an address that ends before
  // the identifier.
  struct Case {
    std::string id;
    int status;
  } cases[] = {
      {"item1", 200},
      {"%20item1%20", 200},
      {archive.url() + "/details/item1/", 200},
      {archive.url() + "/download/item1/disc1/a.mp3%23t=1", 200},
      {"ia:item1", 200},
      {"", 400},
      {"some/path", 400},
      {"https://example.com/details/item1", 400},
      {archive.url() + "/details/", 400},
  };
  for (const auto& c : cases) {
    ResponseRecorder rec;
    auto req = testing::makeRequest("GET", "/api/music/item?id=" + c.id);
    reader.handleMusicItem(rec, req);
    EXPECT_EQ(rec.status(), c.status) << c.id;
    if (c.status == 400) {
      EXPECT_EQ(rec.body(),
                R"({"error":"id is required: an Internet Archive identifier, or any Internet Archive item URL"})"
                "\n")
          << c.id;
    } else {
      EXPECT_NE(rec.body().find(R"("id":"item1")"), std::string::npos) << c.id << rec.body();
    }
  }
  // The five accepted forms each lead to one fetch of the same item. The reader keeps no answer
  // between requests, and the refused forms add nothing to the count.
  EXPECT_EQ(archive.requestCount("/metadata/item1"), 5u);
}

TEST(MusicItem, ReasonsForLittleOrNothing) {
  FakeServer archive;
  archive.reply("/metadata/missing", 200, "{}");
  archive.reply("/metadata/broken", 500, "oops");
  archive.reply("/metadata/garbled", 200, "{not json");
  archive.reply("/metadata/refused", 200, R"({"error":"  the item is dark "})");
  archive.reply("/metadata/silent", 200,
                R"({"metadata":{"identifier":"silent","date":"c. 1920","title":""},)"
                R"("files":[{"name":"scan.pdf","format":"Text PDF"}]})");
  archive.reply("/metadata/dated", 200,
                R"({"metadata":{"date":"1977-05-08T20:00:00","collection":"stream_only"},)"
                R"("files":[{"name":"a.mp3","format":"MP3"}]})");
  archive.reply("/metadata/yeared", 200,
                R"({"metadata":{"date":"1977-05-08","year":"1980"},"files":[{"name":"a.mp3","format":"MP3"}]})");
  musicReader reader = readerAt(archive.url() + "/");
  auto ctx = Context::background();

  // An empty object means there is no such item, while a bad status, broken JSON and an "error"
  // field all count as no answer. An item without audio still gets its facts. An empty or missing
  // title falls back to the identifier, a date like "c. 1920" gives no year, and a stated year
  // beats the date: 1980, not 1977.
  struct Case {
    std::string id;
    std::string reason;
    std::string title;
    int64_t year;
    bool downloadable;
    size_t tracks;
  } cases[] = {
      {"missing", std::string(kMusicNoItem), "", 0, false, 0},
      {"broken", std::string(kMusicNoAnswer), "", 0, false, 0},
      {"garbled", std::string(kMusicNoAnswer), "", 0, false, 0},
      {"refused", std::string(kMusicNoAnswer), "", 0, false, 0},
      {"silent", std::string(kMusicNoAudio), "silent", 0, true, 0},
      {"dated", "", "dated", 1977, false, 1},
      {"yeared", "", "yeared", 1980, true, 1},
  };
  for (const auto& c : cases) {
    // Failures come back as an item with a reason, not as an error, so the same checks fit each
    // row.
    musicItem item = reader.Resolve(ctx, c.id);
    EXPECT_EQ(item.reason, c.reason) << c.id;
    EXPECT_EQ(item.title, c.title) << c.id;
    EXPECT_EQ(item.year, c.year) << c.id;
    EXPECT_EQ(item.downloadable, c.downloadable) << c.id;
    EXPECT_EQ(item.tracks.size(), c.tracks) << c.id;
    // The identifier and the page link are set even when the fetch failed, so the answer can still
    // point to the item.
    EXPECT_EQ(item.id, c.id);
    EXPECT_EQ(item.details, archive.url() + "/details/" + c.id);
  }

  // An empty answer still carries an empty track list and the release form.
  json::JsonWriter w;
  writeJson(w, reader.Resolve(ctx, "missing"));
  // Artist, year and the other unknown facts are left out, but title, downloadable and tracks are
  // written even when empty. The reason appears here and is missing from the answer of the
  // concert, which has none.
  EXPECT_EQ(std::move(w).finish().value(),
            R"({"id":"missing","domain":"music","type":"album","form":"release","title":"","details":")" +
                archive.url() +
                R"(/details/missing","downloadable":false,"tracks":[],)"
                R"("reason":"the Internet Archive has no item with this identifier."})");
}

TEST(MusicItem, MetadataErrorsNameTheItem) {
  FakeServer archive;
  archive.reply("/metadata/broken", 503, "");
  archive.reply("/metadata/refused", 200, R"({"error":" dark item "})");
  musicReader reader = readerAt(archive.url() + "/");
  auto ctx = Context::background();
  // metadata() hands the failure on with its detail, where Resolve reduces it to one of the fixed
  // reasons. The text names the item and then gives either the status or the archive's own
  // message, trimmed.
  auto broken = reader.metadata(ctx, "broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "Internet Archive metadata broken: status 503");
  auto refused = reader.metadata(ctx, "refused");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Internet Archive metadata refused: dark item");

  // Nothing listening: a transport failure, which the item reports as no answer.
  musicReader nowhere = readerAt("http://127.0.0.1:9/");
  EXPECT_FALSE(nowhere.metadata(ctx, "x"));
  EXPECT_EQ(nowhere.Resolve(ctx, "x").reason, kMusicNoAnswer);
}

}  // namespace
}  // namespace tq::search
