#include "platform/text/html.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/vectors.h"
#include "platform/text/html_entities_table.h"
#include "platform/text/utf8.h"

namespace tq::text {
namespace {

TEST(HtmlVectors, MatchesUnescapeString) {
  for (const auto& c : testvec::loadCases("html.jsonl", "html.UnescapeString")) {
    EXPECT_EQ(unescapeHTML(testvec::bytesOf(c.in())), testvec::bytesOf(c.out())) << c.where();
  }
}

TEST(Html, EveryTableNameDecodes) {
  using detail::kHtmlEntities;
  ASSERT_GT(detail::kHtmlEntityCount, 2000u);
  for (size_t i = 0; i < detail::kHtmlEntityCount; ++i) {
    const auto& e = kHtmlEntities[i];
    if (i > 0) EXPECT_LT(kHtmlEntities[i - 1].name, e.name) << "table not sorted at " << e.name;
    std::string want;
    utf8Append(want, e.first);
    if (e.second != 0) utf8Append(want, e.second);
    // Followed by a blank, so a legacy name cannot borrow from what follows.
    EXPECT_EQ(unescapeHTML("&" + std::string(e.name) + " "), want + " ") << e.name;
  }
}

TEST(Html, LegacyPrefixesAndPassThrough) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"&amp", "&"},                   // legacy name at the very end
      {"&ampamp;", "&amp;"},           // longest legacy prefix, rest kept
      {"&ltimes", "<imes"},            // "ltimes" needs its semicolon
      {"&ltimes;", "\u22C9"},
      {"&Aacutex", "\u00C1x"},         // six-letter legacy name
      {"&aelig;&AElig", "\u00E6\u00C6"},
      {"&frac34;&frac344", "\u00BE\u00BE4"},
      {"x&#x1F600;y&#128512z", "x\U0001F600y\U0001F600z"},
      {"&#38;amp;", "&amp;"},          // decoded text is not decoded again
      {"no references at all", "no references at all"},
      {"\xe9&lt;\xff", "\xe9<\xff"},   // bytes around references untouched
  };
  for (const auto& c : cases) EXPECT_EQ(unescapeHTML(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tq::text
