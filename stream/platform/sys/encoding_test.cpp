/*
 * Runs the hex and unpadded URL-safe Base64 functions against recorded vectors, then against a
 * round trip of their own output. Each vector test picks its cases by function name from one file,
 * and the two decoders share a helper that handles expected errors and expected bytes alike.
 */
#include "platform/sys/encoding.h"

#include <gtest/gtest.h>

#include "platform/testing/vectors.h"

namespace tq {
namespace {

using testvec::bytesOf;
using testvec::loadCases;

// Takes the decoder as a callable and compares bytes only for cases that expect success.
template <class Decode>
void checkDecodeCases(const char* fn, Decode decode) {
  auto cases = loadCases("encodings.jsonl", fn);
  // A function name that matches nothing would otherwise pass without checking a single case.
  ASSERT_FALSE(cases.empty()) << fn;
  for (const auto& c : cases) {
    auto got = decode(bytesOf(c.in()));
    if (c.err()) {
      EXPECT_FALSE(got.has_value()) << c.where();
    } else {
      ASSERT_TRUE(got.has_value()) << c.where() << ": " << got.error().text();
      EXPECT_EQ(*got, bytesOf(c.out())) << c.where();
    }
  }
}

TEST(EncodingVectors, Base64UrlEncode) {
  auto cases = loadCases("encodings.jsonl", "base64.RawURLEncoding.EncodeToString");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) EXPECT_EQ(base64UrlEncode(bytesOf(c.in())), c.outText()) << c.where();
}

TEST(EncodingVectors, Base64UrlDecode) {
  checkDecodeCases("base64.RawURLEncoding.DecodeString", [](const std::string& s) { return base64UrlDecode(s); });
}

TEST(EncodingVectors, HexEncode) {
  auto cases = loadCases("encodings.jsonl", "hex.EncodeToString");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) EXPECT_EQ(hexEncode(bytesOf(c.in())), c.outText()) << c.where();
}

TEST(EncodingVectors, HexDecode) {
  checkDecodeCases("hex.DecodeString", [](const std::string& s) { return hexDecode(s); });
}

TEST(Encoding, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Takes suffixes of 0, 37, 74 and so on up to 222 bytes. As 37 leaves 1 when divided by 3, the
  // lengths cover each possible size of the last Base64 group.
  for (size_t len = 0; len <= all.size(); len += 37) {
    const std::string part = all.substr(256 - len);
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(part)).value(), part) << len;
    EXPECT_EQ(hexDecode(hexEncode(part)).value(), part) << len;
  }
  // A 24-byte secret is 32 characters with no padding.
  EXPECT_EQ(base64UrlEncode(std::string(24, '\xff')).size(), 32u);
}

}  // namespace
}  // namespace tq
