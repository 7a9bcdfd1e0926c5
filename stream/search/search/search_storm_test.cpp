// Many distinct searches at once against a slow indexer: the threads the
// search path starts stay within its pools' bounds, and every job still ends.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "search/search/search_job.h"
#include "search/search/search_test_support.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;

// Threads of this process, as the kernel lists them.
size_t threadCount() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n;
}

struct SearchStorm : testsupport::SearchFixture {
  // Slow-tier searches answered; shared with the handler, which keeps no
  // reference to the fixture (slow tiers may still be landing as it goes).
  std::shared_ptr<std::atomic<int>> slowAnswered = std::make_shared<std::atomic<int>>(0);

  SearchStorm() {
    withSlowIndexer();
    // The job waits long enough for a queued slow tier to land.
    s.jobs.timings.slowWait = 20s;
    // Every indexer search takes a while, the slow tier longer.
    prowlarr.handle("/api/v1/search", [fast = fastBody, slowCards = slowBody, answered = slowAnswered](
                                          http::ResponseWriter& w, http::Request& r) {
      const bool slow = r.url.rawQuery.find("indexerIds=2") != std::string::npos;
      std::this_thread::sleep_for(slow ? 250ms : 60ms);
      w.header().set("Content-Type", "application/json");
      (void)w.write(slow ? slowCards : fast);
      if (slow) ++*answered;
    });
  }
};

TEST_F(SearchStorm, TwoHundredDistinctQueriesStayWithinTheThreadBound) {
  ASSERT_EQ(s.jobs.tasks().threadLimit(), kSearchThreads);
  const size_t before = threadCount();
  std::vector<SearchJobPtr> jobs;
  size_t peak = before;
  for (int i = 0; i < 200; ++i) {
    auto [job, started] = s.jobs.start(s.sources(), "storm query " + std::to_string(i), "video");
    ASSERT_TRUE(started);
    jobs.push_back(job);
    peak = std::max(peak, threadCount());
  }
  // Sample while the jobs drain; the wait is only a safety net.
  const auto giveUp = std::chrono::steady_clock::now() + 300s;
  for (;;) {
    peak = std::max(peak, threadCount());
    const bool allDone = std::all_of(jobs.begin(), jobs.end(), [](const SearchJobPtr& j) { return j->finished().fired(); });
    if (allDone || std::chrono::steady_clock::now() > giveUp) break;
    std::this_thread::sleep_for(5ms);
  }
  // The search path's pools (job runs and indexer stages, slow tiers,
  // artwork lookups) and at most one fake-server handler for each of their
  // outside calls in flight, plus a little for the fakes' own machinery.
  const size_t ours = kSearchThreads + IndexerClient::kSlowTierThreads + tmdbOptions{}.lookupThreads;
  RecordProperty("threadsBefore", static_cast<int>(before));
  RecordProperty("threadsPeak", static_cast<int>(peak));
  EXPECT_LE(peak - before, 2 * ours + 16) << "peak " << peak << ", before " << before;
  // Every slow tier ran in the end, however long it queued.
  while (slowAnswered->load() < 200 && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(slowAnswered->load(), 200);
  for (const auto& job : jobs) {
    ASSERT_TRUE(job->finished().fired()) << job->query();
    const auto snap = job->snapshot();
    EXPECT_EQ(snap.sources.at("archive"), "ok") << job->query();
    EXPECT_EQ(snap.sources.at("indexers"), "ok") << job->query();
    EXPECT_EQ(snap.sources.at("slowIndexers"), "ok") << job->query();
    EXPECT_FALSE(snap.cards.empty()) << job->query();
  }
}

}  // namespace
}  // namespace tq::search
