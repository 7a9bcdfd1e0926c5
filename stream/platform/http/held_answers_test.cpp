#include "platform/http/held_answers.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tq::http::detail {
namespace {

// A block counts once, for the most any holder has had unsent, from its
// first hold to the end of its last; other blocks count apart.
TEST(HeldAnswers, ABlockCountsOnceUntilItsLastHoldEnds) {
  auto held = std::make_shared<HeldAnswers>(1000);
  const std::string a(600, 'a'), b(300, 'b');
  std::optional<HeldAnswers::Hold> a1 = held->hold(a, 400);
  ASSERT_TRUE(a1);
  EXPECT_EQ(held->held(), 400u);
  std::optional<HeldAnswers::Hold> a2 = held->hold(a, 300);  // less unsent than the first
  ASSERT_TRUE(a2);
  EXPECT_EQ(held->held(), 400u);
  std::optional<HeldAnswers::Hold> a3 = held->hold(a, 600);  // more
  ASSERT_TRUE(a3);
  EXPECT_EQ(held->held(), 600u);
  std::optional<HeldAnswers::Hold> b1 = held->hold(b, 300);
  ASSERT_TRUE(b1);
  EXPECT_EQ(held->held(), 900u);
  // Past the bound: refused, and nothing of it stays counted.
  const std::string c(200, 'c');
  EXPECT_FALSE(held->hold(c, 200));
  EXPECT_EQ(held->held(), 900u);
  a1.reset();
  a3.reset();
  EXPECT_EQ(held->held(), 900u);
  b1.reset();
  EXPECT_EQ(held->held(), 600u);
  HeldAnswers::Hold moved = std::move(*a2);
  a2.reset();
  EXPECT_EQ(held->held(), 600u);
  moved = HeldAnswers::Hold();
  EXPECT_EQ(held->held(), 0u);
  // A refused holder of a held block leaves it counted as it was.
  std::optional<HeldAnswers::Hold> again = held->hold(a, 100);
  EXPECT_FALSE(held->hold(a, 1100));
  EXPECT_EQ(held->held(), 100u);
  again.reset();
  EXPECT_EQ(held->held(), 0u);
}

}  // namespace
}  // namespace tq::http::detail
