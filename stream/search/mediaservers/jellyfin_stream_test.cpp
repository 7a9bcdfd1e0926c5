/*
 * Checks the address, MIME type and flags that Stream returns for given media sources, and the
 * playback-info requests it sends on the way. The tests put a reply or a status for an item id
 * into a FakeJellyfin, ask a provider for that item, and compare whole addresses and bodies as
 * text. Further tests cover the retry without a device profile, the error texts, and the address
 * functions on their own without a server.
 */
#include <gtest/gtest.h>

#include "platform/testing/log_capture.h"
#include "search/mediaservers/jellyfin_provider.h"
#include "search/mediaservers/jellyfin_test_support.h"

namespace tq::search {
namespace {

using testing::FakeJellyfin;

// Whether a user id is passed decides more than the userId parameter: the device profile is sent
// only with one, so tests of the profile and its retry need it.
jellyfinConfig configFor(FakeJellyfin& jf, std::string user = "") {
  jellyfinConfig cfg;
  cfg.BaseURL = jf.url();
  cfg.APIKey = "k3y";
  cfg.UserID = user;
  // A fixed session id makes the progressive addresses predictable enough to compare as a whole.
  cfg.newSession = [] { return std::string("veskit-s1"); };
  return cfg;
}

// The list goes in as it stands, so an empty string gives a valid reply with no sources, which the
// Failures test uses.
std::string sources(const std::string& list) { return R"({"MediaSources":[)" + list + R"(],"PlaySessionId":"p"})"; }

// The cases walk through the branches of Stream: the file itself, the server's transcoding address
// with its start and key adjusted, and the progressive address as the last resort. Whole addresses
// are compared, so the order of the query matters; an address that was encoded again has its keys
// in sorted order, capitals first.
TEST(JellyfinStreamTest, Decision) {
  struct Case {
    std::string name;
    std::string sources;  // the MediaSources list
    double offset;
    std::string url;  // "BASE" stands for the server's address
    std::string mime;
    bool directPlay, seekable;
  };
  // Two cases are easy to confuse. A start of 0 and a key that are already present leave the
  // address exactly as the server wrote it, with "a%20b" intact, while a stale start of 5 is
  // removed and the query is rebuilt without one. The clamped case works with 300 s of runtime and
  // a wish for 600 s, which gives 299 s or 2,990,000,000 ticks.
  const std::vector<Case> cases = {
      {"direct play at 0",
       R"({"Id":"ms1","Container":" mov,mp4,m4a","SupportsDirectPlay":true,"RunTimeTicks":3000000000})", 0,
       "BASE/Videos/it%201/stream.mov?api_key=k3y&mediaSourceId=ms1&static=true", "video/quicktime", true, true},
      {"first direct-play source wins",
       R"({"Id":"a","Container":"avi","SupportsDirectStream":true},{"Id":"b","Container":"mkv","SupportsDirectPlay":true})",
       0, "BASE/Videos/it%201/stream.mkv?api_key=k3y&mediaSourceId=b&static=true", "video/x-matroska", true, true},
      {"direct stream without container",
       R"({"Id":"a","SupportsDirectStream":true})", 0,
       "BASE/Videos/it%201/stream?api_key=k3y&mediaSourceId=a&static=true", "", true, true},
      {"0.4 s is not played directly: progressive with the ticks",
       R"({"Id":"ms1","Container":"mp4","SupportsDirectPlay":true,"RunTimeTicks":3000000000})", 0.4,
       "BASE/Videos/it%201/stream.mp4?PlaySessionId=veskit-s1&api_key=k3y&audioCodec=aac&mediaSourceId=ms1&"
       "startTimeTicks=4000000&videoCodec=h264",
       "video/mp4", false, false},
      {"past the end: clamped to a second before it, transcoded",
       R"({"Id":"ms1","SupportsDirectPlay":true,"RunTimeTicks":3000000000,)"
       R"("TranscodingUrl":"/videos/it/master.m3u8?MediaSourceId=ms1","TranscodingSubProtocol":"hls"})",
       600, "BASE/videos/it/master.m3u8?MediaSourceId=ms1&api_key=k3y&startTimeTicks=2990000000",
       "application/x-mpegURL", false, true},
      {"relative HLS address whose start and key are already right stays as it is",
       R"({"Id":"ms1","TranscodingUrl":"//videos/it/master.m3u8?StartTimeTicks=0&ApiKey=theirs&x=a%20b"})", 0,
       "BASE/videos/it/master.m3u8?StartTimeTicks=0&ApiKey=theirs&x=a%20b", "application/x-mpegURL", false, true},
      {"a stale start value is dropped and no other added at 0",
       R"({"Id":"ms1","TranscodingUrl":"/Videos/it/stream.mkv?startTimeTicks=5&api_key=k3y"})", 0,
       "BASE/Videos/it/stream.mkv?api_key=k3y", "video/x-matroska", false, false},
      {"an address on another host never gets the key",
       R"({"Id":"ms1","TranscodingUrl":"http://cdn.example/v/stream.ts?x=1"})", 2,
       "http://cdn.example/v/stream.ts?startTimeTicks=20000000&x=1", "video/mp2t", false, false},
      {"a transcode file without extension is taken for mp4",
       R"({"Id":"ms1","TranscodingUrl":"/Videos/it.dir/universal?x=1"})", 2,
       "BASE/Videos/it.dir/universal?api_key=k3y&startTimeTicks=20000000&x=1", "video/mp4", false, false},
      {"no direct source, no transcoding: progressive from the first",
       R"({"Id":"z","RunTimeTicks":0})", 0,
       "BASE/Videos/it%201/stream.mp4?PlaySessionId=veskit-s1&api_key=k3y&audioCodec=aac&mediaSourceId=z&"
       "startTimeTicks=0&videoCodec=h264",
       "video/mp4", false, false},
  };
  for (const auto& c : cases) {
    FakeJellyfin fake;
    // The blank in the item id is deliberate: it has to appear as "it%201" in the addresses the
    // provider builds, and the playback-info request must still find the item.
    fake.playback["it 1"] = sources(c.sources);
    jellyfinProvider p(configFor(fake));
    auto s = p.Stream(Context::background(), "jellyfin:movie:it 1", StreamOptions{c.offset});
    ASSERT_TRUE(s) << c.name << ": " << s.error().text();
    std::string want = c.url;
    // The fake's address is known only once it exists, so the table uses a four-letter placeholder
    // that is replaced here. The address on another host has none and is compared as written.
    if (want.starts_with("BASE")) want = fake.url() + want.substr(4);
    EXPECT_EQ(s->url, want) << c.name;
    EXPECT_EQ(s->mimeType, c.mime) << c.name;
    EXPECT_EQ(s->directPlay, c.directPlay) << c.name;
    EXPECT_EQ(s->seekable, c.seekable) << c.name;
  }
}

TEST(JellyfinStreamTest, PlaybackInfoRequest) {
  FakeJellyfin fake;
  fake.playback["m1"] = sources(R"({"Id":"a","SupportsDirectPlay":true})");
  {
    jellyfinProvider p(configFor(fake, "u1"));
    // An offset of 12.5 s has to appear as 125,000,000 ticks in the body checked below.
    ASSERT_TRUE(p.Stream(Context::background(), "jellyfin:movie:m1", {12.5}));
  }
  auto reqs = fake.srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/Items/m1/PlaybackInfo");
  EXPECT_EQ(reqs[0].rawQuery, "userId=u1");
  EXPECT_EQ(reqs[0].header.get("Content-Type"), "application/json");
  // The body is compared as text, so the order of the fields counts too. The profile inside it
  // must equal what jellyfinDeviceProfile returns, which holds because both are written by the
  // same function.
  EXPECT_EQ(reqs[0].body,
            R"({"StartTimeTicks":125000000,"EnableDirectPlay":true,"EnableDirectStream":true,"EnableTranscoding":true,)"
            R"("AllowVideoStreamCopy":true,"AllowAudioStreamCopy":true,"AutoOpenLiveStream":false,"DeviceProfile":)" +
                jellyfinDeviceProfile() + "}");
  // The comparison above would accept any profile, as both sides would change together. This check
  // pins the first transcoding entry as HLS in ts segments.
  EXPECT_NE(jellyfinDeviceProfile().find(R"("TranscodingProfiles":[{"Container":"ts","Type":"Video","Protocol":"hls")"),
            std::string::npos);

  fake.srv.clearRequests();
  // Without a user id both the userId parameter and the profile disappear from the request, and
  // the stream is still found.
  jellyfinProvider anon(configFor(fake));
  ASSERT_TRUE(anon.Stream(Context::background(), "jellyfin:movie:m1", {}));
  reqs = fake.srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].rawQuery, "");
  EXPECT_EQ(reqs[0].body.find("DeviceProfile"), std::string::npos);
}

TEST(JellyfinStreamTest, RefusedProfileIsRetriedOnceWithoutIt) {
  // The capture has to exist before the call that logs, as the retry is also checked by its log
  // line.
  tq::testing::LogCapture log;
  FakeJellyfin fake;
  fake.refuseProfile = true;
  fake.playback["m1"] = sources(R"({"Id":"a","SupportsDirectPlay":true})");
  jellyfinProvider withUser(configFor(fake, "u1"));
  ASSERT_TRUE(withUser.Stream(Context::background(), "jellyfin:movie:m1", {}));
  // One request with the profile and one without. The fake still refuses profiles at the second,
  // so success shows that the second had none.
  EXPECT_EQ(fake.srv.requestCount("/Items/m1/PlaybackInfo"), 2u);
  // Lines are counted and not merely searched for, so a message logged twice would fail the test.
  int lines = 0;
  for (const auto& l : log.lines()) {
    if (l.find("jellyfin: Jellyfin rejected a device profile for m1; retrying without one") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 1);

  // Without a user id no profile is sent, so a 400 is the server's last word.
  fake.srv.clearRequests();
  fake.playbackStatus["m1"] = 400;
  jellyfinProvider anon(configFor(fake));
  auto s = anon.Stream(Context::background(), "jellyfin:movie:m1", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(mediaHTTPStatus(s.error()), 400);
  // A single request shows that the 400 was not retried, and the check above shows that its status
  // reaches the caller unchanged.
  EXPECT_EQ(fake.srv.requestCount("/Items/m1/PlaybackInfo"), 1u);
}

// Separates an item that is gone from a server that failed or refused, since callers tell them
// apart with errMediaItemGone.
TEST(JellyfinStreamTest, Failures) {
  FakeJellyfin fake;
  fake.playback["empty"] = sources("");
  // The list is empty here as well, yet the error must be the refusal and not a missing media
  // source, which holds only while the error code is looked at first.
  fake.playback["refused"] = R"({"MediaSources":[],"ErrorCode":"NotAllowed"})";
  fake.playbackStatus["busy"] = 500;
  jellyfinProvider p(configFor(fake));
  struct Case {
    std::string id, text;
    bool gone;
  };
  // The id "absent" is not set up in the fake and is reported as an item the server does not have.
  // The "plex" id is rejected before any request is made, and is quoted in the message because it
  // is foreign text.
  for (const Case& c : std::vector<Case>{
           {"jellyfin:movie:empty",
            "the server does not have this item: Jellyfin has no playable media source for jellyfin:movie:empty", true},
           {"jellyfin:movie:absent", "the server does not have this item: Jellyfin has no item absent", true},
           {"jellyfin:movie:refused", "Jellyfin refused to plan playback for refused: NotAllowed", false},
           {"jellyfin:movie:busy", "POST /Items/busy/PlaybackInfo: status 500", false},
           {"plex:movie:1", R"(Jellyfin cannot stream "plex:movie:1": not an id it issued)", false},
       }) {
    auto s = p.Stream(Context::background(), c.id, {});
    ASSERT_FALSE(s) << c.id;
    EXPECT_EQ(s.error().text(), c.text);
    // The flag is checked in both directions, so a refusal or a status 500 wrongly marked as gone
    // fails too.
    EXPECT_EQ(s.error().is(errMediaItemGone), c.gone) << c.id;
  }
}

TEST(JellyfinStreamTest, AddressHelpers) {
  // "%zz" is not a valid escape, so the address cannot be parsed and comes back as it was.
  EXPECT_EQ(jellyfinEnsureStartTicks("%zz", 5), "%zz");
  // A key that already says the ticks ends the check with the address as it came.
  EXPECT_EQ(jellyfinEnsureStartTicks("http://h/a?startTimeTicks=9&StartTimeTicks=4", 9),
            "http://h/a?startTimeTicks=9&StartTimeTicks=4");
  // The empty value is passed over in the loop, the 4 is removed because it is not 9, and setting
  // the ticks then replaces the empty value, leaving one key.
  EXPECT_EQ(jellyfinEnsureStartTicks("http://h/a?startTimeTicks=&StartTimeTicks=4", 9),
            "http://h/a?startTimeTicks=9");
  EXPECT_EQ(jellyfinEnsureStartTicks("http://h/a?b=1", 3), "http://h/a?b=1&startTimeTicks=3");
  EXPECT_TRUE(jellyfinIsHLS("http://h/a/MASTER.M3U8?x=.mp4", ""));
  EXPECT_TRUE(jellyfinIsHLS("http://h/a/stream", " HLS "));
  // The query must not decide: ".m3u8" stands only after the "?", and the protocol given is not
  // HLS.
  EXPECT_FALSE(jellyfinIsHLS("http://h/a/stream.mp4?f=.m3u8", "http"));
  EXPECT_EQ(jellyfinTranscodeMime("http://h/a/stream.webm?x=1", ""), "video/webm");
  // The only dot is in the host name. The last path segment has none, so the result is mp4 and not
  // a type looked up for "lan/universal".
  EXPECT_EQ(jellyfinTranscodeMime("http://host.lan/universal", ""), "video/mp4");
}

}  // namespace
}  // namespace tq::search
