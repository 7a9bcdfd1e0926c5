#include "platform/core/page_buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace tq {
namespace {

// The process's resident bytes, from /proc/self/statm.
size_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, pages = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &pages);
  std::fclose(f);
  return got == 2 ? pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

TEST(PageBuffer, HoldsWhatWasAppendedInOrderAcrossItsGrowth) {
  struct Case {
    const char* name;
    size_t piece;
    size_t pieces;
  };
  const std::vector<Case> cases = {
      {"nothing", 0, 3},
      {"one byte", 1, 1},
      {"small pieces past the first mapping", 1000, 200},
      {"one piece larger than any doubling", 3 << 20, 1},
      {"pipe-sized pieces to megabytes", 65536, 90},
  };
  for (const Case& c : cases) {
    PageBuffer buffer;
    std::string want;
    for (size_t i = 0; i < c.pieces; ++i) {
      const std::string piece(c.piece, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(buffer.append(piece)) << c.name;
      want += piece;
    }
    EXPECT_EQ(buffer.size(), want.size()) << c.name;
    EXPECT_EQ(buffer.empty(), want.empty()) << c.name;
    EXPECT_TRUE(buffer.view() == want) << c.name;
  }
}

TEST(PageBuffer, AMoveTakesTheBytesAndLeavesTheSourceEmpty) {
  PageBuffer a;
  ASSERT_TRUE(a.append("first"));
  PageBuffer b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), "first");
  PageBuffer c;
  ASSERT_TRUE(c.append("second"));
  c = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c.view(), "first");
  ASSERT_TRUE(b.append("again"));
  EXPECT_EQ(b.view(), "again");
}

TEST(PageBuffer, BuffersSharingARoomHoldNoMoreThanItTogether) {
  auto room = std::make_shared<PageRoom>(100);
  PageBuffer a(room), b(room);
  ASSERT_TRUE(a.append(std::string(60, 'a')));
  EXPECT_FALSE(b.append(std::string(41, 'b')));  // past the room: nothing appended
  EXPECT_TRUE(b.empty());
  ASSERT_TRUE(b.append(std::string(40, 'b')));
  EXPECT_EQ(room->left(), 0u);
  EXPECT_FALSE(a.append("x"));
  EXPECT_EQ(a.size(), 60u);

  PageBuffer moved(std::move(a));  // the bytes keep their share of the room
  EXPECT_EQ(room->left(), 0u);
  moved = PageBuffer();  // gone: its share comes back
  EXPECT_EQ(room->left(), 60u);
  { PageBuffer gone(std::move(b)); }
  EXPECT_EQ(room->left(), 100u);
  PageBuffer again(room);
  EXPECT_TRUE(again.append(std::string(100, 'c')));
}

// Read on one thread and let go on another, as a client's handler reads a
// program's output and a build's thread lets it go: the pages are the
// system's again at once, not kept resident for the reading thread.
TEST(PageBuffer, ItsPagesGoBackAsItGoesWhateverThreadLetsItGo) {
#if defined(__SANITIZE_THREAD__)
  // Its runtime keeps a shadow of every page written, resident after the
  // page has gone.
  GTEST_SKIP() << "not under ThreadSanitizer";
#endif
  constexpr size_t kSize = 24 << 20;
  const size_t before = residentBytes();
  ASSERT_GT(before, 0u);
  PageBuffer buffer;
  std::thread reader([&] {
    const std::string piece(65536, 'x');
    for (size_t n = 0; n < kSize; n += piece.size()) {
      if (!buffer.append(piece)) return;
    }
  });
  reader.join();
  ASSERT_EQ(buffer.size(), kSize);
  const size_t full = residentBytes();
  EXPECT_GE(full, before + kSize * 3 / 4);
  buffer = PageBuffer();
  EXPECT_LE(residentBytes(), before + kSize / 4);
}

}  // namespace
}  // namespace tq
