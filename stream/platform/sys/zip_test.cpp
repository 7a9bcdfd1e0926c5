#include "platform/sys/zip.h"

#include <gtest/gtest.h>

#include "platform/sys/zip_test_support.h"

namespace tq {
namespace {

using tq::testing::buildZip;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

TEST(ZipArchiveTest, ListsMembersInArchiveOrder) {
  auto zip = ZipArchive::open(buildZip({{"b.rom", "bee"}, {"docs/", ""}, {"docs/a.txt", "hello"}, {"empty", ""}}));
  ASSERT_TRUE(zip) << zip.error().text();
  const auto& m = zip->members();
  ASSERT_EQ(m.size(), 4u);
  struct Want {
    std::string name;
    uint64_t size;
    bool dir;
  } want[] = {{"b.rom", 3, false}, {"docs/", 0, true}, {"docs/a.txt", 5, false}, {"empty", 0, false}};
  for (size_t i = 0; i < m.size(); ++i) {
    EXPECT_EQ(m[i].index, i);
    EXPECT_EQ(m[i].name, want[i].name);
    EXPECT_EQ(m[i].size, want[i].size);
    EXPECT_EQ(m[i].isDir(), want[i].dir);
  }
}

TEST(ZipArchiveTest, ReadsAMemberUpToItsCap) {
  const std::string big = pattern(70000);  // spans several read chunks
  auto zip = ZipArchive::open(buildZip({{"big.bin", big}, {"zeros", std::string(3 << 20, '\0')}, {"none", ""}}));
  ASSERT_TRUE(zip) << zip.error().text();
  struct Case {
    uint64_t index;
    uint64_t cap;
    bool ok;
    std::string want;
  } cases[] = {
      {0, 70000, true, big},        // exactly at the cap
      {0, UINT64_MAX, true, big},   // no cap
      {0, 69999, false, ""},        // one byte over
      {1, 2 << 20, false, ""},      // a highly compressed member still stops at the cap
      {2, 0, true, ""},             // an empty member fits a zero cap
      {9, 100, false, ""},          // no such member
  };
  for (const auto& c : cases) {
    auto got = zip->read(c.index, c.cap);
    ASSERT_EQ(got.has_value(), c.ok) << c.index << "/" << c.cap;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.index;
    } else if (c.index < 3) {
      EXPECT_TRUE(got.error().is(kZipMemberTooLarge)) << got.error().text();
    } else {
      EXPECT_FALSE(got.error().is(kZipMemberTooLarge));
    }
  }
}

TEST(ZipArchiveTest, RefusesBytesThatAreNoArchive) {
  const std::string good = buildZip({{"a", pattern(5000)}});
  struct Case {
    std::string name;
    std::string bytes;
    bool notZip;  // else some other error
  } cases[] = {
      {"empty", "", true},
      {"text", "just some firmware bytes, not an archive at all", true},
      {"cut short", good.substr(0, good.size() / 2), true},
  };
  for (const auto& c : cases) {
    auto zip = ZipArchive::open(c.bytes);
    ASSERT_FALSE(zip) << c.name;
    EXPECT_EQ(zip.error().is(kNotZip), c.notZip) << c.name << ": " << zip.error().text();
  }
}

TEST(ZipArchiveTest, CorruptedMemberDataFailsTheRead) {
  const std::string data(4096, 'x');
  std::string bytes = buildZip({{"a.bin", data}});
  // Flip bytes inside the compressed data, which starts after the local
  // header (30 bytes, then the name and the extra field): the directory still
  // parses, the data no longer inflates to its checksum.
  ASSERT_GT(bytes.size(), 30u);
  auto u16 = [&](size_t at) { return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8; };
  const size_t start = 30 + u16(26) + u16(28);
  for (size_t i = start; i < start + 4; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
  auto zip = ZipArchive::open(bytes);
  ASSERT_TRUE(zip) << zip.error().text();
  auto got = zip->read(0, 1 << 20);
  EXPECT_FALSE(got);
}

TEST(ZipArchiveTest, SurvivesAMove) {
  auto zip = ZipArchive::open(buildZip({{"a", "alpha"}}));
  ASSERT_TRUE(zip);
  ZipArchive moved = std::move(*zip);
  auto got = moved.read(0, 10);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "alpha");
}

}  // namespace
}  // namespace tq
