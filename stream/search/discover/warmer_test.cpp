#include "search/discover/warmer.h"

#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/fake_server.h"
#include "search/archive/archive.h"
#include "search/indexer/indexer_client.h"
#include "search/metadata/tmdb.h"
#include "search/model/result_cache.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

discoverItm item(std::string title, int64_t year) {
  discoverItm it;
  it.title = std::move(title);
  it.year = year;
  return it;
}

// A Prowlarr with one fast indexer, an archive with one game, and the cache
// and clients around them with a fake clock.
struct WarmerFixture : ::testing::Test {
  FakeClock clock;
  FakeServer prowlarr;
  FakeServer archiveSrv;
  std::string indexerBody =
      R"([{"title":"Halo.2001.1080p.WEB.x264-GRP","indexer":"Ix","size":1536,"seeders":5,"leechers":2,)"
      R"("protocol":"torrent","infoHash":"0123456789abcdef0123456789abcdef01234567",)"
      R"("categories":[{"id":2000,"name":"Movies"}]}])";
  std::vector<discoverRow> shelves;
  std::unique_ptr<ResultCache> cache;
  std::unique_ptr<IndexerClient> indexer;
  std::unique_ptr<ArchiveClient> archive;
  std::unique_ptr<warmer> w;

  WarmerFixture() {
    prowlarr.reply("/api/v1/indexer", 200, R"([{"id":1,"enable":true}])");
    prowlarr.reply("/api/v1/indexerstats", 200, R"({"indexers":[{"indexerId":1,"averageResponseTime":100}]})");
    prowlarr.handle("/api/v1/search", [this](http::ResponseWriter& rw, http::Request&) {
      rw.header().set("Content-Type", "application/json");
      (void)rw.write(indexerBody);
    });
    archiveSrv.reply("/advancedsearch.php", 200,
                     R"({"response":{"numFound":1,"start":0,"docs":[{"identifier":"halo","title":"Halo",)"
                     R"("emulator":"dos","downloads":5}]}})");
    cache = std::make_unique<ResultCache>(45min, clock);
    indexer = std::make_unique<IndexerClient>(prowlarr.url(), "key", clock);
    archive = std::make_unique<ArchiveClient>(archiveSettings{archiveSrv.url() + "/", "https://vesk.example"});
    w = std::make_unique<warmer>(warmerDeps{.cache = cache.get(), .archive = archive.get(), .indexer = indexer.get()},
                                 [this] { return shelves; }, clock);
  }

  size_t searches() const { return prowlarr.requestCount("/api/v1/search") + archiveSrv.requestCount("/advancedsearch.php"); }
};

TEST_F(WarmerFixture, EnqueueTrimsSkipsBlanksAndKeepsTwoHundred) {
  std::vector<std::string> titles = {"  Halo  ", " ", ""};
  for (int i = 0; i < 250; ++i) titles.push_back("t" + std::to_string(i));
  w->enqueue(titles);
  EXPECT_EQ(w->queued(), warmer::kQueueLimit);
  EXPECT_EQ(w->next(), "Halo");
  EXPECT_EQ(w->next(), "t0");
}

TEST_F(WarmerFixture, TakenTitlesStayOutForAnHourWhateverTheirCase) {
  w->enqueue({"Halo", "Halo"});  // waiting twice is allowed
  EXPECT_EQ(w->queued(), 2u);
  ASSERT_EQ(w->next(), "Halo");
  w->enqueue({"HALO"});
  EXPECT_EQ(w->queued(), 1u) << "only the copy that was already waiting";
  clock.advance(59min);
  w->enqueue({"halo"});
  EXPECT_EQ(w->queued(), 1u);
  clock.advance(1min);
  w->enqueue({"halo"});
  EXPECT_EQ(w->queued(), 2u);
  EXPECT_FALSE(w->next() == std::nullopt);
}

TEST_F(WarmerFixture, RefillTakesDatedTitlesFromTheFirstSixItemsUpToTwentyFour) {
  discoverRow first;
  first.items = {item("Undated", 0), item("A", 2001), item("B", 2002), item("C", 2003),
                 item("D", 2004), item("E", 2005), item("Seventh", 2007)};
  shelves.push_back(first);
  for (int r = 0; r < 5; ++r) {
    discoverRow row;
    for (int i = 0; i < 6; ++i) row.items.push_back(item("r" + std::to_string(r) + "i" + std::to_string(i), 1990));
    shelves.push_back(row);
  }
  w->refill();
  EXPECT_EQ(w->queued(), warmer::kRefillLimit);
  std::vector<std::string> got;
  while (auto t = w->next()) got.push_back(*t);
  EXPECT_EQ(got.front(), "A");
  EXPECT_EQ(std::count(got.begin(), got.end(), "Undated"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "Seventh"), 0);
  EXPECT_EQ(got[5], "r0i0");
}

TEST_F(WarmerFixture, TickWarmsBothCachesAndSkipsAFreshTitle) {
  w->enqueue({"Halo", "Halo"});
  w->tick();
  EXPECT_EQ(archiveSrv.requestCount("/advancedsearch.php"), 1u);
  EXPECT_EQ(prowlarr.requestCount("/api/v1/search"), 1u);
  auto stored = cache->getCached(searchKey("", "Halo"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].title, "Halo");

  // The second copy finds the fresh entry and searches nothing.
  const size_t before = searches();
  w->tick();
  EXPECT_EQ(searches(), before);
}

TEST_F(WarmerFixture, AnEmptyIndexerAnswerStoresNothing) {
  indexerBody = "[]";
  w->enqueue({"Nothing Here"});
  w->tick();
  EXPECT_EQ(prowlarr.requestCount("/api/v1/search"), 1u);
  EXPECT_FALSE(cache->getCached(searchKey("", "Nothing Here")));
}

TEST_F(WarmerFixture, AnEmptyQueueRefillsInsteadOfSearching) {
  discoverRow row;
  row.items = {item("Halo", 2001)};
  shelves.push_back(row);
  w->tick();
  EXPECT_EQ(searches(), 0u);
  EXPECT_EQ(w->queued(), 1u);
}

TEST_F(WarmerFixture, RunWaitsTwentySecondsThenTicksEveryFortyFive) {
  discoverRow row;
  row.items = {item("Halo", 2001)};
  shelves.push_back(row);
  std::vector<std::chrono::nanoseconds> waits;
  w->run(Context::background(), [&](std::chrono::nanoseconds d) {
    waits.push_back(d);
    clock.advance(d);
    return waits.size() <= 3;  // start delay, then two ticks
  });
  ASSERT_EQ(waits.size(), 4u);
  EXPECT_EQ(waits[0], 20s);
  EXPECT_EQ(waits[1], 45s);
  EXPECT_EQ(waits[2], 45s);
  // First tick refilled, second warmed the one title.
  EXPECT_EQ(prowlarr.requestCount("/api/v1/search"), 1u);
  EXPECT_TRUE(cache->getCached(searchKey("", "Halo")));
}

TEST_F(WarmerFixture, TicksAreSpacedFromTheStartOfThePreviousTick) {
  // Every tick here is a refill of an empty queue, which takes this long.
  const std::vector<std::chrono::seconds> took = {30s, 100s, 0s, 45s, 0s};
  size_t ticks = 0;
  w = std::make_unique<warmer>(warmerDeps{.cache = cache.get()}, [&] {
    clock.advance(took.at(ticks++));
    return std::vector<discoverRow>{};
  }, clock);
  std::vector<std::chrono::nanoseconds> waits;
  w->run(Context::background(), [&](std::chrono::nanoseconds d) {
    waits.push_back(d);
    clock.advance(d);
    return ticks < took.size();
  });
  EXPECT_EQ(ticks, took.size());
  // The start delay and the first period; then what is left of each period
  // after its tick, and none after one that overran (a single tick follows
  // at once, not one per period missed); a tick of exactly a period is
  // followed at once too.
  // (The last wait ends the loop.)
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{20s, 45s, 15s, 0s, 45s, 0s, 45s}));
}

// A Prowlarr whose indexer 2 is slow, so each warm leaves the slow tier
// running; it brings a second work, so its merge holds two cards.
struct WarmerSlowTier : WarmerFixture {
  FakeServer tmdbSrv;
  std::unique_ptr<tmdbClient> tmdb;
  const std::string key = searchKey("", "Halo");
  // What the fakes wait for before they answer.
  std::function<bool()> slowWaitsFor = [] { return true; };
  std::function<bool()> tmdbWaitsFor = [] { return true; };

  WarmerSlowTier() {
    prowlarr.reply("/api/v1/indexer", 200, R"([{"id":1,"enable":true},{"id":2,"enable":true}])");
    prowlarr.reply("/api/v1/indexerstats", 200,
                   R"({"indexers":[{"indexerId":1,"averageResponseTime":100},)"
                   R"({"indexerId":2,"averageResponseTime":9000}]})");
    prowlarr.handle("/api/v1/search", [this](http::ResponseWriter& rw, http::Request& r) {
      const bool slow = r.url.rawQuery.find("indexerIds=1") == std::string::npos;
      if (slow) waitFor(slowWaitsFor);
      rw.header().set("Content-Type", "application/json");
      (void)rw.write(slow ? R"([{"title":"Halo.2.2004.1080p.WEB.x264-GRP","indexer":"Slow","size":2048,)"
                            R"("seeders":3,"leechers":1,"protocol":"torrent",)"
                            R"("infoHash":"1123456789abcdef0123456789abcdef01234567",)"
                            R"("categories":[{"id":2000,"name":"Movies"}]}])"
                          : indexerBody);
    });
    tmdbSrv.fallback([this](http::ResponseWriter& rw, http::Request&) {
      waitFor(tmdbWaitsFor);
      rw.header().set("Content-Type", "application/json");
      (void)rw.write(R"({"results":[]})");
    });
    tmdb = std::make_unique<tmdbClient>(tmdbOptions{.apiKey = "k", .base = tmdbSrv.url() + "/3", .clock = &clock});
    w = std::make_unique<warmer>(
        warmerDeps{.cache = cache.get(), .indexer = indexer.get(), .tmdb = tmdb.get()}, [] {
          return std::vector<discoverRow>{};
        }, clock);
  }

  size_t stored() const {
    auto got = cache->getCached(key);
    return got ? got->size() : 0;
  }
  // A bounded wait for a condition of the other side.
  static bool waitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  }
};

TEST_F(WarmerSlowTier, TheSlowTiersMergeIsNeverReplacedByTheFastCardsAlone) {
  // The merge lands while the warmer is still adding artwork to the fast
  // cards: what the warmer stores afterwards must not replace it.
  tmdbWaitsFor = [this] { return stored() == 2; };
  w->enqueue({"Halo"});
  w->tick();
  EXPECT_GE(tmdbSrv.requests().size(), 1u);
  EXPECT_EQ(stored(), 2u);
}

TEST_F(WarmerSlowTier, AMergeThatLandsAfterTheFastCardsReplacesThem) {
  slowWaitsFor = [this] { return stored() == 1; };
  w->enqueue({"Halo"});
  w->tick();
  EXPECT_TRUE(waitFor([this] { return stored() == 2; }));
}

TEST_F(WarmerSlowTier, AnAnswerStoredWhileTheWarmerSearchedIsKept) {
  // One fast indexer only; a search job stores its complete answer while
  // the warmer is adding artwork.
  prowlarr.reply("/api/v1/indexer", 200, R"([{"id":1,"enable":true}])");
  card fromJob;
  fromJob.key = "job-card";
  fromJob.title = "Halo";
  tmdbWaitsFor = [&] {
    if (!stored()) cache->putCached(key, {fromJob, fromJob});
    return true;
  };
  w->enqueue({"Halo"});
  w->tick();
  auto got = cache->getCached(key);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].key, "job-card");
}

}  // namespace
}  // namespace tq::search
