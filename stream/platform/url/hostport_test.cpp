/*
 * Checks address splitting and joining against recorded cases from url.jsonl and by joining and
 * splitting again. It also holds the table for cleanPath, which comes from path.h.
 */
#include "platform/url/hostport.h"

#include <gtest/gtest.h>

#include "platform/testing/vectors.h"
#include "platform/url/path.h"

namespace tq::url {
namespace {

using testvec::bytesOf;
using testvec::loadCases;

TEST(HostPortVectors, SplitAndJoin) {
  for (const auto& c : loadCases("url.jsonl", "net.SplitHostPort")) {
    auto got = splitHostPort(bytesOf(c.in()));
    if (c.err()) {
      EXPECT_FALSE(got.has_value()) << c.where();
      continue;
    }
    // Stops the test on an error, since the lines below read the pair.
    ASSERT_TRUE(got.has_value()) << c.where();
    EXPECT_EQ(got->first, bytesOf(c.out().as_array()[0])) << c.where();
    EXPECT_EQ(got->second, bytesOf(c.out().as_array()[1])) << c.where();
  }
  for (const auto& c : loadCases("url.jsonl", "net.JoinHostPort")) {
    const auto& in = c.in().as_array();
    EXPECT_EQ(joinHostPort(bytesOf(in[0]), bytesOf(in[1])), bytesOf(c.out())) << c.where();
  }
}

TEST(HostPort, SplitUndoesJoin) {
  // The empty host joins to ":8080" and must come back empty; the "%" in a zone is kept as it is.
  for (const char* host : {"example.com", "127.0.0.1", "::1", "fe80::1%eth0", ""}) {
    auto got = splitHostPort(joinHostPort(host, "8080"));
    ASSERT_TRUE(got.has_value()) << host;
    EXPECT_EQ(got->first, host);
    EXPECT_EQ(got->second, "8080");
  }
  EXPECT_FALSE(splitHostPort("[::1").has_value());
  // Has no opening bracket, so it passes the colon checks and fails on the stray "]".
  EXPECT_FALSE(splitHostPort("a]:80").has_value());
  EXPECT_FALSE(splitHostPort("[a]b:80").has_value());
}

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // ".." removes the name before it. At the root it has nothing to remove and vanishes, but a
  // relative path keeps it: "a/../.." gives "..". Names that merely contain dots, such as "..b",
  // are ordinary.
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"/abc/", "/abc"},
      {"a//b///c", "a/b/c"},
      {"/./a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/../../..", "/"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"../../a/b/..", "../../a"},
      {"a/..", "."},
      {"./", "."},
      {"//api//v1/", "/api/v1"},
      {"/a/..b/c..", "/a/..b/c.."},
      {"/%2e%2e/x", "/%2e%2e/x"},  // lexical only: escapes are not decoded
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tq::url
