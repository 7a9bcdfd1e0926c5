// The link routes of the real tq-search inside a network namespace of the
// test's own: loopback plus two public-looking addresses, a hosts file that
// names the fake origin and the two music services, media made by ffmpeg, and
// the real yt-dlp reading the origin through the in-process egress proxy.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "auth_e2e_support.h"
#include "link_origin.h"
#include "netns_support.h"
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/json/value.h"
#include "platform/testing/body_limit.h"
#include "platform/url/escape.h"
#include "search/link/music_test_pages.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;
using tq::testing::readText;

// Exercises the link routes end to end with two tests that work as a pair: the outer one starts
// the inner one in fresh namespaces with an environment variable set, and the inner one skips
// without that variable. Inside, an in-process origin serves a generated clip and canned answers,
// a tq-search child fetches from it, and LinkServer sends the requests and keeps the replies. The
// steps share the child's cache, counters and rate-limit buckets, so their order matters: the
// cache hit needs the earlier miss, and the health counts add up the requests made before them.
constexpr const char* kInside = "TQ_LINK_NAMESPACE";

// Outside: runs the Inside tests again in a new network and mount namespace.
TEST(LinkNamespace, LinkRoutesInTheirOwnNetwork) {
  // The filter passed below leaves this test out, so the check matters when the binary is run
  // whole with the variable already set; without it that run would nest another one.
  if (std::getenv(kInside) != nullptr) GTEST_SKIP() << "already inside";
  TQ_REQUIRE_PEER(!findProgram("yt-dlp").empty(), "yt-dlp");
  TQ_REQUIRE_PEER(!findProgram("ffmpeg").empty(), "ffmpeg");
  if (::geteuid() != 0 || findProgram("unshare").empty()) GTEST_SKIP() << "needs root and unshare";
  const insideRun run = runInsideNamespaces(kInside, "LinkInside.*");
  EXPECT_EQ(run.rc, 0) << run.output;
  // Exit code 0 does not prove that the inner test ran, because gtest also returns it when the
  // test skips or the filter matches nothing. A second LinkInside test would change this line to
  // "2 tests" and fail the check.
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// The fake origin's own answers: a redirect into a private network, and the
// two music services' public pages.
bool musicAndRedirects(http::ResponseWriter& w, http::Request& r) {
  const std::string& path = r.url.path;
  // The path excludes the query, so "/to-private?sig=SECRET" matches here too.
  if (path == "/to-private") {
    w.header().set("Location", "http://10.0.0.1/x.mp4");
    w.writeHeader(302);
    return true;
  }
  // The host is compared as well because the three names in the hosts file lead to this one
  // origin.
  if (path == "/embed/album/4aawyAB9vmqN3uQ7FjRGTy" && r.host == "open.spotify.com") {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    (void)w.write(search::testing::spotifyEmbedPage(search::testing::spotifyEntity("album", 3)));
    return true;
  }
  if (path == "/us/album/night-harbour/1440000001" && r.host == "music.apple.com") {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    (void)w.write(search::testing::appleAlbumPage());
    return true;
  }
  // False leaves the request to Origin, which is how /clip.mp4 comes from the media directory.
  return false;
}

// A reply copied out of the client. Status stays 0 when the request itself failed, and json keeps
// its default when the body does not parse.
struct Answer {
  int status = 0;
  http::Headers header;
  std::string body;
  json::Value json;
  // Gives "" both for a missing member and for one that is not a string, so numbers such as "best"
  // have to be read through json.find and numberText.
  std::string member(std::string_view name) const {
    const json::Value* m = json.find(name);
    return m != nullptr && m->isString() ? m->str() : "";
  }
};

class LinkServer {
 public:
  explicit LinkServer(std::string addr) : addr_(std::move(addr)) {}
  Answer get(const std::string& route, const std::string& link, const std::string& forwardedFor = "") {
    http::ClientRequest req;
    // Escaping keeps a link's own "?" and "&" inside u; otherwise part of the link could be read
    // as parameters of the route.
    req.url = "http://" + addr_ + route + "?u=" + url::queryEscape(link);
    if (!forwardedFor.empty()) req.header.set("X-Forwarded-For", forwardedFor);
    auto resp = client_.send(Context::withTimeout(Context::background(), 90s), req, tq::testing::kTestBodyLimit);
    // EXPECT rather than ASSERT, as gtest's fatal checks need a function returning void. The
    // message, and with it resp.error(), is evaluated only on failure.
    EXPECT_TRUE(resp.has_value()) << route << " " << link << ": " << resp.error().text();
    Answer a;
    if (!resp) return a;
    a.status = resp->status;
    a.header = resp->header;
    a.body = resp->body;
    if (auto v = json::parseWhole(a.body)) a.json = *v;
    return a;
  }

 private:
  std::string addr_;
  http::HttpClient client_{http::ClientOptions{.timeout = 90s, .proxy = http::ProxyMode::None}};
};

TEST(LinkInside, ResolveHealthAndMusicThroughTheGuardedEgress) {
  // Outside the namespace the origin's address and the host names below are not set up.
  if (std::getenv(kInside) == nullptr) GTEST_SKIP() << "runs inside its own network namespace only";
  TempDir dir;
  // Has to come before the origin starts, which binds 192.88.99.2.
  ASSERT_TRUE(publicLoopback(dir, "192.88.99.2 origin.example open.spotify.com music.apple.com\n"));
  const std::string media = dir.path() + "/media";
  ASSERT_EQ(sh(fmt::format("mkdir -p {0} && cd {0} && ffmpeg -loglevel error -f lavfi -i testsrc=size=160x120:rate=25 "
                           "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -c:v libx264 -pix_fmt yuv420p "
                           "-c:a aac -shortest clip.mp4",
                           media)),
            0);
  const std::string clip = readText(media + "/clip.mp4");
  ASSERT_FALSE(clip.empty());
  Origin origin(media, "192.88.99.2:80", musicAndRedirects);
  ASSERT_TRUE(origin.start());

  Child child;
  TempDir sdir;
  // The origin speaks plain HTTP on port 80, so the embed page is fetched over http although the
  // link pasted below is https.
  const std::string addr = startSearch(child, sdir, {"TQ_SPOTIFY_EMBED_BASE=http://open.spotify.com"});
  ASSERT_FALSE(addr.empty()) << child.log();
  LinkServer srv(addr);

  // A pasted direct MP4: its one format, sized by a probe through the egress.
  auto first = srv.get("/api/link/resolve", "http://origin.example/clip.mp4");
  ASSERT_EQ(first.status, 200) << first.body << child.log();
  EXPECT_EQ(first.header.get("X-Cache"), "MISS");
  EXPECT_EQ(first.header.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(first.header.get("Access-Control-Allow-Headers"), "Range");
  EXPECT_EQ(first.member("kind"), "video");
  EXPECT_EQ(first.member("extractor"), "generic");
  const json::Value* formats = first.json.find("formats");
  ASSERT_NE(formats, nullptr) << first.body;
  ASSERT_GE(formats->items().size(), 1u);
  const json::Value& f0 = formats->items()[0];
  ASSERT_NE(f0.find("bytes"), nullptr) << first.body;
  // Compared as text, so the size must be written as a plain integer: "5000" would pass for 5000
  // bytes, "5000.0" would not.
  EXPECT_EQ(f0.find("bytes")->numberText(), std::to_string(clip.size())) << first.body;
  EXPECT_TRUE(f0.find("bytesKnown")->boolean());
  EXPECT_EQ(first.json.find("best")->numberText(), "0");
  // Its media address streams exactly the file, and honours a byte range.
  ASSERT_NE(f0.find("media"), nullptr) << first.body;
  // The media member is a path on this server, so the address goes in front of it.
  const std::string media0 = "http://" + addr + f0.find("media")->str();
  http::HttpClient plain(http::ClientOptions{.timeout = 60s, .proxy = http::ProxyMode::None});
  auto whole = plain.get(Context::background(), media0, {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  EXPECT_EQ(whole->status, 200);
  // A plain comparison, so that a failure prints two sizes and not the binary bodies.
  EXPECT_TRUE(whole->body == clip) << whole->body.size() << " of " << clip.size();
  http::Headers range;
  // Both ends of a byte range are inclusive: 100-199 is 100 bytes, the same as substr(100, 100)
  // below.
  range.set("Range", "bytes=100-199");
  auto part = plain.get(Context::background(), media0, range, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(part.has_value()) << part.error().text();
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->header.get("Content-Range"), fmt::format("bytes 100-199/{}", clip.size()));
  EXPECT_TRUE(part->body == clip.substr(100, 100));
  auto again = srv.get("/api/link/resolve", "http://origin.example/clip.mp4");
  EXPECT_EQ(again.header.get("X-Cache"), "HIT");
  EXPECT_EQ(again.body, first.body);

  // Inward: a redirect into a private network is refused by the proxy; a
  // private address is refused before yt-dlp runs.
  auto redirected = srv.get("/api/link/resolve", "http://origin.example/to-private?sig=SECRET");
  EXPECT_EQ(redirected.status, 403) << redirected.body;
  EXPECT_EQ(redirected.member("code"), "blocked_address");
  EXPECT_EQ(redirected.member("error"), "that link redirects to an address this server will not fetch");
  auto inside = srv.get("/api/link/resolve", "http://10.0.0.1/x.mp4");
  EXPECT_EQ(inside.status, 403);
  EXPECT_EQ(inside.member("error"), "refusing non-public address");
  // The log shows the link with its query replaced by an ellipsis.
  EXPECT_NE(child.log().find("link resolve \"http://origin.example/to-private?\u2026\": blocked_address: "),
            std::string::npos)
      << child.log();
  EXPECT_EQ(child.log().find("SECRET"), std::string::npos) << child.log();

  // The two music services' public pages, read through the egress.
  auto spotify = srv.get("/api/link/music", "https://open.spotify.com/album/4aawyAB9vmqN3uQ7FjRGTy");
  ASSERT_EQ(spotify.status, 200) << spotify.body;
  EXPECT_EQ(spotify.member("title"), "Night Harbour");
  // Three is the track count given to spotifyEntity in the origin's answer.
  EXPECT_EQ(spotify.json.find("tracks")->items().size(), 3u);
  // Unlike the link above this one is http, since no base setting for this service is passed to
  // the child.
  auto apple = srv.get("/api/link/music", "http://music.apple.com/us/album/night-harbour/1440000001");
  ASSERT_EQ(apple.status, 200) << apple.body;
  EXPECT_EQ(apple.member("provider"), "apple");
  EXPECT_EQ(apple.json.find("tracks")->items().size(), 3u);
  auto notMusic = srv.get("/api/link/music", "http://origin.example/clip.mp4");
  EXPECT_EQ(notMusic.status, 400);
  EXPECT_EQ(notMusic.member("code"), "unsupported_site");

  // Health: the resolver answers, the egress counted both ways, the outcomes.
  auto health = srv.get("/api/link/health", "");
  ASSERT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(health.member("status"), "ok");
  EXPECT_NE(health.member("ytdlp"), "");
  // The clip fetches account for allowed connections and the private redirect for a refused one.
  // The checks are lower bounds because yt-dlp decides how many connections it opens.
  EXPECT_GT(std::stoll(std::string(health.json.find("egressAllowed")->numberText())), 0);
  EXPECT_GT(std::stoll(std::string(health.json.find("egressRefused")->numberText())), 0);
  const json::Value* outcomes = health.json.find("outcomes");
  ASSERT_NE(outcomes, nullptr);
  // The clip was resolved twice but counts once: the second answer came from the cache.
  EXPECT_EQ(outcomes->find("generic/ok")->numberText(), "1");
  // Two inward links got 403 above, yet this key holds 1. The loop below sends more such links, so
  // it comes after these counts.
  EXPECT_EQ(outcomes->find("-/blocked_address")->numberText(), "1");
  EXPECT_EQ(outcomes->find("spotify/ok")->numberText(), "1");
  EXPECT_EQ(outcomes->find("apple/ok")->numberText(), "1");

  // Behind the loopback proxy, each forwarded client has its own bucket.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(srv.get("/api/link/resolve", "http://10.0.0.1/", "192.0.2.50, 198.51.100.9").status, 403) << i;
  }
  auto limited = srv.get("/api/link/resolve", "http://10.0.0.1/", "198.51.100.9");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header.get("Retry-After"), "20");
  // A neighbouring address still has its own allowance, so it gets the ordinary 403 and not 429.
  EXPECT_EQ(srv.get("/api/link/resolve", "http://10.0.0.1/", "198.51.100.10").status, 403);
}

}  // namespace
}  // namespace tq::e2e
