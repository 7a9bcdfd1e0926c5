#include "platform/sys/heap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tq {
namespace {

// A burst of asks while a pass runs costs one more pass, made by the thread
// already making them; the others return at once.
TEST(HeapGiveBack, AsksDuringAPassMakeOneMorePass) {
  std::mutex mu;
  std::condition_variable cv;
  bool inFirst = false, release = false;
  std::atomic<int> passes{0};
  HeapGiveBack heap([&] {
    if (passes.fetch_add(1) != 0) return;
    std::unique_lock lock(mu);
    inFirst = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  std::thread first([&] { heap.ask(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inFirst; });
  }
  std::vector<std::thread> others;
  for (int i = 0; i < 8; ++i) others.emplace_back([&] { heap.ask(); });
  for (auto& t : others) t.join();  // none waits for the pass in progress
  EXPECT_EQ(passes.load(), 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(passes.load(), 2);
  heap.ask();
  EXPECT_EQ(passes.load(), 3);
}

}  // namespace
}  // namespace tq
