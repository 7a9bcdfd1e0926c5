/*
 * Checks pairing and the building of ffmpeg's arguments on plain values, then drives streamMuxed
 * over real HTTP in two fixtures. MuxTest makes media with the installed ffmpeg, serves it from a
 * loopback origin and probes what comes back; MuxScriptTest puts a shell script in ffmpeg's place
 * to force exits, warnings and endless output. In both, the route handler reads the fixture's deps
 * when a request arrives, so a test sets them before it asks. A broken stream shows up as a client
 * error while the body is read, since the 200 has gone out by then.
 */
#include "search/link/ffmpeg.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include "platform/http/client.h"
#include "platform/http/tcp.h"
#include "platform/sys/process.h"
#include "platform/testing/body_limit.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"
#include "platform/text/strings.h"
#include "search/link/egress/egress_test_support.h"
#include "search/link/media_test_support.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;
using testing::directOptions;
using testing::request;

// A sound-only format. A size of 0 stands for unknown, so BytesKnown follows from bytes, and the
// streaming flag also picks the matching protocol. The address is only compared as text in the
// pairing tests; nothing connects to it.
linkFormat audio(std::string id, std::string ext, int64_t bytes = 0, std::string lang = "", bool streaming = false) {
  linkFormat f;
  f.ID = std::move(id);
  f.Ext = std::move(ext);
  f.HasAudio = f.AudioKnown = true;
  f.Bytes = bytes;
  f.BytesKnown = bytes > 0;
  f.Language = std::move(lang);
  f.Streaming = streaming;
  f.Protocol = streaming ? "m3u8_native" : "https";
  f.rawURL = "http://192.88.99.1/" + f.ID;
  return f;
}

// A picture known to have no sound: AudioKnown is set while HasAudio is left alone, which is what
// puts it among the formats attachPairing looks for. It starts out seekable so that a test can see
// pairing take that away.
linkFormat silent(std::string id, std::string ext, int height, int64_t bytes = 0, std::string lang = "") {
  linkFormat f;
  f.ID = std::move(id);
  f.Ext = std::move(ext);
  f.HasVideo = f.AudioKnown = true;
  f.Height = height;
  f.Bytes = bytes;
  f.BytesKnown = bytes > 0;
  f.Language = std::move(lang);
  f.Protocol = "https";
  f.Seekable = true;
  f.rawURL = "http://192.88.99.1/" + f.ID;
  return f;
}

std::vector<std::string> ids(const std::vector<linkFormat>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.ID);
  return out;
}

TEST(Pairing, ContainersFallIntoFamilies) {
  struct Case {
    std::string v, a;
    bool ok;
  };
  // Letter case is ignored only inside the two families: "MOV" matches "m4a", but "flv" and "FLV"
  // differ because an extension outside them is compared as written. "ts" and "aac" belong to no
  // family and so do not match each other.
  const Case cases[] = {
      {"mp4", "m4a", true},   {"MOV", "m4a", true}, {"m4v", "mp4", true},  {"webm", "opus", true},
      {"webm", "WEBA", true}, {"webm", "m4a", false}, {"mp4", "ogg", false}, {"flv", "flv", true},
      {"flv", "FLV", false},  {"ts", "aac", false},
  };
  for (const auto& c : cases) EXPECT_EQ(compatibleContainers(c.v, c.a), c.ok) << c.v << "+" << c.a;
}

TEST(Pairing, BestAudioScoresKindContainerLanguageAndSize) {
  // The picture is webm, English and not streaming, so a plain opus or webm sound starts at 400 +
  // 200 = 600 and each case below moves one part of the score.
  const linkFormat picture = silent("v", "webm", 1080, 0, "en");
  struct Case {
    std::string name;
    std::vector<linkFormat> formats;
    std::string want;  // "" = none found
  };
  // Scores in order: 400 against 600 for the container; 200 against 400 when the webm sound is a
  // stream and the picture is not; 600 against 750 for language; 620 against 660 for size, as 9
  // MiB is over the 8 MiB limit and 1 MiB under it; 600 against 620 for an unknown size; 600 each
  // for the tie.
  const std::vector<Case> cases = {
      {"container decides", {audio("m4a", "m4a"), audio("webm", "webm")}, "webm"},
      {"streaming kind beats container", {audio("webm-hls", "webm", 0, "", true), audio("m4a", "m4a")}, "m4a"},
      {"language among equals", {audio("fr", "opus", 0, "fr"), audio("en", "opus", 0, "en")}, "en"},
      {"small beats large", {audio("big", "opus", 9 << 20), audio("small", "opus", 1 << 20)}, "small"},
      {"large beats unknown", {audio("none", "opus"), audio("big", "opus", 9 << 20)}, "big"},
      {"ties go to the first", {audio("one", "opus"), audio("two", "opus")}, "one"},
      {"pictures are no candidates", {silent("v2", "webm", 720)}, ""},
  };
  for (const auto& c : cases) {
    const linkFormat* got = bestAudioFor(c.formats, picture);
    // A null result is turned into the empty name, which is how a case says that no sound should
    // be found.
    EXPECT_EQ(got ? got->ID : "", c.want) << c.name;
  }
}

TEST(Pairing, SilentPicturesAreJoinedAndMoveUp) {
  std::vector<linkFormat> fs = {silent("1080", "mp4", 1080, 40'000'000), silent("720", "webm", 720),
                                audio("m4a", "m4a", 3'000'000), audio("opus", "opus")};
  fs[2].headers = {{"Referer", "r"}};
  // Only the protocol text changes here, not Streaming, so the score is unaffected; the value is
  // set to show that it is copied into the pair.
  fs[2].Protocol = "m3u8_native";
  fs[2].ACodec = "AAC";
  // A picture that already has sound. It is put first so that the order checked below can only
  // come from the sorting at the end of attachPairing.
  linkFormat withSound = silent("360", "mp4", 360);
  withSound.HasAudio = true;
  fs.insert(fs.begin(), withSound);

  std::vector<linkFormat> unpaired = fs;
  attachPairing(unpaired, false);
  EXPECT_EQ(ids(unpaired), ids(fs));  // without ffmpeg nothing at all changes
  // Index 1 is the 1080 picture, which does get a partner once pairing is enabled, so this would
  // fail if the flag were ignored.
  EXPECT_FALSE(unpaired[1].Muxed);

  attachPairing(fs, true);
  // The joined pictures now rank with those that have sound, so height decides among the three and
  // the 360 one drops from first to third. The sound formats come after them.
  EXPECT_EQ(ids(fs), (std::vector<std::string>{"1080", "720", "360", "m4a", "opus"}));
  const linkFormat& big = fs[0];
  EXPECT_TRUE(big.Muxed);
  // For this mp4 picture m4a scores 400 + 200 + 60 = 660 and opus 400. For the webm one below it
  // is 460 against 600, so the two pictures take different partners.
  EXPECT_EQ(big.PairedWith, "m4a");
  EXPECT_EQ(big.pairURL, "http://192.88.99.1/m4a");
  EXPECT_EQ(big.pairHeaders, (std::map<std::string, std::string>{{"Referer", "r"}}));
  EXPECT_EQ(big.pairProtocol, "m3u8_native");
  EXPECT_EQ(big.pairACodec, "AAC");
  EXPECT_FALSE(big.Seekable);
  EXPECT_EQ(big.Bytes, 43'000'000);
  EXPECT_TRUE(big.BytesGuessed);
  // 43,000,000 / 1,048,576 is about 41.0, and the tilde marks the sum as an estimate.
  EXPECT_EQ(big.SizeHuman, "~41.0 MiB");
  EXPECT_EQ(formatClass(big), 0);

  const linkFormat& small = fs[1];  // the webm picture takes the opus sound; its size stays unknown
  EXPECT_EQ(small.PairedWith, "opus");
  EXPECT_FALSE(small.BytesKnown);
  EXPECT_EQ(fs[3].Muxed, false);  // audio formats stay as they were
}

TEST(Ffmpeg, HeaderLinesAreCleanAndLeaveOutRangeAndHost) {
  EXPECT_EQ(ffmpegHeaders({}), "");
  // Each entry covers one rule. The line break inside Referer is removed, so the text after it
  // stays in the same value and cannot become a header of its own. "range" and "HOST" are left out
  // whatever their case, and an entry whose name or value is empty after cleaning goes too. The
  // rest come out in the map's byte order, not in the order given here.
  EXPECT_EQ(ffmpegHeaders({{"User-Agent", "UA 1"},
                           {"Referer", "http://x/\r\nX-Evil: 1"},
                           {"range", "bytes=0-"},
                           {"HOST", "other"},
                           {"\n", "no name"},
                           {"Cookie", "\x7f"},
                           {"Accept", "*/*"}}),
            "Accept: */*\r\nReferer: http://x/X-Evil: 1\r\nUser-Agent: UA 1\r\n");
}

TEST(Ffmpeg, CappedWriterAcceptsEverythingAndKeepsThePrefix) {
  std::string kept;
  // With room for 5 bytes, "abc" leaves 2, "defgh" adds only "de", and "ijk" adds nothing. Each
  // call still reports the full length it was given.
  limitedWriter w{&kept, 5};
  EXPECT_EQ(w.Write("abc"), 3u);
  EXPECT_EQ(w.Write("defgh"), 5u);
  EXPECT_EQ(w.Write("ijk"), 3u);
  EXPECT_EQ(kept, "abcde");
  EXPECT_EQ(w.n, 0u);
}

TEST(Ffmpeg, ArgumentsAndEnvironment) {
  const std::vector<std::string> head = {"-hide_banner", "-loglevel", "warning", "-nostdin", "-xerror",
                                         "-protocol_whitelist", "http,https,tcp,tls,crypto,hls,httpproxy"};
  const std::vector<std::string> tail = {"-c", "copy", "-movflags", "frag_keyframe+empty_moov+default_base_moof",
                                         "-f", "mp4", "pipe:1"};
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string name;
    mediaToken t;
    std::vector<std::string> middle, end;
  };
  // The middle part holds the inputs and maps, the end part the codec and output options. A pair
  // needs explicit maps because it has two inputs; a plain remux has none and leaves the choice to
  // ffmpeg. "dash-v1" gives two optional maps, the whole id and the part after its first dash,
  // while "1" has no dash and gives one. The DASH pair's only audio header is Host, so no -headers
  // option appears for it.
  const std::vector<Case> cases = {
      {"pair",
       {.URL = "http://h/v", .Headers = {{"Referer", "r"}}, .Audio = "http://h/a", .Remux = true},
       {"-headers", "Referer: r\r\n", "-i", "http://h/v", "-i", "http://h/a", "-map", "0:v:0", "-map", "1:a:0"},
       tail},
      {"remux of HLS with AAC",
       {.URL = "http://h/p.m3u8", .Remux = true, .ADTS = true},
       {"-i", "http://h/p.m3u8"},
       {"-c", "copy", "-bsf:a", "aac_adtstoasc", "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-f",
        "mp4", "pipe:1"}},
      {"one DASH representation",
       {.URL = "http://h/m.mpd", .FormatID = "dash-v1", .Remux = true, .Dash = true},
       {"-i", "http://h/m.mpd", "-map", "0:m:id:dash-v1?", "-map", "0:m:id:v1?"},
       tail},
      {"DASH pair",
       {.URL = "http://h/m.mpd", .Audio = "http://h/m.mpd", .AudioHeaders = {{"Host", "x"}}, .FormatID = "1",
        .Remux = true, .AudioID = "2", .Dash = true, .AudioDash = true},
       {"-i", "http://h/m.mpd", "-i", "http://h/m.mpd", "-map", "0:m:id:1?", "-map", "1:m:id:2?"},
       tail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ffmpegArgs(c.t), join(join(head, c.middle), c.end)) << c.name;
  }

  // The given home directory comes back as HOME. In the second call nothing is set, so PATH takes
  // its fallback and no home entry is added, while the proxy variables are present even when
  // empty.
  EXPECT_EQ(ffmpegEnv(runnerEnvironment{"/opt/bin", "/home/tq", ""}, "http://127.0.0.1:9"),
            (std::vector<std::string>{"PATH=/opt/bin", "http_proxy=http://127.0.0.1:9",
                                      "https_proxy=http://127.0.0.1:9", "no_proxy=", "HOME=/home/tq"}));
  EXPECT_EQ(ffmpegEnv(runnerEnvironment{"", "", ""}, ""),
            (std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "http_proxy=", "https_proxy=",
                                      "no_proxy="}));
}

// Real ffmpeg against a loopback origin; media made by ffmpeg itself.
class MuxTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests can rely on both programs.
  // The policy has to admit loopback, or streamMuxed would answer 403 for the test's own origin.
  void SetUp() override {
    if (!muxAvailable() || !sys::lookPath("ffprobe")) GTEST_SKIP() << "ffmpeg or ffprobe is not installed";
    deps.ffmpeg = ffmpegPath();
    deps.egressURL = "";  // straight to the loopback origin
    deps.policy = testing::loopbackAdmitted();
  }

  // Runs ffmpeg with lavfi sources into dir; the arguments after the sources.
  void make(const std::vector<std::string>& args) {
    sys::Command cmd{.program = *ffmpegPath(), .env = {"PATH=/usr/bin:/bin"}};
    // Input 0 is the picture and input 1 the tone, which is what the callers' -map options refer
    // to. "-t 4" limits the output to four seconds; a later -t among the caller's arguments
    // overrides it.
    cmd.args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "4"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    sys::Captured out;
    auto r = sys::runCaptured(Context::withTimeout(Context::background(), 60s), cmd, out);
    // A fatal assertion in a helper returns from the helper only, so the calling test goes on
    // after a failure here.
    ASSERT_TRUE(r.has_value()) << out.err;
  }
  std::string file(const std::string& name) { return dir.path() + "/" + name; }
  // Every file of dir served under /NAME.
  void serveDir() {
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      std::string name = e.path().filename().string();
      origin.serve("/" + name, tq::testing::readText(e.path().string()), "application/octet-stream");
    }
  }

  struct probed {
    std::string streams;  // "video:320,audio:0" in stream order
    double duration = 0;
  };
  probed probe(const std::string& bytes) {
    // The file is written into the same directory that serveDir publishes, so a test that calls
    // serveDir again after probing serves out.mp4 as well, which does no harm to the other names.
    std::string path = dir.write("out.mp4", bytes);
    sys::Captured out;
    sys::Command cmd{.program = "ffprobe",
                     .args = {"-v", "error", "-show_entries", "stream=codec_type,width:format=duration", "-of",
                              "compact=nk=1", path},
                     .env = {"PATH=/usr/bin:/bin"}};
    auto r = sys::runCaptured(Context::withTimeout(Context::background(), 30s), cmd, out);
    EXPECT_TRUE(r.has_value()) << out.err;
    probed p;
    // Lines as "stream|video|320", "stream|audio" and "format|4.000000".
    for (auto line : text::split(out.out, "\n")) {
      std::vector<std::string> cells = text::split(text::trimSpace(line), "|");
      if (cells.size() >= 2 && cells[0] == "format") {
        p.duration = cells[1] == "N/A" ? 0 : std::stod(cells[1]);
      } else if (cells.size() >= 2 && cells[0] == "stream") {
        if (!p.streams.empty()) p.streams += ",";
        // An audio stream has no width, so its line has two cells and it is given as "audio:0".
        p.streams += cells[1] + ":" + (cells.size() < 3 || cells[2] == "N/A" ? "0" : cells[2]);
      }
    }
    return p;
  }

  // Runs one request through streamMuxed and expects a complete answer. A broken body counts as a
  // failure here, so tests that want one make the request themselves. The token is copied into the
  // handler, while deps is read through this when the request comes.
  http::ClientResponse stream(const mediaToken& t, const std::string& query = "") {
    route.handle("/mux", [this, t](http::ResponseWriter& w, http::Request& r) { streamMuxed(deps, w, r, t); });
    http::HttpClient client(directOptions());
    auto r = client.get(Context::withTimeout(Context::background(), 60s), route.url() + "/mux" + query, {}, tq::testing::kTestBodyLimit);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r.value_or(http::ClientResponse{});
  }

  tq::testing::TempDir dir;
  testing::mediaOrigin origin;
  tq::testing::FakeServer route;
  muxDeps deps;
};

TEST_F(MuxTest, ASilentPictureAndItsSoundBecomeOneFragmentedMp4) {
  make({"-map", "0:v", "-c:v", "libx264", "-preset", "ultrafast", "-movflags", "+faststart", file("v.mp4")});
  make({"-map", "1:a", "-c:a", "aac", "-movflags", "+faststart", file("a.m4a")});
  serveDir();
  // The name and "?dl=1" are both needed for a Content-Disposition header; with either missing,
  // streamMuxed sends none.
  mediaToken t{.URL = origin.base() + "/v.mp4", .Headers = {{"Referer", "http://192.88.99.1/"}},
               .Name = "Clip [240p].mp4", .Audio = origin.base() + "/a.m4a", .Remux = true};
  auto r = stream(t, "?dl=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.get("Content-Type"), "video/mp4");
  EXPECT_EQ(r.header.get("Accept-Ranges"), "none");
  EXPECT_EQ(r.header.get("Cache-Control"), "private, no-store");
  // The first 36 characters end inside the file name, just before the final "4", so the check does
  // not depend on how the header goes on after it.
  EXPECT_EQ(r.header.get("Content-Disposition").substr(0, 36), "attachment; filename=\"Clip [240p].mp");
  probed p = probe(r.body);
  EXPECT_EQ(p.streams, "video:320,audio:0");
  EXPECT_NEAR(p.duration, 4.0, 0.2);
  // A fragmented MP4 begins with an empty movie box that players can start on.
  EXPECT_NE(r.body.substr(0, 64).find("ftyp"), std::string::npos);
  EXPECT_NE(r.body.find("moof"), std::string::npos);
}

TEST_F(MuxTest, HlsWithAacRemuxesWhole) {
  // At 25 frames a second, "-g 25" puts a key frame at every second, which lets the muxer cut
  // one-second segments. A list size of 0 keeps all of them in the playlist.
  make({"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-f", "hls", "-hls_time", "1",
        "-hls_list_size", "0", file("p.m3u8")});
  serveDir();
  auto r = stream(mediaToken{.URL = origin.base() + "/p.m3u8", .Remux = true, .ADTS = true});
  EXPECT_EQ(r.status, 200);
  probed p = probe(r.body);
  EXPECT_EQ(p.streams, "video:320,audio:0");
  EXPECT_NEAR(p.duration, 4.0, 0.3);  // all of it, not the first few kilobytes
}

TEST_F(MuxTest, DashStreamsTheChosenRepresentation) {
  // The first picture is mapped twice at different sizes, so the manifest holds representation 0
  // (320 wide), 1 (160 wide) and 2 (the sound). The width then tells which one was streamed.
  make({"-map", "0:v", "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
        "-s:v:0", "320x240", "-s:v:1", "160x120", "-c:a", "aac", "-f", "dash", "-adaptation_sets",
        "id=0,streams=v id=1,streams=a", file("m.mpd")});
  serveDir();
  const std::string mpd = origin.base() + "/m.mpd";
  struct Case {
    mediaToken t;
    std::string streams;
  };
  // For "dash-1" the map for the whole id matches nothing and is passed over, and the one for "1"
  // finds the small picture. The last case reads the same manifest as two inputs, one for the
  // picture and one for the sound.
  const Case cases[] = {
      {{.URL = mpd, .FormatID = "1", .Remux = true, .Dash = true}, "video:160"},
      {{.URL = mpd, .FormatID = "0", .Remux = true, .Dash = true}, "video:320"},
      {{.URL = mpd, .FormatID = "dash-1", .Remux = true, .Dash = true}, "video:160"},
      {{.URL = mpd, .Audio = mpd, .FormatID = "1", .Remux = true, .AudioID = "2", .Dash = true, .AudioDash = true},
       "video:160,audio:0"},
  };
  for (const auto& c : cases) {
    auto r = stream(c.t);
    EXPECT_EQ(r.status, 200) << c.t.FormatID;
    EXPECT_EQ(probe(r.body).streams, c.streams) << c.t.FormatID;
  }
}

TEST_F(MuxTest, AFailingFfmpegGivesAnEmptyAnswerAndOneLogLine) {
  tq::testing::LogCapture log;
  auto r = stream(mediaToken{.URL = origin.base() + "/nothing.mp4", .Remux = true});
  // The status is still 200 because it is sent as soon as ffmpeg has started, before ffmpeg finds
  // that the address gives nothing. Only the empty body and the log line tell of the failure.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  ASSERT_TRUE(log.waitFor("link mux produced no output: ", 5s));
  int lines = 0;
  for (const auto& l : log.lines()) lines += l.find("link mux produced no output") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

// ffmpeg 5.1 takes an input that the host resets midway for its end; the
// joined stream must still come out broken, never as a short whole file.
TEST_F(MuxTest, AnInputCutMidwayBreaksTheJoinedStream) {
  // Long enough that fragments go out before the cut (ffmpeg buffers about
  // 32 KB of output).
  make({"-t", "20", "-map", "0:v", "-c:v", "libx264", "-preset", "ultrafast", "-movflags", "+faststart",
        file("v.mp4")});
  // This -t comes after the one that make puts in, so the media lasts 20 seconds and not 4.
  make({"-t", "20", "-map", "1:a", "-c:a", "aac", "-movflags", "+faststart", file("a.m4a")});
  serveDir();
  const std::string picture = tq::testing::readText(file("v.mp4"));
  origin.server.handle("/cut.mp4", [&picture](http::ResponseWriter& w, http::Request&) {
    // No length, half the file, then a reset.
    (void)w.write(std::string_view(picture).substr(0, picture.size() / 2));
    (void)dynamic_cast<http::Flusher&>(w).flush();
    // The half file was flushed before this, so ffmpeg has data to work on when the connection
    // breaks. Without a declared length, it has no byte count to compare with.
    http::abortResponse();
  });
  const mediaToken t{.URL = origin.base() + "/cut.mp4", .Audio = origin.base() + "/a.m4a", .Remux = true};
  route.handle("/mux", [this, t](http::ResponseWriter& w, http::Request& r) { streamMuxed(deps, w, r, t); });
  http::HttpClient client(directOptions());
  auto r = client.get(Context::withTimeout(Context::background(), 60s), route.url() + "/mux", {}, tq::testing::kTestBodyLimit);
  ASSERT_FALSE(r.has_value()) << "a cut input gave a whole-looking answer of " << r->body.size() << " bytes";
  // The failure has to come from reading the body, which shows that the answer began normally and
  // broke later, and not that the request was refused.
  EXPECT_TRUE(r.error().is(http::kBodyRead)) << r.error().text();
}

// ffmpeg 5.1 goes on without an HLS segment or a DASH fragment that will not
// open, or that ends short of the length its host declared, and then may
// still exit 0 (a lost first or last segment, a cut that happens to leave the
// packets in order); only its warnings tell. The remuxed stream must come out
// broken all the same, and a whole one whole, also when no segment declares
// its length.
TEST_F(MuxTest, ALostSegmentBreaksTheRemuxedStream) {
  // Four one-second segments, p0.ts to p3.ts, and the same as DASH.
  make({"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "hls",
        "-hls_time", "1", "-hls_list_size", "0", file("p.m3u8")});
  // Representation 0 is the picture and 1 the sound. The DASH token below asks for 0, so the
  // fragment that a case spoils belongs to the stream being copied.
  make({"-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-f",
        "dash", "-seg_duration", "1", "-adaptation_sets", "id=0,streams=v id=1,streams=a", file("m.mpd")});
  auto body = [this](const std::string& name) { return tq::testing::readText(file(name)); };
  // The file with its length, but only `keep` bytes of it, then the end of
  // the connection.
  auto cut = [](std::string whole, size_t keep) -> http::Handler {
    return [whole = std::move(whole), keep](http::ResponseWriter& w, http::Request&) {
      // The header promises the whole size while the body brings only keep bytes, which makes
      // ffmpeg warn that the stream ended before its declared length.
      w.header().set("Content-Length", std::to_string(whole.size()));
      (void)w.write(std::string_view(whole).substr(0, keep));
    };
  };
  // The file without a length: it ends with the connection.
  auto unframed = [](std::string whole) -> http::Handler {
    return [whole = std::move(whole)](http::ResponseWriter& w, http::Request&) {
      // Taking over the connection lets the answer be written by hand, with neither a
      // Content-Length nor chunked framing, so closing the connection is the only sign of its end.
      auto taken = dynamic_cast<http::Hijacker&>(w).takeover();
      if (!taken) return;
      // The exchange leaves -1 behind in taken, so the descriptor has one owner and is not closed
      // a second time when taken goes away.
      http::TcpStream conn(std::exchange(taken->fd, -1));
      (void)conn.writeAll(Context::background(), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + whole);
      (void)conn.closeWrite();
      conn.close();
    };
  };
  auto status = [](int code) -> http::Handler {
    return [code](http::ResponseWriter& w, http::Request&) { http::plainError(w, "no", code); };
  };
  // Nothing is written before the abort, so ffmpeg does not even get a status line.
  const http::Handler reset = [](http::ResponseWriter&, http::Request&) { http::abortResponse(); };

  const mediaToken hls{.URL = origin.base() + "/p.m3u8", .Remux = true, .ADTS = true};
  const mediaToken dash{.URL = origin.base() + "/m.mpd", .FormatID = "0", .Remux = true, .Dash = true};
  const std::string p1 = body("p1.ts"), p3 = body("p3.ts");
  struct Case {
    std::string name;
    mediaToken t;
    std::map<std::string, http::Handler> spoiled;  // path -> its answer
    bool whole;
  };
  // The whole case comes first and guards against false alarms. The cut of p1 rounds half its size
  // down to full 188-byte transport stream packets and adds 7: for 30,000 bytes, 15,000 / 188
  // gives 79 packets, or 14,852 bytes, and the cut falls at 14,859, just inside the next packet.
  const std::vector<Case> cases = {
      {"no segment declares its length",
       hls,
       {{"/p0.ts", unframed(body("p0.ts"))}, {"/p1.ts", unframed(p1)}, {"/p2.ts", unframed(body("p2.ts"))},
        {"/p3.ts", unframed(p3)}},
       true},
      {"the last segment cut midway with its length", hls, {{"/p3.ts", cut(p3, p3.size() / 2)}}, false},
      {"a segment cut just past a packet boundary with its length",
       hls,
       {{"/p1.ts", cut(p1, p1.size() / 2 / 188 * 188 + 7)}},
       false},
      {"the last segment answered 500", hls, {{"/p3.ts", status(500)}}, false},
      {"the first segment answered 404", hls, {{"/p0.ts", status(404)}}, false},
      {"the last segment reset before its head", hls, {{"/p3.ts", reset}}, false},
      {"a DASH fragment answered 500", dash, {{"/chunk-stream0-00004.m4s", status(500)}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The files are served afresh for each case, before its own handlers are set, so that a path
    // spoiled by the previous case is whole again.
    serveDir();
    for (const auto& [path, h] : c.spoiled) origin.server.handle(path, h);
    route.handle("/mux", [this, t = c.t](http::ResponseWriter& w, http::Request& r) { streamMuxed(deps, w, r, t); });
    http::HttpClient client(directOptions());
    auto r = client.get(Context::withTimeout(Context::background(), 60s), route.url() + "/mux", {}, tq::testing::kTestBodyLimit);
    if (!c.whole) {
      // The message reads r->body, which is possible because gtest builds it only when the
      // expectation fails, and then r holds an answer.
      EXPECT_FALSE(r.has_value()) << "a stream with a hole came out whole: " << r->body.size() << " bytes";
      if (!r) EXPECT_TRUE(r.error().is(http::kBodyRead)) << r.error().text();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // Getting an answer at all is not enough: the duration shows that all four segments went into
    // it.
    EXPECT_NEAR(probe(r->body).duration, 4.0, 0.3);
  }
}

// ffmpeg played by a script, for what the real one will not do on demand.
class MuxScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps.policy = testing::loopbackAdmitted();
    // This stub is enough for tests that are refused before a program is started. A test that
    // needs ffmpeg to run calls script, which also sets the execute permission.
    deps.ffmpeg = dir.write("ffmpeg", "#!/bin/sh\n");
  }
  void script(const std::string& body) {
    deps.ffmpeg = dir.write("ffmpeg", "#!/bin/sh\n" + body);
    ::chmod(deps.ffmpeg->c_str(), 0755);
  }
  void serve(const mediaToken& t) {
    route.handle("/mux", [this, t](http::ResponseWriter& w, http::Request& r) { streamMuxed(deps, w, r, t); });
  }
  http::ClientResponse get() {
    http::HttpClient client(directOptions());
    auto r = client.get(Context::withTimeout(Context::background(), 30s), route.url() + "/mux", {}, tq::testing::kTestBodyLimit);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r.value_or(http::ClientResponse{});
  }
  tq::testing::TempDir dir;
  tq::testing::FakeServer route;
  muxDeps deps;
  // The scripts do not connect to this address; it only has to pass the loopback policy so that
  // streamMuxed gets as far as starting the program.
  const mediaToken token{.URL = "http://127.0.0.1:9/v", .Remux = true};
};

TEST_F(MuxScriptTest, ErrorOutputIsReadToItsEndAndLoggedShort) {
  // 102,400 bytes are more than a Linux pipe holds by default (64 KiB) and far more than the 4,096
  // that are kept. The script reaches its echo only if the reader goes on taking output after the
  // kept part is full, and the marker file proves that it did.
  script("head -c 102400 /dev/zero | tr '\\0' 'e' >&2\necho done > \"$(dirname \"$0\")/finished\"\nexit 1\n");
  serve(token);
  tq::testing::LogCapture log;
  auto r = get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/finished"));  // never blocked on a full pipe
  ASSERT_TRUE(log.waitFor("link mux produced no output: ", 5s));
  for (const auto& l : log.lines()) {
    if (l.find("link mux") == std::string::npos) continue;
    // The log shows exactly 300 characters of the error text and then an ellipsis, so 300 must be
    // found and 301 must not.
    EXPECT_NE(l.find(": " + std::string(300, 'e') + "\u2026"), std::string::npos);
    EXPECT_EQ(l.find(std::string(301, 'e')), std::string::npos);
  }
}

// Once bytes went out, only a clean exit that lost no input ends the answer
// in order. ffmpeg tells a lost input among its other warnings, maybe after
// more than the kept 4 KiB of them and in pieces.
TEST_F(MuxScriptTest, AFailureAfterTheFirstBytesBreaksTheAnswer) {
  struct Case {
    std::string body;
    bool whole;
  };
  // 150 lines of other warnings, 6 KB in all.
  const std::string chatter =
      "i=0; while [ $i -lt 150 ]; do echo '[hls @ 0x1] Skip unknown tag #EXT-X-ZZZZZ' >&2; i=$((i+1)); done\n";
  // The chatter is 150 lines of 42 bytes, 6,300 in all, so a loss reported after it lies beyond
  // the kept text and is caught only by the line watcher. Where the loss comes before any output,
  // the pause lets it be read first, and the answer breaks once "fragment" is sent. The warning
  // cut in two must be joined again across reads. In the last case the huge length means that none
  // was declared, so the answer stays whole.
  const Case cases[] = {
      {"printf 'fragment'\nexit 0\n", true},
      {"printf 'fragment'\nexit 1\n", false},
      {"printf 'fragment'\nkill -9 $$\n", false},
      {"printf 'fragment'\n" + chatter + "echo '[hls @ 0x1] Failed to open segment 3 of playlist 0' >&2\nexit 0\n",
       false},
      {chatter + "echo '[hls @ 0x1] Failed to open segment 0 of playlist 0' >&2\nsleep 0.2\nprintf 'fragment'\n",
       false},
      {"printf 'fragment'\nprintf '[dash @ 0x1] Failed to open fragment of playlist\\n' >&2\n", false},
      {"printf 'fragment'\nprintf '[http @ 0x1] Stream ends prema' >&2\nsleep 0.2\n"
       "printf 'turely at 16739, should be 33652\\n' >&2\n",
       false},
      {"printf 'fragment'\n" + chatter +
           "echo '[http @ 0x1] Stream ends prematurely at 33652, should be 18446744073709551615' >&2\n"
           "echo \"[hls @ 0x1] keepalive request failed for 'http://h/p1.ts' with error: 'Broken pipe' "
           "when opening url, retrying with new connection\" >&2\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    script(c.body);
    serve(token);
    http::HttpClient client(directOptions());
    auto r = client.get(Context::withTimeout(Context::background(), 30s), route.url() + "/mux", {}, tq::testing::kTestBodyLimit);
    // The two outcomes are checked as one value, and a mismatch ends the test at that case, so the
    // lines below can rely on r having the expected form.
    ASSERT_EQ(r.has_value(), c.whole) << (r ? r->body : r.error().text());
    if (r) {
      EXPECT_EQ(r->body, "fragment");
    } else {
      EXPECT_TRUE(r.error().is(http::kBodyRead)) << r.error().text();
    }
  }
}

TEST_F(MuxScriptTest, RefusalsAndMissingProgram) {
  // The policy here admits loopback but not other private ranges, so this address is refused
  // before any program starts.
  serve(mediaToken{.URL = "http://10.1.2.3/v", .Remux = true});
  auto blocked = get();
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(blocked.body, "refusing non-public address\n");

  // The picture's address passes, so the 403 comes from the sound's address: both are checked, and
  // one refusal is enough.
  serve(mediaToken{.URL = "http://127.0.0.1:9/v", .Audio = "http://inside.test/a", .Remux = true});
  EXPECT_EQ(get().status, 403);

  deps.ffmpeg = std::nullopt;
  serve(token);
  auto missing = get();
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.body, "this server cannot join audio and video (ffmpeg is not installed)\n");

  // The path is set but names no file, so this goes past the 503 check and fails at the start. The
  // started callback does not run, no header has been sent, and a proper 500 is still possible.
  deps.ffmpeg = dir.path() + "/no-such-ffmpeg";
  serve(token);
  auto broken = get();
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "could not start the joiner\n");
}

TEST_F(MuxScriptTest, AClientThatLeavesTakesFfmpegWithIt) {
  // The shell records its own process id, which is that of the program the service started, and
  // then writes without end, so the loop stops only when something from outside ends it.
  script("echo $$ > \"$(dirname \"$0\")/pid\"\nwhile :; do head -c 65536 /dev/zero; done\n");
  serve(token);
  http::HttpClient client(directOptions());
  http::ClientRequest req = request("GET", route.url() + "/mux");
  size_t got = 0;
  // The first callback accepts the answer's head; the second returns false once 1,048,576 bytes
  // have come, which makes the client drop the connection. Leaving this way is not an error, so r
  // still holds a value.
  auto r = client.stream(
      Context::withTimeout(Context::background(), 30s), req, [](const http::ClientResponse&) { return true; },
      [&](std::string_view chunk) {
        got += chunk.size();
        return got < (1 << 20);  // leave after a megabyte
      });
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(got, 1u << 20);
  std::string pidText = tq::testing::readText(dir.path() + "/pid");
  ASSERT_FALSE(pidText.empty());
  pid_t pid = std::stoi(pidText);
  // The service notices the departure only after the client has returned, so the test polls for up
  // to 20 seconds. Signal 0 delivers nothing and just asks whether the process exists; a killed
  // process that has not been reaped still counts, so the check covers the reaping too.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(pid, 0), 0) << "ffmpeg outlived its client";
}

}  // namespace
}  // namespace tq::search
