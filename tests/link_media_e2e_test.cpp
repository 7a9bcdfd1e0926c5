// The media route of the real tq-search inside a network namespace of the
// test's own, with the real yt-dlp and ffmpeg: a DASH pair of separate picture
// and sound tracks joined into one fragmented MP4, an HLS stream with AAC
// remuxed whole, a page-like answer of the host defused, and no joiner or
// downloader left running once a client walks away mid-stream.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <fmt/ranges.h>

#include "auth_e2e_support.h"
#include "link_origin.h"
#include "netns_support.h"
#include "nginx_front.h"
#include "platform/http/client.h"
#include "platform/http/tcp.h"
#include "platform/json/value.h"
#include "platform/testing/body_limit.h"
#include "platform/url/escape.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;
using tq::testing::readText;

constexpr const char* kInside = "TQ_LINK_MEDIA_NAMESPACE";

TEST(LinkMediaNamespace, MediaRouteInItsOwnNetwork) {
  if (std::getenv(kInside) != nullptr) GTEST_SKIP() << "already inside";
  TQ_REQUIRE_PEER(!findProgram("yt-dlp").empty(), "yt-dlp");
  TQ_REQUIRE_PEER(!findProgram("ffmpeg").empty(), "ffmpeg");
  TQ_REQUIRE_PEER(!findProgram("ffprobe").empty(), "ffprobe");
  if (::geteuid() != 0 || findProgram("unshare").empty()) GTEST_SKIP() << "needs root and unshare";
  const insideRun run = runInsideNamespaces(kInside, "LinkMediaInside.JoinsRemuxesDefusesAndCleansUp");
  EXPECT_EQ(run.rc, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST(LinkMediaNamespace, CutTransfersInTheirOwnNetwork) {
  if (std::getenv(kInside) != nullptr) GTEST_SKIP() << "already inside";
  TQ_REQUIRE_PEER(!findProgram("yt-dlp").empty(), "yt-dlp");
  TQ_REQUIRE_PEER(!findProgram("ffmpeg").empty(), "ffmpeg");
  TQ_REQUIRE_PEER(!findProgram("nginx").empty(), "nginx");
  TQ_REQUIRE_PEER(!findProgram("curl").empty(), "curl");
  if (::geteuid() != 0 || findProgram("unshare").empty()) GTEST_SKIP() << "needs root and unshare";
  const insideRun run = runInsideNamespaces(kInside, "LinkMediaInside.ACutTransferIsBrokenBehindNginxAndStraight");
  EXPECT_EQ(run.rc, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST(LinkMediaNamespace, LostSegmentsInTheirOwnNetwork) {
  if (std::getenv(kInside) != nullptr) GTEST_SKIP() << "already inside";
  TQ_REQUIRE_PEER(!findProgram("yt-dlp").empty(), "yt-dlp");
  TQ_REQUIRE_PEER(!findProgram("ffmpeg").empty(), "ffmpeg");
  TQ_REQUIRE_PEER(!findProgram("curl").empty(), "curl");
  if (::geteuid() != 0 || findProgram("unshare").empty()) GTEST_SKIP() << "needs root and unshare";
  const insideRun run = runInsideNamespaces(kInside, "LinkMediaInside.ALostSegmentBreaksTheRemuxedStream");
  EXPECT_EQ(run.rc, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// Answers the origin holds back until the test lets them go (or the origin
// closes), so that a stream is still running when its client leaves.
class heldAnswers {
 public:
  ~heldAnswers() { release(); }
  void hold(const http::Request& r) {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.notify_all();
    // The origin closing cancels the request: look at it now and then.
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (!released_ && !r.ctx->done() && std::chrono::steady_clock::now() < end) cv_.wait_for(lock, 100ms);
  }
  bool someoneWaits(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return waiting_ > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
};

// The pid, name and parent of every process.
struct processInfo {
  pid_t parent = 0;
  std::string name;
};
std::map<pid_t, processInfo> processes() {
  std::map<pid_t, processInfo> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = readText(fmt::format("/proc/{}/stat", pid));
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    processInfo p;
    p.name = stat.substr(open + 1, close - open - 1);
    p.parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    out[pid] = p;
  }
  ::closedir(d);
  return out;
}

// The names of every process below `root`.
std::multiset<std::string> descendants(pid_t root) {
  const auto all = processes();
  std::multiset<std::string> names;
  for (const auto& [pid, p] : all) {
    for (pid_t up = p.parent; up > 1;) {
      if (up == root) {
        names.insert(p.name);
        break;
      }
      auto it = all.find(up);
      if (it == all.end()) break;
      up = it->second.parent;
    }
  }
  return names;
}

bool runsJoinerOrDownloader(pid_t server) {
  const auto names = descendants(server);
  return names.count("ffmpeg") > 0 || names.count("yt-dlp") > 0;
}

// Polls `done` every 100 ms until it holds or `limit` passes.
template <typename F>
bool eventually(F done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// What ffprobe says of a file: "codec_type=video", "height=120", "duration=3.0"...
std::string probe(const TempDir& dir, const std::string& name, const std::string& body,
                  const std::string& entries) {
  const std::string file = dir.write(name, body);
  const std::string out = file + ".probe";
  if (sh(fmt::format("ffprobe -v error -show_entries {} -of default=noprint_wrappers=1 {} >{} 2>&1", entries, file,
                     out)) != 0) {
    return "ffprobe failed: " + readText(out);
  }
  return readText(out);
}

// The shortest of the "duration=" entries of ffprobe's answer, or -1.
double shortestDuration(const std::string& probed) {
  double shortest = -1;
  for (size_t at = probed.find("duration="); at != std::string::npos; at = probed.find("duration=", at + 1)) {
    const double d = std::atof(probed.c_str() + at + 9);
    if (shortest < 0 || d < shortest) shortest = d;
  }
  return shortest;
}

class LinkMedia {
 public:
  explicit LinkMedia(std::string addr) : addr_(std::move(addr)) {}

  // The resolve answer of a link, parsed.
  json::Value resolve(const std::string& link) {
    auto resp = client_.get(Context::withTimeout(Context::background(), 90s),
                            "http://" + addr_ + "/api/link/resolve?u=" + url::queryEscape(link), {}, tq::testing::kTestBodyLimit);
    EXPECT_TRUE(resp.has_value()) << link << ": " << resp.error().text();
    if (!resp) return {};
    EXPECT_EQ(resp->status, 200) << link << ": " << resp->body;
    lastBody_ = resp->body;
    auto v = json::parseWhole(resp->body);
    EXPECT_TRUE(v.has_value()) << resp->body;
    return v ? *v : json::Value{};
  }

  // The first format of a resolve answer for which `pick` holds, or null.
  template <typename F>
  static const json::Value* format(const json::Value& answer, F pick) {
    const json::Value* formats = answer.find("formats");
    if (formats == nullptr) return nullptr;
    for (const auto& f : formats->items()) {
      if (pick(f)) return &f;
    }
    return nullptr;
  }

  http::ClientResponse media(const json::Value& format) {
    const json::Value* m = format.find("media");
    EXPECT_NE(m, nullptr);
    if (m == nullptr) return {};
    auto resp = client_.get(Context::withTimeout(Context::background(), 90s), "http://" + addr_ + m->str(), {}, tq::testing::kTestBodyLimit);
    EXPECT_TRUE(resp.has_value()) << resp.error().text();
    return resp ? std::move(*resp) : http::ClientResponse{};
  }

  // The body of the last resolve answer, for messages.
  const std::string& lastBody() const { return lastBody_; }

 private:
  std::string addr_;
  std::string lastBody_;
  http::HttpClient client_{http::ClientOptions{.timeout = 90s, .proxy = http::ProxyMode::None}};
};

std::string member(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  if (m == nullptr) return "";
  return m->isString() ? m->str() : std::string(m->numberText());
}

bool flag(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  return m != nullptr && m->isBool() && m->boolean();
}

TEST(LinkMediaInside, JoinsRemuxesDefusesAndCleansUp) {
  if (std::getenv(kInside) == nullptr) GTEST_SKIP() << "runs inside its own network namespace only";
  TempDir dir;
  ASSERT_TRUE(publicLoopback(dir, "192.88.99.2 origin.example\n"));

  // Media made now, with a key frame every second: three seconds of DASH
  // with two picture tracks and one sound track apart, and six of HLS with
  // AAC in one-second segments.
  const std::string media = dir.path() + "/media";
  const std::string src(kClipInputs);
  const std::string keys = "-g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p";
  ASSERT_EQ(sh(fmt::format("mkdir -p {0}/dash {0}/hls && cd {0} && "
                           "ffmpeg {1} -t 3 -filter_complex '[0:v]split=2[a][b];[b]scale=160:120[b2]' -map '[a]' "
                           "-map '[b2]' -map 1:a -c:v libx264 {2} -c:a aac -f dash -seg_duration 1 "
                           "-adaptation_sets 'id=0,streams=v id=1,streams=a' dash/manifest.mpd && "
                           "ffmpeg {1} -t 6 -c:v libx264 {2} -c:a aac -f hls -hls_time 1 -hls_playlist_type vod "
                           "hls/index.m3u8",
                           media, src, keys)),
            0);
  std::ofstream(media + "/page.html") << "<html><head><title>Trap page</title></head><body>"
                                         "<video src=\"/trap.mp4\" controls></video></body></html>";
  std::ofstream(media + "/guarded.html") << "<html><head><title>Guarded</title></head><body>"
                                            "<video src=\"/guarded.mp4\" controls></video></body></html>";

  // The host's own answers: a "video" that is a page with a script; a copy
  // of the HLS stream whose last segment is held back; and a file that only
  // yt-dlp gets (its Python client asks for the identity encoding, the
  // server's direct fetch for gzip), of which the host sends the start and
  // then holds the rest.
  const std::string trap = "<html><body><script>document.title='ran'</script></body></html>";
  heldAnswers held, heldFile;
  Origin origin(media, "192.88.99.2:80", [&](http::ResponseWriter& w, http::Request& r) {
    const std::string& path = r.url.path;
    if (path == "/trap.mp4") {
      w.header().set("Content-Type", "text/html; charset=utf-8");
      (void)w.write(trap);
      return true;
    }
    if (path == "/guarded.mp4" && r.method == "GET") {
      if (r.header.get("Accept-Encoding") != "identity") {
        http::plainError(w, "Forbidden", 403);
        return true;
      }
      w.header().set("Content-Type", "video/mp4");
      w.header().set("Content-Length", std::to_string(1 << 20));
      (void)w.write(std::string(256 << 10, 'x'));
      if (auto* f = dynamic_cast<http::Flusher*>(&w)) (void)f->flush();
      heldFile.hold(r);
      return true;
    }
    if (path.starts_with("/held/")) {
      if (path == "/held/index5.ts") held.hold(r);
      r.url.path = "/hls/" + path.substr(6);
    }
    return false;
  });
  ASSERT_TRUE(origin.start());

  Child child;
  TempDir sdir;
  const std::string addr = startSearch(child, sdir);
  ASSERT_FALSE(addr.empty()) << child.log();
  LinkMedia srv(addr);

  // DASH: each silent picture is paired with the sound track; the smaller
  // picture, not the manifest's first, comes out joined with both streams.
  {
    const json::Value answer = srv.resolve("http://origin.example/dash/manifest.mpd");
    const json::Value* small = LinkMedia::format(answer, [](const json::Value& f) {
      return member(f, "height") == "120" && flag(f, "muxed");
    });
    ASSERT_NE(small, nullptr) << srv.lastBody() << child.log();
    EXPECT_FALSE(flag(*small, "seekable"));
    auto joined = srv.media(*small);
    ASSERT_EQ(joined.status, 200) << joined.body << child.log();
    EXPECT_EQ(joined.header.get("Content-Type"), "video/mp4");
    EXPECT_EQ(joined.header.get("X-Content-Type-Options"), "nosniff");
    const std::string streams = probe(dir, "dash.mp4", joined.body, "stream=codec_type,height");
    EXPECT_NE(streams.find("codec_type=video"), std::string::npos) << streams << child.log();
    EXPECT_NE(streams.find("codec_type=audio"), std::string::npos) << streams << child.log();
    EXPECT_NE(streams.find("height=120"), std::string::npos) << streams;
    EXPECT_EQ(streams.find("height=240"), std::string::npos) << streams;
    // Fragmented from the start: an empty movie box, then fragments.
    EXPECT_NE(joined.body.find("moof"), std::string::npos);
  }

  // HLS with AAC: remuxed whole, all six segments' seconds of both picture
  // and sound.
  {
    const json::Value answer = srv.resolve("http://origin.example/hls/index.m3u8");
    const json::Value* stream = LinkMedia::format(answer, [](const json::Value& f) { return flag(f, "streaming"); });
    ASSERT_NE(stream, nullptr) << srv.lastBody() << child.log();
    auto remuxed = srv.media(*stream);
    ASSERT_EQ(remuxed.status, 200) << remuxed.body << child.log();
    EXPECT_EQ(remuxed.header.get("Content-Type"), "video/mp4");
    const std::string streams =
        probe(dir, "hls.mp4", remuxed.body, "stream=codec_type,duration:format=duration");
    EXPECT_NE(streams.find("codec_type=video"), std::string::npos) << streams << child.log();
    EXPECT_NE(streams.find("codec_type=audio"), std::string::npos) << streams << child.log();
    EXPECT_GE(shortestDuration(streams), 5.9) << streams;  // the picture, the sound and the whole
    EXPECT_GE(remuxed.body.size(), 100'000u) << streams;  // the segments hold about 125 KB
  }

  // A page the host hands out as a video never goes out as a page.
  {
    const json::Value answer = srv.resolve("http://origin.example/page.html");
    const json::Value* file = LinkMedia::format(answer, [](const json::Value& f) { return f.find("media") != nullptr; });
    ASSERT_NE(file, nullptr) << srv.lastBody() << child.log();
    auto page = srv.media(*file);
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.header.get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(page.header.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(page.header.get("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(page.body, trap);
  }

  // A client that leaves mid-stream, once through the joiner and once
  // through yt-dlp: the program runs while the host holds the rest back, and
  // is gone soon after the client is.
  const int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  auto leaveMidStream = [&](const std::string& link, heldAnswers& hold, const std::string& program,
                            const std::string& until) {
    SCOPED_TRACE(link);
    const json::Value answer = srv.resolve(link);
    const json::Value* f = LinkMedia::format(answer, [](const json::Value& f) { return f.find("media") != nullptr; });
    ASSERT_NE(f, nullptr) << srv.lastBody() << child.log();
    EXPECT_FALSE(runsJoinerOrDownloader(child.pid()));
    auto conn = http::dialTcp(Context::background(), {IpAddr::v4(127, 0, 0, 1)}, static_cast<uint16_t>(port), 5s);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(
        conn->writeAll(Context::background(), "GET " + f->find("media")->str() + " HTTP/1.1\r\nHost: " + addr + "\r\n\r\n")
            .has_value());
    std::string got;
    char buf[16384];
    auto ctx = Context::withTimeout(Context::background(), 60s);
    while (got.find(until, got.find("\r\n\r\n")) == std::string::npos) {
      auto n = conn->read(ctx, buf, sizeof buf);
      ASSERT_TRUE(n.has_value() && *n > 0) << got.size() << " bytes: " << got.substr(0, 300) << child.log();
      got.append(buf, *n);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 300);
    ASSERT_TRUE(hold.someoneWaits(60s));
    const auto running = descendants(child.pid());
    ASSERT_GT(running.count(program), 0u) << fmt::format("{}", fmt::join(running, ", "));
    conn->close();  // the client goes away
    EXPECT_TRUE(eventually([&] { return !runsJoinerOrDownloader(child.pid()); }, 60s)) << child.log();
  };
  // ffmpeg's output buffer holds about 32 KB: five segments make sure that
  // fragments reach the client before the sixth is held.
  leaveMidStream("http://origin.example/held/index.m3u8", held, "ffmpeg", "moof");
  leaveMidStream("http://origin.example/guarded.html", heldFile, "yt-dlp", "xxxx");
}

// The host cuts a file midway, with no length and a reset: the player must
// see a broken transfer through the straight relay and through the joiner
// (ffmpeg 5.1 takes an input cut like this for its end), behind nginx with
// its default upstream settings (HTTP/1.0, where an answer without a length
// ends with the connection) and straight over HTTP/1.1 and HTTP/1.0.
TEST(LinkMediaInside, ACutTransferIsBrokenBehindNginxAndStraight) {
  if (std::getenv(kInside) == nullptr) GTEST_SKIP() << "runs inside its own network namespace only";
  TempDir dir;
  ASSERT_TRUE(publicLoopback(dir, "192.88.99.2 origin.example\n"));

  // Twenty seconds of picture and sound in one MPEG-TS file, and the same
  // apart as two plain files that a DASH manifest names whole: long enough
  // that the joiner sends fragments before the cut reaches it.
  const std::string media = dir.path() + "/media";
  ASSERT_EQ(sh(fmt::format("mkdir -p {0} && cd {0} && "
                           "ffmpeg {1} -t 20 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p "
                           "-c:a aac -f mpegts clip.ts && "
                           "ffmpeg -loglevel error -i clip.ts -map 0:v -c copy -movflags +faststart v.mp4 && "
                           "ffmpeg -loglevel error -i clip.ts -map 0:a -c copy -movflags +faststart a.m4a",
                           media, kClipInputs)),
            0);
  std::ofstream(media + "/pair.mpd")
      << "<?xml version=\"1.0\"?>\n"
         "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" mediaPresentationDuration=\"PT20S\" "
         "minBufferTime=\"PT1S\" profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\"><Period>"
         "<AdaptationSet mimeType=\"video/mp4\"><Representation id=\"v1\" codecs=\"avc1.64000d\" width=\"320\" "
         "height=\"240\" bandwidth=\"200000\"><BaseURL>v.mp4</BaseURL></Representation></AdaptationSet>"
         "<AdaptationSet mimeType=\"audio/mp4\"><Representation id=\"a1\" codecs=\"mp4a.40.2\" "
         "bandwidth=\"64000\"><BaseURL>a.m4a</BaseURL></Representation></AdaptationSet></Period></MPD>\n";

  // Whole while the links are resolved; once `cutting`, the files come
  // without a length, half of each, then the connection is reset.
  std::atomic<bool> cutting{false};
  Origin origin(media, "192.88.99.2:80", [&](http::ResponseWriter& w, http::Request& r) {
    const std::string& path = r.url.path;
    if (!cutting || (path != "/clip.ts" && path != "/v.mp4")) return false;
    const std::string body = readText(media + path);
    w.header().set("Content-Type", originType(path));
    (void)w.write(std::string_view(body).substr(0, body.size() / 2));
    (void)dynamic_cast<http::Flusher&>(w).flush();
    http::abortResponse();
  });
  ASSERT_TRUE(origin.start());

  Child child;
  TempDir sdir;
  const std::string addr = startSearch(child, sdir);
  ASSERT_FALSE(addr.empty()) << child.log();
  NginxFront front;
  ASSERT_TRUE(front.start(dir, {.search = addr})) << front.log();
  LinkMedia srv(addr);

  const json::Value direct = srv.resolve("http://origin.example/clip.ts");
  const json::Value* file = LinkMedia::format(direct, [](const json::Value& f) { return f.find("media") != nullptr; });
  ASSERT_NE(file, nullptr) << srv.lastBody() << child.log();
  const json::Value pair = srv.resolve("http://origin.example/pair.mpd");
  const json::Value* joined = LinkMedia::format(pair, [](const json::Value& f) { return flag(f, "muxed"); });
  ASSERT_NE(joined, nullptr) << srv.lastBody() << child.log();
  struct Path {
    std::string name, media;
  };
  const Path paths[] = {{"straight relay", file->find("media")->str()}, {"joined", joined->find("media")->str()}};

  // Whole files come through nginx whole.
  for (const auto& p : paths) {
    const curlOutcome whole = curlGet(dir, front.base() + p.media, "--http1.1");
    EXPECT_EQ(whole.rc, 0) << p.name << ": " << whole.error << front.log() << child.log();
    EXPECT_GT(whole.bytes, 0u) << p.name;
  }

  cutting = true;
  struct Way {
    std::string name, base, proto;
  };
  const Way ways[] = {
      {"behind nginx", front.base(), "--http1.1"},
      {"straight over HTTP/1.1", "http://" + addr, "--http1.1"},
      {"straight over HTTP/1.0", "http://" + addr, "--http1.0"},
  };
  for (const auto& p : paths) {
    for (const auto& w : ways) {
      SCOPED_TRACE(p.name + ", " + w.name);
      const curlOutcome got = curlGet(dir, w.base + p.media, w.proto);
      EXPECT_NE(got.rc, 0) << "a cut transfer came through as whole: " << got.bytes << " bytes\n" << child.log();
    }
  }
}

// An HLS segment that is cut midway, answered 500 or reset before its head,
// and a first or last one lost, which ffmpeg 5.1 skips with a warning and
// then ends well: the remuxed stream through the egress proxy must come out
// broken every time, and whole while nothing is lost.
TEST(LinkMediaInside, ALostSegmentBreaksTheRemuxedStream) {
  if (std::getenv(kInside) == nullptr) GTEST_SKIP() << "runs inside its own network namespace only";
  TempDir dir;
  ASSERT_TRUE(publicLoopback(dir, "192.88.99.2 origin.example\n"));

  // Four one-second segments, index0.ts to index3.ts.
  const std::string media = dir.path() + "/media";
  ASSERT_EQ(sh(fmt::format("mkdir -p {0} && cd {0} && "
                           "ffmpeg {1} -t 4 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac "
                           "-f hls -hls_time 1 -hls_playlist_type vod index.m3u8",
                           media, kClipInputs)),
            0);

  // Whole while the link is resolved; then one segment goes wrong as the
  // case says.
  enum class fault { none, cut, status500, status404, reset };
  struct spoil {
    std::string path;
    fault f = fault::none;
  };
  std::mutex mu;
  spoil now;
  Origin origin(media, "192.88.99.2:80", [&](http::ResponseWriter& w, http::Request& r) {
    spoil s;
    {
      std::lock_guard<std::mutex> lock(mu);
      s = now;
    }
    if (s.f == fault::none || r.url.path != s.path) return false;
    if (s.f == fault::reset) http::abortResponse();
    if (s.f != fault::cut) {
      http::plainError(w, "no", s.f == fault::status500 ? 500 : 404);
      return true;
    }
    // Half of it with the whole length; the pause lets the egress pass on
    // every byte before the connection ends, so that ffmpeg always meets the
    // same cut.
    const std::string body = readText(media + s.path);
    w.header().set("Content-Type", originType(s.path));
    w.header().set("Content-Length", std::to_string(body.size()));
    (void)w.write(std::string_view(body).substr(0, body.size() / 2));
    (void)dynamic_cast<http::Flusher&>(w).flush();
    std::this_thread::sleep_for(300ms);
    return true;
  });
  ASSERT_TRUE(origin.start());

  Child child;
  TempDir sdir;
  const std::string addr = startSearch(child, sdir);
  ASSERT_FALSE(addr.empty()) << child.log();
  LinkMedia srv(addr);
  const json::Value answer = srv.resolve("http://origin.example/index.m3u8");
  const json::Value* stream = LinkMedia::format(answer, [](const json::Value& f) { return flag(f, "streaming"); });
  ASSERT_NE(stream, nullptr) << srv.lastBody() << child.log();
  const std::string address = "http://" + addr + stream->find("media")->str();

  struct Case {
    std::string name;
    spoil s;
    bool whole;
  };
  const Case cases[] = {
      {"nothing lost", {}, true},
      {"a segment cut midway with its length", {"/index1.ts", fault::cut}, false},
      {"a segment answered 500", {"/index1.ts", fault::status500}, false},
      {"a segment reset before its head", {"/index1.ts", fault::reset}, false},
      {"the last segment answered 500", {"/index3.ts", fault::status500}, false},
      {"the last segment reset before its head", {"/index3.ts", fault::reset}, false},
      {"the last segment cut midway with its length", {"/index3.ts", fault::cut}, false},
      {"the first segment answered 404", {"/index0.ts", fault::status404}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu);
      now = c.s;
    }
    const curlOutcome got = curlGet(dir, address, "--http1.1");
    if (c.whole) {
      EXPECT_EQ(got.rc, 0) << got.error << child.log();
      EXPECT_GE(got.bytes, 100'000u);  // the segments hold about 120 KB
    } else {
      EXPECT_NE(got.rc, 0) << "a stream with a hole came out whole: " << got.bytes << " bytes\n" << child.log();
    }
  }
}

}  // namespace
}  // namespace tq::e2e
