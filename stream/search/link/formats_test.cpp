/*
 * Checks the format model from two ends. The first tests decode small yt-dlp style JSON records
 * and compare the sides, short codecs, classes, labels, sizes, order and default pick that come
 * out of them. The later ones run probeSizes against a fake HTTP server and look at both the sizes
 * filled in and the number of requests the server saw, under a probe cap, refused thread starts
 * and a short time budget. Expected texts and scores are written out by hand, so a change to a
 * threshold, a weight or the JSON field order shows up here.
 */
#include "search/link/formats.h"

#include <gtest/gtest.h>

#include "platform/json/decode.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/thread_starts.h"
#include "search/link/egress/client.h"
#include "search/link/egress/egress_test_support.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;

// A failed decode is reported but does not stop the test, because the fatal ASSERT macros cannot
// be used in a function that returns a value. The caller then goes on with whatever was decoded.
ytFormat fmtOf(std::string json) {
  ytFormat f;
  auto st = json::decodeWhole(json, f, json::kUnlimited);
  EXPECT_TRUE(st.has_value()) << json;
  return f;
}

TEST(Formats, SidesCodecsAndClasses) {
  struct Case {
    std::string json;
    trackSides sides;
    std::string vcodec, acodec;
    int cls;  // -1: left out by normaliseFormats
  };
  // The rows keep apart a codec that is missing and one that is "none", since tracks treats them
  // differently. The rows without codecs pin the order of the fallbacks: the upper-case MP3 is
  // matched after lowering, abr 128 outweighs the mp4 extension, and a height of 360 outweighs
  // m4a.
  const std::vector<Case> cases = {
      {R"({"vcodec":"avc1.64001F","acodec":"mp4a.40.2"})", {true, true, true}, "H.264", "AAC", 0},
      {R"({"vcodec":"vp09.00.40.08","acodec":"none"})", {true, false, true}, "VP9", "", 3},
      {R"({"vcodec":"vp09.00.40.08"})", {true, false, false}, "VP9", "", 1},
      {R"({"vcodec":"none","acodec":"opus"})", {false, true, true}, "", "Opus", 2},
      {R"({"vcodec":"none"})", {false, true, false}, "", "", 2},
      {R"({"acodec":"none"})", {true, false, true}, "", "", 3},
      {R"({"vcodec":"none","acodec":"none"})", {false, false, true}, "", "", -1},
      {R"({"ext":"m4a"})", {false, true, true}, "", "", 2},
      {R"({"ext":"MP3"})", {false, true, true}, "", "", 2},
      {R"({"ext":"jpg"})", {false, false, true}, "", "", -1},
      {R"({"ext":"mp4","abr":128})", {false, true, true}, "", "", 2},
      {R"({"ext":"m4a","height":360})", {true, false, false}, "", "", 1},
      {R"({"ext":"mp4"})", {true, false, false}, "", "", 1},
      {R"({"vcodec":"hvc1.2.4.L153","acodec":"ec-3"})", {true, true, true}, "HEVC", "Dolby", 0},
      {R"({"vcodec":"av01.0.08M.08","acodec":"flac"})", {true, true, true}, "AV1", "FLAC", 0},
      {R"({"vcodec":"vp8","acodec":"vorbis"})", {true, true, true}, "VP8", "Vorbis", 0},
      {R"({"vcodec":"h264","acodec":"mp3"})", {true, true, true}, "H.264", "MP3", 0},
      {R"({"vcodec":"theora.x","acodec":".odd"})", {true, true, true}, "theora", ".odd", 0},
  };
  for (const auto& c : cases) {
    ytFormat f = fmtOf(c.json);
    EXPECT_EQ(tracks(f), c.sides) << c.json;
    EXPECT_EQ(shortCodec(f.VCodec), c.vcodec) << c.json;
    EXPECT_EQ(shortCodec(f.ACodec), c.acodec) << c.json;
    ytInfo info;
    // normaliseFormats drops records without an address. Without this line the rows with class -1
    // would pass for the wrong reason and the others would fail.
    f.URL = "http://cdn/x";
    f.FormatID = "id";
    info.Formats = {f};
    auto out = normaliseFormats(info);
    if (c.cls < 0) {
      EXPECT_TRUE(out.empty()) << c.json;
    } else {
      // Fatal on purpose: out[0] below must not be read from an empty list.
      ASSERT_EQ(out.size(), 1u) << c.json;
      EXPECT_EQ(formatClass(out[0]), c.cls) << c.json;
    }
  }
  // With HasAudio false and AudioKnown true this would be class 3, a silent picture. Muxed alone
  // lifts it to class 0.
  linkFormat muxed;
  muxed.HasVideo = true;
  muxed.AudioKnown = true;
  muxed.Muxed = true;
  EXPECT_EQ(formatClass(muxed), 0);
  EXPECT_TRUE(isStreamingProtocol("m3u8_native"));
  EXPECT_TRUE(isStreamingProtocol("http_dash_segments"));
  EXPECT_TRUE(isStreamingProtocol("dash"));
  EXPECT_TRUE(isStreamingProtocol("ism"));
  EXPECT_FALSE(isStreamingProtocol("https"));
  // f4m is compared whole, unlike the m3u8 and dash prefixes, so a longer name must not match.
  EXPECT_FALSE(isStreamingProtocol("f4mx"));
}

TEST(Formats, LabelsAndSizes) {
  ytInfo info;
  // Eleven records go in and eight come out: "mh" is a picture strip, "drm" is marked as protected
  // and "nourl" has no address.
  auto st = json::decodeWhole(R"({"duration":60,"formats":[
    {"format_id":"a","url":"u","height":1080,"fps":59.94,"vcodec":"avc1","acodec":"mp4a","filesize":2621440},
    {"format_id":"b","url":"u","height":720,"fps":30,"vcodec":"avc1","acodec":"mp4a","filesize_approx":262144},
    {"format_id":"c","url":"u","vcodec":"none","acodec":"opus","abr":129.6,"tbr":140},
    {"format_id":"d","url":"u","vcodec":"none","acodec":"opus","tbr":1000},
    {"format_id":"e","url":"u","vcodec":"none","acodec":"opus"},
    {"format_id":"hls-1","url":"u","vcodec":"avc1","protocol":"m3u8_native","resolution":"640x360","fps":25},
    {"format_id":"f","url":"u","vcodec":"avc1","acodec":"mp4a","format_note":"medium","fps":49.5},
    {"format_id":"sd","url":"u","vcodec":"avc1","acodec":"mp4a"},
    {"format_id":"mh","url":"u","protocol":"mhtml","ext":"mhtml"},
    {"format_id":"drm","url":"u","vcodec":"avc1","acodec":"mp4a","has_drm":true},
    {"format_id":"nourl","vcodec":"avc1","acodec":"mp4a"}
  ]})",
                              info, json::kUnlimited);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  auto out = normaliseFormats(info);
  std::map<std::string, linkFormat> byId;
  // Looking records up by id keeps these checks independent of the sort order. Indexing the map
  // with an id that was dropped would quietly insert an empty format, which is why the count is
  // asserted first.
  for (const auto& f : out) byId[f.ID] = f;
  ASSERT_EQ(out.size(), 8u);
  // 59.94 is rounded to 60 before the label is made, and 60 passes the limit of 50 for showing the
  // rate.
  EXPECT_EQ(byId["a"].Label, "1080p60");
  EXPECT_EQ(byId["a"].FPS, 60);
  EXPECT_EQ(byId["a"].SizeHuman, "2.5 MiB");
  EXPECT_FALSE(byId["a"].BytesGuessed);
  EXPECT_EQ(byId["b"].Label, "720p");
  // 262144 / 1024 = 256. The tilde comes from filesize_approx, which marks the size as estimated.
  EXPECT_EQ(byId["b"].SizeHuman, "~256.0 KiB");
  // The audio bit rate wins over the total of 140, and 129.6 is rounded to 130.
  EXPECT_EQ(byId["c"].Label, "audio 130k");
  EXPECT_EQ(byId["d"].Label, "audio 1000k");
  EXPECT_EQ(byId["d"].Bytes, 7500000);  // 60 s at 1000 kbit/s
  EXPECT_TRUE(byId["d"].BytesGuessed);
  // 7500000 / 1048576 is about 7.15, shown as 7.2. The record has no size of its own, so this one
  // is computed from duration and bit rate.
  EXPECT_EQ(byId["d"].SizeHuman, "~7.2 MiB");
  EXPECT_EQ(byId["e"].Label, "audio");
  // The duration is known, but with no bit rate there is nothing to estimate from.
  EXPECT_EQ(byId["e"].SizeHuman, "size unknown");
  // Without a height the resolution text becomes the label, and 25 frames per second is too low to
  // be added.
  EXPECT_EQ(byId["hls-1"].Label, "640x360");
  EXPECT_EQ(byId["hls-1"].SizeHuman, "size unknown (stream)");
  EXPECT_FALSE(byId["hls-1"].Seekable);
  EXPECT_EQ(byId["f"].Label, "medium50");  // 49.5 rounds away from zero
  // No height, resolution or note is given, so the label falls back to the id in upper case.
  EXPECT_EQ(byId["sd"].Label, "SD");

  json::JsonWriter w;
  writeJson(w, byId["a"]);
  // The whole string is compared, so key order matters too. Width, note and the other optional
  // fields are missing because they are zero or empty, while ext and protocol appear even as empty
  // text.
  EXPECT_EQ(w.str(),
            R"({"id":"a","label":"1080p60","ext":"","height":1080,"fps":60,"vcodec":"H.264","acodec":"AAC",)"
            R"("hasVideo":true,"hasAudio":true,"audioKnown":true,"bytes":2621440,"bytesKnown":true,)"
            R"("bytesEstimated":false,"sizeHuman":"2.5 MiB","protocol":"","streaming":false,"seekable":true})");
}

// Duration and bit rate come from the page: their product can pass any byte
// count, and a conversion of such a number is no size at all.
TEST(Formats, AnEstimatePastAByteCountIsNoSize) {
  ytInfo info;
  auto st = json::decodeWhole(R"({"duration":1e200,"formats":[
    {"format_id":"huge","url":"u","vcodec":"none","acodec":"opus","tbr":1e100},
    {"format_id":"fits","url":"u","vcodec":"none","acodec":"opus","tbr":1e-190}
  ]})",
                              info, json::kUnlimited);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  std::map<std::string, linkFormat> byId;
  for (const auto& f : normaliseFormats(info)) byId[f.ID] = f;
  // 1e200 * 1e100 * 1000 / 8 is about 1.25e302, still a finite double but far past 2^63, so Bytes
  // keeps its 0.
  EXPECT_EQ(byId["huge"].Bytes, 0);
  EXPECT_FALSE(byId["huge"].BytesKnown);
  EXPECT_EQ(byId["huge"].SizeHuman, "size unknown");
  // The same duration with a tiny rate fits: 1e200 * 1e-190 = 1e10, and 1e10 * 1000 / 8 =
  // 1250000000000. A long duration by itself is therefore no reason to drop the estimate.
  EXPECT_EQ(byId["fits"].Bytes, 1250000000000);
  EXPECT_TRUE(byId["fits"].BytesGuessed);
}

TEST(Formats, OrderAndDefaultPick) {
  // Sets the fields that ordering and scoring look at, so the cases below can build lists without
  // going through normaliseFormats.
  auto make = [](std::string id, bool video, bool audio, bool known, int height, int fps, int64_t bytes,
                 bool streaming) {
    linkFormat f;
    f.ID = std::move(id);
    f.HasVideo = video;
    f.HasAudio = audio;
    f.AudioKnown = known;
    f.Height = height;
    f.FPS = fps;
    f.Bytes = bytes;
    f.Streaming = streaming;
    return f;
  };
  // normaliseFormats' order on yt-dlp records that carry the same facts.
  ytInfo info;
  // The records are given out of order, and there is no duration, so "small" and "big" are the
  // only ones with a byte count.
  auto st = json::decodeWhole(R"({"formats":[
    {"format_id":"audio","url":"u","vcodec":"none","acodec":"opus"},
    {"format_id":"silent","url":"u","vcodec":"avc1","acodec":"none","height":2160},
    {"format_id":"hls720","url":"u","vcodec":"avc1","acodec":"mp4a","height":720,"protocol":"m3u8"},
    {"format_id":"small","url":"u","vcodec":"avc1","acodec":"mp4a","height":720,"filesize":10},
    {"format_id":"big","url":"u","vcodec":"avc1","acodec":"mp4a","height":720,"filesize":20},
    {"format_id":"tie1","url":"u","vcodec":"avc1","acodec":"mp4a","height":480},
    {"format_id":"tie2","url":"u","vcodec":"avc1","acodec":"mp4a","height":480},
    {"format_id":"unstated","url":"u","vcodec":"avc1","height":1080},
    {"format_id":"2160","url":"u","vcodec":"avc1","acodec":"mp4a","height":2160},
    {"format_id":"1080","url":"u","vcodec":"avc1","acodec":"mp4a","height":1080}
  ]})",
                              info, json::kUnlimited);
  ASSERT_TRUE(st.has_value());
  auto out = normaliseFormats(info);
  std::vector<std::string> ids;
  for (const auto& f : out) ids.push_back(f.ID);
  // "hls720" comes after the 480-line ties because direct formats go first within a class. "big"
  // precedes "small" on bytes, tie1 and tie2 keep their input order, and "silent" is last in class
  // 3 despite its 2160 lines.
  EXPECT_EQ(ids, (std::vector<std::string>{"2160", "1080", "big", "small", "tie1", "tie2", "hls720", "unstated",
                                           "audio", "silent"}));
  // The pick differs from the first entry of the list: 1080 lines score 4000 + 500 + 1080 = 5580,
  // while 2160 lines score 4500 + 1079 - 1 = 5578.
  EXPECT_EQ(out[bestFormat(out, true)].ID, "1080");  // 1080 lines beat 2160
  EXPECT_EQ(out[bestFormat(out, false)].ID, "audio");

  struct Case {
    std::vector<linkFormat> list;
    bool wantVideo;
    int want;
  };
  const std::vector<Case> cases = {
      // silent pictures and sound only, nothing paired: no default once video is wanted
      {{make("v", true, false, true, 1080, 30, 0, false), make("a", false, true, true, 0, 0, 0, false)}, true, -1},
      {{make("v", true, false, true, 1080, 30, 0, false), make("a", false, true, true, 0, 0, 0, false)}, false, 1},
      // class 0 streaming vs class 1 direct: 4000+720 vs 3000+500+720
      {{make("hls", true, true, true, 720, 30, 0, true), make("plain", true, false, false, 720, 30, 0, false)}, true, 0},
      // 1440 adds 1079 and beats 1078 lines; 4320 adds 1076
      {{make("1078", true, true, true, 1078, 30, 0, false), make("1440", true, true, true, 1440, 30, 0, false)}, true, 1},
      {{make("4320", true, true, true, 4320, 30, 0, false), make("1000", true, true, true, 1000, 30, 0, false)}, true, 0},
      // equal scores: the earlier one
      {{make("x", true, true, true, 720, 30, 0, false), make("y", true, true, true, 720, 30, 0, false)}, true, 0},
      {{}, true, -1},
  };
  // The row index is printed on failure, since the rows have no names.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(bestFormat(cases[i].list, cases[i].wantVideo), cases[i].want) << i;
}

TEST(Formats, SizesAreAskedOfTheHosts) {
  tq::testing::FakeServer host;
  // 206 with the total in Content-Range.
  host.handle("/ranged", [](http::ResponseWriter& w, http::Request& r) {
    // The probe asks for a single byte, so the size has to come from the headers and not from the
    // body.
    EXPECT_EQ(r.header.get("Range"), "bytes=0-0");
    // The format stores this header as "referer" in lower case. Finding it here shows that the
    // format's own headers are sent along with the probe.
    EXPECT_EQ(r.header.get("Referer"), "https://page/");
    w.header().set("Content-Range", "bytes 0-0/123456");
    w.writeHeader(206);
    (void)w.write("x");
  });
  // The range ignored: 200 with a length.
  host.handle("/whole", [](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Length", "5000");
    w.writeHeader(200);
    (void)w.write(std::string(5000, 'w'));
  });
  // 206 with an unknown total, and a HEAD without a length: nothing.
  host.handle("/unknown", [](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "HEAD") {
      w.writeHeader(200);
      return;
    }
    w.header().set("Content-Range", "bytes 0-0/*");
    w.writeHeader(206);
    (void)w.write("x");
  });
  // Only a HEAD tells.
  host.handle("/headonly", [](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "HEAD") {
      w.header().set("Content-Length", "777");
      w.writeHeader(200);
      return;
    }
    // Refusing the GET forces the second step, so 777 can come only from the HEAD branch above.
    w.writeHeader(403);
  });
  auto client = guardedClientVia(8s, "", testing::loopbackAdmitted());
  const std::string base = fmt::format("http://origin.test:{}", host.port());

  // A known size starts as 99, a value no handler reports, so it is plain afterwards whether a
  // probe replaced it.
  auto fmtAt = [&](std::string path, bool streaming, bool known, bool guessed) {
    linkFormat f;
    f.ID = path;
    f.rawURL = base + path;
    f.Streaming = streaming;
    f.BytesKnown = known;
    f.BytesGuessed = guessed;
    f.Bytes = known ? 99 : 0;
    f.headers = {{"referer", "https://page/"}};
    f.SizeHuman = sizeLabel(f);
    return f;
  };
  // Four entries qualify for a probe: three without a size and "/whole", whose size is an
  // estimate. "/stream" and "/exact" must be passed over.
  std::vector<linkFormat> list = {fmtAt("/ranged", false, false, false), fmtAt("/whole", false, true, true),
                                  fmtAt("/unknown", false, false, false), fmtAt("/headonly", false, false, false),
                                  fmtAt("/stream", true, false, false), fmtAt("/exact", false, true, false)};
  // The cap of 14 is well above the four probes needed, so it plays no part in this first run.
  probeSizes(Context::background(), list, 9s, 14, "", client.get());
  EXPECT_EQ(list[0].Bytes, 123456);
  EXPECT_TRUE(list[0].BytesKnown);
  // 123456 / 1024 is about 120.56. The text has changed from "size unknown", so the label is
  // rebuilt along with the number.
  EXPECT_EQ(list[0].SizeHuman, "120.6 KiB");
  EXPECT_EQ(list[1].Bytes, 5000);
  // The host's answer replaces the estimate of 99 and clears the flag, so the text below loses its
  // tilde.
  EXPECT_FALSE(list[1].BytesGuessed);
  EXPECT_EQ(list[1].SizeHuman, "4.9 KiB");
  EXPECT_FALSE(list[2].BytesKnown);
  EXPECT_EQ(list[2].SizeHuman, "size unknown");
  EXPECT_EQ(list[3].Bytes, 777);
  // The counts are needed because a probe that was sent and failed would leave the format
  // unchanged as well.
  EXPECT_EQ(host.requestCount("/stream"), 0u);  // streaming formats are never probed
  EXPECT_EQ(host.requestCount("/exact"), 0u);   // exact sizes neither
  EXPECT_EQ(list[5].Bytes, 99);

  // The number of probes is capped.
  host.clearRequests();
  std::vector<linkFormat> many;
  // The addresses are identical, so the cap is seen to count probes and not distinct addresses.
  // The ranged GET gives the size at once, which makes one request per probe.
  for (int i = 0; i < 20; ++i) many.push_back(fmtAt("/ranged", false, false, false));
  probeSizes(Context::background(), many, 9s, 3, "", client.get());
  EXPECT_EQ(host.requestCount("/ranged"), 3u);
}

TEST(Formats, ProbingGoesOnWhenItsThreadsCannotStart) {
  tq::testing::FakeServer host;
  host.handle("/ranged", [](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Range", "bytes 0-0/123456");
    w.writeHeader(206);
    (void)w.write("x");
  });
  auto client = guardedClientVia(8s, "", testing::loopbackAdmitted());
  // Helpers refused partway, and no helper at all.
  for (size_t allowed : {2u, 0u}) {
    SCOPED_TRACE(allowed);
    // Default formats are neither streaming nor of known size, so the eight of them qualify and
    // stay below the cap of 14.
    std::vector<linkFormat> list(8);
    for (auto& f : list) f.rawURL = fmt::format("http://origin.test:{}/ranged", host.port());
    tq::testing::RefuseThreadStarts refuse(allowed);
    probeSizes(Context::background(), list, 9s, 14, "", client.get());
    // Exactly one refusal means that probeSizes stops trying to start helpers after the first
    // failure.
    EXPECT_EQ(refuse.refused(), 1u);
    for (const auto& f : list) EXPECT_EQ(f.Bytes, 123456);
  }
}

TEST(Formats, ProbingKeepsItsBudget) {
  tq::testing::FakeServer host;
  // The handler sends nothing and waits on the request's context for up to 10 seconds, so no probe
  // can get a size from it.
  host.handle("/hang", [](http::ResponseWriter& w, http::Request& r) { r.ctx->waitFor(10s); });
  auto client = guardedClientVia(8s, "", testing::loopbackAdmitted());
  // Ten formats are more than the six probes allowed at once and fewer than the cap of 14, so the
  // cap cannot be what keeps the request count down.
  std::vector<linkFormat> list(10);
  for (auto& f : list) f.rawURL = fmt::format("http://origin.test:{}/hang", host.port());
  auto t0 = std::chrono::steady_clock::now();
  probeSizes(Context::background(), list, 400ms, 14, "", client.get());
  // Three seconds is less than both the client's 8-second time-out and the handler's 10-second
  // wait, so passing means the 400 ms budget ended the probes.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_LE(host.requestCount("/hang"), 6u);  // six at once, and no more once the budget is spent
  // Probes cut off by the budget must leave their formats as they were, without a half-filled
  // size.
  for (const auto& f : list) EXPECT_FALSE(f.BytesKnown);
}

}  // namespace
}  // namespace tq::search
