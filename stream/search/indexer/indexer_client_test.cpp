/*
 * Tests the pure functions on decoded JSON, and the client over real HTTP against a local server
 * that plays the manager. The server starts with two enabled indexers, one on each side of the
 * slow limit, and a test replaces single replies before it searches. Gates hold handlers back, so
 * that a test decides when a tier answers. What the client sent is read back from the recorded
 * requests, while background work is awaited through a promise, the captured log or the cache.
 * Where a test has both, the fake is declared before the client, so the client is destroyed first.
 */
#include "search/indexer/indexer_client.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/core/log.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/log_capture.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

// A door that handlers wait at until the test opens it; it opens itself when
// destroyed, so no handler outlives a test waiting.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    // The flag is set and the waiters woken under the lock, so a handler cannot miss the opening
    // between its check and its sleep. A gate does not close again.
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers spurious wake-ups, and lets a handler that arrives after the opening
    // pass at once.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

using LogCapture = tq::testing::LogCapture;

// Zero-padded to 40 hex digits, the length of a SHA-1 info hash: 2 becomes 39 zeros and a 2.
// Different numbers stand for different torrents.
std::string hashFor(int n) { return fmt::format("{:040x}", n); }

// Title and indexer go into the JSON unescaped, so they must hold no quotes or backslashes. There
// is no magnet link in the element, only an info hash, so the code under test has to build the
// link itself. The member "extra" shows that unknown members are passed over.
std::string result(const std::string& title, const std::string& indexer, int seeders, int hash,
                   const std::string& categories = R"([{"id":2000,"name":"Movies"}])",
                   const std::string& protocol = "torrent") {
  return fmt::format(
      R"({{"title":"{}","indexer":"{}","size":1536,"seeders":{},"leechers":2,"protocol":"{}",)"
      R"("publishDate":"2024-01-02T03:04:05Z","infoHash":"{}","categories":{},"extra":[1,2]}})",
      title, indexer, seeders, protocol, hashFor(hash), categories);
}

// The items must be JSON already; an empty list gives "[]".
std::string array(const std::vector<std::string>& items) { return "[" + fmt::format("{}", fmt::join(items, ",")) + "]"; }

// Tells a search restricted to named indexers from one over all of them, which carries no such
// parameter.
bool hasIds(const std::string& rawQuery) { return rawQuery.find("indexerIds=") != std::string::npos; }

// Short deadlines so that waiting tests stay quick.
indexerTimings quickTimings() {
  // The tier cache life keeps its default, so the cache test still measures ten minutes. The slow
  // deadline of 5 seconds stays well under the 20 seconds that tests wait for the background task.
  indexerTimings t;
  t.tierDeadline = 2s;
  t.fastDeadline = 2s;
  t.slowDeadline = 5s;
  t.aggregateDeadline = 5s;
  return t;
}

// A Prowlarr with indexers 1 (fast), 2 (slow) and 3 (disabled); search calls
// for indexer 2 alone go to `slow`, all others to `fast`. Declare the gates
// before it, so that the server stops (waiting for its handlers) first.
struct FakeProwlarr {
  // Guards the bodies and the status, which the handler reads on a server thread. The gate
  // pointers are read without it, so set them before the first search.
  std::mutex mu;
  std::string fastBody = array({result("The.Matrix.1999.1080p.BluRay.x264-GRP", "FastIx", 50, 1)});
  // The first slow result is the same work as the fast one but with more seeders, 90 against 50,
  // and the second is new. A merge therefore shows both which copy wins and what is added.
  std::string slowBody = array({result("The.Matrix.1999.720p.WEB.x264-OTHER", "SlowIx", 90, 2),
                                result("Inception.2010.2160p.WEB-DL.x265-GRP", "SlowIx", 10, 3)});
  int slowStatus = 200;
  Gate* fastGate = nullptr;
  Gate* slowGate = nullptr;
  FakeServer srv;  // last: stops before the members its handler reads go

  FakeProwlarr() {
    // Listed out of order, so that a query ending in indexerIds=1&indexerIds=2 proves the ids were
    // sorted.
    srv.reply("/api/v1/indexer", 200, R"([{"id":2,"enable":true},{"id":1,"enable":true},{"id":3,"enable":false}])");
    // The averages sit on both sides of the limit: 3500 is not above it and stays fast, 3501 is
    // slow. Indexer 3 has statistics too, but is disabled and belongs to neither tier.
    srv.reply("/api/v1/indexerstats", 200,
              R"({"indexers":[{"indexerId":1,"averageResponseTime":3500},{"indexerId":2,"averageResponseTime":3501},)"
              R"({"indexerId":3,"averageResponseTime":9000}]})");
    srv.handle("/api/v1/search", [this](http::ResponseWriter& w, http::Request& r) {
      const std::string& q = r.url.rawQuery;
      // A call naming both indexers, or none, counts as fast. This is a plain substring match, so
      // it fits single-digit ids only: "indexerIds=20" would match as well.
      const bool slow = q.find("indexerIds=2") != std::string::npos && q.find("indexerIds=1") == std::string::npos;
      Gate* gate = slow ? slowGate : fastGate;
      // Waits before taking the mutex; a slow search held here with the lock taken would block the
      // fast one too.
      if (gate) gate->wait();
      std::string body;
      int status;
      {
        std::lock_guard<std::mutex> lock(mu);
        body = slow ? slowBody : fastBody;
        status = slow ? slowStatus : 200;
      }
      w.header().set("Content-Type", "application/json");
      w.writeHeader(status);
      (void)w.write(body);
    });
  }

  // Leaves out the indexer list and statistics calls. Tests that expect two searches compare them
  // as sets, so that the order of arrival does not matter.
  std::vector<testing::RecordedRequest> searches() {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : srv.requests()) {
      if (r.path == "/api/v1/search") out.push_back(r);
    }
    return out;
  }
};

// ---- pure functions -------------------------------------------------------

TEST(CategoriesFor, ThroughTheVocabulary) {
  // "movies" and "video" give the same ids because the kind is translated first. An empty list is
  // a valid answer and means a search without restriction, as for images and unknown kinds.
  struct Case {
    std::string kind;
    std::vector<int64_t> want;
  } cases[] = {
      {"movies", {2000, 5000}}, {"video", {2000, 5000}}, {"game", {1000, 4050}}, {"music", {3000}},
      {"literature", {7000}},   {"comic", {7030}},       {"image", {}},          {"", {}},
      {"no such kind", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(categoriesFor(c.kind), c.want) << c.kind;
}

TEST(KindOf, FirstMatchingCategoryDecides) {
  // Order matters: 2040 before 7030 is a video, although 7030 alone is a comic. An id outside the
  // known ranges is skipped rather than deciding, so 8000 followed by 3010 is audio. The cases
  // from 4049 to 4070 pin both ends of the second game range.
  struct Case {
    std::vector<int64_t> ids;
    std::string want;
  } cases[] = {
      {{2040, 7030}, "video"}, {{7030}, "comic"}, {{7020}, "book"},  {{8000}, "other"}, {{}, "other"},
      {{1000}, "game"},        {{1999}, "game"},  {{4050}, "game"},  {{4069}, "game"},  {{4070}, "other"},
      {{4049}, "other"},       {{5999}, "video"}, {{3000}, "audio"}, {{8000, 3010}, "audio"},
  };
  for (const auto& c : cases) {
    prowlarrResult r;
    for (auto id : c.ids) r.categories.push_back({id, "x"});
    EXPECT_EQ(kindOf(r), c.want) << fmt::format("{}", fmt::join(c.ids, ","));
  }
}

// Decodes without the filter of readSearchAnswer, so unusable results do reach buildCards. The
// check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
std::vector<prowlarrResult> decodeResults(const std::string& body) {
  std::vector<prowlarrResult> out;
  auto st = json::decodeFirst(body, out, json::kUnlimited);
  EXPECT_TRUE(st) << st.error().text();
  return out;
}

TEST(BuildCards, GroupsOneWorkFromTwoIndexers) {
  auto results = decodeResults(array({
      result("The.Matrix.1999.720p.WEB.x264-A", "IxOne", 5, 1, R"([{"id":2040,"name":"HD"}])"),
      result("The.Matrix.1999.1080p.BluRay.x264-B", "IxTwo", 40, 2,
             R"([{"id":2040,"name":"HD"},{"id":5070,"name":"Anime"}])"),
  }));
  auto cards = buildCards(results);
  ASSERT_EQ(cards.size(), 1u);
  const card& c = cards[0];
  // Both release names reduce to this key: quality, source and release group are not part of it,
  // which is what brings the two results together.
  EXPECT_EQ(c.key, "the matrix|1999");
  EXPECT_EQ(c.title, "The Matrix");
  EXPECT_EQ(c.year, 1999);
  EXPECT_EQ(c.kind, "video");
  // The highest count among the sources, not the sum, which would be 45.
  EXPECT_EQ(c.seeders, 40);
  // Both results carry 2040, yet "movies" appears once; 5070 of the second adds "anime".
  EXPECT_EQ(c.groups, (std::vector<std::string>{"movies", "anime"}));
  ASSERT_EQ(c.sources.size(), 2u);
  EXPECT_EQ(c.best, 0);
  // Ranked: the better-seeded 1080p source first.
  EXPECT_EQ(c.sources[0].indexer, "IxTwo");
  EXPECT_EQ(c.sources[0].title, "The.Matrix.1999.1080p.BluRay.x264-B");
  EXPECT_EQ(c.sources[0].quality, "1080p");
  EXPECT_EQ(c.sources[0].group, "B");
  EXPECT_EQ(c.sources[0].size, 1536);
  // 1536 / 1024 = 1.5.
  EXPECT_EQ(c.sources[0].sizeHuman, "1.5 KiB");
  EXPECT_EQ(c.sources[0].leechers, 2);
  EXPECT_EQ(c.sources[0].published, "2024-01-02T03:04:05Z");
  // Only the start is compared, which leaves open what follows the hash in the link.
  EXPECT_EQ(c.sources[0].magnet.rfind("magnet:?xt=urn:btih:" + hashFor(2), 0), 0u) << c.sources[0].magnet;
  EXPECT_EQ(c.sources[1].indexer, "IxOne");
  EXPECT_FALSE(c.sources[0].offsite);
  EXPECT_TRUE(c.sources[0].action.empty());
}

// The three unusable results have the most seeders (999, 500 and 400), so one that slipped through
// would take the first place and not just change the count. Beta comes before Alpha in the input
// with the same 10 seeders, so their final order can only come from the title.
TEST(BuildCards, SkipsUnusableResultsAndSortsBySeedersThenTitle) {
  auto results = decodeResults(array({
      result("Usenet.Only.2001.1080p", "Ix", 999, 1, R"([{"id":2000,"name":"M"}])", "usenet"),
      // No magnet link and no info hash.
      R"({"title":"No.Magnet.2002.1080p","protocol":"torrent","seeders":500,"guid":"http://x/1"})",
      // Nothing of a title is left.
      result("S01E02.1080p.WEB.x264-G", "Ix", 400, 4),
      result("Beta.Film.2005.1080p.WEB.x264-G", "Ix", 10, 5),
      result("Alpha.Film.2005.1080p.WEB.x264-G", "Ix", 10, 6),
      result("Gamma.Film.2005.1080p.WEB.x264-G", "Ix", 30, 7, R"([{"id":6000,"name":"XXX"}])"),
  }));
  auto cards = buildCards(results);
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].title, "Gamma Film");
  EXPECT_TRUE(cards[0].adult);
  EXPECT_EQ(cards[1].title, "Alpha Film");
  EXPECT_EQ(cards[2].title, "Beta Film");
  EXPECT_FALSE(cards[1].adult);
}

// Both results have the same plain TV category; the telling difference is the second one's indexer
// name. That result has fewer seeders and a lower resolution, and still marks the whole card.
TEST(BuildCards, AdultFromAnyResultOfTheCard) {
  auto results = decodeResults(array({
      result("Some.Show.S01E02.1080p.WEB.x264-G", "Plain", 3, 1, R"([{"id":5040,"name":"TV"}])"),
      result("Some.Show.S01E02.720p.WEB.x264-H", "SukebeiNyaa", 1, 2, R"([{"id":5040,"name":"TV"}])"),
  }));
  auto cards = buildCards(results);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_TRUE(cards[0].isSeries);
  EXPECT_EQ(cards[0].season, 1);
  EXPECT_EQ(cards[0].episode, 2);
  EXPECT_TRUE(cards[0].adult);
  EXPECT_EQ(cards[0].groups, (std::vector<std::string>{"tv"}));
}

// ---- tiers ----------------------------------------------------------------

TEST(Tiers, SplitsAtAnAverageAbove3500Milliseconds) {
  FakeProwlarr p;
  // Indexer 5 has no statistics and 3 has statistics but is disabled. The list order 9, 4, 7, 5
  // differs from the ascending order expected in each tier.
  p.srv.reply("/api/v1/indexer", 200,
              R"([{"id":9,"enable":true},{"id":4,"enable":true},{"id":7,"enable":true},{"id":5,"enable":true},)"
              R"({"id":3,"enable":false,"name":"ignored"}])");
  p.srv.reply("/api/v1/indexerstats", 200,
              R"({"indexers":[{"indexerId":9,"averageResponseTime":3500},{"indexerId":4,"averageResponseTime":3501},)"
              R"({"indexerId":7,"averageResponseTime":100000},{"indexerId":3,"averageResponseTime":9999}]})");
  IndexerClient ix(p.srv.url(), "k", systemClock(), quickTimings());
  auto t = ix.tiers(Context::background());
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->fast, (std::vector<int64_t>{5, 9})) << "no statistics counts as fast";
  EXPECT_EQ(t->slow, (std::vector<int64_t>{4, 7}));
  for (const auto& r : p.srv.requests()) EXPECT_EQ(r.header.get("X-Api-Key"), "k") << r.path;
}

TEST(Tiers, EveryIndexerDisabled) {
  FakeProwlarr p;
  p.srv.reply("/api/v1/indexer", 200, R"([{"id":1,"enable":false}])");
  IndexerClient ix(p.srv.url(), "k", systemClock(), quickTimings());
  auto t = ix.tiers(Context::background());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "no enabled indexers");
  // The tiered search wraps the reason that tiers gives bare: the text gains a prefix, and
  // Error::is finds the fixed kind that callers test for.
  auto s = ix.searchTiered(Context::background(), "x", "", nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "indexer backend unreachable: no enabled indexers");
  EXPECT_TRUE(s.error().is(errIndexersUnreachable));
  EXPECT_TRUE(p.searches().empty());
}

TEST(Tiers, CachedForTenMinutes) {
  FakeProwlarr p;
  FakeClock clock;
  IndexerClient ix(p.srv.url(), "k", clock, quickTimings());
  ASSERT_TRUE(ix.tiers(Context::background()));
  // One nanosecond short of the cache life is still fresh; the further nanosecond below reaches
  // exactly ten minutes, which already counts as expired.
  clock.advance(10min - 1ns);
  ASSERT_TRUE(ix.tiers(Context::background()));
  EXPECT_EQ(p.srv.requestCount("/api/v1/indexer"), 1u);
  clock.advance(1ns);
  // A different list makes the second fetch visible in the result as well as in the request count.
  // Indexer 8 has no statistics, so it lands in the fast tier.
  p.srv.reply("/api/v1/indexer", 200, R"([{"id":8,"enable":true}])");
  auto t = ix.tiers(Context::background());
  ASSERT_TRUE(t);
  EXPECT_EQ(p.srv.requestCount("/api/v1/indexer"), 2u);
  EXPECT_EQ(t->fast, (std::vector<int64_t>{8}));
  EXPECT_TRUE(t->slow.empty());
}

TEST(Tiers, FailedRefreshDoesNotServeExpiredTiers) {
  FakeProwlarr p;
  FakeClock clock;
  IndexerClient ix(p.srv.url(), "k", clock, quickTimings());
  ASSERT_TRUE(ix.tiers(Context::background()));
  // Past the ten minutes, so the split has to be fetched again. When that fails the caller gets
  // the error, not the old split.
  clock.advance(11min);
  p.srv.reply("/api/v1/indexer", 500, "backend restarting");
  auto t = ix.tiers(Context::background());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "GET " + p.srv.url() + "/api/v1/indexer: status 500: backend restarting");
}

TEST(Tiers, UndecodableListIsAnError) {
  FakeProwlarr p;
  // Status 200 with an object where an array is expected: the decoding has to fail, rather than
  // yield an empty list.
  p.srv.reply("/api/v1/indexer", 200, R"({"not":"a list"})");
  IndexerClient ix(p.srv.url(), "k", systemClock(), quickTimings());
  EXPECT_FALSE(ix.tiers(Context::background()));
}

// ---- tiered search --------------------------------------------------------

TEST(SearchTiered, FastNowSlowLaterMergedWithTheCallersChanges) {
  Gate slowGate;
  FakeProwlarr p;
  p.slowGate = &slowGate;
  IndexerClient ix(p.srv.url(), "secret", systemClock(), quickTimings());

  // The callback runs on the slow tier's task and holds this by reference. The future carries the
  // cards back to the test's thread, and a second call of the callback would throw, since a
  // promise can be set only once.
  std::promise<std::vector<card>> full;
  auto r = ix.searchTiered(Context::background(), "the matrix & co", "movies",
                           [&full](std::vector<card> merged) { full.set_value(std::move(merged)); });
  ASSERT_TRUE(r) << r.error().text();
  // The slow indexer is still held at the gate, and the fast cards are here.
  EXPECT_TRUE(r->slowPending);
  auto fast = r->fast->snapshot();
  ASSERT_EQ(fast.size(), 1u);
  EXPECT_EQ(fast[0].sources[0].indexer, "FastIx");

  // The caller's change before the slow tier lands travels into the merge.
  r->fast->with([](std::vector<card>& cards) { cards[0].art.poster = "poster.jpg"; });
  // Opened only after the poster is set, so the change surely comes before the merge reads the
  // cards.
  slowGate.open();
  auto fut = full.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto merged = fut.get();
  // One fast card and two slow ones make two, because the slow copy of the first work is dropped
  // whole. Its 90 seeders do not help it, and its source is not added to the fast card.
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].key, "the matrix|1999");
  EXPECT_EQ(merged[0].art.poster, "poster.jpg");
  ASSERT_EQ(merged[0].sources.size(), 1u) << "the fast card wins over the slow one of the same key";
  EXPECT_EQ(merged[0].sources[0].indexer, "FastIx");
  EXPECT_EQ(merged[1].key, "inception|2010");

  auto searches = p.searches();
  ASSERT_EQ(searches.size(), 2u);
  std::set<std::string> queries;
  for (const auto& s : searches) {
    queries.insert(s.rawQuery);
    EXPECT_EQ(s.header.get("X-Api-Key"), "secret");
  }
  // The space becomes "+" and the ampersand "%26", so the query text cannot start a parameter of
  // its own. "movies" yields two categories, each sent as a repeated parameter.
  const std::string base = "query=the+matrix+%26+co&limit=200&categories=2000&categories=5000";
  EXPECT_EQ(queries, (std::set<std::string>{base + "&indexerIds=1", base + "&indexerIds=2"}));
}

TEST(SearchTiered, SlowTierOfKnownKeysStillCallsOnFull) {
  FakeProwlarr p;
  // The only slow card has a key the fast tier already holds, so the merge adds nothing. The
  // callback still fires, because it depends on the slow tier bringing a card, not a new one.
  p.slowBody = array({result("The.Matrix.1999.2160p.WEB.x265-X", "SlowIx", 1, 9)});
  IndexerClient ix(p.srv.url(), "k", systemClock(), quickTimings());
  std::promise<std::vector<card>> full;
  auto r = ix.searchTiered(Context::background(), "matrix", "",
                           [&full](std::vector<card> merged) { full.set_value(std::move(merged)); });
  ASSERT_TRUE(r);
  auto fut = full.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto merged = fut.get();
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].sources[0].indexer, "FastIx");
  for (const auto& s : p.searches()) EXPECT_EQ(s.rawQuery.find("categories"), std::string::npos);
}

TEST(SearchTiered, FailingSlowIndexerLeavesTheFastResults) {
  FakeProwlarr p;
  p.slowStatus = 502;
  p.slowBody = "indexer SlowIx failed";
  // Capturing starts before the search, since the slow task may log its failure before
  // searchTiered returns.
  LogCapture logs;
  IndexerClient ix(p.srv.url(), "k", systemClock(), quickTimings());
  bool called = false;
  auto r = ix.searchTiered(Context::background(), "matrix", "", [&called](std::vector<card>) { called = true; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fast->snapshot().size(), 1u);
  // This line is the sign that the background task has reached its failure; without the wait, the
  // checks below could run too early.
  ASSERT_TRUE(logs.waitFor("slow tier \"matrix\": GET "));
  bool sawStatus = false;
  for (const auto& l : logs.lines()) {
    if (l.find("slow tier") != std::string::npos) {
      sawStatus = l.find(": status 502: indexer SlowIx failed") != std::string::npos;
    }
  }
  EXPECT_TRUE(sawStatus);
  EXPECT_FALSE(called);
}

TEST(SearchTiered, StatisticsUnavailableMakesEveryIndexerFast) {
  FakeProwlarr p;
  // Without averages no indexer is above the limit, so a failed statistics call costs the split
  // but not the search: both ids go out in one query and no slow task starts.
  p.srv.reply("/api/v1/indexerstats", 500, "no stats");
  IndexerClient ix(p.srv.url(), "k", systemClock(), quickTimings());
  auto r = ix.searchTiered(Context::background(), "matrix", "", nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->slowPending);
  auto searches = p.searches();
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].rawQuery, "query=matrix&limit=200&indexerIds=1&indexerIds=2");
}

TEST(SearchTiered, AllSlowSearchesEveryIndexerFirst) {
  FakeProwlarr p;
  // The only enabled indexer is the slow one, which leaves the fast tier empty. An empty id list
  // means no restriction, so the first call names no indexer, and the slow call for indexer 2
  // follows all the same.
  p.srv.reply("/api/v1/indexer", 200, R"([{"id":2,"enable":true}])");
  IndexerClient ix(p.srv.url(), "k", systemClock(), quickTimings());
  std::promise<void> full;
  auto r = ix.searchTiered(Context::background(), "matrix", "", [&full](std::vector<card>) { full.set_value(); });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->slowPending);
  ASSERT_EQ(full.get_future().wait_for(20s), std::future_status::ready);
  // A multiset, so that a search sent twice would show.
  std::multiset<std::string> queries;
  for (const auto& s : p.searches()) queries.insert(s.rawQuery);
  EXPECT_EQ(queries, (std::multiset<std::string>{"query=matrix&limit=200", "query=matrix&limit=200&indexerIds=2"}));
}

TEST(SearchTiered, ServerErrorKeepsMethodAddressStatusAndBodyStart) {
  FakeProwlarr p;
  p.srv.reply("/api/v1/indexerstats", 404, "");
  // Longer than the 512 bytes of an answer that the error text keeps, so the cut shows.
  const std::string longBody(600, 'x');
  p.srv.handle("/api/v1/search", [&](http::ResponseWriter& w, http::Request&) {
    w.writeHeader(503);
    (void)w.write(longBody);
  });
  IndexerClient ix(p.srv.url(), "k", systemClock(), quickTimings());
  auto r = ix.searchTiered(Context::background(), "a b", "", nullptr);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(errIndexersUnreachable)) << "the fast call's own error";
  EXPECT_EQ(r.error().text(), "GET " + p.srv.url() + "/api/v1/search?query=a+b&limit=200&indexerIds=1&indexerIds=2" +
                                  ": status 503: " + std::string(512, 'x'));
}

TEST(SearchTiered, UnreachableServer) {
  // Nothing is expected to listen on this port, so the very first call, for the tiers, fails to
  // connect.
  IndexerClient ix("http://127.0.0.1:1", "k", systemClock(), quickTimings());
  auto r = ix.searchTiered(Context::background(), "matrix", "", nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errIndexersUnreachable));
  EXPECT_EQ(r.error().text().rfind("indexer backend unreachable: ", 0), 0u) << r.error().text();

  // Capturing starts only here, so the awaited line comes from searchProwlarr. With the server
  // gone its aggregate call fails as well, and the caller gets an error.
  LogCapture logs;
  ResultCache cache(0ns);
  auto w = ix.searchProwlarr(Context::background(), "matrix", "", cache);
  EXPECT_FALSE(w);
  EXPECT_TRUE(logs.waitFor("search \"matrix\": tiering unavailable (indexer backend unreachable: "));
}

TEST(SearchTiered, FastTierPastItsDeadlineFails) {
  Gate fastGate;
  FakeProwlarr p;
  p.fastGate = &fastGate;
  auto t = quickTimings();
  t.fastDeadline = 100ms;
  IndexerClient ix(p.srv.url(), "k", systemClock(), t);
  auto r = ix.searchTiered(Context::background(), "matrix", "", nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kDeadlineExceeded)) << r.error().text();
  // Releases the handler that still waits after the client has given up, so that the server can
  // stop.
  fastGate.open();
}

TEST(SearchTiered, UndecodableSearchAnswerIsAnError) {
  FakeProwlarr p;
  // Puts both indexers in the fast tier, so the undecodable answer belongs to the call whose error
  // the caller receives.
  p.srv.reply("/api/v1/indexerstats", 404, "");
  p.fastBody = R"({"error":"not an array"})";
  IndexerClient ix(p.srv.url(), "k", systemClock(), quickTimings());
  EXPECT_FALSE(ix.searchTiered(Context::background(), "matrix", "", nullptr));
}

// ---- the warmer's search --------------------------------------------------

TEST(SearchProwlarr, WithoutKeyAsksNobody) {
  FakeProwlarr p;
  // The server is up and would answer, so the empty request record shows that the key is checked
  // before anything is sent.
  IndexerClient ix(p.srv.url(), "", systemClock(), quickTimings());
  ResultCache cache(0ns);
  auto r = ix.searchProwlarr(Context::background(), "matrix", "", cache);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errNoIndexers));
  EXPECT_EQ(r.error().text(), "no indexer configured");
  EXPECT_TRUE(p.srv.requests().empty());
}

TEST(SearchProwlarr, SlowTierLandsInTheCacheWithTheWarmersArtwork) {
  Gate slowGate;
  FakeProwlarr p;
  p.slowGate = &slowGate;
  LogCapture logs;
  IndexerClient ix(p.srv.url(), "k", systemClock(), quickTimings());
  ResultCache cache(0ns);
  auto r = ix.searchProwlarr(Context::background(), "The Matrix", "movies", cache);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(logs.waitFor("search \"The Matrix\": 1 cards from the fast tier, slow tier landing in cache"));
  (*r)->with([](std::vector<card>& cards) { cards[0].art.found = true; });
  // The artwork flag was set while the slow tier was held, so the stored merge has to contain it.
  slowGate.open();

  // The cache entry is found only under the key made from the same kind and query as the search.
  const std::string key = searchKey("movies", "The Matrix");
  CardListPtr stored;
  // Polls, as the test is given no signal when the merge is stored: 2000 rounds of 10 ms allow
  // about 20 seconds.
  for (int i = 0; i < 2000 && !stored; ++i) {
    stored = cache.getCached(key);
    if (!stored) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(stored, nullptr);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_TRUE((*stored)[0].art.found);
}

TEST(SearchProwlarr, FallsBackToTheAggregateSearch) {
  Gate fastGate;
  FakeProwlarr p;
  p.srv.reply("/api/v1/indexerstats", 404, "");
  p.fastGate = &fastGate;
  // The tiered fast call names indexers and is held past its deadline; the
  // aggregate call names none and is answered.
  p.srv.handle("/api/v1/search", [&](http::ResponseWriter& w, http::Request& r) {
    // Holds only the tiered call, which names its indexers; the aggregate call passes straight
    // through.
    if (hasIds(r.url.rawQuery)) fastGate.wait();
    (void)w.write(array({result("Aggregate.Hit.2020.1080p.WEB.x264-G", "AnyIx", 7, 1)}));
  });
  auto t = quickTimings();
  // Only the fast deadline is cut. The aggregate call runs under its own 5 seconds, so the time
  // lost on the tiered call is not taken from it.
  t.fastDeadline = 100ms;
  LogCapture logs;
  IndexerClient ix(p.srv.url(), "k", systemClock(), t);
  ResultCache cache(0ns);
  auto r = ix.searchProwlarr(Context::background(), "hit", "", cache);
  // Opened before the first ASSERT, which would leave the test with the handler still waiting.
  fastGate.open();
  ASSERT_TRUE(r) << r.error().text();
  auto cards = (*r)->snapshot();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].title, "Aggregate Hit");
  EXPECT_TRUE(logs.waitFor("search \"hit\": tiering unavailable ("));
  EXPECT_TRUE(logs.waitFor("), using the aggregate call"));
}

}  // namespace
}  // namespace tq::search
