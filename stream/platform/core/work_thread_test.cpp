#include "platform/core/work_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/core/oneshot.h"
#include "platform/testing/eventually.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/thread_starts.h"

namespace tq {
namespace {

// A thread whose body ends before it serves (here it fails at its very
// start, once work waits for it) fails that work instead of leaving its
// caller waiting, and no longer counts as running: the next run starts a
// thread of its own, and the destructor does not wait for one that has gone.
TEST(WorkThread, AThreadThatEndsBeforeItServesFailsItsWorkAndAnotherIsStarted) {
  struct Shared {
    OneShot letGo;
    std::atomic<int> bodies{0};
    std::atomic<bool> ran{false}, failed{false}, returned{false};
  };
  auto shared = std::make_shared<Shared>();
  tq::testing::LogCapture log;
  tq::testing::ThreadBodyHook firstBodyFails([shared] {
    if (shared->bodies++ != 0) return;
    shared->letGo.wait();
    throw std::runtime_error("the body failed");
  });
  auto thread = std::make_unique<WorkThread>("ends early");
  std::thread caller([shared, t = thread.get()] {
    try {
      t->run([&] { shared->ran = true; });
    } catch (const std::runtime_error&) {
      shared->failed = true;
    }
    shared->returned = true;
  });
  ASSERT_TRUE(tq::testing::eventually([&] { return thread->working(); }));
  shared->letGo.fire();
  if (!tq::testing::eventually([&] { return shared->returned.load(); })) {
    // Left behind, so that the test fails instead of hanging on them.
    caller.detach();
    (void)thread.release();
    FAIL() << "the work handed to a thread that ended is waited for for ever";
  }
  caller.join();
  EXPECT_TRUE(shared->failed);
  EXPECT_FALSE(shared->ran);
  EXPECT_FALSE(thread->started());
  EXPECT_TRUE(log.waitFor("ends early: panic: the body failed"));

  std::thread::id ranOn;
  thread->run([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_NE(ranOn, std::thread::id());
  EXPECT_NE(ranOn, std::this_thread::get_id()) << "the next run has a thread of its own";
  EXPECT_EQ(shared->bodies.load(), 2);
  thread.reset();
}

}  // namespace
}  // namespace tq
