/*
 * Checks the category functions mostly with tables of cases, each row holding inputs and the
 * expected answer. Many rows sit on range edges and overlaps, where a changed bound or lookup
 * order shows first; a failing row prints its inputs, so that it can be told from the others in
 * the loop.
 */
#include "search/indexer/category.h"

#include <gtest/gtest.h>

namespace tq::search {
namespace {

using groups = std::vector<std::string>;

TEST(GroupsFor, Table) {
  struct tc {
    std::vector<int64_t> categories;
    groups want;
  };
  // Order and duplicates matter in the expected lists: {2010, 2040} collapses to one "movies",
  // while 5070 before 5040 gives "anime" before "tv". 5081 and 5069 lie just outside the anime
  // range 5070..5080 and fall back to "tv", as 7029 and 7031 around 7030 fall back to "books".
  const std::vector<tc> cases = {
      {{5070, 5040}, {"anime", "tv"}},
      {{7030}, {"comics"}},
      {{8010}, {"other"}},
      {{}, {"other"}},
      {{2010, 2040}, {"movies"}},
      {{5080}, {"anime"}},
      {{5081, 5069}, {"tv"}},
      {{7029, 7031}, {"books"}},
      {{1000, 4050, 4059}, {"games"}},
      {{4049, 4060, 4999}, {"apps"}},
      {{2999, 3000, 3999}, {"movies", "music"}},
      {{6000, 6999}, {"adult"}},
      {{999, 8000, 7000}, {"other", "books"}},
  };
  for (const auto& c : cases) {
    torrentResult r;
    r.categories = c.categories;
    EXPECT_EQ(groupsFor(r), c.want) << testing::PrintToString(c.categories);
  }
}

TEST(GroupForCategory, BoundsAreHalfOpen) {
  EXPECT_EQ(groupForCategory(1999), "games");
  EXPECT_EQ(groupForCategory(2000), "movies");
  EXPECT_EQ(groupForCategory(5999), "tv");
  EXPECT_EQ(groupForCategory(6000), "adult");
  EXPECT_EQ(groupForCategory(7999), "books");
  EXPECT_EQ(groupForCategory(0), "other");
  EXPECT_EQ(groupForCategory(-5), "other");
  ASSERT_EQ(categoryGroups().size(), 9u);
  EXPECT_EQ(categoryGroups().front().Key, "movies");
  EXPECT_EQ(categoryGroups().back().Key, "adult");
}

TEST(IsAdult, Table) {
  struct tc {
    std::string title, indexer;
    std::vector<int64_t> categories;
    bool want;
  };
  // Each true row has a single cause: the indexer name in the first three, category 6010 in the
  // fourth, the title in the fifth. "Javelin" must not count as "JAV", and 5999 and 7000 lie on
  // either side of the adult range.
  const std::vector<tc> cases = {
      {"A Normal Film", "SukebeiNyaa", {2000}, true},
      {"A Normal Film", "Some 18+ Tracker", {}, true},
      {"A Normal Film", "E-Hentai", {}, true},
      {"A Normal Film", "Public", {2000, 6010}, true},
      {"JAV Collection", "Public", {2000}, true},
      {"Javelin", "Public", {2000}, false},
      {"A Normal Film", "Public", {5999, 7000}, false},
  };
  for (const auto& c : cases) {
    torrentResult r;
    r.indexer = c.indexer;
    r.categories = c.categories;
    EXPECT_EQ(isAdult(c.title, r), c.want) << c.title << " / " << c.indexer;
  }
}

TEST(AnyGroupMatches, Table) {
  struct tc {
    groups card, wanted;
    bool want;
  };
  const std::vector<tc> cases = {
      {{"Movies"}, {"movies"}, true},
      {{}, {"movies"}, false},
      {{}, {}, true},
      {{"tv"}, {}, true},
      {{"tv", "anime"}, {"music", "ANIME"}, true},
      {{"tv"}, {"movies", "music"}, false},
      {{"\u212Aids"}, {"kids"}, true},  // the Kelvin sign folds to k
      {{"tvs"}, {"tv"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(anyGroupMatches(c.card, c.wanted), c.want)
        << testing::PrintToString(c.card) << " / " << testing::PrintToString(c.wanted);
  }
}

}  // namespace
}  // namespace tq::search
