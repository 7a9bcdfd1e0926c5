#include "platform/text/replacer.h"

#include <gtest/gtest.h>

namespace tq::text {
namespace {

TEST(Replacer, OnePassFirstPairInArgumentOrderWins) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string_view in, want;
  };
  const Case cases[] = {
      {{{"a", "1"}, {"b", "2"}}, "abcab", "12c12"},
      // No re-scan: the output of one replacement is not matched again.
      {{{"a", "b"}, {"b", "c"}}, "ab", "bc"},
      // At one position the earlier pair wins, even when a later one is longer.
      {{{"a", "1"}, {"ab", "2"}}, "ab", "1b"},
      {{{"ab", "2"}, {"a", "1"}}, "ab", "2"},
      // A duplicate old text: the first one counts.
      {{{"x", "1"}, {"x", "2"}}, "xx", "11"},
      {{{"&amp;", "&"}, {"&lt;", "<"}}, "&amp;lt; &lt;", "&lt; <"},
      {{{"ä", "a"}, {"ß", "ss"}, {"æ", "ae"}}, "Straße äæ", "Strasse aae"},
      {{{"é", "e"}}, "", ""},
      {{}, "keep", "keep"},
      // An empty old text matches before every byte and at the end.
      {{{"", "-"}}, "ab", "-a-b-"},
      {{{"", "-"}, {"a", "A"}}, "ab", "-A-b-"},
      {{{"a", "A"}, {"", "-"}}, "ab", "A-b-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Replacer(c.pairs).replace(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tq::text
