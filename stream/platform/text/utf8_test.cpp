/*
 * Decodes each sample forwards with utf8Next and backwards with utf8Prev and expects the same
 * runes, with runeCount agreeing on their number. A second test covers validation and encoding,
 * including values that have no encoding of their own.
 */
#include "platform/text/utf8.h"

#include <gtest/gtest.h>

#include <vector>

namespace tq::text {
namespace {

// The loop has no step of its own: it ends only because utf8Next moves i forward by at least one
// byte.
std::vector<char32_t> decodeAll(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) out.push_back(utf8Next(s, i));
  return out;
}

// Runes arrive last to first, so each goes in at the front to restore text order.
std::vector<char32_t> decodeBackwards(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t end = s.size(); end > 0;) out.insert(out.begin(), utf8Prev(s, end));
  return out;
}

TEST(Utf8, EveryBadByteIsOneReplacement) {
  constexpr char32_t R = kReplacementChar;
  struct Case {
    std::string_view in;
    std::vector<char32_t> want;
  };
  // For ED A0 80 the lead ED allows a second byte up to 9F, so A0 is refused; A0 and 80 then fail
  // as leads, giving three replacements. The NUL case passes its length because a view built from
  // a plain literal would end at the NUL.
  const Case cases[] = {
      {"a\xc3\xa9z", {'a', 0xE9, 'z'}},
      {"\xf0\x9f\x98\x80", {0x1F600}},
      {"\xe2\x82", {R, R}},                  // truncated: one per byte
      {"\xf0\x9f\x98", {R, R, R}},
      {"\xed\xa0\x80", {R, R, R}},           // encoded surrogate
      {"\xf4\x90\x80\x80", {R, R, R, R}},    // above U+10FFFF
      {"\xc0\x80", {R, R}},                  // overlong
      {"\xe0\x9f\xbf", {R, R, R}},           // overlong three-byte form
      {"\x80x", {R, 'x'}},
      {"\xc3(", {R, '('}},
      {"\xef\xbf\xbd", {R}},                 // a real U+FFFD
      {std::string_view("\0", 1), {0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeAll(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(decodeBackwards(c.in), c.want) << "backwards " << testing::PrintToString(c.in);
    EXPECT_EQ(runeCount(c.in), c.want.size());
  }
}

TEST(Utf8, ValidityAndEncoding) {
  EXPECT_TRUE(validUtf8(""));
  EXPECT_TRUE(validUtf8("café 😀"));
  EXPECT_FALSE(validUtf8("caf\xe9"));
  EXPECT_FALSE(validUtf8("\xed\xbf\xbf"));

  std::string out;
  for (char32_t r : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) {
    utf8Append(out, r);
  }
  EXPECT_EQ(out, "a\u00e9\u20ac\U0001F600\uFFFD\uFFFD");
  EXPECT_EQ(runeLen('a'), 1u);
  EXPECT_EQ(runeLen(0x10FFFF), 4u);
  // A surrogate is written as U+FFFD, which takes three bytes.
  EXPECT_EQ(runeLen(0xD800), 3u);
}

}  // namespace
}  // namespace tq::text
