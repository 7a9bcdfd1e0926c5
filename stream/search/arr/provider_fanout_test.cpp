/*
 * Checks the order of library states and the merge of provider outcomes on hand-built values,
 * without asking a provider.
 */
#include "search/arr/provider_fanout.h"

#include <gtest/gtest.h>

namespace tq::search {
namespace {

TEST(ProviderFanoutTest, BestStateRanking) {
  // Each state outranks the ones before it; unknown words rank with "unknown".
  const std::vector<std::string> order = {"missing", "requested", "downloading", "importing", "available"};
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_GT(libraryStateRank(order[i]), libraryStateRank("unknown")) << order[i];
    if (i > 0) EXPECT_GT(libraryStateRank(order[i]), libraryStateRank(order[i - 1])) << order[i];
  }
  // The match is exact and case-sensitive, so "Available" gets 0 although "available" gets 5.
  for (const char* other : {"unknown", "", "Available", "paused"}) EXPECT_EQ(libraryStateRank(other), 0) << other;
}

TEST(ProviderFanoutTest, MergeKeepsBlocksInOrderAndSortsFailures) {
  providerOutcomes<std::vector<MediaItem>> f;
  MediaItem a, b, c;
  a.Title = "a";
  b.Title = "b";
  c.Title = "c";
  // Ids pair with the outcomes below by index: "beta" and "alpha" fail, in that order, so the
  // expected list holds only if the merge sorts it.
  f.ids = {"zeta", "beta", "alpha", "gamma"};
  f.outcomes.push_back(std::vector<MediaItem>{a, b});
  f.outcomes.push_back(tq::fail(Error("down")));
  f.outcomes.push_back(tq::fail(Error("panic: boom")));
  f.outcomes.push_back(std::vector<MediaItem>{c});
  mergedItems m = mergeItemOutcomes(std::move(f));
  ASSERT_EQ(m.items.size(), 3u);
  EXPECT_EQ(m.items[0].Title + m.items[1].Title + m.items[2].Title, "abc");
  EXPECT_EQ(m.failed, std::vector<std::string>({"alpha", "beta"}));
}

}  // namespace
}  // namespace tq::search
