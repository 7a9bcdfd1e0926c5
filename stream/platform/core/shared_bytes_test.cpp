#include "platform/core/shared_bytes.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

namespace tq {
namespace {

// A rendering grown by appending can hold nearly twice its size; held for a
// client that reads nothing, that spare room would be held too.
TEST(SharedBytes, AStringKeepsNoSpareRoomOfItsGrowth) {
  struct Case {
    const char* what;
    size_t size;
    bool reserveTwice;
  };
  const Case cases[] = {
      {"grown by appending", 2'500'000, false},
      {"reserved for twice its size", 2'500'000, true},
      {"small", 100, true},
      {"empty", 0, false},
  };
  for (const Case& c : cases) {
    std::string grown;
    if (c.reserveTwice) grown.reserve(2 * c.size);
    for (size_t i = 0; i < c.size; ++i) grown.push_back(static_cast<char>('a' + i % 26));
    const std::string expected = grown;
    const SharedBytes owned = shareBytes(std::move(grown));
    EXPECT_EQ(*owned, expected) << c.what;
    // The block the bytes are kept in (past what a string keeps inside).
    if (c.size > 15) {
      EXPECT_LE(::malloc_usable_size(const_cast<char*>(owned->data())), c.size + c.size / 8 + 64) << c.what;
    }
  }
}

TEST(SharedBytes, PagesAndSharedStringsAreKeptWithoutACopy) {
  PageBuffer pages;
  ASSERT_TRUE(pages.append("on pages"));
  const char* where = pages.view().data();
  const SharedBytes fromPages = shareBytes(std::move(pages));
  EXPECT_EQ(*fromPages, "on pages");
  EXPECT_EQ(fromPages->data(), where);

  auto text = std::make_shared<const std::string>(100, 'x');
  const SharedBytes fromShared = shareBytes(text);
  EXPECT_EQ(fromShared->data(), text->data());
  text.reset();
  EXPECT_EQ(*fromShared, std::string(100, 'x'));  // still kept by the shared bytes
  EXPECT_EQ(shareBytes(std::shared_ptr<const std::string>()), nullptr);
}

}  // namespace
}  // namespace tq
