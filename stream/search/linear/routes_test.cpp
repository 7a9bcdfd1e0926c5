// The channel routes through the engine's own router with a fake library, a
// fake resolver and a test owner: the access matrix, the change routes, the
// guide, now playing and tune-in with their answers and status codes.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/http/answer_builds.h"
#include "platform/http/router.h"
#include "platform/json/value.h"
#include "platform/sys/file.h"
#include "platform/testing/recorder.h"
#include "platform/testing/temp_dir.h"
#include "platform/http/client.h"
#include "platform/testing/eventually.h"
#include "platform/testing/fake_server.h"
#include "search/access/auth.h"
#include "search/access/bearer.h"
#include "search/access/owner.h"
#include "search/linear/edge.h"
#include "search/linear/engine.h"
#include "search/linear/fake_sources_test.h"
#include "search/linear/json_view_test.h"
#include "search/linear/playing.h"

namespace tq::search {
namespace {

using namespace std::chrono;
using testing::FakeLibrary;
using testing::FakeResolver;
using testing::testItem;

// The large number is a whole multiple of 86,400, so it is midnight UTC, and the added hours land
// exactly on 15:00. Items an hour long, scheduled from midnight, therefore begin a programme
// exactly at kNow, which many expected start times below rely on.
constexpr int64_t kNow = 1'700'006'400 + 15 * 3600;  // 2023-11-15 15:00 UTC

SystemTime at(int64_t unix) { return SystemTime(duration_cast<SystemTime::duration>(seconds(unix))); }

// Holds copies of what the recorder caught, so an answer outlives the call that made it and can be
// handed from one thread to another. The body is parsed anew at each json() call.
struct Answer {
  int status;
  std::string body;
  http::Headers headers;
  testing::J json() const { return testing::J::parse(body); }
};

// Another answer, holding the only place of a bound until released.
class OtherAnswer {
 public:
  // The build is given w_ and r_ by reference to work with, so both have to be constructed first.
  // Members are built in declaration order, which is why build_ is declared after them.
  explicit OtherAnswer(http::AnswerBuilds& builds) : build_(builds.enter(w_, r_, http::kSmallBuildBytes)) {}
  // False once released, as the optional is then empty. Tests assert it before starting a guide,
  // because a guide that met no competition for the place would prove nothing.
  bool holdsPlace() const { return build_ && build_->holdsPlace(); }
  void release() { build_.reset(); }

 private:
  tq::testing::ResponseRecorder w_;
  http::Request r_ = tq::testing::makeRequest("GET", "/other");
  std::optional<http::AnswerBuilds::Build> build_;  // last: it ends before what it writes to
};

// The archive library is registered as public and the plex one is not. That one difference decides
// which channels a visitor sees throughout these tests. Requests run against the fake clock, so
// time moves when a test advances it.
class LinearRoutes : public ::testing::Test {
 protected:
  explicit LinearRoutes(std::string dir = "") : clock(at(kNow)) {
    archive = std::make_shared<FakeLibrary>("archive", "films");
    archive->setItems({testItem("a", 3600), testItem("b", 3600)});
    plex = std::make_shared<FakeLibrary>("plex", "1");
    plex->setItems({testItem("p", 3600)});
    resolver = std::make_shared<FakeResolver>();
    build(std::move(dir));
  }
  // Can be called again: it replaces the engine and the router but keeps the clock, the libraries
  // and the resolver. Calling it twice with one directory thus acts as a restart, where the new
  // engine knows just what the old one stored.
  void build(std::string dir) {
    LinearEngineOptions o;
    o.dir = std::move(dir);
    o.clock = &clock;
    // The real pause before the first retry of a tune-in. It is short to keep the tests quick, and
    // TuneIn measures its lower bounds of 20 and 40 ms against it.
    o.retryBackoff = milliseconds(20);
    engine = std::make_shared<LinearEngine>(std::move(o));
    engine->AddPublicLibrary(archive);
    engine->AddLibrary(plex);
    engine->SetResolver(resolver);
    // Stands in for sign-in: a request is the owner's when it carries this header with the value
    // "yes", which call() sets when asked to.
    engine->SetOwnerFunc([](http::Request& r) { return r.header.get("X-Test-Owner") == "yes"; });
    router = std::make_unique<http::Router>();
    engine->RegisterRoutes(*router);
  }
  // Serves the request on the calling thread, straight through the router and without linearEdge.
  // Recorder and request are local to the call, so several threads may call it at once, as the
  // guide tests do.
  Answer call(std::string_view method, std::string_view target, bool owner = false, std::string body = {}) {
    tq::testing::ResponseRecorder rec;
    http::Request r = tq::testing::makeRequest(method, target, std::move(body));
    if (owner) r.header.set("X-Test-Owner", "yes");
    router->serve(rec, r);
    return {rec.status(), rec.body(), rec.headers()};
  }
  // Routes whose large answers are built under `builds`, and the public
  // archive channel "pub".
  void publicChannelThrough(http::AnswerBuilds& builds) {
    // Takes the place of the router from build(), whose routes were registered without a bound.
    // The engine stays the same. Call this before holding the library's gate or taking a place, so
    // that the channel is saved while nothing is blocked.
    router = std::make_unique<http::Router>();
    engine->RegisterRoutes(*router, &builds);
    save(R"({"id":"pub","number":1,"name":"Public","enabled":true,"sourceProvider":"archive"})");
  }
  void save(std::string_view body) {
    auto a = call("POST", "/api/v1/linear/channels", true, std::string(body));
    // A failed ASSERT returns from this helper and not from the test that called it. The test runs
    // on with the failure recorded, so later failures may merely follow from this one.
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // One channel for each kind of visibility: public and on, public but switched off, and private.
  // The private one names its provider "Plex" although the library is registered as "plex"; the
  // owner's guide still has programmes for it, so the match ignores case.
  void seedChannels() {
    save(R"({"id":"pub","number":1,"name":"Public","enabled":true,"sourceProvider":"archive","scheduleStrategy":"CYCLIC"})");
    save(R"({"id":"off","number":2,"name":"Off","enabled":false,"sourceProvider":"archive"})");
    save(R"({"id":"priv","number":3,"name":"Private","enabled":true,"sourceProvider":"Plex"})");
  }

  // Declared first because the engine keeps a pointer to it. Members are destroyed in reverse
  // order, so the clock is still there when the fixture lets go of the engine.
  FakeClock clock;
  std::shared_ptr<FakeLibrary> archive;
  std::shared_ptr<FakeLibrary> plex;
  std::shared_ptr<FakeResolver> resolver;
  LinearEnginePtr engine;
  std::unique_ptr<http::Router> router;
};

// Keeps the order of the answer, so comparing the result with a list checks the channels' order as
// well as which ones are present.
std::vector<std::string> channelIds(const testing::J& v) {
  std::vector<std::string> out;
  for (const auto& row : v["channels"].items()) out.push_back(row["id"].str());
  return out;
}

// Visibility follows the library and not the enabled flag: a visitor is shown "off" but not
// "priv". The cache headers follow from it too. The visitor's list may be kept by shared caches
// for a minute, while the owner's names private channels and must not be stored.
TEST_F(LinearRoutes, AccessMatrix) {
  seedChannels();
  auto visitor = call("GET", "/api/v1/linear/channels");
  ASSERT_EQ(visitor.status, 200);
  EXPECT_EQ(channelIds(visitor.json()), (std::vector<std::string>{"pub", "off"}));
  EXPECT_EQ(visitor.headers.get("Cache-Control"), "public, max-age=60");
  auto owner = call("GET", "/api/v1/linear/channels", true);
  EXPECT_EQ(channelIds(owner.json()), (std::vector<std::string>{"pub", "off", "priv"}));
  EXPECT_EQ(owner.headers.get("Cache-Control"), "no-store, private");

  // A null body means that just the status is compared. The others are compared to the byte, with
  // the closing newline, because the change routes and the preview route refuse a visitor with
  // different texts.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } refusals[] = {
      {"POST", "/api/v1/linear/channels", 404, "{\"error\":\"no such endpoint\"}\n"},
      {"DELETE", "/api/v1/linear/channels?id=pub", 404, "{\"error\":\"no such endpoint\"}\n"},
      {"POST", "/api/v1/linear/preview", 404, "{\"error\":\"not found\"}\n"},
      {"GET", "/api/v1/linear/now?channel=priv", 404, nullptr},
      {"GET", "/api/v1/linear/now?channel=nope", 404, nullptr},
      {"GET", "/api/v1/linear/stream?channel=priv", 404, nullptr},
  };
  for (const auto& c : refusals) {
    auto a = call(c.method, c.target, false, "{}");
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    if (c.body) EXPECT_EQ(a.body, c.body) << c.target;
  }
  // The refused DELETE above named this channel. It is still here, so the owner test comes before
  // the change and not after it.
  EXPECT_TRUE(engine->Channel("pub"));
  // An invisible channel answers exactly like one that does not exist.
  auto hidden = call("GET", "/api/v1/linear/now?channel=priv").json();
  EXPECT_EQ(hidden["state"].str(), "unknown");
  EXPECT_EQ(hidden["detail"].str(), "no channel \"priv\"");
  // Id and source stay blank, so the answer carries nothing from the stored channel. The id in the
  // detail text is merely the one the caller sent.
  EXPECT_EQ(hidden["channel"]["id"].str(), "");
  EXPECT_EQ(hidden["channel"]["source"].str(), "");
  EXPECT_EQ(hidden["serverNow"].integer(), kNow);
  auto hiddenStream = call("GET", "/api/v1/linear/stream?channel=priv").json();
  EXPECT_FALSE(hiddenStream["available"].boolean());
  // The same request succeeds for the owner, which shows that the 404 above came from visibility
  // and not from a channel that failed to save.
  EXPECT_EQ(call("GET", "/api/v1/linear/now?channel=priv", true).status, 200);

  // The router itself has no answer for OPTIONS but the 405 with the allowed methods. Cross-origin
  // preflights are answered earlier, in linearEdge, which this call does not pass through.
  auto options = call("OPTIONS", "/api/v1/linear/channels", true);
  EXPECT_EQ(options.status, 405);
  EXPECT_EQ(options.headers.get("Allow"), "GET, POST, DELETE");
  EXPECT_EQ(call("GET", "/api/v1/linear/preview", true).headers.get("Allow"), "POST");
}

// The first save shows how a definition is normalised: blanks around the id are cut, the unknown
// field "extra" is ignored and omitted settings get defaults. The trimmed id is the one that
// counts afterwards, as the lookup and the delete of "c1" at the end show.
TEST_F(LinearRoutes, ChangeRoutes) {
  auto saved = call("POST", "/api/v1/linear/channels", true,
                    R"({"id":" c1 ","number":4,"name":"One","sourceProvider":"archive","extra":1})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto ch = saved.json()["channel"];
  EXPECT_EQ(ch["id"].str(), "c1");
  EXPECT_FALSE(ch["enabled"].boolean());  // a body without enabled stores a disabled channel
  EXPECT_EQ(ch["scheduleStrategy"].str(), "CYCLIC_SHUFFLE");
  EXPECT_EQ(ch["epgDays"].integer(), 3);
  EXPECT_EQ(ch["timezone"].str(), "UTC");

  // The cases need channel "c1" in place, since the third one collides with its number 4. The
  // second body is valid JSON, as spaces may come before a value, so its refusal comes from its
  // size of 70,002 bytes and not from its syntax. An id of "%20" decodes to a blank and counts as
  // missing.
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"POST", "/api/v1/linear/channels", "{not json", 400, "malformed body"},
      {"POST", "/api/v1/linear/channels", std::string(70000, ' ') + "{}", 400, "malformed body"},
      {"POST", "/api/v1/linear/channels", R"({"id":"c2","number":4,"name":"Two","sourceProvider":"archive"})", 400,
       "channel number 4 is already used by \"One\""},
      {"POST", "/api/v1/linear/channels", R"({"id":"c2","number":5,"name":"Two"})", 400,
       "channel \"c2\" needs a sourceProvider"},
      {"DELETE", "/api/v1/linear/channels?id=%20", "", 400, "id is required"},
      {"PUT", "/api/v1/linear/channels", "", 405, "method not allowed"},
      {"POST", "/api/v1/linear/preview", "{", 400, "malformed body"},
      {"POST", "/api/v1/linear/preview", R"({"sourceProvider":"  "})", 400,
       "sourceProvider is required to preview a rule set"},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, c.target, true, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body.substr(0, 40);
    EXPECT_EQ(a.json()["error"].str(), c.error);
  }
  // Deleting an id that does not exist succeeds, so a client can repeat a delete without having to
  // tell the two cases apart.
  auto gone = call("DELETE", "/api/v1/linear/channels?id=nope", true);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "{\"ok\":true}\n");
  EXPECT_EQ(call("DELETE", "/api/v1/linear/channels?id=c1", true).status, 200);
  EXPECT_FALSE(engine->Channel("c1"));
}

TEST_F(LinearRoutes, Preview) {
  // The two titles are "Title a" and "Title b", and the rule matches the letter "a", which the
  // second does not contain. One item of 3600 seconds is left, hence 1.0 hours.
  auto a = call("POST", "/api/v1/linear/preview", true,
                R"({"sourceProvider":"archive","rules":{"match":"all","rules":[{"field":"title","op":"contains","value":"a"}]}})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto p = a.json();
  EXPECT_EQ(p["totalPool"].integer(), 2);
  EXPECT_EQ(p["matched"].integer(), 1);
  EXPECT_EQ(p["detail"].str(), "1 programmes matched, 1.0 hours of content");
  // An invalid rule set is reported in the detail of a preview answer, with an empty pool, unlike
  // a missing provider, which is refused with an error and a 400.
  auto bad = call("POST", "/api/v1/linear/preview", true, R"({"sourceProvider":"archive","rules":{"match":"x"}})").json();
  EXPECT_EQ(bad["detail"].str(), "the rule set is not valid: group match must be \"all\" or \"any\", got \"x\"");
  EXPECT_EQ(bad["totalPool"].integer(), 0);
  // The library now fails and ten minutes pass. Its error appears in the answer, so it was asked
  // again, yet the pool remains 2: a failed read adds a warning and does not empty the catalogue.
  archive->setError(Error("down"));
  clock.advance(minutes(10));
  auto degraded = call("POST", "/api/v1/linear/preview", true, R"({"sourceProvider":"archive"})").json();
  EXPECT_EQ(degraded["totalPool"].integer(), 2);  // the last good catalogue
  EXPECT_EQ(degraded["errors"].items().back().str(), "source degraded: archive/films: down");
}

TEST_F(LinearRoutes, GuideCoverage) {
  seedChannels();
  auto visitor = call("GET", "/api/v1/linear/guide?tz=Europe/Paris").json();
  std::set<std::string> seen;
  for (const auto& p : visitor["programs"].items()) seen.insert(p["channelId"].str());
  EXPECT_EQ(seen, (std::set<std::string>{"pub"}));  // "off" is covered but has no programmes
  EXPECT_EQ(visitor["tz"].str(), "Europe/Paris");
  EXPECT_EQ(visitor["serverNow"].integer(), kNow);
  // The 15:00 UTC programme comes first and reads 16:00 with +01:00 in Paris, which is on winter
  // time in November. The owner's request below gives no zone and gets UTC, written with a Z.
  const auto first = visitor["programs"].items().front();
  EXPECT_EQ(first["startTime"].integer(), kNow);
  EXPECT_EQ(first["startLocal"].str(), "2023-11-15T16:00:00+01:00");
  EXPECT_EQ(first["durationSeconds"].integer(), 3600);

  auto owner = call("GET", "/api/v1/linear/guide", true).json();
  seen.clear();
  for (const auto& p : owner["programs"].items()) seen.insert(p["channelId"].str());
  EXPECT_EQ(seen, (std::set<std::string>{"priv", "pub"}));
  EXPECT_EQ(owner["programs"].items().front()["startLocal"].str(), "2023-11-15T15:00:00Z");

  // The hidden channel and the blank entries drop out and leave no channel to show. That must give
  // an empty guide and not fall back to the guide without a filter, which covers the channels a
  // visitor can see.
  auto hidden = call("GET", "/api/v1/linear/guide?channels=priv,,%20").json();
  EXPECT_TRUE(hidden["programs"].items().empty());
  // Position 1 is right after the opening brace, so this checks that the list is the first key and
  // is written as an empty array, not as null or left out.
  EXPECT_EQ(call("GET", "/api/v1/linear/guide?channels=priv").body.find("\"programs\":[]"), 1u);
  // A channel named twice is covered once. The window is one hour long and the end is exclusive:
  // the programme starting at kNow + 3600 is not counted, so a single one remains.
  auto twice = call("GET", "/api/v1/linear/guide?channels=pub,pub&from=" + std::to_string(kNow) +
                               "&to=" + std::to_string(kNow + 3600)).json();
  EXPECT_EQ(twice["programs"].items().size(), 1u);
}

// A guide brings its channels' schedules up to date before it takes a place
// of the answer bound: while its library has not answered, every place is
// free for other large answers, and the guide is answered once it has.
TEST_F(LinearRoutes, AGuideWaitingOnItsLibraryHoldsNoPlace) {
  http::AnswerBuilds builds(1);
  publicChannelThrough(builds);
  // Held after the channel is saved and before the reader starts, so the guide's own read of the
  // library is the one that blocks.
  archive->gate().hold();
  Answer guide;
  std::thread reader([&] { guide = call("GET", "/api/v1/linear/guide?channels=pub"); });
  // One call means the reader has got as far as the library, so the check of held() on the next
  // line looks at the right moment. This is an EXPECT because returning from the test with the
  // thread unjoined would end the whole process.
  EXPECT_TRUE(tq::testing::eventually([&] { return archive->calls() == 1; }));
  EXPECT_EQ(builds.places().held(), 0) << "the guide holds the only place while its library is asked";
  archive->gate().release();
  // The gate must be released first, or this would wait forever. The join also makes it valid to
  // read guide here, as the other thread wrote it without a lock.
  reader.join();
  EXPECT_EQ(guide.status, 200);
  EXPECT_FALSE(guide.json()["programs"].items().empty()) << guide.body;
  EXPECT_EQ(builds.places().held(), 0);
}

// Once its library has answered, a guide's fill (the rules over the
// catalogue, the new programmes) runs under a place of the answer bound, as
// the guide's encoding does: many clients' first guides at once then make
// no more of that memory than the places allow. With the only place held
// elsewhere, the guide waits with its library read and its schedule not yet
// filled, and fills and answers once the place comes.
TEST_F(LinearRoutes, AGuidesFillWaitsForAPlaceOnceItsLibraryHasAnswered) {
  http::AnswerBuilds builds(1);
  publicChannelThrough(builds);
  // Takes the only place before the guide starts, so the guide is sure to find none free. Declared
  // after builds, it is also destroyed before it.
  OtherAnswer other(builds);
  ASSERT_TRUE(other.holdsPlace());

  Answer guide;
  std::thread reader([&] { guide = call("GET", "/api/v1/linear/guide?channels=pub"); });
  // Kept in a variable so that the checks below run even when the wait fails, and the place is
  // released and the thread joined in either case.
  const bool waits = tq::testing::eventually([&] { return builds.places().waiting() == 1; });
  EXPECT_TRUE(waits) << "the guide never waited for the place";
  EXPECT_EQ(archive->calls(), 1) << "the library is asked before the place is waited for";
  // No state at all and a state without programmes both mean that the schedule has not been
  // filled, so either is accepted here. After the guide has answered, the same snapshot must exist
  // and hold programmes.
  auto state = engine->snapshot("pub");
  EXPECT_TRUE(!state || state->programs.empty()) << "the schedule was filled without a place";
  other.release();
  reader.join();
  EXPECT_EQ(guide.status, 200);
  EXPECT_FALSE(guide.json()["programs"].items().empty()) << guide.body;
  state = engine->snapshot("pub");
  EXPECT_TRUE(state && !state->programs.empty());
  EXPECT_EQ(builds.places().held(), 0);
}

// Guides of one channel that needs a fill share one: while the first waits
// for a place to fill it, the second waits for that wait and fill with no
// place and no fill of its own, and both answer the programmes it made.
TEST_F(LinearRoutes, GuidesOfOneChannelShareItsFill) {
  http::AnswerBuilds builds(1);
  publicChannelThrough(builds);
  OtherAnswer other(builds);
  ASSERT_TRUE(other.holdsPlace());

  Answer first, second;
  std::thread a([&] { first = call("GET", "/api/v1/linear/guide?channels=pub"); });
  std::thread b([&] { second = call("GET", "/api/v1/linear/guide?channels=pub"); });
  // Both counts are read in one poll. Two callers with one waiter means that the second guide
  // joined the first one's fill and did not queue for a place itself. Waiting for just the first
  // count would let the place go before this had been shown.
  EXPECT_TRUE(tq::testing::eventually(
      [&] { return engine->placeWaitCallers("pub") == 2 && builds.places().waiting() == 1; }))
      << engine->placeWaitCallers("pub") << " callers of the fill, " << builds.places().waiting()
      << " waiting for a place";
  other.release();
  a.join();
  b.join();
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  EXPECT_FALSE(first.json()["programs"].items().empty()) << first.body;
  // The second guide must not come back empty for having skipped the fill: it reads the schedule
  // the first one filled and lists as many programmes.
  EXPECT_EQ(second.json()["programs"].items().size(), first.json()["programs"].items().size());
}

// A read with no bound of its own (now playing here; tune-in, the channel
// list and the provider health read alike) never waits behind a guide that
// waits for a place to fill the channel: it fills the schedule itself and
// answers, and the guide, once its place comes, finds the schedule filled.
TEST_F(LinearRoutes, AReadWithNoBoundDoesNotWaitBehindAGuideWaitingForAPlace) {
  http::AnswerBuilds builds(1);
  publicChannelThrough(builds);
  OtherAnswer other(builds);
  ASSERT_TRUE(other.holdsPlace());

  Answer guide;
  std::thread reader([&] { guide = call("GET", "/api/v1/linear/guide?channels=pub"); });
  ASSERT_TRUE(tq::testing::eventually([&] { return builds.places().waiting() == 1; }));
  Answer now;
  // Polled by the test while the other thread runs, so it has to be atomic. The answer itself is a
  // plain object and is read after the join.
  std::atomic<bool> answered{false};
  std::thread playing([&] {
    now = call("GET", "/api/v1/linear/now?channel=pub");
    answered = true;
  });
  EXPECT_TRUE(tq::testing::eventually([&] { return answered.load(); }))
      << "now playing waits while the guide waits for a place";
  // The place is still taken by the other answer, so now playing was answered without one, and the
  // guide did not get past its wait in the meantime.
  EXPECT_EQ(builds.places().waiting(), 1) << "the guide still waits";
  other.release();
  playing.join();
  reader.join();
  EXPECT_EQ(now.status, 200) << now.body;
  EXPECT_EQ(now.json()["state"].str(), "on-air");
  ASSERT_EQ(guide.status, 200);
  EXPECT_FALSE(guide.json()["programs"].items().empty()) << guide.body;
  // Both answers start with the same programme, so the guide took over the schedule that now
  // playing had filled and did not lay out a different one.
  EXPECT_EQ(guide.json()["programs"].items().front()["startTime"].integer(), now.json()["program"]["startTime"].integer());
  EXPECT_EQ(builds.places().held(), 0);
}

TEST_F(LinearRoutes, NowPlaying) {
  // Twenty-minute films in slots of 30 minutes leave a gap of ten: 15:00 to 15:20 is on air, then
  // nothing until 15:30. At 15:10 this gives 600 seconds played, 600 left and the next start at
  // kNow + 1800.
  archive->setItems({testItem("a", 20 * 60), testItem("b", 20 * 60)});
  save(R"({"id":"c","number":1,"name":"C","enabled":true,"sourceProvider":"archive","scheduleStrategy":"CYCLIC","options":{"slotMinutes":30}})");
  // 15:10: the 15:00 programme is on air for another ten minutes.
  clock.advance(minutes(10));
  auto on = call("GET", "/api/v1/linear/now?channel=c&tz=Asia/Tokyo").json();
  EXPECT_EQ(on["state"].str(), "on-air");
  EXPECT_EQ(on["offsetSeconds"].integer(), 600);
  EXPECT_EQ(on["remainingSeconds"].integer(), 600);
  EXPECT_EQ(on["program"]["startTime"].integer(), kNow);
  EXPECT_EQ(on["next"]["startTime"].integer(), kNow + 1800);
  EXPECT_EQ(on["startLocal"].str(), "2023-11-16T00:00:00+09:00");
  EXPECT_EQ(on["channel"]["source"].str(), "NATIVE_VESK");
  EXPECT_EQ(on["channel"]["providerId"].str(), "vesk-linear");

  // 15:25: between programmes.
  clock.advance(minutes(15));
  // A gap is a normal answer with status 200. At 15:25 the next slot is 300 seconds away, and
  // startLocal is left out because there is no current programme whose start it could give.
  auto gap = call("GET", "/api/v1/linear/now?channel=c");
  EXPECT_EQ(gap.status, 200);
  auto g = gap.json();
  EXPECT_EQ(g["state"].str(), "off-air");
  EXPECT_EQ(g["next"]["startTime"].integer(), kNow + 1800);
  EXPECT_EQ(g["detail"].str(), "off air; Title b starts in 300s");
  EXPECT_FALSE(g.has("startLocal"));

  EXPECT_EQ(call("GET", "/api/v1/linear/now").status, 400);
  EXPECT_EQ(call("GET", "/api/v1/linear/now?channel=%20").json()["error"].str(), "channel is required");
  // Saves the same id with the same number again, which replaces the definition. A channel
  // therefore does not clash with its own number, unlike a second channel that claims it.
  save(R"({"id":"c","number":1,"name":"C","enabled":false,"sourceProvider":"archive"})");
  auto off = call("GET", "/api/v1/linear/now?channel=c").json();
  EXPECT_EQ(off["state"].str(), "disabled");
  EXPECT_EQ(off["detail"].str(), "this channel is switched off");
}

// At 16:00 exactly one programme ends and another begins. The end belongs to the next programme,
// so the offset is 0 and not 3600, and no instant falls between the two.
TEST_F(LinearRoutes, NowAtAProgrammesEndIsTheNextOne) {
  save(R"({"id":"c","number":1,"name":"C","enabled":true,"sourceProvider":"archive","scheduleStrategy":"CYCLIC"})");
  clock.advance(hours(1));
  auto n = call("GET", "/api/v1/linear/now?channel=c").json();
  EXPECT_EQ(n["program"]["startTime"].integer(), kNow + 3600);
  EXPECT_EQ(n["offsetSeconds"].integer(), 0);
}

TEST_F(LinearRoutes, TuneIn) {
  save(R"({"id":"c","number":1,"name":"C","enabled":true,"sourceProvider":"archive","scheduleStrategy":"CYCLIC"})");
  // The viewer joins 90 seconds into the 15:00 programme, and the resolver must be given that
  // offset so that playback starts where the channel is.
  clock.advance(seconds(90));
  auto ok = call("GET", "/api/v1/linear/stream?channel=c");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto t = ok.json();
  EXPECT_TRUE(t["available"].boolean());
  // Fifteen hourly programmes since midnight came first, so b is on air.
  EXPECT_EQ(t["source"]["url"].str(), "https://media.example/b");
  EXPECT_EQ(resolver->offsets().back(), 90.0);

  // Missing media: one attempt, then 503 with the next programme's wait.
  resolver->failNext(5, linearWrap(ErrLinearMissingMedia, "gone"));
  const size_t before = resolver->programs().size();
  auto missing = call("GET", "/api/v1/linear/stream?channel=c");
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(resolver->programs().size(), before + 1);
  // It is 15:01:30 and "Title a" starts at 16:00, so 3510 seconds or 58.5 minutes remain, which is
  // given as 59. The state stays "on-air", since the schedule holds even when its media cannot be
  // played.
  EXPECT_EQ(missing.json()["detail"].str(),
            "\"Title b\" cannot be played right now: the media for this programme is missing: gone; "
            "\"Title a\" starts in 59 minutes");
  EXPECT_EQ(missing.json()["state"].str(), "on-air");

  // Any other failure: three attempts with growing pauses.
  resolver->failNext(5, Error("connection refused"));
  auto failing = call("GET", "/api/v1/linear/stream?channel=c");
  EXPECT_EQ(failing.status, 503);
  auto times = resolver->times();
  // The attempt for the missing media sits at index before, and the three attempts of this call at
  // before + 1 to before + 3. That makes before + 4 in total, and the pauses are the differences
  // between the last three.
  ASSERT_EQ(times.size(), before + 4);
  // The pause doubles from 20 to 40 ms. Only lower bounds are checked, because a busy machine can
  // make a sleep longer but not shorter.
  EXPECT_GE(times[before + 2] - times[before + 1], milliseconds(20));
  EXPECT_GE(times[before + 3] - times[before + 2], milliseconds(40));
  EXPECT_NE(failing.json()["detail"].str().find(
                "cannot be played right now: the source for this programme is unavailable after 3 attempts: "
                "connection refused"),
            std::string::npos);

  engine->SetResolver(nullptr);
  auto none = call("GET", "/api/v1/linear/stream?channel=c");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.json()["detail"].str(), "no stream resolver is configured for linear channels");
}

// The wait is rounded to the nearest minute, with halves going up: 90 seconds give 2 minutes and
// 89 give one. Below half a minute, or when the start has already passed, the text says "starting
// now". Without a next programme the tail is left out.
TEST(LinearTuneIn, UnavailableDetailForms) {
  Program p;
  p.title = "Now";
  Program next;
  next.title = "Next";
  const Error err("boom");
  struct Case {
    int64_t wait;
    const char* tail;
  } cases[] = {{100, "; \"Next\" starts in 2 minutes"}, {40, "; \"Next\" starts in a minute"},
               {20, "; \"Next\" is starting now"},    {-300, "; \"Next\" is starting now"},
               {90, "; \"Next\" starts in 2 minutes"}, {89, "; \"Next\" starts in a minute"}};
  for (const auto& c : cases) {
    next.startTime = 1000 + c.wait;
    EXPECT_EQ(linearUnavailableDetail(next, err, p, 1000), std::string("\"Now\" cannot be played right now: boom") + c.tail)
        << c.wait;
  }
  EXPECT_EQ(linearUnavailableDetail(std::nullopt, err, p, 1000), "\"Now\" cannot be played right now: boom");
}

// The first attempt fails at once and the retry would then pause for 30 seconds. Cancelling after
// 20 ms must end that pause: the error is the cancellation and not "down", and the resolver has
// been asked once.
TEST(LinearTuneIn, RetryStopsWhenTheContextEnds) {
  FakeResolver r;
  r.failNext(5, Error("down"));
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    ctx->cancel();
  });
  auto got = linearResolveWithRetry(ctx, r, 3, seconds(30), 0, Program{});
  // Joined before the assertions, since a failing ASSERT returns at once and the thread still uses
  // ctx by reference.
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(isError(got.error(), kCanceled));
  EXPECT_EQ(r.programs().size(), 1u);
}

class LinearRoutesOnDisk : public LinearRoutes {
 protected:
  // The base class is constructed before tmp exists, so it cannot be given the path. It first
  // makes an engine without it, and the body then replaces that engine with one that stores its
  // channels in the directory.
  LinearRoutesOnDisk() : LinearRoutes("") { build(tmp.path()); }
  tq::testing::TempDir tmp;
};

TEST_F(LinearRoutesOnDisk, FailedWriteAnswers500AndKeepsTheOldState) {
  save(R"({"id":"c","number":1,"name":"C","sourceProvider":"archive"})");
  // The channel list is written to this name first. A directory in its place makes that write fail
  // whichever user runs the tests, which read-only permissions would not do for root. It is
  // created after the first save, which has to succeed.
  ASSERT_TRUE(mkdirAll(tmp.path() + "/channels.json.tmp", 0755).has_value());
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"POST", "/api/v1/linear/channels", R"({"id":"d","number":2,"name":"D","sourceProvider":"archive"})"},
      {"POST", "/api/v1/linear/channels", R"({"id":"c","number":9,"name":"C","sourceProvider":"archive"})"},
      {"DELETE", "/api/v1/linear/channels?id=c", ""},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, c.target, true, c.body);
    EXPECT_EQ(a.status, 500) << c.method << " " << c.body;
    EXPECT_NE(a.json()["error"].str().find("channels.json.tmp"), std::string::npos) << a.body;
  }
  auto list = call("GET", "/api/v1/linear/channels", true).json();
  ASSERT_EQ(channelIds(list), (std::vector<std::string>{"c"}));
  // The failed change to number 9 is not visible, nor are the failed addition and delete. The list
  // in memory must not run ahead of the file, or a restart would bring back something else than
  // what was shown.
  EXPECT_EQ(list["channels"].items()[0]["number"].integer(), 1);
}

// A rule group nested `depth` levels, the top one included; its innermost
// group selects the titles that contain "a".
std::string nestedRules(size_t depth) {
  std::string open;
  std::string close;
  // Starts at 1 because the innermost group is a level itself. A depth of 3 gives two "all" groups
  // around it, and a depth of 1 gives the innermost group alone.
  for (size_t i = 1; i < depth; ++i) {
    open += R"({"match":"all","groups":[)";
    close += "]}";
  }
  return open + R"({"match":"any","rules":[{"field":"title","op":"contains","value":"a"}]})" + close;
}

// The doubled braces stand for single ones in the result. Values go in as they are, without
// escaping, so the id must be plain text, and the rules and dayparts must already be valid JSON.
// The id serves as the name too.
std::string channelWithRules(const std::string& id, int number, const std::string& rules,
                             const std::string& dayparts = "[]") {
  return fmt::format(R"({{"id":"{}","number":{},"name":"{}","enabled":true,"sourceProvider":"archive",)"
                     R"("scheduleStrategy":"CYCLIC","rules":{},"options":{{"dayparts":{}}}}})",
                     id, number, id, rules, dayparts);
}

// A definition the save route accepts is one the stored channel list can
// hold and read back: nesting past the bound is refused before anything is
// stored, and one at the bound is kept exactly, beside the other channels.
TEST_F(LinearRoutesOnDisk, RuleGroupsNestOnlyAsDeepAsTheStoredListReadsBack) {
  save(R"({"id":"other","number":1,"name":"Other","enabled":true,"sourceProvider":"archive"})");
  save(channelWithRules("deepest", 2, nestedRules(kLinearMaxRuleDepth)));
  // Taken from memory and from the file before the refusals. The file must afterwards be unchanged
  // to the byte, and the channel must read back the same from a new engine.
  const std::string deepest = json::toJson(*engine->Channel("deepest")).value();
  const std::string stored = readFile(tmp.path() + "/channels.json").value();

  const std::string past = nestedRules(kLinearMaxRuleDepth + 1);
  // The number is written out, while the rule sets are built from kLinearMaxRuleDepth. Changing
  // that constant therefore fails here until the message is changed as well.
  const std::string limit = "rule groups may nest at most 32 levels deep";
  // The bound is tested on the three ways in: a channel's own rules, the rules of a daypart and a
  // preview. The daypart case has harmless rules at the channel level, so its error must come from
  // the daypart, which is counted from 0. A preview has no channel to name.
  struct Case {
    const char* target;
    std::string body;
    std::string error;
  } cases[] = {
      {"/api/v1/linear/channels", channelWithRules("deeper", 3, past), "channel \"deeper\" rules: " + limit},
      {"/api/v1/linear/channels",
       channelWithRules("parted", 4, R"({"match":"all"})", R"([{"name":"day","rules":)" + past + "}]"),
       "channel \"parted\" daypart 0 rules: " + limit},
      {"/api/v1/linear/preview", R"({"sourceProvider":"archive","rules":)" + past + "}", limit},
  };
  for (const auto& c : cases) {
    auto a = call("POST", c.target, true, c.body);
    EXPECT_EQ(a.status, 400) << c.target << " " << a.body;
    EXPECT_EQ(a.json()["error"].str(), c.error) << c.target;
  }
  EXPECT_EQ(readFile(tmp.path() + "/channels.json").value(), stored);
  auto preview = call("POST", "/api/v1/linear/preview", true,
                      R"({"sourceProvider":"archive","rules":)" + nestedRules(kLinearMaxRuleDepth) + "}");
  EXPECT_EQ(preview.status, 200) << preview.body;
  // The rule that selects sits in the innermost group, so a single match out of two shows that the
  // evaluation reaches the deepest level and does not just accept it.
  EXPECT_EQ(preview.json()["matched"].integer(), 1);

  // A new engine on the same directory, as after a restart: what follows comes from the stored
  // file.
  build(tmp.path());
  auto list = call("GET", "/api/v1/linear/channels", true).json();
  EXPECT_EQ(channelIds(list), (std::vector<std::string>{"other", "deepest"}));
  ASSERT_TRUE(engine->Channel("deepest"));
  EXPECT_EQ(json::toJson(*engine->Channel("deepest")).value(), deepest);
  auto now = call("GET", "/api/v1/linear/now?channel=deepest", true).json();
  EXPECT_EQ(now["state"].str(), "on-air");
  // With both films the 15:00 programme would be "b", as TuneIn shows. It is "a" here because the
  // rules read back from disk still leave that one film.
  EXPECT_EQ(now["program"]["canonicalId"].str(), "a");
}

// The owner test runs at the edge and again inside; a bearer token that the
// identity provider does not know still costs one call per request.
TEST_F(LinearRoutes, AnUnknownBearerTokenCostsOneIdentityCallPerRequest) {
  tq::testing::FakeServer idp;
  // The identity provider turns the token down, so the lookup ends in a refusal and not in a user.
  // This is the case where a repeated lookup within one request is easily missed.
  idp.reply("/application/o/userinfo/", 401, "{\"error\":\"invalid_token\"}");
  authConfig auth;
  auth.Enabled = true;
  auth.ClientID = "veskit-web";
  auth.ClientSecret = "secret";
  auth.Issuer = idp.url() + "/application/o/veskit-web/";
  auth.Owner = loadOwnerPolicyFromValues("owner-sub", "");
  auth.client = std::make_shared<http::HttpClient>(http::ClientOptions{});
  auth.bearer = std::make_shared<bearerCache>();
  // The same owner test as at the edge, with the same settings, so one request runs it twice. Both
  // take auth by reference, which is why the requests are made while it is in scope.
  engine->SetOwnerFunc([&auth](http::Request& r) { return isOwner(auth, r); });
  http::Handler edge = linearEdge(auth, [this](http::ResponseWriter& w, http::Request& r) { router->serve(w, r); });
  size_t calls = 0;
  for (const char* path : {"/api/v1/linear/channels", "/api/v1/linear/guide", "/api/v1/linear/now",
                           "/api/v1/linear/stream?id=pub", "/api/v1/linear/preview"}) {
    tq::testing::ResponseRecorder rec;
    http::Request r = tq::testing::makeRequest("GET", path);
    r.header.set("Authorization", "Bearer not-known");
    edge(rec, r);
    // The count must rise by exactly one per path: a rise of two would mean the inner test asked
    // again, and none that an earlier request's failure was reused.
    EXPECT_EQ(idp.requestCount("/application/o/userinfo/"), ++calls) << path;
  }
  tq::testing::ResponseRecorder rec;
  http::Request r = tq::testing::makeRequest("GET", "/api/v1/linear/channels");
  r.header.set("Authorization", "Bearer not-known");
  edge(rec, r);
  // A token that is not known makes the caller a visitor and is no reason to refuse: the public
  // list is still answered.
  EXPECT_EQ(rec.status(), 200) << rec.body();
  EXPECT_EQ(idp.requestCount("/application/o/userinfo/"), calls + 1) << "no failure is kept between requests";
}

TEST(LinearEdge, VisitorsGoThroughTheOpenCrossOriginWrapper) {
  authConfig auth;  // sign-in off: nobody is the owner
  int calls = 0;
  // Stands in for the router and counts how often a request gets through. It sets no cross-origin
  // header, so one found on the answer was added by the edge.
  http::Handler edge = linearEdge(auth, [&](http::ResponseWriter& w, http::Request&) {
    ++calls;
    w.writeHeader(200);
  });
  tq::testing::ResponseRecorder pre;
  http::Request r = tq::testing::makeRequest("OPTIONS", "/api/v1/linear/channels");
  edge(pre, r);
  // The preflight is answered by the wrapper itself with 204 and goes no further, as the count of
  // 0 shows. The GET below does get through and carries the same open header.
  EXPECT_EQ(pre.status(), 204);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(pre.headers().get("Access-Control-Allow-Origin"), "*");
  tq::testing::ResponseRecorder get;
  http::Request g = tq::testing::makeRequest("GET", "/api/v1/linear/channels");
  edge(get, g);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(get.headers().get("Access-Control-Allow-Origin"), "*");
}

}  // namespace
}  // namespace tq::search
