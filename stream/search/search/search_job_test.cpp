#include "search/search/search_job.h"

#include <cctype>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of live heap bytes (its header is not installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "platform/core/log.h"
#include "platform/sys/encoding.h"
#include "search/search/search_endpoint.h"
#include "search/search/search_test_support.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;
using testsupport::SearchFixture;

card keyed(std::string key, std::string title = "t") {
  card c;
  c.key = std::move(key);
  c.title = std::move(title);
  return c;
}

struct FailingRandom : RandomSource {
  Result<std::string> bytes(size_t) override { return fail(Error("no entropy")); }
};

struct FixedRandom : RandomSource {
  Result<std::string> bytes(size_t n) override { return std::string(n, '\xab'); }
};

TEST(NewJobID, EighteenLowerHexDigitsAndATimeFallback) {
  FixedRandom fixed;
  EXPECT_EQ(newJobID(fixed), "ababababababababab");
  const std::string a = newJobID(), b = newJobID();
  EXPECT_EQ(a.size(), 18u);
  EXPECT_NE(a, b);
  for (char c : a) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c)) << a;

  FailingRandom failing;
  const std::string t = newJobID(failing);
  ASSERT_EQ(t.size(), 18u);
  auto decoded = hexDecode(t);
  ASSERT_TRUE(decoded.has_value());
  // "HHMMSS.nn": six digits of the time of day, a point, then nanoseconds.
  ASSERT_EQ(decoded->size(), 9u);
  for (int i : {0, 1, 2, 3, 4, 5, 7, 8}) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>((*decoded)[i]))) << *decoded;
  EXPECT_EQ((*decoded)[6], '.');
}

TEST(SearchJobPtr, AddKeepsTheFirstCardOfEachKeyAndEveryKeylessCard) {
  auto job = newSearchJob("Halo", "");
  job->add({keyed("a", "first"), keyed(""), keyed("b")});
  job->add({keyed("a", "second"), keyed(""), keyed("c")});
  job->add({});
  auto snap = job->snapshot();
  ASSERT_EQ(snap.cards.size(), 5u);
  EXPECT_EQ(snap.cards[0].title, "first");
  EXPECT_EQ(snap.cards[3].key, "");
  EXPECT_EQ(snap.cards[4].key, "c");
  EXPECT_FALSE(snap.complete);
}

TEST(SearchJobPtr, MarkNeverTurnsAFinishedSourceBackToPending) {
  struct step {
    std::string before, then, after;
  };
  const std::vector<step> cases = {
      {"", "pending", "pending"},       {"pending", "ok", "ok"},         {"ok", "pending", "ok"},
      {"failed", "pending", "failed"},  {"pending", "failed", "failed"}, {"failed", "ok", "ok"},
      {"ok", "failed", "failed"},       {"none", "ok", "ok"},
  };
  for (const auto& c : cases) {
    auto job = newSearchJob("q", "");
    if (!c.before.empty()) job->mark("slowIndexers", c.before);
    job->mark("slowIndexers", c.then);
    EXPECT_EQ(job->snapshot().sources.at("slowIndexers"), c.after) << c.before << " then " << c.then;
  }
}

TEST(SearchJobPtr, FinishRaisesTheFirstWaveOnceAndRecordsTheTime) {
  FakeClock clock;
  auto job = newSearchJob("q", "", clock);
  EXPECT_FALSE(job->firstWave().fired());
  job->releaseFirstWave();
  job->releaseFirstWave();
  EXPECT_TRUE(job->firstWave().fired());
  EXPECT_FALSE(job->doneAt().first);
  job->finish();
  EXPECT_TRUE(job->finished().fired());
  EXPECT_EQ(job->doneAt(), std::make_pair(true, clock.steadyNow()));
  EXPECT_TRUE(job->snapshot().complete);
}

TEST(Storable, NeedsCardsAndNoFailedPendingOrUnavailableSource) {
  struct row {
    sourceStates sources;
    bool withCards;
    bool want;
  };
  const std::vector<row> rows = {
      {{{"archive", "ok"}, {"indexers", "ok"}}, true, true},
      {{{"archive", "ok"}, {"indexers", "not-configured"}, {"vimm", "none"}}, true, true},
      {{{"archive", "ok"}}, false, false},
      {{{"archive", "failed"}}, true, false},
      {{{"archive", "ok"}, {"slowIndexers", "pending"}}, true, false},
      {{{"archive", "ok"}, {"indexers", "unavailable"}}, true, false},
  };
  for (const auto& r : rows) {
    jobSnapshot snap;
    snap.sources = r.sources;
    if (r.withCards) snap.cards.push_back(keyed("a"));
    EXPECT_EQ(storable(snap), r.want);
  }
}

struct StoreFixture : ::testing::Test {
  FakeClock clock;
  jobStore store{clock};
  std::vector<SearchJobPtr> launched;
  std::pair<SearchJobPtr, bool> start(std::string q, std::string kind = "") {
    return store.startWith(std::move(q), std::move(kind), [this](const SearchJobPtr& j) -> Status {
      launched.push_back(j);
      return {};
    });
  }
};

TEST_F(StoreFixture, JoinsARunningJobOfTheSameKeyWhateverTheLetterCase) {
  auto [first, started] = start("Halo");
  ASSERT_TRUE(started);
  auto [again, startedAgain] = start("HALO");
  EXPECT_FALSE(startedAgain);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->query(), "Halo") << "the first requester's wording";
  auto [other, startedOther] = start("Halo", "video");
  EXPECT_TRUE(startedOther);
  EXPECT_NE(other, first);
  EXPECT_EQ(launched.size(), 2u);
  EXPECT_EQ(store.get(first->id()), first);
  EXPECT_EQ(store.get("nope"), nullptr);
}

TEST_F(StoreFixture, ReusesAFinishedJobForFifteenSecondsOnly) {
  auto first = start("halo").first;
  first->finish();
  clock.advance(10s);
  EXPECT_EQ(start("halo").first, first);
  clock.advance(6s);
  auto [next, started] = start("halo");
  EXPECT_TRUE(started);
  EXPECT_NE(next, first);
  // The older job stays reachable by its id until it is swept.
  EXPECT_EQ(store.get(first->id()), first);
}

TEST_F(StoreFixture, SweepDropsOnlyJobsFinishedMoreThanThreeMinutesAgo) {
  auto old = start("old").first;
  auto running = start("running").first;
  old->finish();
  clock.advance(3min);
  store.sweep();
  EXPECT_EQ(store.get(old->id()), old) << "exactly three minutes is kept";
  clock.advance(1s);
  store.sweep();
  EXPECT_EQ(store.get(old->id()), nullptr);
  EXPECT_EQ(store.get(running->id()), running);
  EXPECT_EQ(store.size(), 1u);
  // The key no longer points to the swept job: a new search starts afresh.
  EXPECT_TRUE(start("old").second);
}

TEST_F(StoreFixture, SweepLeavesTheKeyOfANewerJobAlone) {
  auto first = start("halo").first;
  first->finish();
  clock.advance(20s);
  auto second = start("halo").first;
  ASSERT_NE(second, first);
  clock.advance(4min);
  store.sweep();
  EXPECT_EQ(store.get(first->id()), nullptr);
  EXPECT_EQ(start("halo").first, second) << "the running newer job is still joined";
}

TEST_F(StoreFixture, AJobThatCouldNotStartIsRefusedAndForgotten) {
  auto [job, started] = store.startWith("halo", "", [](const SearchJobPtr&) -> Status { return fail(Error("no worker")); });
  EXPECT_TRUE(started);
  ASSERT_TRUE(job->finished().fired()) << "nobody is left waiting on a job that never runs";
  EXPECT_TRUE(job->refused());
  EXPECT_TRUE(job->snapshot().sources.empty()) << "no source was asked";
  // No poll finds it, and it holds none of the finished jobs' bytes.
  EXPECT_EQ(store.get(job->id()), nullptr);
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.finishedBytes(), 0u);
  // The next search of the key starts afresh instead of joining it.
  auto [next, startedNext] = start("halo");
  EXPECT_TRUE(startedNext);
  EXPECT_NE(next, job);
  EXPECT_FALSE(next->refused());
}

// A finished job holding `n` cards of a few hundred bytes each.
SearchJobPtr finishWith(const SearchJobPtr& job, int n) {
  std::vector<card> cards;
  for (int i = 0; i < n; ++i) cards.push_back(keyed(job->query() + std::to_string(i), std::string(200, 'x')));
  job->add(std::move(cards));
  job->finish();
  return job;
}

TEST_F(StoreFixture, FinishedJobsPastTheByteBudgetGoFirstFinishedFirst) {
  auto probe = finishWith(newSearchJob("probe", ""), 10);
  const size_t each = probe->heldBytes();
  ASSERT_GT(each, 10 * 200u);
  // Room for two finished jobs of ten cards; the running job counts nothing.
  store.finishedBudget = 2 * each + each / 2;
  auto running = start("runs").first;
  running->add({keyed("big", std::string(100'000, 'x'))});
  auto a = start("aaaa").first, b = start("bbbb").first, c = start("cccc").first;
  finishWith(b, 10);
  finishWith(a, 10);
  EXPECT_EQ(store.finishedBytes(), a->heldBytes() + b->heldBytes());
  EXPECT_EQ(store.get(a->id()), a);
  EXPECT_EQ(store.get(b->id()), b);
  finishWith(c, 10);
  EXPECT_EQ(store.get(b->id()), nullptr) << "the first finished goes first";
  EXPECT_EQ(store.get(a->id()), a);
  EXPECT_EQ(store.get(c->id()), c);
  EXPECT_EQ(store.get(running->id()), running);
  EXPECT_LE(store.finishedBytes(), store.finishedBudget);
  EXPECT_EQ(store.size(), 3u);
  // The dropped job's key is free as a swept one's is: its search starts afresh.
  EXPECT_TRUE(start("bbbb").second);
  EXPECT_EQ(start("aaaa").first, a) << "a kept job is still joined";

  // One job above the whole budget stays, alone.
  auto huge = start("huge").first;
  finishWith(huge, 40);
  EXPECT_EQ(store.get(huge->id()), huge);
  EXPECT_EQ(store.get(a->id()), nullptr);
  EXPECT_EQ(store.get(c->id()), nullptr);
  EXPECT_EQ(store.finishedBytes(), huge->heldBytes());
  // A sweep gives the bytes back too.
  clock.advance(4min);
  store.sweep();
  EXPECT_EQ(store.finishedBytes(), 0u);
  EXPECT_EQ(store.get(running->id()), running);
}

TEST_F(StoreFixture, AJobThatCouldNotStartDropsNoFinishedJob) {
  store.finishedBudget = 1;
  auto first = finishWith(start("first").first, 1);
  auto [refused, started] =
      store.startWith("halo", "", [](const SearchJobPtr&) -> Status { return fail(Error("no worker")); });
  ASSERT_TRUE(started);
  EXPECT_EQ(store.get(first->id()), first);
  EXPECT_EQ(store.finishedBytes(), first->heldBytes());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A flood of distinct searches that find nothing leaves jobs without cards,
// all small blocks: the store must count at least the heap they really keep,
// or its budget would hold several times its bytes.
TEST_F(StoreFixture, JobsWithoutCardsCountAtLeastTheHeapTheyKeep) {
  auto findNothing = [this](const std::string& q) {
    store.startWith(q, "", [](const SearchJobPtr&) -> Status { return {}; }).first->finish();
  };
  // A first one, so the maps have their room before measuring.
  findNothing("zq0000000 film");
  const size_t counted = store.finishedBytes();
  const size_t before = __sanitizer_get_current_allocated_bytes();
  constexpr int kJobs = 2000;
  for (int i = 1; i <= kJobs; ++i) findNothing(fmt::format("zq{:07} film", i));
  const size_t held = __sanitizer_get_current_allocated_bytes() - before;
  ASSERT_EQ(store.size(), size_t{kJobs} + 1);
  EXPECT_GE(store.finishedBytes() - counted, held);
}
#endif

using JobRun = SearchFixture;

TEST_F(JobRun, ASearchTheBusyPoolRefusesIsNotLeftRunning) {
  jobStore store(systemClock(), 1, 0);
  store.timings = s.jobs.timings;
  OneShot release, busy;
  auto blocker = store.tasks().submit([&] {
    busy.fire();
    release.wait();
  });
  ASSERT_TRUE(blocker.has_value());
  busy.wait();
  auto [refused, started] = store.start(s.sources(), "Halo", "video");
  EXPECT_TRUE(started);
  EXPECT_TRUE(refused->finished().fired());
  EXPECT_TRUE(refused->refused());
  release.fire();
  blocker->wait();
  // With the worker free again the same search runs for real.
  auto [job, again] = store.start(s.sources(), "Halo", "video");
  EXPECT_TRUE(again);
  ASSERT_NE(job, refused);
  ASSERT_TRUE(job->finished().waitUntil(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(job->snapshot().sources.at("indexers"), "ok");
}

TEST_F(JobRun, AllSourcesAnsweringStoresTheCardsBeforeCompleting) {
  auto job = runJob("Halo", "");
  auto snap = job->snapshot();
  EXPECT_TRUE(snap.complete);
  EXPECT_TRUE(job->firstWave().fired());
  EXPECT_EQ(snap.sources, (sourceStates{{"archive", "ok"},
                                        {"indexers", "ok"},
                                        {"theromdepot", "not-configured"},
                                        {"vimm", "not-configured"}}));
  ASSERT_EQ(snap.cards.size(), 2u);
  auto cached = s.cache->getCached(searchKey("", "halo"));
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->size(), 2u);
  // The film card got its artwork.
  bool art = false;
  for (const auto& c : snap.cards) art = art || (c.art.found && c.art.tmdbId == 7);
  EXPECT_TRUE(art);
}

TEST_F(JobRun, SourceStatesByKindQueryAndConfiguration) {
  struct row {
    std::string name, query, kind;
    bool key;
    sourceStates want;
    bool stored;
  };
  const std::vector<row> rows = {
      {"video kind skips the catalogues", "Halo", "video", true,
       {{"archive", "ok"}, {"indexers", "ok"}, {"theromdepot", "none"}, {"vimm", "none"}}, true},
      {"no key", "Halo", "video", false,
       {{"archive", "ok"}, {"indexers", "not-configured"}, {"theromdepot", "none"}, {"vimm", "none"}}, true},
      {"blank query of games", "   ", "game", true,
       {{"archive", "ok"}, {"indexers", "none"}, {"theromdepot", "not-configured"}, {"vimm", "not-configured"}},
       true},
  };
  for (const auto& r : rows) {
    s.cache = std::make_unique<ResultCache>(45min);
    s.apiKey = r.key ? "key" : "";
    auto job = runJob(r.query, r.kind);
    auto snap = job->snapshot();
    EXPECT_EQ(snap.sources, r.want) << r.name;
    EXPECT_EQ(s.cache->getCached(job->key()) != nullptr, r.stored && !snap.cards.empty()) << r.name;
  }
  // The catalogues and the archive were still asked for the blank game query.
  EXPECT_GE(archiveSrv.requestCount("/advancedsearch.php"), 1u);
}

TEST_F(JobRun, AFailingArchiveKeepsTheIndexerCardsButIsNotStored) {
  archiveSrv.reply("/advancedsearch.php", 500, "down");
  auto job = runJob("Halo", "video");
  auto snap = job->snapshot();
  EXPECT_EQ(snap.sources.at("archive"), "failed");
  EXPECT_EQ(snap.sources.at("indexers"), "ok");
  EXPECT_EQ(snap.cards.size(), 1u);
  EXPECT_EQ(s.cache->getCached(job->key()), nullptr);
}

TEST_F(JobRun, AFailingFastTierFallsBackToTheAggregateSearch) {
  fastStatus = 500;
  auto job = runJob("Halo", "video");
  EXPECT_EQ(job->snapshot().sources.at("indexers"), "failed");
  EXPECT_FALSE(s.indexer->indexerBreaker().open());
  // Three failures in a row open the breaker; the next job leaves the
  // indexers alone.
  runJob("Halo 2", "video");
  runJob("Halo 3", "video");
  EXPECT_TRUE(s.indexer->indexerBreaker().open());
  const size_t before = prowlarr.requestCount("/api/v1/search");
  auto gated = runJob("Halo 4", "video");
  EXPECT_EQ(gated->snapshot().sources.at("indexers"), "unavailable");
  EXPECT_EQ(prowlarr.requestCount("/api/v1/search"), before);
}

TEST_F(JobRun, UnlistedTiersAreUnavailable) {
  prowlarr.reply("/api/v1/indexer", 500, "no");
  auto job = runJob("Halo", "video");
  EXPECT_EQ(job->snapshot().sources.at("indexers"), "unavailable");
  EXPECT_EQ(s.cache->getCached(job->key()), nullptr);
}

TEST_F(JobRun, ASlowTierLandingDuringTheArtworkPassEndsOkAndIsStored) {
  withSlowIndexer();
  // The artwork of the fast cards takes long enough for the slow tier to land
  // in the middle of it; should a slow machine land it later, the job still
  // waits for it.
  tmdbDelayMs = 300;
  s.jobs.timings.slowWait = 20s;
  auto job = runJob("Halo", "video");
  auto snap = job->snapshot();
  EXPECT_EQ(snap.sources.at("slowIndexers"), "ok");
  EXPECT_EQ(snap.sources.at("indexers"), "ok");
  EXPECT_TRUE(job->slowLanded().fired());
  EXPECT_EQ(snap.cards.size(), 3u);
  EXPECT_NE(s.cache->getCached(job->key()), nullptr);
}

TEST_F(JobRun, ASlowTierWithoutCardsFailsAfterTheWaitAndIsNotStored) {
  withSlowIndexer();
  slowBody = "[]";
  auto job = runJob("Halo", "video");
  auto snap = job->snapshot();
  EXPECT_EQ(snap.sources.at("slowIndexers"), "failed");
  EXPECT_FALSE(job->slowLanded().fired());
  EXPECT_EQ(s.cache->getCached(job->key()), nullptr);
}

// Many requests start, join and read jobs of the same and of different keys
// at once, while the jobs run their stages; run under ThreadSanitizer.
TEST_F(JobRun, ConcurrentSearchesOfTheSameAndDifferentKeys) {
  withSlowIndexer();
  const std::vector<std::string> queries = {"Halo", "halo", "HALO", "Halo Wars", "halo wars", "Myst"};
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<SearchJobPtr> jobs;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      auto [job, started] = s.jobs.start(s.sources(), queries[t % queries.size()], "video");
      (void)started;
      for (int i = 0; i < 5; ++i) {
        auto snap = job->snapshot();
        for (const auto& c : snap.cards) (void)c.art.found;
        (void)localCards(s.cache.get(), job->query(), "video", 60);
        std::this_thread::sleep_for(5ms);
      }
      std::lock_guard lock(mu);
      jobs.push_back(job);
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> ids;
  for (const auto& j : jobs) {
    ASSERT_TRUE(j->finished().waitUntil(std::chrono::steady_clock::now() + 20s));
    ids.insert(j->id());
    EXPECT_TRUE(j->snapshot().complete);
  }
  EXPECT_EQ(ids.size(), 3u) << "one job per key";
  s.jobs.sweep();
}

}  // namespace
}  // namespace tq::search
