/*
 * Checks percent-encoding against recorded cases from url.jsonl, then with round trips over all
 * 256 byte values and hand-written cases for the sets of single components. Failures are only
 * checked to be failures; the error text is not compared.
 */
#include "platform/url/escape.h"

#include <gtest/gtest.h>

#include "platform/testing/vectors.h"

namespace tq::url {
namespace {

using testvec::bytesOf;
using testvec::loadCases;

TEST(EscapeVectors, QueryAndPathEscape) {
  for (const auto& c : loadCases("url.jsonl", "url.QueryEscape")) {
    EXPECT_EQ(queryEscape(bytesOf(c.in())), bytesOf(c.out())) << c.where();
  }
  for (const auto& c : loadCases("url.jsonl", "url.PathEscape")) {
    EXPECT_EQ(pathEscape(bytesOf(c.in())), bytesOf(c.out())) << c.where();
  }
}

TEST(EscapeVectors, QueryAndPathUnescape) {
  for (const char* fn : {"url.QueryUnescape", "url.PathUnescape"}) {
    const bool query = std::string_view(fn) == "url.QueryUnescape";
    for (const auto& c : loadCases("url.jsonl", fn)) {
      const std::string in = bytesOf(c.in());
      auto got = query ? queryUnescape(in) : pathUnescape(in);
      if (c.err()) {
        // The streamed text is evaluated only when the check fails, which is when got holds a
        // value that can be read.
        EXPECT_FALSE(got.has_value()) << c.where() << " gave " << *got;
      } else {
        // ASSERT leaves the test on an error, so the line below never reads a missing value.
        ASSERT_TRUE(got.has_value()) << c.where() << ": " << got.error().text();
        EXPECT_EQ(*got, bytesOf(c.out())) << c.where();
      }
    }
  }
}

TEST(Escape, RoundTripsEveryByte) {
  std::string all;
  // The counter is an int because an unsigned char would wrap to 0 and never reach 256.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(queryUnescape(queryEscape(all)), all);
  EXPECT_EQ(pathUnescape(pathEscape(all)), all);
  // Host and zone cannot be in this list: escape writes "|" as "%7C", which unescape refuses in
  // both.
  for (auto mode : {Component::path, Component::userPassword, Component::fragment}) {
    EXPECT_EQ(unescape(escape(all, mode), mode), all);
  }
}

TEST(Escape, HostRules) {
  // Only non-ASCII bytes may be escaped in a host, plus %25 for a zone.
  EXPECT_EQ(unescape("ho%C3%A9st", Component::host), "hoést");
  // "%41" is the letter A, which a host has to write directly.
  EXPECT_FALSE(unescape("ho%41st", Component::host).has_value());
  EXPECT_EQ(unescape("fe80::1%25eth0", Component::host), "fe80::1%eth0");
  EXPECT_FALSE(unescape("a b", Component::host).has_value());
  EXPECT_FALSE(unescape("a|b", Component::host).has_value());
  EXPECT_EQ(unescape("a<b>\"c", Component::host), "a<b>\"c");
  // A zone may escape a space (as Windows names interfaces) but not "/".
  EXPECT_EQ(unescape("%25Local%20Area", Component::zone), "%Local Area");
  // "%2F" decodes to "/", which is not a host character, so the zone is refused although the
  // escape is well formed.
  EXPECT_FALSE(unescape("%25a%2Fb", Component::zone).has_value());
  EXPECT_EQ(escape("例", Component::host), "%E4%BE%8B");
  EXPECT_EQ(escape("[::1]:80", Component::host), "[::1]:80");
}

TEST(Escape, FragmentAndUserinfoSets) {
  EXPECT_EQ(escape("a/b?c!()*#", Component::fragment), "a/b?c!()*%23");
  EXPECT_EQ(escape("p@ss:w/rd?", Component::userPassword), "p%40ss%3Aw%2Frd%3F");
  // A whole path keeps ";", where a path segment would write it as "%3B".
  EXPECT_EQ(escape("a?b;c", Component::path), "a%3Fb;c");
}

}  // namespace
}  // namespace tq::url
