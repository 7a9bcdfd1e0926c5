#include "search/search/search_endpoint.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/oneshot.h"
#include "platform/http/client.h"
#include "platform/http/server_for_test.h"
#include "platform/json/value.h"
#include "platform/testing/eventually.h"
#include "platform/testing/recorder.h"
#include "platform/url/escape.h"
#include "search/access/bearer.h"
#include "search/search/search_test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of live heap bytes (its header is not installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tq::search {
namespace {

using namespace std::chrono_literals;
using testing::makeRequest;
using testing::ResponseRecorder;

card titled(std::string key, std::string title, std::string kind = "video") {
  card c;
  c.key = std::move(key);
  c.title = std::move(title);
  c.kind = std::move(kind);
  source src;
  src.title = c.title;
  src.magnet = "magnet:?xt=urn:btih:" + c.key;
  src.seeders = 1;
  c.sources.push_back(src);
  return c;
}

int64_t num(const json::Value* v) { return v ? std::stoll(std::string(v->numberText())) : -1; }

std::vector<std::string> keysOf(const std::vector<card>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.key);
  return out;
}

TEST(SearchQuery, TrimsAndCutsTo128Bytes) {
  EXPECT_EQ(searchQuery("  halo \t"), "halo");
  EXPECT_EQ(searchQuery(std::string(300, 'a')), std::string(128, 'a'));
  EXPECT_EQ(searchQuery("   "), "");
}

TEST(TitleHasAll, EveryTermAnywhereInAnyOrder) {
  EXPECT_TRUE(titleHasAll("the halo wars saga", {"wars", "halo"}));
  EXPECT_TRUE(titleHasAll("superhalos", {"halo"}));
  EXPECT_FALSE(titleHasAll("halo", {"halo", "wars"}));
  EXPECT_TRUE(titleHasAll("anything", {}));
}

TEST(MergeCards, FirstListWinsAndKeylessCardsAllStay) {
  auto out = mergeCards({titled("a", "A"), titled("", "x")},
                        {titled("a", "A again"), titled("b", "B"), titled("", "y"), titled("b", "B again")});
  EXPECT_EQ(keysOf(out), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(out[0].title, "A");
}

struct LocalCardsTest : ::testing::Test {
  FakeClock clock;
  ResultCache cache{45min, clock};
};

TEST_F(LocalCardsTest, MatchesWordsOfTitlesWithinSixHoursAndTheKind) {
  cache.putCached("old", {titled("old", "Halo Wars Old")});
  clock.advance(2h);
  cache.putCached("recent", {titled("w1", "Wars of HALOS"), titled("o1", "Halo Wars Other", "other"),
                              titled("x", "Myst"), titled("", "Halo Wars keyless")});
  clock.advance(5h);  // "old" was stored 7 hours ago, "recent" 5 hours ago (long expired)
  EXPECT_EQ(keysOf(localCards(&cache, "halo wars", "video", 60)), (std::vector<std::string>{"w1"}));
  auto any = keysOf(localCards(&cache, "  HALO  wars ", "", 60));
  std::sort(any.begin(), any.end());
  EXPECT_EQ(any, (std::vector<std::string>{"o1", "w1"}));
  EXPECT_TRUE(localCards(&cache, "   ", "", 60).empty());
  EXPECT_EQ(localCards(&cache, "halo", "", 1).size(), 1u);
}

// Answers of the handler, decoded.
struct Answer {
  int status = 0;
  std::string body;
  http::Headers headers;
  json::Value json;
};

struct EndpointFixture : testsupport::SearchFixture {
  Answer get(const std::string& target) { return get(target, s.deps()); }
  Answer get(const std::string& target, const searchDeps& deps) {
    ResponseRecorder w;
    auto r = makeRequest("GET", target);
    handleSearch(deps, w, r);
    Answer a{w.status(), w.body(), w.headers(), {}};
    if (auto v = json::parseWhole(a.body)) a.json = std::move(*v);
    return a;
  }
  // Waits for the job of an answer to finish (so that nothing runs past the
  // fixture's end).
  void settle(const Answer& a) {
    const json::Value* id = a.json.find("job");
    if (!id) return;
    if (auto job = s.jobs.get(id->str())) {
      ASSERT_TRUE(job->finished().waitUntil(std::chrono::steady_clock::now() + 20s));
    }
  }
  Answer finish(const std::string& query) {
    Answer first = get("/api/search?q=" + url::queryEscape(query));
    settle(first);
    return first;
  }
};

TEST_F(EndpointFixture, MissingQueryGroupAndKindIsA400) {
  Answer a = get("/api/search?q=%20%20");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "{\"error\":\"missing q\"}\n");
  // A group alone is a search of its kind.
  Answer grouped = get("/api/search?groups=movies");
  EXPECT_EQ(grouped.status, 200);
  settle(grouped);
  auto job = s.jobs.get(grouped.json.find("job")->str());
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->kind(), "video");
}

TEST_F(EndpointFixture, FirstAnswerPollsAndThenTheCache) {
  Answer first = get("/api/search?q=Halo");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = first.json.find("job")->str();
  EXPECT_EQ(id.size(), 18u);
  const std::string cache = std::string(first.headers.get("X-Cache"));
  EXPECT_TRUE(cache == "PARTIAL" || cache == "MISS") << cache;
  if (cache == "PARTIAL") {
    EXPECT_TRUE(first.json.find("pending")->boolean());
    EXPECT_EQ(num(first.json.find("retryMs")), 400);
    EXPECT_TRUE(first.json.find("partial")->boolean());
    EXPECT_EQ(first.headers.get("Cache-Control"), "no-store, private");
  }
  settle(first);

  Answer poll = get("/api/search/updates?job=" + id);
  EXPECT_EQ(poll.status, 200);
  EXPECT_EQ(poll.headers.get("X-Cache"), "JOB");
  EXPECT_TRUE(poll.json.find("complete")->boolean());
  EXPECT_FALSE(poll.json.find("pending")->boolean());
  EXPECT_EQ(poll.json.find("partial"), nullptr);
  EXPECT_EQ(poll.json.find("retryMs"), nullptr);
  EXPECT_EQ(poll.json.find("query")->str(), "Halo");
  EXPECT_EQ(poll.headers.get("Cache-Control"), "public, max-age=60") << "private only for the owner";
  EXPECT_EQ(num(poll.json.find("total")), 2);
  EXPECT_EQ(poll.json.find("sources")->find("archive")->str(), "ok");

  Answer hit = get("/api/search?q=halo");
  EXPECT_EQ(hit.headers.get("X-Cache"), "HIT");
  EXPECT_EQ(hit.json.find("job"), nullptr);
  EXPECT_EQ(hit.json.find("sources"), nullptr);
  EXPECT_FALSE(hit.json.find("pending")->boolean());
  EXPECT_TRUE(hit.json.find("complete")->boolean());
  EXPECT_EQ(hit.json.find("query")->str(), "halo");
  EXPECT_EQ(hit.json.find("cards")->items().size(), 2u);
}

TEST_F(EndpointFixture, LongQueriesShareTheirFirst128Bytes) {
  // The archive answers only once the second query has been answered, so the
  // first job still runs then and the second query can only reach it by
  // sharing its key (a finished job would have left a stored answer instead).
  auto archiveHeld = std::make_shared<OneShot>();  // shared: the handler may outlive the test body
  archiveSrv.handle("/advancedsearch.php", [archiveHeld](http::ResponseWriter& w, http::Request& r) {
    (void)archiveHeld->wait(Context::withTimeout(r.ctx, 20s));
    (void)w.write(testsupport::archiveAnswer(""));
  });
  const std::string base(128, 'h');
  Answer a = get("/api/search?q=" + base + "AAAA");
  Answer b = get("/api/search?q=" + base + "BBBB");
  archiveHeld->fire();
  ASSERT_NE(a.json.find("job"), nullptr) << a.body;
  ASSERT_NE(b.json.find("job"), nullptr) << b.body;
  EXPECT_EQ(a.json.find("query")->str(), base);
  EXPECT_EQ(a.json.find("job")->str(), b.json.find("job")->str());
  settle(a);
}

TEST_F(EndpointFixture, AnUnknownJobIsGone) {
  Answer a = get("/api/search/updates?job=0123456789abcdef01");
  EXPECT_EQ(a.status, 410);
  EXPECT_EQ(a.body, "{\"error\":\"that search has expired \u2014 run it again\",\"gone\":true}\n");
  // The parameter decides, not the path.
  EXPECT_EQ(get("/api/search?job=%20nope%20").status, 410);
}

// A search the job pool has no room for ran nothing: it gets the server's
// busy answer, which no cache keeps, and leaves no job to poll. One that ran
// and whose every source failed is still answered as its result.
TEST_F(EndpointFixture, ASearchThePoolCannotTakeIsAnsweredBusy) {
  archiveSrv.reply("/advancedsearch.php", 503, "busy");
  fastStatus = 500;
  jobStore pool(systemClock(), 1, 0);
  pool.timings = s.jobs.timings;
  searchDeps deps = s.deps();
  deps.jobs = &pool;
  OneShot release, busy;
  auto blocker = pool.tasks().submit([&] {
    busy.fire();
    release.wait();
  });
  ASSERT_TRUE(blocker.has_value());
  busy.wait();

  Answer refused = get("/api/search?q=Halo", deps);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.body, "server busy\n");
  EXPECT_EQ(refused.headers.get("Retry-After"), "5");
  EXPECT_EQ(refused.headers.get("Cache-Control").find("public"), std::string::npos)
      << refused.headers.get("Cache-Control");
  EXPECT_EQ(pool.size(), 0u) << "no job id that a poll would find";
  release.fire();
  blocker->wait();

  Answer ran = get("/api/search?q=Halo", deps);
  ASSERT_EQ(ran.status, 200) << ran.body;
  ASSERT_NE(ran.json.find("job"), nullptr) << ran.body;
  const std::string id = ran.json.find("job")->str();
  auto job = pool.get(id);
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(job->finished().waitUntil(std::chrono::steady_clock::now() + 20s));
  Answer poll = get("/api/search/updates?job=" + id, deps);
  ASSERT_EQ(poll.status, 200) << poll.body;
  EXPECT_TRUE(poll.json.find("complete")->boolean());
  EXPECT_EQ(num(poll.json.find("total")), 0);
  EXPECT_EQ(poll.json.find("sources")->find("archive")->str(), "failed");
  EXPECT_EQ(poll.json.find("sources")->find("indexers")->str(), "failed");
  EXPECT_EQ(poll.headers.get("Cache-Control"), "public, max-age=60");
}

// A job dropped to keep the finished jobs within their bytes is answered
// exactly as a swept one is.
TEST_F(EndpointFixture, APollForAJobDroppedForItsBytesIsAnsweredAsASweptOne) {
  s.jobs.finishedBudget = 1;  // only the job that finished last is kept
  Answer dropped = finish("halo one");
  Answer kept = finish("halo two");
  ASSERT_NE(dropped.json.find("job"), nullptr) << dropped.body;
  ASSERT_NE(kept.json.find("job"), nullptr) << kept.body;
  const std::string keptID = kept.json.find("job")->str();
  EXPECT_EQ(get("/api/search/updates?job=" + keptID).status, 200);
  Answer afterDrop = get("/api/search/updates?job=" + dropped.json.find("job")->str());

  s.jobs.timings.keepFor = 0ns;
  s.jobs.sweep();
  ASSERT_EQ(s.jobs.size(), 0u);
  Answer afterSweep = get("/api/search/updates?job=" + keptID);
  EXPECT_EQ(afterSweep.status, 410);
  EXPECT_EQ(afterDrop.status, afterSweep.status);
  EXPECT_EQ(afterDrop.body, afterSweep.body);
  EXPECT_EQ(afterDrop.headers.get("Content-Type"), afterSweep.headers.get("Content-Type"));
  EXPECT_EQ(afterDrop.headers.get("Cache-Control"), afterSweep.headers.get("Cache-Control"));
}

TEST_F(EndpointFixture, NoCardsFallsBackToAnExpiredEntryOfTheKey) {
  FakeClock clock;
  s.cache = std::make_unique<ResultCache>(45min, clock);
  s.apiKey = "";
  archiveSrv.reply("/advancedsearch.php", 200, testsupport::archiveAnswer(""));
  // The stored card does not carry the query's words, so only the fallback
  // can bring it back.
  s.cache->putCached(searchKey("video", "zork"), {titled("z", "Underground Empire")});
  clock.advance(1h);
  Answer a = get("/api/search?q=zork&kind=video");
  settle(a);
  ASSERT_EQ(a.status, 200);
  auto cards = a.json.find("cards")->items();
  ASSERT_EQ(cards.size(), 1u) << a.body;
  EXPECT_EQ(cards[0].find("key")->str(), "z");
}

TEST_F(EndpointFixture, ADeviceProfileReportsWhatItRemoved) {
  std::vector<card> cached = {titled("a", "Halo Stills", "image"), titled("b", "Halo")};
  cached[1].sources[0].title = "Halo.2001.1080p.WEB.x264.mkv";
  s.cache->putCached(searchKey("", "halo"), cached);
  Answer a = get("/api/search?q=halo&device=roku&minSeeders=5");
  EXPECT_EQ(a.json.find("device")->str(), "roku") << a.body;
  EXPECT_EQ(num(a.json.find("total")) + num(a.json.find("filteredOut")), 2);
  EXPECT_EQ(a.json.find("cards")->items().size(), 0u) << "the filters come after the total";
  Answer plain = get("/api/search?q=halo");
  EXPECT_EQ(plain.json.find("device"), nullptr);
  EXPECT_EQ(plain.json.find("filteredOut"), nullptr);
  EXPECT_EQ(num(plain.json.find("total")), 2);
}

TEST_F(EndpointFixture, RepeatedHitsAreTheSameBytesUntilTheStoredListChanges) {
  const std::string key = searchKey("", "halo");
  s.cache->putCached(key, {titled("a", "Halo"), titled("b", "Halo Wars")});
  Answer first = get("/api/search?q=halo&sort=title");
  Answer again = get("/api/search?q=halo&sort=title");
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.headers.get("X-Cache"), "HIT");
  EXPECT_EQ(again.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(again.headers.get("Cache-Control"), "public, max-age=60");
  // Other filters over the same list are answered for themselves.
  Answer filtered = get("/api/search?q=halo&minSeeders=5");
  EXPECT_EQ(filtered.json.find("cards")->items().size(), 0u);
  // A newly stored list is never answered with the old bytes.
  s.cache->putCached(key, {titled("c", "Halo Infinite")});
  Answer fresh = get("/api/search?q=halo&sort=title");
  EXPECT_EQ(num(fresh.json.find("total")), 1);
  EXPECT_NE(fresh.body.find("Halo Infinite"), std::string::npos);

  // A parameter nobody reads shares the stored answer instead of adding one.
  const size_t held = s.hits.size();
  Answer busted = get("/api/search?q=halo&sort=title&cb=1");
  Answer bustedAgain = get("/api/search?q=halo&sort=title&cb=2");
  EXPECT_EQ(bustedAgain.body, busted.body);
  EXPECT_EQ(s.hits.size(), held);

  renderedHits memo;
  CardListPtr one = std::make_shared<const std::vector<card>>();
  CardListPtr other = std::make_shared<const std::vector<card>>();
  memo.put(one, "q=x", shareBytes("body"));
  ASSERT_NE(memo.find(one, "q=x"), nullptr);
  EXPECT_EQ(*memo.find(one, "q=x"), "body");
  EXPECT_EQ(memo.find(other, "q=x"), nullptr);
  EXPECT_EQ(memo.find(one, "q=y"), nullptr);
}

// The I/O thread's try answers exactly what the worker's handler answers,
// and only when that is a stored hit; everything else is declined untouched.
TEST_F(EndpointFixture, TheCachedAnswerOnTheIoThreadIsTheHandlersAnswer) {
  s.cache->putCached(searchKey("", "halo"), {titled("a", "Halo"), titled("b", "Halo Wars")});
  s.auth.Enabled = true;
  s.auth.ClientID = "veskit-web";
  s.auth.ClientSecret = "secret";
  s.auth.Owner.subs = {"owner-sub"};
  s.auth.bearer = std::make_shared<bearerCache>();
  s.auth.client = std::make_shared<http::HttpClient>(http::ClientOptions{});
  const auto now = s.auth.clock->steadyNow();
  s.auth.bearer->store("owner-token", bearerEntry{session{.User = "owner", .Sub = "owner-sub"}, now + 5min}, now);
  s.auth.bearer->store("guest-token", bearerEntry{session{.User = "guest", .Sub = "guest-sub"}, now + 5min}, now);

  auto attempt = [&](const std::string& target, const std::string& token, ResponseRecorder& w) {
    auto r = makeRequest("GET", target);
    if (!token.empty()) r.header.set("Authorization", "Bearer " + token);
    return attemptCachedSearch(s.deps(), w, r);
  };
  auto handled = [&](const std::string& target, const std::string& token) {
    ResponseRecorder w;
    auto r = makeRequest("GET", target);
    if (!token.empty()) r.header.set("Authorization", "Bearer " + token);
    handleSearch(s.deps(), w, r);
    return Answer{w.status(), w.body(), w.headers(), {}};
  };

  struct Case {
    std::string target, token;
    bool warm;     // the handler answered it once before
    bool answers;  // the try answers it
  };
  const Case cases[] = {
      {"/api/search?q=halo&sort=title", "", true, true},
      {"/api/search?q=halo&sort=title&cb=7", "guest-token", true, true},  // same shape, a known guest
      {"/api/search?q=halo&sort=title", "owner-token", true, true},      // the owner's private answer
      {"/api/search?q=halo&sort=seeders", "", false, false},  // a hit still to encode
      {"/api/search?q=halo&system=snes", "", true, false},    // deepened by system
      {"/api/search?q=halo&sort=title", "unknown-token", true, false},  // only the provider can tell
      {"/api/search?job=j1", "", true, false},
      {"/api/search?q=%20", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.token);
    if (c.warm && c.token != "unknown-token") handled(c.target, c.token);
    ResponseRecorder w;
    EXPECT_EQ(attempt(c.target, c.token, w), c.answers);
    if (!c.answers) {
      EXPECT_EQ(w.status(), 0);
      EXPECT_EQ(w.body(), "");
      EXPECT_TRUE(w.headers().empty());
      continue;
    }
    Answer worker = handled(c.target, c.token);
    EXPECT_EQ(w.status(), worker.status);
    EXPECT_EQ(w.headers().entries(), worker.headers.entries());
    EXPECT_EQ(w.body(), worker.body);
    EXPECT_EQ(w.headers().get("X-Cache"), "HIT");
    const bool owner = c.token == "owner-token";
    EXPECT_EQ(w.headers().get("Cache-Control"), owner ? "no-store, private" : "public, max-age=60");
  }
}

// Deepening needs only the archive, the cache and the local catalogue.
// A cached hit of many cards, whose render is a large build, and one of a
// single card, under a bound of one place.
struct BoundedRenderTest : ::testing::Test {
  testsupport::searchParts s;
  renderedHits boundedHits;  // so that the bounded requests render again
  http::AnswerBuilds builds{1};
  static constexpr const char* kLarge = "/api/search?q=halo&sort=seeders";

  BoundedRenderTest() {
    s.cache = std::make_unique<ResultCache>(45min);
    std::vector<card> many;
    for (int i = 0; i < 200; ++i) {
      many.push_back(titled("k" + std::to_string(i), "Halo part " + std::to_string(i) + std::string(800, 'x')));
    }
    s.cache->putCached(searchKey("", "halo"), many);
    s.cache->putCached(searchKey("", "myst"), {titled("m", "Myst")});
  }
  searchDeps bounded() {
    searchDeps d = s.deps();
    d.hits = &boundedHits;
    d.builds = &builds;
    return d;
  }
  // The one place, held as a build of another request holds it.
  http::AnswerBuilds::Build holdThePlace() {
    ResponseRecorder w;
    auto build = builds.enter(w, makeRequest("GET", "/other"), http::kSmallBuildBytes);
    EXPECT_TRUE(build && build->holdsPlace());
    return std::move(*build);
  }
};

TEST_F(BoundedRenderTest, ALargeRenderWaitsForAPlaceAndIsTheAnswerMadeAlone) {
  ResponseRecorder alone;
  auto first = makeRequest("GET", kLarge);
  handleSearch(s.deps(), alone, first);
  ASSERT_EQ(alone.status(), 200);

  http::AnswerBuilds::Build held = holdThePlace();
  ResponseRecorder waited;
  std::jthread waiter([&] {
    auto r = makeRequest("GET", kLarge);
    r.ctx = Context::withTimeout(Context::background(), 30s);  // a wait never ended fails the test
    r.writeDeadline = std::chrono::steady_clock::now() + 1h;
    handleSearch(bounded(), waited, r);
  });
  ASSERT_TRUE(testing::eventually([&] { return builds.places().waiting() == 1; }));
  // A search of a card or two takes no place and is answered meanwhile.
  ResponseRecorder small;
  auto r = makeRequest("GET", "/api/search?q=myst");
  handleSearch(bounded(), small, r);
  EXPECT_EQ(small.status(), 200);
  EXPECT_EQ(builds.places().waiting(), 1);
  EXPECT_EQ(waited.status(), 0);

  held.release();
  waiter.join();
  EXPECT_EQ(waited.status(), 200);
  EXPECT_EQ(waited.body(), alone.body());
  EXPECT_EQ(builds.places().held(), 0) << "the place went back once the answer was rendered";
}

TEST_F(BoundedRenderTest, ALargeRenderWithNoTimeLeftToWaitIsAnsweredBusy) {
  http::AnswerBuilds::Build held = holdThePlace();
  ResponseRecorder w;
  auto r = makeRequest("GET", kLarge);
  r.ctx = Context::withTimeout(Context::background(), 30s);  // a wait never ended fails the test
  r.writeDeadline = std::chrono::steady_clock::now();
  handleSearch(bounded(), w, r);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "server busy\n");
  EXPECT_EQ(w.headers().get("Retry-After"), "5");
  EXPECT_EQ(w.headers().get("Connection"), "close");
}

TEST(DeepenBySystem, KeepsTheCatalogueWhenTheArchiveFails) {
  testing::FakeServer archiveSrv;
  ResultCache cache{45min};
  ArchiveClient archive(archiveSettings{archiveSrv.url() + "/", "https://vesk.example"});
  auto store = std::make_unique<vimmStore>(vimmOptions{.path = "mem"});
  vimmCatalogue catalogue;
  vimmEntry e;
  e.vault_id = "9";
  e.title = "Mario Kart 64";
  e.title_from = "page";
  e.platform = "Nintendo 64";
  e.system = "n64";
  e.page = "https://vimm.net/vault/9";
  e.download = "https://dl.example/9";
  catalogue.entries.push_back(e);
  store->replace(catalogue);
  const jobSources sources{.cache = &cache, .vimm = store.get(), .archive = &archive};
  archiveSrv.reply("/advancedsearch.php", 503, "busy");

  filters f;
  f.Systems = {"n64"};
  auto out = deepenBySystem(sources, Context::background(), "mario kart", "", f, {titled("x", "Other")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].title.find("Mario Kart"), 0u) << out[1].title;

  // With the archive back, its restricted results come first and are kept for
  // the next request under their own key.
  archiveSrv.reply("/advancedsearch.php", 200,
                   testsupport::archiveAnswer(R"({"identifier":"mk64","title":"Mario Kart 64","emulator":"n64",)"
                                              R"("downloads":3})"));
  out = deepenBySystem(sources, Context::background(), "mario kart", "", f, {});
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0].origin.empty(), false);
  const size_t asked = archiveSrv.requestCount("/advancedsearch.php");
  deepenBySystem(sources, Context::background(), "mario kart", "", f, {});
  EXPECT_EQ(archiveSrv.requestCount("/advancedsearch.php"), asked);

  filters none;
  EXPECT_EQ(deepenBySystem(sources, Context::background(), "mario kart", "", none, {titled("x", "Other")}).size(), 1u);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Clients that read nothing of one stored answer hold it once, whichever of
// the two routes they ask it through: /api/search, answered from the I/O
// thread, and /api/search/updates, answered from a handler's thread, as the
// server serves them.
TEST(SharedSearchReaders, HoldTheStoredAnswerOnceThroughEitherRoute) {
  testsupport::searchParts parts;
  parts.cache = std::make_unique<ResultCache>(45min);
  std::vector<card> many;
  for (int i = 0; i < 1500; ++i) {
    many.push_back(titled("k" + std::to_string(i), "Halo part " + std::to_string(i) + std::string(1000, 'x')));
  }
  parts.cache->putCached(searchKey("", "halo"), many);
  const searchDeps deps = parts.deps();
  std::atomic<int> handled{0};
  // Loopback grows a socket's send buffer to megabytes, which would take
  // much of the answer off the server's hands.
  auto smallSendBuffer = [](const http::Request& r) {
    int small = 64 << 10;
    EXPECT_EQ(::setsockopt(http::testclient::serverSocketFrom(r.remoteAddr), SOL_SOCKET, SO_SNDBUF, &small,
                           sizeof small),
              0);
  };
  http::ServerOptions opts;
  opts.writeTimeout = 130s;
  opts.onIoThread = [&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path != "/api/search") return false;
    smallSendBuffer(r);
    if (!attemptCachedSearch(deps, w, r)) return false;
    ++handled;
    return true;
  };
  http::testclient::TestServer server(
      [&](http::ResponseWriter& w, http::Request& r) {
        smallSendBuffer(r);
        handleSearch(deps, w, r);
        ++handled;
      },
      opts);
  const std::string query = "?q=halo&minSeeders=0";
  // The first answer stores the rendering; read whole, as a warm-up.
  size_t answer = 0;
  for (const char* path : {"/api/search", "/api/search/updates"}) {
    http::testclient::RawConn warm(server.port());
    ASSERT_TRUE(warm.send(http::testclient::get(path + query)));
    const auto r = warm.readResponse();
    ASSERT_TRUE(r.complete);
    answer = r.body.size();
  }
  ASSERT_GT(answer, size_t{1} << 20);
  ASSERT_TRUE(testing::eventually([&] { return server.server().heldAnswerBytes() == 0; }, 30s));

  for (const char* path : {"/api/search", "/api/search/updates"}) {
    SCOPED_TRACE(path);
    const int before = handled;
    const size_t heap = __sanitizer_get_current_allocated_bytes();
    constexpr int kReaders = 40;
    std::vector<http::testclient::RawConn> conns;
    for (int i = 0; i < kReaders; ++i) {
      conns.emplace_back(server.port());
      int small = 64 << 10;
      ASSERT_EQ(::setsockopt(conns.back().fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
      ASSERT_TRUE(conns.back().send(http::testclient::get(path + query)));
    }
    ASSERT_TRUE(testing::eventually([&] { return handled == before + kReaders; }, 60s));
    EXPECT_LE(server.server().heldAnswerBytes(), answer);
    const size_t held = __sanitizer_get_current_allocated_bytes() - heap;
    EXPECT_LE(held, kReaders * size_t{32 << 10}) << held / kReaders << " bytes a reader";
    for (auto& c : conns) EXPECT_EQ(c.readResponse().body.size(), answer);
  }
}
#endif

}  // namespace
}  // namespace tq::search
