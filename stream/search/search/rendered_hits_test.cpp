#include "search/search/rendered_hits.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/url/query.h"

namespace tq::search {
namespace {

std::string keyOf(std::string_view raw) { return hitKey(url::parseQuery(raw)); }

TEST(HitKey, OnlyTheFirstValuesOfParametersThatShapeTheAnswerCount) {
  const std::string base = keyOf("q=halo&sort=title");
  // Parameters nobody reads, their order and later values of a read one.
  EXPECT_EQ(keyOf("q=halo&sort=title&x=1"), base);
  EXPECT_EQ(keyOf("cb=12345&sort=title&q=halo"), base);
  EXPECT_EQ(keyOf("q=halo&sort=title&sort=seeders&q=other"), base);
  // Every read parameter changes the key.
  for (std::string_view extra : {"device=roku", "minSeeders=5", "kind=video", "lang=fr", "system=n64",
                                 "adult=1", "groups=movies", "quality=1080p", "webSafe=1", "source=archive"}) {
    EXPECT_NE(keyOf("q=halo&sort=title&" + std::string(extra)), base) << extra;
  }
  EXPECT_NE(keyOf("q=halo&sort=seeders"), base);
  EXPECT_NE(keyOf("q=Halo&sort=title"), base) << "the reply shows the query as written";
  // A value cannot pass for the next parameter's.
  EXPECT_NE(keyOf("q=a%00&groups="), keyOf("q=a&groups=%00"));
  EXPECT_NE(keyOf("sort=a:&q="), keyOf("sort=a&q=:"));
}

TEST(RenderedHits, KeepsAtMostTheByteBudget) {
  renderedHits memo;
  CardListPtr cards = std::make_shared<const std::vector<card>>();
  const auto large = shareBytes(std::string(3u << 20, 'x'));
  for (int i = 0; i < 40; ++i) memo.put(cards, "q=" + std::to_string(i), large);
  EXPECT_LE(memo.bytes(), renderedHits::kByteBudget);
  EXPECT_GE(memo.size(), 5u);
  // The newest answer is the one kept.
  EXPECT_NE(memo.find(cards, "q=39"), nullptr);

  // An answer past the whole budget is never kept, and a later put of the
  // same key over it frees its bytes.
  memo.put(cards, "q=huge", shareBytes(std::string(renderedHits::kByteBudget + 1, 'y')));
  EXPECT_EQ(memo.find(cards, "q=huge"), nullptr);
  EXPECT_LE(memo.bytes(), renderedHits::kByteBudget);
  memo.put(cards, "q=39", shareBytes("small"));
  EXPECT_EQ(*memo.find(cards, "q=39"), "small");
  EXPECT_LE(memo.bytes(), renderedHits::kByteBudget - (3u << 20) + 64);
}

TEST(RenderedHits, AnswersOverReplacedListsGoFirst) {
  renderedHits memo;
  CardListPtr kept = std::make_shared<const std::vector<card>>();
  {
    CardListPtr gone = std::make_shared<const std::vector<card>>();
    memo.put(gone, "q=gone", shareBytes(std::string(20u << 20, 'g')));
  }
  memo.put(kept, "q=a", shareBytes(std::string(4u << 20, 'a')));
  memo.put(kept, "q=b", shareBytes(std::string(10u << 20, 'b')));
  // The stale 20 MiB answer made room; both live ones stay.
  EXPECT_EQ(memo.size(), 2u);
  EXPECT_NE(memo.find(kept, "q=a"), nullptr);
  EXPECT_NE(memo.find(kept, "q=b"), nullptr);
}

}  // namespace
}  // namespace tq::search
