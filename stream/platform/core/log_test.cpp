/*
 * Checks the logger through a sink that collects lines in a vector, and its fatal exit through a
 * child process. The vector needs no lock of its own: the sink is called under the logger's lock,
 * and the tests read only after joining their threads.
 */
#include "platform/core/log.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tq {
namespace {

// "2006/01/02 15:04:05 " in digits, then the rest.
bool hasTimePrefix(const std::string& l) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (l.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // A 'd' in the shape stands for one digit and other characters for themselves. The shape is 20
    // characters long, hence the substr(20) in the tests.
    if (shape[i] == 'd' ? !(l[i] >= '0' && l[i] <= '9') : l[i] != shape[i]) return false;
  }
  return true;
}

void collect(std::string_view line, void* arg) { static_cast<std::vector<std::string>*>(arg)->emplace_back(line); }

class Logger : public ::testing::Test {
 protected:
  void SetUp() override { setLogSink(&collect, &lines_); }
  // Unset before lines_ is destroyed, or the logger would keep a pointer to a dead vector.
  void TearDown() override { setLogSink(nullptr, nullptr); }
  std::vector<std::string> lines_;
};

TEST_F(Logger, PrefixesTheLocalTimeAndEndsTheLine) {
  logLine("hello");
  logf("ttl {}", "45m0s");
  logLine("already ended\n");
  logLine("");
  ASSERT_EQ(lines_.size(), 4u);
  for (const auto& l : lines_) EXPECT_TRUE(hasTimePrefix(l)) << l;
  EXPECT_EQ(lines_[0].substr(20), "hello\n");
  EXPECT_EQ(lines_[1].substr(20), "ttl 45m0s\n");
  EXPECT_EQ(lines_[2].substr(20), "already ended\n");  // no second line feed
  EXPECT_EQ(lines_[3].substr(20), "\n");
}

TEST_F(Logger, LinesFromManyThreadsStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) logf("thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines_.size(), 200u);
  std::vector<int> seen(4, 0);
  for (const auto& l : lines_) {
    ASSERT_TRUE(hasTimePrefix(l)) << l;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.c_str() + 20, "thread %d line %d", &t, &i), 2) << l;
    ASSERT_TRUE(t >= 0 && t < 4) << l;
    EXPECT_EQ(l.substr(20), fmt::format("thread {} line {}\n", t, i));
    // seen[t] is the next number due from thread t: 0, then 1, up to 49. Lines of different
    // threads may mix freely.
    EXPECT_EQ(i, seen[static_cast<size_t>(t)]++) << l;  // each thread's lines in its order
  }
}

TEST(LoggerFatal, LogsThenExitsWithStatusOne) {
  EXPECT_EXIT(fatalf("library: {}", "broken"), ::testing::ExitedWithCode(1), "library: broken\n");
}

}  // namespace
}  // namespace tq
