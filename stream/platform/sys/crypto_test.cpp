/*
 * Checks the digests against published vectors, the comparison against equal, differing and
 * unequal-length texts, and the random bytes by length and by two draws that must differ. Digests
 * come back raw, so they pass through hexEncode before being compared, and a fault in that encoder
 * would fail these tests too. The last test swaps in a source that always fails.
 */
#include "platform/sys/crypto.h"

#include <set>

#include <gtest/gtest.h>

#include "platform/sys/encoding.h"

namespace tq {
namespace {

TEST(Hmac, Rfc4231Vectors) {
  struct Case {
    std::string key, data, hex;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block size is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    const std::string mac = hmacSha256(c.key, c.data);
    EXPECT_EQ(mac.size(), 32u);
    EXPECT_EQ(hexEncode(mac), c.hex) << c.data;
  }
}

TEST(Md5, Rfc1321Vectors) {
  EXPECT_EQ(hexEncode(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hexEncode(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  // The explicit length 3 matters: built from the literal alone, the string would end at the zero
  // byte and equal "a".
  EXPECT_NE(md5(std::string("a\0b", 3)), md5("a"));  // embedded zero bytes are hashed
  EXPECT_EQ(hexEncode(md5("message digest")), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("xbc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));  // a prefix is not equal
  EXPECT_FALSE(constantTimeEqual("abcd", "abc"));
  EXPECT_FALSE(constantTimeEqual("", "a"));
  EXPECT_FALSE(constantTimeEqual(std::string("a\0", 2), "a"));
}

TEST(RandomBytes, GivesTheLengthAskedForAndDiffers) {
  auto a = randomBytes(32);
  auto b = systemRandom().bytes(32);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(b->size(), 32u);
  // Two independent 32-byte draws match with probability 2^-256, so a match means the generator
  // repeats itself.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(randomBytes(0).value(), "");
}

// Consumers take a RandomSource& so tests can drive their fallback paths.
class FailingRandom final : public RandomSource {
 public:
  Result<std::string> bytes(size_t) override { return fail(Error("no entropy")); }
};

TEST(RandomSource, CanBeReplaced) {
  FailingRandom failing;
  RandomSource& source = failing;
  auto got = source.bytes(8);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "no entropy");
}

}  // namespace
}  // namespace tq
