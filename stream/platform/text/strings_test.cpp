/*
 * Checks the text helpers against two sources: recorded cases that loadCases reads from
 * strings.jsonl, and short literal tables written in place. The vector tests turn JSON values into
 * byte strings with bytesOf and compare whole results, with c.where() naming the case that failed.
 * Cases marked version-dependent are not compared in the case mapping, folding and isPrint loops;
 * NewerUnicodeAnswers pins such answers by hand. Helpers that return views are copied into owning
 * strings before lists are compared.
 */
#include "platform/text/strings.h"

#include <gtest/gtest.h>

#include "platform/testing/vectors.h"

namespace tq::text {
namespace {

using testvec::bytesOf;
using testvec::loadCases;

// Keeps the array's order, so the result can be compared element by element with a list of pieces.
// as_array throws when the value is not an array, which fails the test.
std::vector<std::string> bytesList(const boost::json::value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) out.push_back(bytesOf(e));
  return out;
}

// Copies each view into a string so both sides of a comparison have the same type. The text behind
// the views must still be alive when this runs.
std::vector<std::string> owned(const std::vector<std::string_view>& parts) {
  return {parts.begin(), parts.end()};
}

TEST(StringsVectors, CaseMapping) {
  for (const char* fn : {"strings.ToLower", "strings.ToUpper"}) {
    const bool lower = std::string_view(fn) == "strings.ToLower";
    for (const auto& c : loadCases("strings.jsonl", fn)) {
      const std::string in = bytesOf(c.in());
      // The mapping runs before the version check, so a skipped input still goes through the code;
      // only its answer is not compared.
      const std::string got = lower ? toLower(in) : toUpper(in);
      if (c.versionDependent()) continue;  // Unicode 15 answers: see NewerUnicodeAnswers
      EXPECT_EQ(got, bytesOf(c.out())) << c.where();
    }
  }
}

TEST(StringsVectors, EqualFold) {
  for (const auto& c : loadCases("strings.jsonl", "strings.EqualFold")) {
    const auto& in = c.in().as_array();
    const std::string a = bytesOf(in[0]), b = bytesOf(in[1]);
    if (c.versionDependent()) continue;
    EXPECT_EQ(equalFold(a, b), c.out().as_bool()) << c.where();
    // Folding has to be symmetric, so each recorded answer is checked with the arguments in both
    // orders.
    EXPECT_EQ(equalFold(b, a), c.out().as_bool()) << "swapped: " << c.where();
  }
}

TEST(StringsVectors, TrimSpaceAndFields) {
  for (const auto& c : loadCases("strings.jsonl", "strings.TrimSpace")) {
    EXPECT_EQ(trimSpace(bytesOf(c.in())), bytesOf(c.out())) << c.where();
  }
  for (const auto& c : loadCases("strings.jsonl", "strings.Fields")) {
    // The views from fields point into this string, so it is held in a variable until owned has
    // copied them.
    const std::string in = bytesOf(c.in());
    EXPECT_EQ(owned(fields(in)), bytesList(c.out())) << c.where();
  }
}

TEST(StringsVectors, CharacterProperties) {
  for (const auto& c : loadCases("strings.jsonl", "unicode.IsSpace")) {
    EXPECT_EQ(isSpace(static_cast<char32_t>(c.in().as_int64())), c.out().as_bool()) << c.where();
  }
  for (const auto& c : loadCases("strings.jsonl", "unicode.IsPrint")) {
    if (c.versionDependent()) continue;
    EXPECT_EQ(isPrint(static_cast<char32_t>(c.in().as_int64())), c.out().as_bool()) << c.where();
  }
}

// The cases the vectors mark as version-dependent: utf8proc has Unicode 15,
// so these give the newer reference answers.
TEST(Strings, NewerUnicodeAnswers) {
  // U+2C2F and U+2C5F are the two halves of one case pair, so lowering, raising and folding must
  // all agree on them.
  EXPECT_EQ(toLower("\u2C2F"), "\u2C5F");
  EXPECT_EQ(toUpper("\u2C5F"), "\u2C2F");
  EXPECT_TRUE(equalFold("\u2C2F", "\u2C5F"));
  EXPECT_TRUE(isPrint(0x1FAE0));
  EXPECT_TRUE(isPrint(0x31350));
}

TEST(Strings, CaseMappingMayChangeByteLength) {
  EXPECT_EQ(toLower("\u212A"), "k");   // 3 bytes to 1
  EXPECT_EQ(toUpper("\u0131"), "I");   // 2 bytes to 1
  EXPECT_EQ(toLower("Ⱥ"), "ⱥ");        // U+023A (2 bytes) to U+2C65 (3 bytes)
  // Only A to Z change: the two bytes of À and the stray 0xFF come through untouched.
  EXPECT_EQ(asciiLower("ÀBC\xff"), "Àbc\xff");
  EXPECT_TRUE(equalFoldAscii("Content-TYPE", "content-type"));
  // The Kelvin sign lowers to "k" under the Unicode mapping, but the ASCII comparison must not
  // treat them as equal.
  EXPECT_FALSE(equalFoldAscii("\u212A", "k"));
  EXPECT_FALSE(equalFoldAscii("ab", "abc"));
}

TEST(Strings, Split) {
  struct Case {
    std::string_view s, sep;
    std::vector<std::string> want;
  };
  // A separator at the very end leaves an empty last piece: in "a--b--" the matches are at 1 and
  // 4, and the rest from 6 is "". Empty text gives one empty piece with a real separator but no
  // pieces at all with an empty one.
  const Case cases[] = {
      {"", ",", {""}},
      {"a,b,,c", ",", {"a", "b", "", "c"}},
      {",", ",", {"", ""}},
      {"abc", "", {"a", "b", "c"}},
      {"", "", {}},
      {"é\xff", "", {"é", "\xff"}},
      {"a--b--", "--", {"a", "b", ""}},
      {"abc", "x", {"abc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.s, c.sep), c.want) << c.s << " / " << c.sep;
}

TEST(Strings, TrimVariants) {
  EXPECT_EQ(trimPrefix("prefix-body", "prefix-"), "body");
  EXPECT_EQ(trimPrefix("body", "prefix-"), "body");
  EXPECT_EQ(trimSuffix("a.torrent.torrent", ".torrent"), "a.torrent");  // one suffix only
  // Characters leave from the right while they are in the set, in whatever order they stand: "//",
  // "..", "/" go and "b" stops it.
  EXPECT_EQ(trimRight("a.b/..//", "./"), "a.b");
  EXPECT_EQ(trimRight("////", "/"), "");
  EXPECT_EQ(trimLeft("  -x- ", " -"), "x- ");
  EXPECT_EQ(trimRight("x«»»", "»«"), "x");  // non-ASCII cutset works by character
  EXPECT_EQ(trimRight("x\xc2\xbb", "\xbb"), "x\xc2\xbb");  // not by byte
  EXPECT_EQ(trimLeft("abc", ""), "abc");
}

TEST(Strings, ReplaceJoinContains) {
  EXPECT_EQ(replaceAll("a.b.c", ".", "::"), "a::b::c");
  // A match is consumed whole: "aa" at 0 becomes "b", the search goes on at 2, and the single "a"
  // left there cannot match.
  EXPECT_EQ(replaceAll("aaa", "aa", "b"), "ba");
  // Two characters have three gaps, counting both ends, hence three dashes.
  EXPECT_EQ(replaceAll("ab", "", "-"), "-a-b-");
  EXPECT_EQ(replaceAll("é", "", "-"), "-é-");
  EXPECT_EQ(join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join(std::vector<std::string>{}, ","), "");
  EXPECT_EQ(join(std::vector<std::string_view>{"x"}, ","), "x");
  EXPECT_TRUE(contains("hello", "ell"));
  EXPECT_TRUE(contains("hello", ""));
  EXPECT_FALSE(contains("hello", "L"));
}

TEST(Strings, TrimSpaceOnlySpaceAndFieldsMixed) {
  EXPECT_EQ(trimSpace("\u3000\u00a0 \u2029"), "");
  // The last two bytes are the start of a cut-off sequence such as U+2029. They are not white
  // space, so they must survive as a field of their own.
  EXPECT_EQ(owned(fields("\u3000a\u00a0\u00a0b \xe2\x80")), (std::vector<std::string>{"a", "b", "\xe2\x80"}));
}

}  // namespace
}  // namespace tq::text
