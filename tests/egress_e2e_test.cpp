// The guarded egress for real, inside a network namespace of the test's own:
// loopback plus two public-looking addresses, a hosts file naming the fake
// origin, media made by ffmpeg, the real tq-search as the proxy and as a
// serving instance, and the real yt-dlp reading the origin through the proxy.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "auth_e2e_support.h"
#include "link_origin.h"
#include "netns_support.h"
#include "platform/http/server.h"
#include "platform/http/tcp.h"
#include "platform/testing/body_limit.h"
#include "search/link/egress/client.h"
#include "search/link/egress/egress.h"
#include "search/link/formats.h"
#include "search/link/ytdlp.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;
using tq::testing::readText;

// Runs the link resolver's guarded egress against real programs in a private network, so a
// connection that escapes the guard can be seen. The outer test starts the inner one in new
// namespaces and reads its output; the environment variable named here decides which of the two
// runs and which skips. Inside, addresses come first, then media, origin, trap and proxy, and the
// later steps all use that one proxy. Its two counters keep growing throughout, so each step
// compares readings taken before and after rather than fixed totals.
constexpr const char* kInside = "TQ_EGRESS_NAMESPACE";

// Outside: runs the Inside tests again in a new network and mount namespace.
TEST(EgressNamespace, GuardedEgressInItsOwnNetwork) {
  if (std::getenv(kInside) != nullptr) GTEST_SKIP() << "already inside";
  TQ_REQUIRE_PEER(!findProgram("yt-dlp").empty(), "yt-dlp");
  TQ_REQUIRE_PEER(!findProgram("ffmpeg").empty(), "ffmpeg");
  // New network and mount namespaces need privileges, so an ordinary user's run skips here instead
  // of failing.
  if (::geteuid() != 0 || findProgram("unshare").empty()) GTEST_SKIP() << "needs root and unshare";
  const insideRun run = runInsideNamespaces(kInside, "EgressInside.*");
  EXPECT_EQ(run.rc, 0) << run.output;
  // The exit code is not enough: googletest also exits with 0 when the inner test skipped itself
  // or the filter matched nothing. Only this line shows that one test really ran and passed.
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// The fake origin's redirects inward.
bool redirectsInward(http::ResponseWriter& w, http::Request& r) {
  const std::string& path = r.url.path;
  // Other paths return false with nothing written to the response.
  if (path != "/to-private" && path != "/to-loopback") return false;
  // The second address has no port, so it means port 80, where the inner test's trap listens: a
  // client that followed it would be counted there.
  w.header().set("Location", path == "/to-private" ? "http://10.0.0.1/x.mp4" : "http://127.0.0.1/x.mp4");
  w.writeHeader(302);
  return true;
}

// Asks the proxy itself, with no proxy in between, for its two counters. The tests expect the
// first to rise when traffic is let through and the second when a target is refused. A failed
// request, or a status other than 200, gives -1 and -1, which no real count can be mistaken for.
std::pair<int64_t, int64_t> proxyStats() {
  http::HttpClient c(http::ClientOptions{.timeout = 5s, .proxy = http::ProxyMode::None});
  auto r = c.get(Context::background(), "http://127.0.0.1:3128/__egress-stats", {}, tq::testing::kTestBodyLimit);
  if (!r || r->status != 200) return {-1, -1};
  int64_t a = -1, b = -1;
  std::sscanf(r->body.c_str(), "%ld %ld", &a, &b);
  return {a, b};
}

TEST(EgressInside, ProxyYtdlpAndServingInstance) {
  if (std::getenv(kInside) == nullptr) GTEST_SKIP() << "runs inside its own network namespace only";
  TempDir dir;
  ASSERT_TRUE(publicLoopback(dir, "192.88.99.2 origin.example\n"));

  // Media made now: a direct MP4, a page with a video tag, HLS with two variants, DASH.
  const std::string media = dir.path() + "/media";
  const std::string src = std::string(kClipInputs) + " -t 2";
  // The commands are joined with &&, so a failure in one of them makes the result nonzero. For HLS
  // the picture is split in two and one copy scaled to 160x120; the sound is mapped twice because
  // each variant in var_stream_map takes an audio stream of its own.
  ASSERT_EQ(sh(fmt::format("mkdir -p {0}/hls {0}/dash && cd {0} && "
                           "ffmpeg {1} -vf scale=160:120 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest clip.mp4 && "
                           "ffmpeg {1} -filter_complex '[0:v]split=2[a][b];[b]scale=160:120[b2]' -map '[a]' -map '[b2]' "
                           "-map 1:a -map 1:a -c:v libx264 -pix_fmt yuv420p -c:a aac -f hls -hls_time 1 "
                           "-hls_playlist_type vod -master_pl_name master.m3u8 -var_stream_map 'v:0,a:0 v:1,a:1' "
                           "hls/v%v/index.m3u8 && "
                           "ffmpeg {1} -c:v libx264 -pix_fmt yuv420p -c:a aac -f dash dash/manifest.mpd",
                           media, src)),
            0);
  // The stream is a temporary, closed at the end of the statement, so the page is whole on disk
  // before the origin starts.
  std::ofstream(media + "/page.html") << "<html><head><title>Clip page</title></head><body>"
                                         "<video src=\"/clip.mp4\" controls></video></body></html>";
  Origin origin(media, "192.88.99.2:80", redirectsInward);
  ASSERT_TRUE(origin.start());

  // A trap on loopback port 80: nothing may ever reach it.
  std::atomic<int> trapped{0};
  http::ServerOptions trapOptions;
  trapOptions.addr = "127.0.0.1:80";
  trapOptions.handler = [&](http::ResponseWriter& w, http::Request&) {
    // Runs on the server's side while the test thread reads the count at the end, hence the
    // atomic.
    ++trapped;
    (void)w.write("trapped");
  };
  http::Server trap(trapOptions);
  ASSERT_TRUE(trap.listen().has_value());
  std::thread trapThread([&] { (void)trap.serve(); });
  // Stops the trap however the test ends. A failed ASSERT returns early, and destroying a thread
  // that is still joinable would terminate the process. It is declared after the server and the
  // thread, so it is destroyed before them, and it closes the server first because join() waits
  // for serve() to return.
  struct JoinTrap {
    http::Server& s;
    std::thread& t;
    ~JoinTrap() {
      s.close();
      t.join();
    }
  } joinTrap{trap, trapThread};

  // The proxy alone.
  Child proxy;
  ASSERT_TRUE(proxy.start({TQ_SEARCH_BIN, "-egress-proxy", "127.0.0.1:3128"}, {}, dir.path() + "/proxy.txt"));
  ASSERT_EQ(tq::testing::waitUntilListening(proxy.pid(), 3128, 20s), tq::testing::ListenWait::listening)
      << proxy.log();
  // The port takes connections from the moment it listens; the line follows.
  const auto announced = [&] {
    return proxy.log().find("guarded egress proxy listening on 127.0.0.1:3128") != std::string::npos;
  };
  // Looks at the log every 20 ms for at most 10 seconds. Running out of time is not an error here;
  // the check after the loop decides.
  for (auto until = std::chrono::steady_clock::now() + 10s; !announced() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(announced()) << proxy.log();
  // Also proves that the counters can be read, since a failed reading would be -1 and -1.
  EXPECT_EQ(proxyStats(), std::make_pair(int64_t{0}, int64_t{0}));

  // yt-dlp through the proxy.
  auto eg = search::newEgressWaiting("127.0.0.1:3128", 5s);
  ASSERT_TRUE(eg.has_value()) << eg.error().text();
  search::ytdlpRunner runner("yt-dlp", *eg, 60s);
  struct Probe {
    const char* path;
    size_t minFormats;
    bool separateTracks;  // picture and sound apart: no default until they are paired
  };
  for (const Probe& p : {Probe{"/clip.mp4", 1, false}, Probe{"/page.html", 1, false},
                         Probe{"/hls/master.m3u8", 2, false}, Probe{"/dash/manifest.mpd", 2, true}}) {
    auto before = proxyStats();
    auto out = runner.probe(Context::background(), std::string("http://origin.example") + p.path);
    // The text after << is evaluated only on failure. That matters, because std::get of the error
    // would throw when the probe succeeded.
    ASSERT_TRUE(std::holds_alternative<search::ytInfo>(out))
        << p.path << ": " << std::get<search::resolveError>(out).Code << " "
        << std::get<search::resolveError>(out).Upstream;
    auto formats = search::normaliseFormats(std::get<search::ytInfo>(out));
    EXPECT_GE(formats.size(), p.minFormats) << p.path;
    bool anyVideo = std::any_of(formats.begin(), formats.end(), [](const auto& f) { return f.HasVideo; });
    EXPECT_TRUE(anyVideo) << p.path;
    // With picture and sound in separate tracks, bestFormat has nothing to pick and returns -1,
    // yet both classes of track must be in the list. The other sources must yield a default.
    if (p.separateTracks) {
      EXPECT_EQ(search::bestFormat(formats, anyVideo), -1) << p.path;
      EXPECT_TRUE(std::any_of(formats.begin(), formats.end(), [](const auto& f) { return search::formatClass(f) == 2; }));
      EXPECT_TRUE(std::any_of(formats.begin(), formats.end(), [](const auto& f) { return search::formatClass(f) == 3; }));
    } else {
      EXPECT_GE(search::bestFormat(formats, anyVideo), 0) << p.path;
    }
    auto after = proxyStats();
    // The origin can also be reached directly from this namespace, so a successful probe alone
    // would not show that yt-dlp used the proxy.
    EXPECT_GT(after.first, before.first) << p.path;  // the counters move
  }
  auto hls = std::get<search::ytInfo>(runner.probe(Context::background(), "http://origin.example/hls/master.m3u8"));
  auto hlsFormats = search::normaliseFormats(hls);
  ASSERT_GE(hlsFormats.size(), 2u);
  // The taller variant must come first: 240 is the height of the unscaled picture, while the other
  // variant was scaled to 120.
  EXPECT_EQ(hlsFormats[0].Height, 240);
  EXPECT_TRUE(hlsFormats[0].Streaming);
  EXPECT_EQ(hlsFormats[0].SizeHuman, "size unknown (stream)");

  // The streaming run delivers the file itself.
  std::string streamed;
  // The callback joins the pieces in the order they arrive and the result is compared byte for
  // byte, so a lost, repeated or misplaced piece fails the test.
  auto st = runner.stream(
      Context::withTimeout(Context::background(), 60s), [&](std::string_view d) { streamed += d; return true; },
      "http://origin.example/clip.mp4", "");
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(streamed, readText(media + "/clip.mp4"));

  // Redirects inward are refused before any connection is made.
  for (const char* path : {"/to-private", "/to-loopback"}) {
    auto before = proxyStats();
    auto out = runner.probe(Context::background(), std::string("http://origin.example") + path);
    ASSERT_TRUE(std::holds_alternative<search::resolveError>(out)) << path;
    // A probe can fail for many reasons; the second counter ties this failure to a refusal by the
    // proxy.
    EXPECT_GT(proxyStats().second, before.second) << path;
  }
  auto direct = search::guardedClientVia(10s, "");
  auto refused = direct->get(Context::background(), "http://origin.example/to-loopback", {}, tq::testing::kTestBodyLimit);
  ASSERT_FALSE(refused.has_value());
  // The kind of error matters. The trap is listening on the redirect's target, so a client that
  // followed it would have got an answer, not an error.
  EXPECT_TRUE(refused.error().is(search::kBlocked)) << refused.error().text();
  auto proxied = search::guardedClientVia(10s, (*eg)->url);
  auto ok = proxied->get(Context::background(), "http://origin.example/page.html", {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->status, 200);
  // Read only after the probes and both clients are done, so it covers every attempt at the
  // redirects above.
  EXPECT_EQ(trapped.load(), 0);

  // A tunnel on port 80 carries a whole exchange; another port is refused.
  {
    auto c = http::dialTcp(Context::background(), {IpAddr::v4(127, 0, 0, 1)}, 3128, 5s);
    ASSERT_TRUE(c.has_value());
    // The CONNECT and the request meant for the origin go out in one write, without waiting for
    // the proxy's answer, so bytes that arrive right behind the CONNECT must be passed on too.
    // "Connection: close" makes the origin end the exchange, which ends the read loop below.
    ASSERT_TRUE(c->writeAll(Context::background(), "CONNECT origin.example:80 HTTP/1.1\r\nHost: origin.example:80\r\n\r\n"
                                                   "GET /page.html HTTP/1.1\r\nHost: origin.example\r\n"
                                                   "Connection: close\r\n\r\n")
                    .has_value());
    std::string got;
    char buf[4096];
    auto ctx = Context::withTimeout(Context::background(), 20s);
    for (;;) {
      auto n = c->read(ctx, buf, sizeof buf);
      // An error, the 20-second limit included, and the end of the stream both stop the loop; the
      // checks below judge what was received.
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    // Two answers back to back: the proxy's own to the CONNECT, then the origin's through the
    // tunnel.
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.1 200 OK\r\n")) << got;
    EXPECT_NE(got.find("Clip page"), std::string::npos);
  }
  {
    auto before = proxyStats();
    auto c = http::dialTcp(Context::background(), {IpAddr::v4(127, 0, 0, 1)}, 3128, 5s);
    ASSERT_TRUE(c.has_value());
    (void)c->writeAll(Context::background(), "CONNECT origin.example:8080 HTTP/1.1\r\nHost: origin.example:8080\r\n\r\n");
    char buf[512];
    auto n = c->read(Context::withTimeout(Context::background(), 10s), buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_TRUE(std::string(buf, *n).starts_with("HTTP/1.1 403")) << std::string(buf, *n);
    // Exactly one more, where the yt-dlp steps only ask for an increase: this is a single request
    // sent by hand.
    EXPECT_EQ(proxyStats().second, before.second + 1);
  }

  // A serving instance pointed at the proxy waits for it and says it is confined.
  {
    Child serving;
    TempDir sdir;
    ASSERT_FALSE(startSearch(serving, sdir, {"LINK_EGRESS=127.0.0.1:3128"}).empty()) << serving.log();
    EXPECT_NE(serving.log().find("link resolver: all /api/link egress originates in the confined namespace via "
                                 "http://127.0.0.1:3128, which has no route to any private network"),
              std::string::npos)
        << serving.log();
  }
  // With nothing listening, start-up ends after about 15 seconds.
  {
    const std::string out = dir.path() + "/noproxy.txt";
    auto t0 = std::chrono::steady_clock::now();
    // sh() returns when the program has ended, so the time taken covers the whole start-up. Both
    // output streams go to the file searched below.
    int rc = sh(fmt::format("env -u LIBRARY_PATH PROWLARR_API_KEY= TQ_ARCHIVE_BASE=http://127.0.0.1:9/ VIMM_PATH={0}/v.json "
                            "THEROMDEPOT_CATALOG={0}/d.json {1} -addr 127.0.0.1:{2} -link-egress 127.0.0.1:3999 >{3} 2>&1",
                            dir.path(), TQ_SEARCH_BIN, freePort(), out));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(rc, 1) << readText(out);
    // The lower bound shows that start-up keeps trying instead of giving up at the first refused
    // connection; the upper one leaves room for a slow machine.
    EXPECT_GE(took, 14s);
    EXPECT_LT(took, 40s);
    // The text stops at the colon because the cause that follows it is not checked.
    EXPECT_NE(readText(out).find("link resolver: the confined egress proxy at 127.0.0.1:3999 never answered (is "
                                 "veskit-egress-proxy.service running?): "),
              std::string::npos)
        << readText(out);
  }
}

}  // namespace
}  // namespace tq::e2e
