/*
 * Checks goQuote against reference vectors and against fixed cases for newer characters, control
 * bytes and invalid UTF-8.
 */
#include "platform/text/quote.h"

#include <gtest/gtest.h>

#include "platform/testing/vectors.h"

namespace tq::text {
namespace {

TEST(QuoteVectors, MatchesStrconvQuote) {
  for (const auto& c : testvec::loadCases("quote.jsonl", "strconv.Quote")) {
    const std::string got = goQuote(testvec::bytesOf(c.in()));
    if (c.versionDependent()) continue;  // Unicode 15 answers: see below
    EXPECT_EQ(got, testvec::bytesOf(c.out())) << c.where();
  }
}

TEST(Quote, NewerUnicodeCharactersStayRaw) {
  // Holds only while utf8proc's data has these characters assigned; otherwise isPrint rejects them
  // and they are escaped.
  EXPECT_EQ(goQuote("\U0001FAE0"), "\"\U0001FAE0\"");
  EXPECT_EQ(goQuote("\u061D"), "\"\u061D\"");
}

TEST(Quote, MessagesNamingInput) {
  EXPECT_EQ(goQuote("Dune (2021)"), "\"Dune (2021)\"");
  EXPECT_EQ(goQuote("a\r\nb\x01"), "\"a\\r\\nb\\x01\"");
  // The t ends the first hex escape, being no hex digit.
  EXPECT_EQ(goQuote("\xe9t\xe9"), "\"\\xe9t\\xe9\"");
}

}  // namespace
}  // namespace tq::text
