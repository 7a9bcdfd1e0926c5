/*
 * Drives the link service through its HTTP handlers and checks status, headers, JSON body, outcome
 * counters and the number of resolver processes started. Most tests call a handler directly with a
 * recorder; those about sockets, media or write deadlines put a real loopback server in between.
 * Shell scripts stand in for yt-dlp: they pick an answer from the page address and append to log
 * files in a temporary directory, which is how a test tells a cached answer from a fresh run. A
 * fake clock drives cache age and rate limits, while tests of concurrency hold scripts or hosts at
 * a gate and wait on the service's place counters before letting them go.
 */
#include "search/link/service.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http/raw_client_for_test.h"
#include "platform/http/server_for_test.h"
#include "platform/json/value.h"
#include "platform/testing/body_limit.h"
#include "platform/testing/eventually.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/recorder.h"
#include "platform/testing/temp_dir.h"
#include "search/link/egress/egress_test_support.h"
#include "search/link/media_test_support.h"
#include "search/link/music_test_pages.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;
using tq::testing::ResponseRecorder;

// A stand-in for yt-dlp that answers by the page address's path, and a
// resolver that knows the test's names: page.test is the loopback fake (which
// the test policy admits), inside.test a private address.
class LinkServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.write("yt-dlp", R"SH(#!/bin/bash
d=$(dirname "$0")
for last; do :; done
proxy=
while [ $# -gt 0 ]; do
  case "$1" in
    --version) echo "2024.01.02"; exit 0 ;;
    --proxy) proxy="$2"; shift ;;
  esac
  shift
done
echo x >> "$d/runs"
case "$last" in
  */video*) echo '{"id":"v1","title":"Clip","extractor":"generic","webpage_url":"'"$last"'","duration":2,"formats":[{"format_id":"mp4","ext":"mp4","url":"http://page.test/clip.mp4","vcodec":"avc1.4d401e","acodec":"mp4a.40.2","width":320,"height":240,"filesize":1000,"protocol":"http"},{"format_id":"hls","ext":"mp4","url":"http://page.test/x.m3u8","vcodec":"avc1","acodec":"mp4a","height":720,"protocol":"m3u8_native"}]}' ;;
  */silent*) echo '{"id":"s1","extractor":"generic","formats":[{"format_id":"v","ext":"webm","url":"http://page.test/v.webm","vcodec":"vp9","acodec":"none","height":1080,"filesize":5},{"format_id":"a","ext":"m4a","url":"http://page.test/a.m4a","vcodec":"none","acodec":"mp4a.40.2","filesize":5}]}' ;;
  */served*) echo '{"id":"p1","title":"Played","extractor":"generic","webpage_url":"'"$last"'","formats":[{"format_id":"mp4","ext":"mp4","url":"'"${last%/served*}"'/clip.mp4","vcodec":"avc1.4d401e","acodec":"mp4a.40.2","height":240,"filesize":4,"protocol":"http"}]}' ;;
  */large*)
    # A page of over 256 KiB whose one format has no size yet: it is probed.
    pad=$(printf '%0300000d' 0)
    echo '{"id":"g1","title":"'"$pad"'","extractor":"generic","webpage_url":"'"$last"'","formats":[{"format_id":"mp4","ext":"mp4","url":"'"${last%/large*}"'/big.mp4","vcodec":"avc1.4d401e","acodec":"mp4a.40.2","height":240,"protocol":"http"}]}' ;;
  */huge*)
    # An answer of some MiB, every format sized: nothing to probe.
    pad=$(printf '%03000000d' 0)
    echo '{"id":"h1","title":"'"$pad"'","extractor":"generic","webpage_url":"'"$last"'","formats":[{"format_id":"mp4","ext":"mp4","url":"http://page.test/h.mp4","vcodec":"avc1.4d401e","acodec":"mp4a.40.2","height":240,"filesize":9,"protocol":"http"}]}' ;;
  */list*) echo '{"_type":"playlist","id":"L","title":"Mix","extractor":"youtube:tab","entries":[{"id":"a","url":"https://page.test/a"},{"id":"b","title":"B","webpage_url":"https://page.test/b"}]}' ;;
  */private*) echo "ERROR: [vimeo] 1: This video is private" >&2; exit 1 ;;
  */gone*) echo "ERROR: [generic] Unable to download $last: HTTP Error 404: Not Found" >&2; exit 1 ;;
  */inward*)
    # Asks the egress proxy for a private address, as a redirect would.
    hp=${proxy#http://}
    exec 3<>"/dev/tcp/${hp%:*}/${hp##*:}"
    printf 'GET http://inside.test/x HTTP/1.1\r\nHost: inside.test\r\nConnection: close\r\n\r\n' >&3
    head -c 12 <&3 >/dev/null
    echo "ERROR: [generic] Unable to download webpage: HTTP Error 403: Forbidden" >&2; exit 1 ;;
  *) echo "ERROR: Unsupported URL: $last" >&2; exit 1 ;;
esac
)SH");
    ::chmod(bin_.c_str(), 0755);
  }

  AddressPolicy policy() {
    return tq::search::testing::loopbackAdmitted(std::make_shared<tq::search::testing::scriptedResolver>(
        std::map<std::string, std::vector<IpAddr>>{{"page.test", {tq::search::testing::kLoopback4}},
                                                   {"open.spotify.com", {tq::search::testing::kLoopback4}},
                                                   {"inside.test", {IpAddr::v4(10, 0, 0, 1)}}}));
  }

  // Builds a service on the fixture's clock and policy. An empty `bin` means the fixture's script.
  // The egress goes to the service and to the runner alike, so both see the same refusal counts.
  // Each call makes a service with its own cache, limiter and outcomes.
  std::unique_ptr<linkService> make(egressPtr eg = nullptr, std::string bin = "") {
    linkServiceDeps deps;
    deps.egress = eg;
    deps.key = std::string(32, 'k');
    deps.yt = std::make_unique<ytdlpRunner>(bin.empty() ? bin_ : bin, eg, 20s);
    deps.clock = &clock_;
    deps.policy = policy();
    // The music page is fetched under its real host name but on the fake server's port. The policy
    // resolves that name to loopback, so the request ends at `music_` and not on the network.
    deps.music.spotifyEmbedBase = "http://open.spotify.com:" + std::to_string(music_.port());
    return std::make_unique<linkService>(std::move(deps));
  }

  // The route is a member pointer, so one helper serves the resolve, music and health handlers.
  // The default peer is the same for each call: requests without an explicit address draw on one
  // rate-limit bucket, and a test that makes more than eight has to advance the clock or vary the
  // client.
  static ResponseRecorder call(linkService& svc, void (linkService::*route)(http::ResponseWriter&, http::Request&),
                               const std::string& target, const std::string& remote = "192.0.2.1:1234",
                               const std::string& xff = "") {
    ResponseRecorder w;
    auto r = tq::testing::makeRequest("GET", target);
    r.remoteAddr = remote;
    if (!xff.empty()) r.header.set("X-Forwarded-For", xff);
    (svc.*route)(w, r);
    return w;
  }
  // The link is escaped as a whole, so its own spaces, `?` and `=` reach the handler inside `u`
  // and are not read as further parameters of the route.
  static ResponseRecorder resolve(linkService& svc, const std::string& link, const std::string& remote = "192.0.2.1:1234",
                                  const std::string& xff = "") {
    return call(svc, &linkService::handleResolve, "/api/link/resolve?u=" + url::queryEscape(link), remote, xff);
  }
  // Text that does not parse fails the test but does not stop it: the caller gets a default value,
  // and its own checks go on from there.
  static json::Value body(const ResponseRecorder& w) {
    auto v = json::parseWhole(w.body());
    EXPECT_TRUE(v.has_value()) << w.body();
    return v ? *v : json::Value();
  }
  // Gives "" for a member that is absent or not a string as well as for an empty one, so a
  // comparison with "" does not tell these apart.
  static std::string member(const ResponseRecorder& w, std::string_view name) {
    auto v = body(w);
    const json::Value* m = v.find(name);
    return m != nullptr && m->isString() ? m->str() : "";
  }
  // How many probes ran (each appends one line).
  int runs() {
    // Counts line ends, one for each probe. Runs of the held script are not seen here, since that
    // script writes to `log`; `started()` reads those.
    const std::string text = tq::testing::readText(dir_.path() + "/runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  // Holds the scripts, their logs and the gate files. The scripts find it through `dirname "$0"`,
  // so they must be written into this directory to share it with the test.
  tq::testing::TempDir dir_{"tq-linksvc"};
  std::string bin_;
  // Services keep a pointer to this clock. The tests create them as locals, so they are gone
  // before the fixture's members are destroyed.
  FakeClock clock_;
  tq::testing::FakeServer music_;
};

TEST_F(LinkServiceTest, ResolvesAPageIntoFormatsAndCachesTheAnswer) {
  // Traces one cache entry by age: a hit at 4 minutes and a miss at 6. The hit does not renew the
  // entry, for a renewed one would be just 2 minutes old at the last request. Three requests count
  // as two outcomes, so a hit adds nothing to the counters.
  auto svc = make();
  // The surrounding spaces are cut before the link is used: `source` comes back without them, and
  // the later request without spaces finds the same cache entry.
  auto first = resolve(*svc, "  http://page.test/video?id=1 ");
  ASSERT_EQ(first.status(), 200) << first.body();
  EXPECT_EQ(first.headers().get("X-Cache"), "MISS");
  EXPECT_EQ(first.headers().get("Content-Type"), "application/json");
  EXPECT_EQ(first.headers().get("Access-Control-Allow-Headers"), "Range");
  auto v = body(first);
  EXPECT_EQ(v.find("kind")->str(), "video");
  EXPECT_EQ(v.find("source")->str(), "http://page.test/video?id=1");
  EXPECT_EQ(v.find("title")->str(), "Clip");
  ASSERT_EQ(v.find("formats")->items().size(), 2u);
  EXPECT_EQ(v.find("formats")->items()[0].find("id")->str(), "mp4");
  // `best` is an index into `formats`, here that of the mp4 checked above; -1 stands for no
  // default, as the collection test shows.
  EXPECT_EQ(v.find("best")->numberText(), "0");
  ASSERT_EQ(v.find("notes")->items().size(), 1u);  // the segmented stream

  clock_.advance(4min);
  auto again = resolve(*svc, "http://page.test/video?id=1");
  EXPECT_EQ(again.status(), 200);
  EXPECT_EQ(again.headers().get("X-Cache"), "HIT");
  EXPECT_EQ(again.body(), first.body());
  EXPECT_EQ(runs(), 1);
  clock_.advance(2min);
  EXPECT_EQ(resolve(*svc, "http://page.test/video?id=1").headers().get("X-Cache"), "MISS");
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(svc->outcomes(), (std::map<std::string, int64_t>{{"generic/ok", 2}}));
}

// The answer's media addresses expire on the wall clock, the cache entry on
// the monotonic one: after the wall clock steps an hour, a resolve runs
// again and hands out an address the media route takes.
TEST_F(LinkServiceTest, AWallClockStepPastTheAddressesResolvesAgain) {
  tq::testing::FakeServer host;
  // The body is four bytes long, as the script's `filesize` for this page says.
  host.reply("/clip.mp4", 200, "CLIP", "video/mp4");
  tq::testing::FakeServer route;
  auto svc = make();
  route.handle("/api/link/media", handleMedia(svc->mediaDepsOf()));
  // Plays the answer's single format through the media route, whose path the answer carries in
  // `media`. An ASSERT cannot be used in a lambda that returns a value, so a malformed answer
  // fails an EXPECT and yields an empty response, which the caller's checks then reject as well.
  auto play = [&](const ResponseRecorder& answer) {
    const json::Value v = body(answer);
    const json::Value* formats = v.find("formats");
    EXPECT_TRUE(formats != nullptr && formats->items().size() == 1u) << answer.body();
    if (formats == nullptr || formats->items().empty()) return http::ClientResponse{};
    http::HttpClient client(tq::search::testing::directOptions());
    auto r = client.get(Context::withTimeout(Context::background(), 30s),
                        route.url() + formats->items()[0].find("media")->str(), {}, tq::testing::kTestBodyLimit);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r.value_or(http::ClientResponse{});
  };
  // The port belongs to the link because the script derives the clip's address from it; without it
  // the media route would not reach `host`.
  const std::string link = "http://page.test:" + std::to_string(host.port()) + "/served";

  auto first = resolve(*svc, link);
  ASSERT_EQ(first.status(), 200) << first.body();
  EXPECT_EQ(first.headers().get("X-Cache"), "MISS");
  EXPECT_EQ(play(first).body, "CLIP");

  // Moves the wall clock alone. No monotonic time passes in this test, so the entry is still new
  // by its own age, and the miss below can come from nothing but the expired addresses.
  clock_.setWall(clock_.now() + 1h);
  EXPECT_EQ(play(first).status, 403) << "the first address has expired";
  auto again = resolve(*svc, link);
  ASSERT_EQ(again.status(), 200) << again.body();
  EXPECT_EQ(again.headers().get("X-Cache"), "MISS");
  EXPECT_EQ(runs(), 2);
  auto played = play(again);
  EXPECT_EQ(played.status, 200);
  EXPECT_EQ(played.body, "CLIP");
  // The second answer's addresses were made after the step and are judged by the same wall time,
  // so a further request at that moment finds them good.
  EXPECT_EQ(resolve(*svc, link).headers().get("X-Cache"), "HIT") << "the fresh answer is kept";
}

TEST_F(LinkServiceTest, CollectionsAndSilentPictures) {
  // A playlist answers with `items` and has no `formats` member at all, not an empty one, which is
  // why `find` gives null.
  auto svc = make();
  auto list = resolve(*svc, "http://page.test/list");
  ASSERT_EQ(list.status(), 200);
  auto v = body(list);
  EXPECT_EQ(v.find("kind")->str(), "collection");
  EXPECT_EQ(v.find("best")->numberText(), "-1");
  EXPECT_EQ(v.find("formats"), nullptr);
  ASSERT_EQ(v.find("items")->items().size(), 2u);
  // The second entry has a `webpage_url` and no `url`, so this shows that the one stands in for
  // the other. The first entry has just `url`.
  EXPECT_EQ(v.find("items")->items()[1].find("url")->str(), "https://page.test/b");

  auto silent = resolve(*svc, "http://page.test/silent");
  ASSERT_EQ(silent.status(), 200);
  v = body(silent);
  // The script gives this page no title, so its id is used instead.
  EXPECT_EQ(v.find("title")->str(), "s1");
  // With ffmpeg the silent picture is joined with the sound track and becomes
  // the default; without it nothing has both, so there is none.
  if (muxAvailable()) {
    // The joined entry comes before the two it was made from. `pairedWith` names the sound track
    // by its format id, "a".
    EXPECT_EQ(v.find("best")->numberText(), "0");
    const json::Value& joined = v.find("formats")->items()[0];
    EXPECT_TRUE(joined.find("muxed")->boolean());
    EXPECT_EQ(joined.find("pairedWith")->str(), "a");
    EXPECT_NE(joined.find("media")->str(), "");
  } else {
    EXPECT_EQ(v.find("best")->numberText(), "-1");
  }
  EXPECT_EQ(v.find("kind")->str(), "video");
}

TEST_F(LinkServiceTest, FailuresAnswerTheirCodesAndAreCounted) {
  // The requests here share one client: six cases and one repeat make seven, which stays within
  // the allowance of eight, so no 429 gets in the way.
  auto svc = make();
  struct Case {
    std::string link;
    int status;
    std::string code, error;
  };
  // The first three cases reach yt-dlp and are classified from its error text; the last three are
  // refused by scheme or address before a process starts. That is why the run count below is 3 for
  // the table plus 1 for the repeat.
  const std::vector<Case> cases = {
      {"http://page.test/private", 403, "private", "that post is private"},
      {"http://page.test/gone?sig=SECRET", 404, "not_found", "that link points at something that is gone"},
      {"http://page.test/other", 404, "unsupported_site", "nothing here knows how to read that link"},
      {"http://inside.test/x", 403, "blocked_address", "refusing non-public address"},
      {"ftp://page.test/x", 403, "blocked_address", "only http and https links work here"},
      {"http://nowhere.test/x", 403, "blocked_address", "could not resolve \"nowhere.test\""},
  };
  tq::testing::LogCapture log;
  for (const auto& c : cases) {
    auto w = resolve(*svc, c.link);
    EXPECT_EQ(w.status(), c.status) << c.link << " " << w.body();
    EXPECT_EQ(member(w, "code"), c.code) << c.link;
    EXPECT_EQ(member(w, "error"), c.error) << c.link;
    EXPECT_TRUE(w.body().starts_with("{\"code\":")) << w.body();
    EXPECT_EQ(w.headers().get("X-Cache"), "") << c.link;
  }
  // The part before the slash is the extractor, taken from the bracketed name in yt-dlp's error:
  // "[vimeo] 1: ..." counts under vimeo. The unsupported-URL error has no brackets and the refused
  // addresses have no error text, so they count under "-".
  EXPECT_EQ(svc->outcomes(), (std::map<std::string, int64_t>{
                                 {"-/blocked_address", 3}, {"-/unsupported_site", 1}, {"generic/not_found", 1},
                                 {"vimeo/private", 1}}));
  // Failures are never cached.
  EXPECT_EQ(resolve(*svc, "http://page.test/private").status(), 403);
  EXPECT_EQ(runs(), 4);
  bool logged = false;
  // The link's query may carry a signature, so the log shows "?" and an ellipsis in its place. It
  // has to be cut twice, in the link itself and in yt-dlp's message, which repeats the address.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    if (line.find("link resolve \"http://page.test/gone?\u2026\": not_found: that link points at something that is "
                  "gone ([generic] Unable to download http://page.test/gone?\u2026: HTTP Error 404: Not Found)") !=
        std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(LinkServiceTest, AMissingLinkCostsNoToken) {
  auto svc = make();
  // An absent query, an empty `u` and a `u` of two spaces are the same to the handler: trimming
  // leaves nothing to resolve.
  for (const std::string q : {"", "u=", "u=%20%20"}) {
    auto w = call(*svc, &linkService::handleResolve, "/api/link/resolve?" + q);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(member(w, "code"), "missing_url");
    EXPECT_EQ(member(w, "error"), "paste a link first");
  }
  // The fake clock stands still, so exactly the starting allowance can be spent. All eight get
  // through to the address check, which shows that the three requests above took nothing from it.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(resolve(*svc, "http://inside.test/" + std::to_string(i)).status(), 403) << i;
  auto limited = resolve(*svc, "http://page.test/video");
  EXPECT_EQ(limited.status(), 429);
  // One token comes back every 20 seconds and the bucket has just run empty, so the wait is the
  // full 20. After the clock moves by that much, one request passes and the next is refused again.
  EXPECT_EQ(limited.headers().get("Retry-After"), "20");
  EXPECT_EQ(member(limited, "code"), "rate_limited");
  EXPECT_EQ(member(limited, "error"), "too many links from this address \u2014 wait a moment");
  EXPECT_EQ(svc->outcomes().at("-/blocked_address"), 8);  // refusals by the limit are not counted
  EXPECT_EQ(svc->outcomes().size(), 1u);
  clock_.advance(20s);
  EXPECT_EQ(resolve(*svc, "http://page.test/video").status(), 200);
  EXPECT_EQ(resolve(*svc, "http://page.test/video").status(), 429);  // a cached answer costs a token too
}

TEST_F(LinkServiceTest, OnlyTheLoopbackProxyChoosesTheClientAddress) {
  // X-Forwarded-For counts when the peer is loopback, where the proxy runs. If it counted from
  // elsewhere, a client could name a new address in each request and never reach its limit.
  auto svc = make();
  // A forged header from an outside peer: limited by its own address.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(resolve(*svc, "http://inside.test/", "203.0.113.5:999", "198.51.100." + std::to_string(i)).status(), 403);
  }
  // Spends the peer's ninth request. The eight before it named eight different addresses, yet all
  // were charged to 203.0.113.5.
  EXPECT_EQ(resolve(*svc, "http://inside.test/", "203.0.113.5:999", "198.51.100.200").status(), 429);
  // Behind the proxy each forwarded client has its own bucket.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(resolve(*svc, "http://inside.test/", "127.0.0.1:999", "198.51.100." + std::to_string(i)).status(), 403);
  }
  EXPECT_EQ(svc->limiter().size(), 10u);
}

TEST_F(LinkServiceTest, OneIPv6Slash64IsOneClientAndAMappedAddressIsItsIPv4) {
  auto svc = make();
  auto viaProxy = [&](const std::string& client) {
    return resolve(*svc, "http://inside.test/", "127.0.0.1:999", client).status();
  };
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(viaProxy("2001:db8:1:2::" + std::to_string(i)), 403) << i;
  EXPECT_EQ(viaProxy("2001:db8:1:2:ffff:ffff:ffff:ffff"), 429) << "the same /64";
  EXPECT_EQ(viaProxy("2001:db8:1:3::1"), 403) << "the next /64 is another client";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(viaProxy("198.51.100.7"), 403) << i;
  EXPECT_EQ(viaProxy("::ffff:198.51.100.7"), 429);
  EXPECT_EQ(viaProxy("::ffff:198.51.100.8"), 403);
  EXPECT_EQ(svc->limiter().size(), 4u);
}

TEST_F(LinkServiceTest, AnAnswerAboveAnEighthOfTheCacheIsServedButNotKept) {
  // Built by hand because `make()` leaves the cache at its default size, with which the second
  // request would be a hit.
  linkServiceDeps deps;
  deps.key = std::string(32, 'k');
  deps.yt = std::make_unique<ytdlpRunner>(bin_, nullptr, 20s);
  deps.clock = &clock_;
  deps.policy = policy();
  deps.cacheBytes = 800;  // an eighth is 100 bytes, less than any answer with formats
  linkService svc(std::move(deps));
  auto first = resolve(svc, "http://page.test/video");
  ASSERT_EQ(first.status(), 200) << first.body();
  EXPECT_EQ(first.headers().get("X-Cache"), "MISS");
  EXPECT_GT(first.body().size(), 100u);
  EXPECT_EQ(body(first).find("title")->str(), "Clip");
  auto second = resolve(svc, "http://page.test/video");
  EXPECT_EQ(second.status(), 200);
  EXPECT_EQ(second.headers().get("X-Cache"), "MISS");
  // Neither the clock nor the link changed between the requests, so the second run shows that the
  // first answer was not stored.
  EXPECT_EQ(runs(), 2);
}

// A cached answer is sent as the stored block itself: a client that reads
// none of a large one holds no handler thread while it waits, and gets the
// answer whole once it reads.
TEST_F(LinkServiceTest, ANonReadingClientOfALargeCachedAnswerHoldsNoHandlerThread) {
  // Declared, like `returned`, before the server whose handler refers to it, so that it is
  // destroyed after that server.
  auto svc = make();
  const std::string link = "http://page.test/huge";
  // Fills the cache by a direct call, so the request over the socket below is a hit. The title
  // alone is 3,000,000 characters, above the 2 MiB asserted next.
  const ResponseRecorder first = resolve(*svc, link);
  ASSERT_EQ(first.status(), 200) << first.body().substr(0, 200);
  ASSERT_GT(first.body().size(), size_t{2} << 20);

  std::atomic<int> returned{0};
  tq::testing::FakeServer route;
  route.handle("/api/link/resolve", [&](http::ResponseWriter& w, http::Request& r) {
    // Loopback grows a socket's send buffer to megabytes, which would take
    // much of the answer off the server's hands.
    int small = 64 << 10;
    // Runs in the handler before anything is written, so the limit already holds when the answer
    // starts to go out.
    EXPECT_EQ(::setsockopt(http::testclient::serverSocketFrom(r.remoteAddr), SOL_SOCKET, SO_SNDBUF, &small,
                           sizeof small),
              0);
    svc->handleResolve(w, r);
    ++returned;
  });
  http::testclient::RawConn client(route.port());
  // The receiving side is kept small as well. With both buffers limited, the kernel can take over
  // a small part of the 3 MB, so a handler that wrote the body itself would block until the client
  // reads.
  int small = 64 << 10;
  ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(client.send(http::testclient::get("/api/link/resolve?u=" + url::queryEscape(link))));
  // Nothing has been read from the connection yet; the first read comes after this check. The
  // order is the point of the test.
  EXPECT_TRUE(tq::testing::eventually([&] { return returned == 1; })) << "the handler waits for its client";

  const http::testclient::RawResponse hit = client.readResponse();
  EXPECT_TRUE(hit.complete);
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.header.get("X-Cache"), "HIT");
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print two bodies of some 3 MB on a
  // mismatch.
  EXPECT_TRUE(hit.body == first.body());
  EXPECT_EQ(runs(), 1);
}

// A large page is read, and its answer made, under a place of the answer
// bound; its size probes, which wait on the host, give the place back
// meanwhile and take one again to finish. The answer is the one made with
// no bound.
TEST_F(LinkServiceTest, ALargePageIsAnsweredUnderAPlaceItsSizeProbesGiveBack) {
  tq::testing::FakeServer host;
  std::mutex mu;
  std::condition_variable cv;
  // The gate for the size probe, guarded by `mu` together with `probes`. It starts open so that
  // the run without a bound passes straight through.
  bool open = true;
  int probes = 0;
  // Counts the probe before it waits, so the test can see that a probe has arrived while it is
  // still held. The total in Content-Range is the size: 5000 / 1024 is 4.88, shown as "4.9 KiB".
  host.handle("/big.mp4", [&](http::ResponseWriter& w, http::Request&) {
    std::unique_lock lock(mu);
    ++probes;
    cv.wait(lock, [&] { return open; });
    w.header().set("Content-Range", "bytes 0-0/5000");
    w.writeHeader(206);
    (void)w.write("x");
  });
  auto setOpen = [&](bool to) {
    std::lock_guard lock(mu);
    open = to;
    cv.notify_all();
  };
  http::HttpClient prober(tq::search::testing::directOptions());
  // Makes a service with its own cache, so the bounded run reads the page anew and does not find
  // the unbounded run's answer. A null `builds` means no bound.
  auto bounded = [&](http::AnswerBuilds* builds) {
    linkServiceDeps deps;
    deps.key = std::string(32, 'k');
    deps.yt = std::make_unique<ytdlpRunner>(bin_, nullptr, 20s);
    deps.clock = &clock_;
    deps.policy = policy();
    deps.probeClient = &prober;
    deps.builds = builds;
    return std::make_unique<linkService>(std::move(deps));
  };
  const std::string link = host.url() + "/large";
  const ResponseRecorder alone = resolve(*bounded(nullptr), link);
  ASSERT_EQ(alone.status(), 200) << alone.body().substr(0, 200);
  ASSERT_EQ(body(alone).find("formats")->items().size(), 1u);
  const std::string size = body(alone).find("formats")->items()[0].find("sizeHuman")->str();
  EXPECT_EQ(size, "4.9 KiB") << "the probe told the size";

  // The test takes the one place first, so the resolve must queue for it. Each step below then
  // waits for a counter to change before the next, and no timing is assumed.
  http::AnswerBuilds builds(1);
  ResponseRecorder holder;
  auto held = builds.enter(holder, tq::testing::makeRequest("GET", "/other"), http::kSmallBuildBytes);
  ASSERT_TRUE(held && held->holdsPlace());
  auto svc = bounded(&builds);
  // Closed before the resolve starts; an open gate would let the probe finish before the test
  // could look at the places.
  setOpen(false);
  // The unbounded run has already probed the host, so a new probe shows as a count above this one.
  // The count is read under the lock because the server's thread writes it.
  const int probedAlone = [&] {
    std::lock_guard lock(mu);
    return probes;
  }();
  ResponseRecorder waited;
  // A jthread, because the ASSERTs below may leave the test early: it joins when destroyed, where
  // a joinable std::thread would end the process. The 60 second context bounds that join even with
  // the gate closed.
  std::jthread resolver([&] {
    auto r = tq::testing::makeRequest("GET", "/api/link/resolve?u=" + url::queryEscape(link));
    r.remoteAddr = "192.0.2.1:1234";
    r.ctx = Context::withTimeout(Context::background(), 60s);
    r.writeDeadline = std::chrono::steady_clock::now() + 1h;
    svc->handleResolve(waited, r);
  });
  ASSERT_TRUE(tq::testing::eventually([&] { return builds.places().waiting() == 1; })) << "read under a place";
  held->release();
  ASSERT_TRUE(tq::testing::eventually([&] {
    std::lock_guard lock(mu);
    return probes > probedAlone;
  }));
  // The probe is held at the gate at this moment, so the resolve is between its two uses of the
  // place.
  EXPECT_EQ(builds.places().held(), 0) << "no place is held while the host is asked";
  // The place is taken again before the gate opens. Otherwise the resolve could get it back at
  // once and finish, and its second wait would not be seen.
  held = builds.enter(holder, tq::testing::makeRequest("GET", "/other"), http::kSmallBuildBytes);
  ASSERT_TRUE(held && held->holdsPlace());
  setOpen(true);
  EXPECT_TRUE(tq::testing::eventually([&] { return builds.places().waiting() == 1; }))
      << "the answer is made under a place again";
  // The recorder still has no status: nothing of the answer is sent before the second place is
  // granted.
  EXPECT_EQ(waited.status(), 0);
  held->release();
  resolver.join();
  ASSERT_EQ(waited.status(), 200);
  EXPECT_EQ(body(waited).find("formats")->items()[0].find("sizeHuman")->str(), size);
  EXPECT_EQ(body(waited).find("title")->str(), body(alone).find("title")->str());
  EXPECT_EQ(builds.places().held(), 0);
}

// A yt-dlp that logs its start, waits until the test lets it go, logs its
// end and describes a page; the runner lets `runs` of them run at once.
class HeldYtdlpTest : public LinkServiceTest {
 protected:
  std::unique_ptr<linkService> makeHeld(int maxRuns, std::chrono::nanoseconds timeout = 20s) {
    held_ = dir_.write("held-yt-dlp", R"SH(#!/bin/bash
d=$(dirname "$0")
for last; do :; done
echo start >> "$d/log"
while [ ! -e "$d/go" ] && [ ! -e "$d/go-${last##*/}" ]; do sleep 0.02; done
echo end >> "$d/log"
echo '{"id":"v","title":"Held","extractor":"generic","webpage_url":"'"$last"'","formats":[{"format_id":"a","ext":"m4a","url":"http://page.test/a.m4a","vcodec":"none","acodec":"mp4a.40.2","filesize":5}]}'
)SH");
    ::chmod(held_.c_str(), 0755);
    // Sets the number of places and the run's timeout, which `make()` does not. There is no egress
    // here, so the runner works without a proxy.
    linkServiceDeps deps;
    deps.key = std::string(32, 'k');
    deps.yt = std::make_unique<ytdlpRunner>(held_, nullptr, timeout, runnerEnvironment{}, maxRuns);
    deps.clock = &clock_;
    deps.policy = policy();
    return std::make_unique<linkService>(std::move(deps));
  }
  // The file stays, so runs started later pass without waiting. Tests rely on this when they
  // resolve once more after letting the first ones go.
  void letGo() { dir_.write("go", ""); }
  // Lets the runs of one page go (by the last part of its path).
  void letGo(const std::string& page) { dir_.write("go-" + page, ""); }
  // Processes started so far, and the most that ran at once.
  std::pair<int, int> started() {
    // Replays the log: "start" raises the number running and any other line lowers it. The
    // sequence start, start, end, start, end, end gives three starts and at most two at once. A
    // last line without its line end is still being written and is left out.
    const std::string log = tq::testing::readText(dir_.path() + "/log");
    int now = 0, most = 0, starts = 0;
    for (size_t at = 0; at < log.size();) {
      size_t nl = log.find('\n', at);
      if (nl == std::string::npos) break;
      if (log.compare(at, nl - at, "start") == 0) {
        ++starts;
        most = std::max(most, ++now);
      } else {
        --now;
      }
      at = nl + 1;
    }
    return {starts, most};
  }
  std::string held_;
};

TEST_F(HeldYtdlpTest, NoMoreProbesRunAtOnceThanThePlaces) {
  auto svc = makeHeld(2);
  constexpr int kResolves = 5;
  // Sized before the threads start and not resized, so each thread writes its own element without
  // a lock. The values are read after the joins.
  std::vector<int> statuses(kResolves);
  std::vector<std::thread> threads;
  for (int i = 0; i < kResolves; ++i) {
    // Distinct clients and links: no allowance or cache stands in the way.
    threads.emplace_back([&, i] {
      const std::string client = "192.0.2." + std::to_string(i + 1) + ":1";
      statuses[i] = resolve(*svc, "http://page.test/held" + std::to_string(i), client).status();
    });
  }
  // Until two run and the other three wait, or a third has started.
  tq::testing::eventually([&] {
    const int n = started().first;
    return n > 2 || (n == 2 && svc->yt().places().waiting() == kResolves - 2);
  });
  // With two places and five resolves, two scripts hold and three wait. A third start would mean
  // that a place was given out twice.
  EXPECT_EQ(started().first, 2);
  EXPECT_EQ(svc->yt().places().waiting(), kResolves - 2);
  EXPECT_EQ(svc->yt().places().held(), 2);
  letGo();
  for (auto& t : threads) t.join();
  EXPECT_EQ(statuses, std::vector<int>(kResolves, 200));
  // All five ran in the end, and the log shows that no more than two overlapped, also while the
  // places changed hands.
  EXPECT_EQ(started(), std::make_pair(kResolves, 2));
  EXPECT_EQ(svc->yt().places().held(), 0);
}

TEST_F(HeldYtdlpTest, AResolveThatFindsNoPlaceInTimeAnswersBusy) {
  auto svc = makeHeld(1);
  int firstStatus = 0;
  std::thread first([&] { firstStatus = resolve(*svc, "http://page.test/held-a").status(); });
  // Until the threads are joined these tests use EXPECT, not ASSERT: an early return would destroy
  // a joinable std::thread, which ends the process.
  EXPECT_TRUE(tq::testing::eventually([&] { return started().first == 1; }));

  ResponseRecorder w;
  auto r = tq::testing::makeRequest("GET", "/api/link/resolve?u=" + url::queryEscape("http://page.test/held-b"));
  r.remoteAddr = "192.0.2.9:1";
  // The hour is not waited for: `expire()` below ends it by hand once the resolve is known to be
  // in the queue, so the test does not depend on real time.
  r.ctx = Context::withTimeout(Context::background(), 1h);
  std::thread second([&] { svc->handleResolve(w, r); });
  EXPECT_TRUE(tq::testing::eventually([&] { return svc->yt().places().waiting() == 1 || started().first > 1; }));
  EXPECT_EQ(svc->yt().places().waiting(), 1);
  r.ctx->expire();  // its deadline passes while it waits
  second.join();
  // The answer is 503 and not the 504 of a site that is too slow, because no process was started
  // and the site was not asked.
  EXPECT_EQ(w.status(), 503) << w.body();
  EXPECT_EQ(member(w, "code"), "resolver_busy");
  EXPECT_EQ(member(w, "error"), "the link resolver is busy right now \u2014 try again in a moment");
  EXPECT_EQ(started().first, 1) << "no second process was started";

  letGo();
  first.join();
  EXPECT_EQ(firstStatus, 200);
  EXPECT_EQ(resolve(*svc, "http://page.test/held-c").status(), 200) << "the place came back";
  // Two starts, for held-a and held-c; held-b gave up in the queue without one. `go` still exists,
  // so held-c did not have to wait.
  EXPECT_EQ(started(), std::make_pair(2, 1));
}

// A stream holds its place for as long as it plays: streams together hold
// at most half of the places, so resolves still run while they play.
TEST_F(HeldYtdlpTest, StreamsLeaveResolvesPlacesOfTheirOwn) {
  auto svc = makeHeld(4);
  ytdlpRunner& yt = svc->yt();
  std::vector<Status> streamed(3);
  std::vector<std::thread> streams;
  for (int i = 0; i < 3; ++i) {
    streams.emplace_back([&, i] {
      // The callback takes whatever the process prints; what is streamed does not matter here,
      // just how long the place is held.
      streamed[i] = yt.stream(
          Context::background(), [](std::string_view) { return true; }, "http://page.test/s" + std::to_string(i), "");
    });
  }
  // Until two play and the third waits for a stream's place, or a third has
  // started (which the checks below then report).
  EXPECT_TRUE(tq::testing::eventually([&] {
    const int n = started().first;
    return n > 2 || (n == 2 && yt.streamPlaces().waiting() == 1);
  })) << started().first << " started, " << yt.streamPlaces().waiting() << " waiting for a stream's place";
  EXPECT_EQ(started().first, 2);
  // Half of four places is two, so the third stream waits although two of the four are free. It
  // queues in `streamPlaces()`, apart from the resolves' queue, which is why `places().waiting()`
  // can still be 0 below.
  EXPECT_EQ(yt.streamPlaces().waiting(), 1) << "the third stream waits for a stream's place";
  EXPECT_EQ(yt.places().held(), 2);

  std::vector<int> statuses(2);
  std::vector<std::thread> resolves;
  for (int i = 0; i < 2; ++i) {
    resolves.emplace_back([&, i] {
      const std::string client = "192.0.2." + std::to_string(i + 1) + ":1";
      statuses[i] = resolve(*svc, "http://page.test/held-r" + std::to_string(i), client).status();
    });
  }
  EXPECT_TRUE(tq::testing::eventually([&] { return started().first == 4; }));
  // Streams and resolves draw on the same four places: two streams and two resolves use them up.
  EXPECT_EQ(yt.places().held(), 4);
  EXPECT_EQ(yt.places().waiting(), 0) << "both resolves run";

  // Every place held now: one more resolve finds none, and says so.
  ResponseRecorder w;
  auto r = tq::testing::makeRequest("GET", "/api/link/resolve?u=" + url::queryEscape("http://page.test/held-late"));
  r.remoteAddr = "192.0.2.9:1";
  r.ctx = Context::withTimeout(Context::background(), 1h);
  std::thread late([&] { svc->handleResolve(w, r); });
  // The late resolve is the one waiting in `places()`; the third stream is not part of this count.
  EXPECT_TRUE(tq::testing::eventually([&] { return yt.places().waiting() == 1; }));
  r.ctx->expire();
  late.join();
  EXPECT_EQ(w.status(), 503) << w.body();
  EXPECT_EQ(member(w, "code"), "resolver_busy");

  letGo();
  for (auto& t : resolves) t.join();
  for (auto& t : streams) t.join();
  EXPECT_EQ(statuses, std::vector<int>(2, 200));
  for (const Status& st : streamed) EXPECT_TRUE(st.has_value()) << st.error().text();
  // Three streams and two resolves. The late resolve was turned away before it had a process.
  EXPECT_EQ(started().first, 5) << "the waiting stream ran once a stream place came back";
  EXPECT_EQ(yt.places().held(), 0);
}

// With a single place, streams may hold none: a stream that took it would
// keep every resolve busy for as long as it played.
TEST_F(HeldYtdlpTest, WithASinglePlaceStreamsLeaveItToResolves) {
  // Half of one place, rounded down, is none. A stream could then wait forever, so it is refused
  // at once with the busy error.
  auto svc = makeHeld(1);
  ytdlpRunner& yt = svc->yt();
  Status streamed;
  std::atomic<bool> streamDone{false};
  std::thread stream([&] {
    streamed = yt.stream(Context::background(), [](std::string_view) { return true; }, "http://page.test/s", "");
    streamDone = true;
  });
  // Waits for either result, so a stream that did start is noticed and the checks below can report
  // it.
  EXPECT_TRUE(tq::testing::eventually([&] { return streamDone || started().first > 0; }));
  EXPECT_TRUE(streamDone) << "the stream holds the only place";
  EXPECT_EQ(started().first, 0);
  // Comes before the join: had the stream started a process, it would be waiting for this file and
  // the join would not return.
  letGo();
  stream.join();
  ASSERT_FALSE(streamed.has_value());
  EXPECT_TRUE(streamed.error().is(kResolverBusy)) << streamed.error().text();
  EXPECT_EQ(resolve(*svc, "http://page.test/held-r").status(), 200);
  EXPECT_EQ(started(), std::make_pair(1, 1));
}

// The time a resolve waits for its place is not the site's: a resolve whose
// place comes half its patience late still gives yt-dlp the whole timeout,
// and answers what the site said, not "timeout". The fault is a deadline
// counted from the wrong moment, so real time passes here; the margins are
// whole seconds, and nothing is asserted about how long anything took.
TEST_F(HeldYtdlpTest, APlaceThatComesLateLeavesTheRunItsWholeTime) {
  // Long enough that a loaded machine finishes the run well within the
  // time it has once its place came (half of this).
  constexpr auto kTimeout = 8s;
  // In round numbers: the late resolve begins to wait at 0 s, gets its place at 4 s and is let go
  // at 8.5 s. Counted from the wait, its 8 seconds would end at 8 s, before it is let go; counted
  // from its start they last until 12 s, which leaves 3.5 s to finish.
  auto svc = makeHeld(1, kTimeout);
  int heldStatus = 0, lateStatus = 0;
  std::atomic<bool> lateDone{false};
  std::thread holder([&] { heldStatus = resolve(*svc, "http://page.test/held-h").status(); });
  EXPECT_TRUE(tq::testing::eventually([&] { return started().first == 1; }));
  std::thread late([&] {
    lateStatus = resolve(*svc, "http://page.test/held-l", "192.0.2.9:1").status();
    lateDone = true;
  });
  EXPECT_TRUE(tq::testing::eventually([&] { return svc->yt().places().waiting() == 1; }));
  // The late resolve began to wait before now.
  const auto waitBegan = std::chrono::steady_clock::now();

  std::this_thread::sleep_until(waitBegan + kTimeout / 2);
  // Lets one page go by name, so the late run stays held when it takes over the place. The holder
  // is released at half its own timeout and is not cut short itself.
  letGo("held-h");
  EXPECT_TRUE(tq::testing::eventually([&] { return started().first == 2; })) << "the late resolve runs";
  // Past its wait's start plus the timeout: a run whose time counted from
  // there has been ended by now.
  while (!lateDone && std::chrono::steady_clock::now() < waitBegan + kTimeout + 500ms) {
    // The loop ends early if the late resolve has answered, which at this point means that its run
    // was ended, since its gate is still closed.
    std::this_thread::sleep_for(10ms);
  }
  // Reached when the late run has outlived the wrong deadline, or has already failed by it; in
  // both cases the joins below can return.
  letGo("held-l");
  holder.join();
  late.join();
  EXPECT_EQ(heldStatus, 200);
  EXPECT_EQ(lateStatus, 200) << "the late resolve's run was cut short by its wait";
  EXPECT_EQ(started(), std::make_pair(2, 1));
}

// A run is ended with room left to write its answer: with a link time-out
// past the server's write deadline, a site that never answers still gets
// the client its 504, not a connection dropped at the deadline.
TEST_F(HeldYtdlpTest, ARunOutlastingTheWriteDeadlineLeavesRoomForItsAnswer) {
  // The gate is never opened, so the script cannot finish by itself, and the hour's timeout is far
  // too long to end it. What ends the run is the write deadline less the room kept for the answer,
  // about one second after the request.
  auto svc = makeHeld(1, 1h);
  http::ServerOptions options;
  options.writeTimeout = http::kBuildRoom + 1s;
  http::testclient::TestServer server([&](http::ResponseWriter& w, http::Request& r) { svc->handleResolve(w, r); },
                                      options);
  http::testclient::RawConn client(server.port());
  ASSERT_TRUE(client.send(http::testclient::get("/api/link/resolve?u=" + url::queryEscape("http://page.test/held-s"))));
  // Bounds the read at 60 seconds, so a server that sends nothing fails the test and does not hang
  // it.
  const http::testclient::RawResponse answer = client.readResponse(false, 60'000);
  ASSERT_TRUE(answer.complete) << "no answer came before the write deadline";
  EXPECT_EQ(answer.status, 504) << answer.body;
  auto v = json::parseWhole(answer.body);
  ASSERT_TRUE(v.has_value()) << answer.body;
  EXPECT_EQ(v->find("code")->str(), "timeout");
  EXPECT_EQ(started().first, 1);
}

TEST_F(LinkServiceTest, OptionsIsAnsweredWithoutWork) {
  // The query names a page that would resolve, so the zero runs and empty counters come from the
  // method and not from a bad link.
  auto svc = make();
  ResponseRecorder w;
  auto r = tq::testing::makeRequest("OPTIONS", "/api/link/resolve?u=http://page.test/video");
  svc->handleResolve(w, r);
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.headers().get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(runs(), 0);
  EXPECT_TRUE(svc->outcomes().empty());
}

TEST_F(LinkServiceTest, ARefusalInsideTheEgressProxyIsABlockedAddress) {
  // The page itself passes the service's own check, and the private address comes up inside the
  // run, when the script asks the proxy for inside.test. The proxy applies the same policy and
  // refuses it.
  auto proxy = newEgressProxy(policy());
  ASSERT_TRUE(proxy.has_value()) << proxy.error().text();
  auto eg = std::make_shared<egress>();
  // Address and URL are read before the proxy is moved into `local`, after which `*proxy` no
  // longer holds it.
  eg->addr = (*proxy)->proxy->addr();
  eg->url = "http://" + eg->addr;
  eg->local = std::move(*proxy);
  auto svc = make(eg);
  auto w = resolve(*svc, "http://page.test/inward");
  EXPECT_EQ(w.status(), 403) << w.body();
  // yt-dlp's text alone reads like a 403 from the site. The refusal counted by the proxy is what
  // makes this a blocked address; the original text is still passed on in `upstream`.
  EXPECT_EQ(member(w, "code"), "blocked_address");
  EXPECT_EQ(member(w, "error"), "that link redirects to an address this server will not fetch");
  EXPECT_EQ(member(w, "extractor"), "generic");
  EXPECT_EQ(member(w, "upstream"), "[generic] Unable to download webpage: HTTP Error 403: Forbidden");
  EXPECT_EQ(eg->stats().second, 1);
}

TEST_F(LinkServiceTest, HealthReportsTheResolverCountersAndOutcomes) {
  auto svc = make();
  // One refused resolve, so that `outcomes` has an entry to show. The egress counters stay 0,
  // since this service has no egress.
  resolve(*svc, "http://inside.test/");
  auto w = call(*svc, &linkService::handleHealth, "/api/link/health");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().get("Cache-Control"), "public, max-age=60");
  EXPECT_EQ(w.headers().get("Access-Control-Allow-Origin"), "");
  // Compared as text, which also fixes the alphabetical order of the members and the line end. The
  // version is the one the script prints for `--version`.
  EXPECT_EQ(w.body(),
            "{\"egressAllowed\":0,\"egressRefused\":0,\"outcomes\":{\"-/blocked_address\":1},\"status\":\"ok\","
            "\"ytdlp\":\"2024.01.02\",\"ytdlpError\":\"\"}\n");

  // A path where no file exists. Health still answers and says why in `ytdlpError`, while a
  // resolve gives 503.
  auto missing = make(nullptr, dir_.path() + "/not-installed");
  auto m = call(*missing, &linkService::handleHealth, "/api/link/health");
  EXPECT_EQ(member(m, "status"), "resolver missing");
  EXPECT_EQ(member(m, "ytdlp"), "");
  EXPECT_NE(member(m, "ytdlpError"), "");
  auto r = resolve(*missing, "http://page.test/video");
  EXPECT_EQ(r.status(), 503);
  EXPECT_EQ(member(r, "code"), "resolver_unavailable");
}

TEST_F(LinkServiceTest, MusicLinksReadThePublicPage) {
  // Both pages answer 200; the second has no data in it, so its failure below lies in reading the
  // page and not in fetching it.
  music_.reply("/embed/album/4aawyAB9vmqN3uQ7FjRGTy", 200,
               tq::search::testing::spotifyEmbedPage(tq::search::testing::spotifyEntity("album", 2)), "text/html");
  music_.reply("/embed/track/11dFghVXANMlKmJXsNCbNl", 200, "<html>no data</html>", "text/html");
  auto svc = make();
  auto music = [&](const std::string& link) {
    return call(*svc, &linkService::handleMusic, "/api/link/music?u=" + url::queryEscape(link));
  };
  // No link, a link to another site, and one with the right host whose id is not accepted. None of
  // them is counted in the outcomes checked below.
  for (const std::string link : {"", "https://www.youtube.com/watch?v=x", "https://open.spotify.com/track/short"}) {
    auto w = music(link);
    EXPECT_EQ(w.status(), 400) << link;
    EXPECT_EQ(member(w, "code"), "unsupported_site");
    EXPECT_EQ(member(w, "error"), "that is not a Spotify or Apple Music link");
  }
  auto ok = music("https://open.spotify.com/album/4aawyAB9vmqN3uQ7FjRGTy");
  ASSERT_EQ(ok.status(), 200) << ok.body();
  EXPECT_EQ(ok.headers().get("Cache-Control"), "public, max-age=60");
  EXPECT_EQ(ok.headers().get("Access-Control-Allow-Headers"), "Range");
  EXPECT_EQ(body(ok).find("tracks")->items().size(), 2u);
  // The source is the public address that was asked for, not the embed page on the fake server
  // from which the tracks were read.
  EXPECT_EQ(member(ok, "source"), "https://open.spotify.com/album/4aawyAB9vmqN3uQ7FjRGTy");

  auto broken = music("https://open.spotify.com/track/11dFghVXANMlKmJXsNCbNl");
  EXPECT_EQ(broken.status(), 502);
  EXPECT_EQ(member(broken, "code"), "extractor_broken");
  EXPECT_EQ(member(broken, "error"), "could not read the public track list for that link");
  EXPECT_EQ(member(broken, "extractor"), "spotify");
  EXPECT_EQ(member(broken, "upstream"), "spotify embed page has no data block (their page shape changed)");
  EXPECT_EQ(svc->outcomes(), (std::map<std::string, int64_t>{{"spotify/extractor_broken", 1}, {"spotify/ok", 1}}));

  // The music route shares the resolve route's buckets and sends no Retry-After.
  for (int i = 0; i < 6; ++i) resolve(*svc, "http://inside.test/");
  auto limited = music("https://open.spotify.com/album/4aawyAB9vmqN3uQ7FjRGTy");
  EXPECT_EQ(limited.status(), 429);
  EXPECT_EQ(member(limited, "code"), "rate_limited");
  EXPECT_EQ(limited.headers().get("Retry-After"), "");
}

}  // namespace
}  // namespace tq::search
