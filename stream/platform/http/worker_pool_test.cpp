#include "platform/http/worker_pool.h"

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <new>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "platform/core/oneshot.h"
#include "platform/testing/eventually.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/thread_starts.h"

namespace tq::http {
namespace {

using namespace std::chrono_literals;

using tq::testing::eventually;

// Runs n tasks on pool that each count themselves in `started` and then
// hold their thread until `release` fires.
void runHeld(WorkerPool& pool, int n, std::atomic<int>& started, OneShot& release) {
  for (int i = 0; i < n; ++i) {
    pool.run([&] {
      ++started;
      (void)release.waitUntil(std::chrono::steady_clock::now() + 20s);
    });
  }
}

TEST(WorkerPool, OneTaskAfterAnotherReusesTheIdleThread) {
  WorkerPool pool;
  std::thread::id first, second;
  OneShot a, b;
  pool.run([&] {
    first = std::this_thread::get_id();
    a.fire();
  });
  ASSERT_TRUE(a.waitUntil(std::chrono::steady_clock::now() + 10s));
  ASSERT_TRUE(eventually([&] { return pool.idle() == 1; }));
  pool.run([&] {
    second = std::this_thread::get_id();
    b.fire();
  });
  ASSERT_TRUE(b.waitUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(first, second);
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(WorkerPool, BlockedTasksNeverWaitForEachOtherAndIdleThreadsAreCapped) {
  WorkerPool pool(2);
  constexpr int kTasks = 6;
  std::atomic<int> started{0};
  OneShot release;
  runHeld(pool, kTasks, started, release);
  // Every task runs at once, each on a thread of its own.
  ASSERT_TRUE(eventually([&] { return started == kTasks; }));
  EXPECT_EQ(pool.threads(), static_cast<size_t>(kTasks));
  release.fire();
  // At rest only the idle threads the pool keeps are left.
  EXPECT_TRUE(eventually([&] { return pool.threads() == 2 && pool.idle() == 2; }));
  // And they take the next tasks.
  std::atomic<int> more{0};
  for (int i = 0; i < 2; ++i) pool.run([&] { ++more; });
  EXPECT_TRUE(eventually([&] { return more == 2 && pool.idle() == 2; }));
  EXPECT_EQ(pool.threads(), 2u);
}

// A burst of tasks leaves no crowd of idle threads behind: with a linger,
// each ends once it has had no work for that long, and the next task still
// gets a thread.
TEST(WorkerPool, IdleThreadsEndAfterTheirLinger) {
  WorkerPool pool(64, 20ms);
  constexpr int kTasks = 8;
  std::atomic<int> started{0};
  OneShot release;
  runHeld(pool, kTasks, started, release);
  ASSERT_TRUE(eventually([&] { return started == kTasks; }));
  release.fire();
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0 && pool.idle() == 0; }));
  OneShot ran;
  pool.run([&] { ran.fire(); });
  EXPECT_TRUE(ran.waitUntil(std::chrono::steady_clock::now() + 10s));
}

// Counts the thread-local clean-ups that have run, as a library such as
// OpenSSL registers them: they run at the very end of a thread.
std::atomic<int> cleanedUp{0};
void countCleanUp(void*) { ++cleanedUp; }

TEST(WorkerPool, EveryThreadHasEndedWhenThePoolIsGone) {
  pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key, countCleanUp), 0);
  cleanedUp = 0;
  constexpr int kTasks = 3;
  {
    WorkerPool pool(1);  // two of the three threads end on their own
    std::atomic<int> started{0};
    OneShot release;
    for (int i = 0; i < kTasks; ++i) {
      pool.run([&] {
        (void)pthread_setspecific(key, &started);
        ++started;
        (void)release.waitUntil(std::chrono::steady_clock::now() + 20s);
      });
    }
    ASSERT_TRUE(eventually([&] { return started == kTasks; }));
    release.fire();
    ASSERT_TRUE(eventually([&] { return pool.threads() == 1 && pool.idle() == 1; }));
  }
  // Not eventually: the pool's end waits for its threads' ends.
  EXPECT_EQ(cleanedUp, kTasks);
  pthread_key_delete(key);
}

// A task whose thread cannot start is neither thrown back at the caller nor
// lost: it runs on the next thread that comes free, either the busy one
// finishing or one started for a later task once starts work again.
TEST(WorkerPool, ATaskWithoutAThreadRunsOnTheNextThreadThatComesFree) {
  enum class Freed { byTheBusyThread, byALaterTask };
  for (Freed freed : {Freed::byTheBusyThread, Freed::byALaterTask}) {
    SCOPED_TRACE(freed == Freed::byTheBusyThread ? "busy thread" : "later task");
    const auto soon = [] { return std::chrono::steady_clock::now() + 10s; };
    tq::testing::LogCapture logs;
    OneShot busyStarted, release, waitedRan, laterRan;
    std::thread::id busy, waited;
    WorkerPool pool;
    pool.run([&] {
      busy = std::this_thread::get_id();
      busyStarted.fire();
      (void)release.waitUntil(std::chrono::steady_clock::now() + 20s);
    });
    ASSERT_TRUE(busyStarted.waitUntil(soon()));
    {
      tq::testing::RefuseThreadStarts refuse(0, tq::detail::StartKind::handler);
      pool.run([&] {
        waited = std::this_thread::get_id();
        waitedRan.fire();
      });
      EXPECT_EQ(refuse.refused(), 1u);
      EXPECT_EQ(pool.threads(), 1u);
      EXPECT_EQ(pool.idle(), 0u);
      EXPECT_FALSE(waitedRan.waitUntil(std::chrono::steady_clock::now() + 50ms));
    }
    EXPECT_TRUE(logs.waitFor("http: worker: cannot start a thread (thread start refused: ", 1s));
    if (freed == Freed::byTheBusyThread) {
      release.fire();
      ASSERT_TRUE(waitedRan.waitUntil(soon()));
      EXPECT_EQ(waited, busy);
      EXPECT_TRUE(eventually([&] { return pool.threads() == 1 && pool.idle() == 1; }));
    } else {
      // The busy thread stays busy: the later task's start brings a thread
      // for the waiting task too.
      pool.run([&] { laterRan.fire(); });
      ASSERT_TRUE(waitedRan.waitUntil(soon()));
      ASSERT_TRUE(laterRan.waitUntil(soon()));
      EXPECT_NE(waited, busy);
      EXPECT_TRUE(eventually([&] { return pool.threads() == 3 && pool.idle() == 2; }));
      release.fire();
    }
  }
}

// A task left without a thread is named by run(), and its owner can take it
// back until a thread takes it: a withdrawn task never runs, and what it
// held is let go at once.
TEST(WorkerPool, AWaitingTaskCanBeWithdrawnUntilAThreadTakesIt) {
  const auto soon = [] { return std::chrono::steady_clock::now() + 10s; };
  WorkerPool pool;
  OneShot busyStarted, release;
  std::atomic<int> ran{0};
  const uint64_t busy = pool.run([&] {
    busyStarted.fire();
    (void)release.waitUntil(std::chrono::steady_clock::now() + 20s);
  });
  ASSERT_TRUE(busyStarted.waitUntil(soon()));
  EXPECT_FALSE(pool.withdraw(busy)) << "its thread has taken it";
  auto held = std::make_shared<int>(0);
  uint64_t withdrawn = 0, kept = 0;
  {
    tq::testing::RefuseThreadStarts refuse(0, tq::detail::StartKind::handler);
    withdrawn = pool.run([&ran, held] { ran += 1; });
    kept = pool.run([&ran] { ran += 10; });
  }
  EXPECT_NE(withdrawn, 0u);
  EXPECT_NE(kept, 0u);
  EXPECT_NE(withdrawn, kept);
  EXPECT_TRUE(pool.withdraw(withdrawn));
  EXPECT_EQ(held.use_count(), 1) << "the withdrawn task is destroyed";
  EXPECT_FALSE(pool.withdraw(withdrawn));
  EXPECT_FALSE(pool.withdraw(0));
  release.fire();
  ASSERT_TRUE(eventually([&] { return ran == 10 && pool.idle() == 1; }));
  EXPECT_FALSE(pool.withdraw(kept)) << "a thread has taken it";
  EXPECT_EQ(ran, 10);
  EXPECT_EQ(pool.run([] {}), 0u) << "a task handed to an idle thread has nothing to withdraw";
}

// Threads take the oldest waiting task. When two starts overlap and the
// earlier task's fails while the later one's works, the new thread runs the earlier
// task, and the later one is left waiting: it must be named too, or nothing
// would answer for it while every thread stays busy.
TEST(WorkerPool, ATaskWhoseThreadAnOlderTaskTookIsNamedToo) {
  WorkerPool pool;
  OneShot secondStarting, release;
  std::atomic<int> starts{0}, earlierRan{0}, laterRan{0};
  uint64_t earlier = 0, later = 0;
  {
    tq::testing::ThreadStartHook hook(tq::detail::StartKind::handler, [&] {
      if (++starts > 1) return secondStarting.fire();
      (void)secondStarting.waitUntil(std::chrono::steady_clock::now() + 10s);
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
    });
    std::thread first([&] {
      earlier = pool.run([&] {
        ++earlierRan;
        (void)release.waitUntil(std::chrono::steady_clock::now() + 20s);
      });
    });
    ASSERT_TRUE(eventually([&] { return starts == 1; }));
    later = pool.run([&] { ++laterRan; });
    first.join();
  }
  ASSERT_TRUE(eventually([&] { return earlierRan == 1; })) << "the new thread runs the earlier task";
  EXPECT_NE(earlier, 0u);
  EXPECT_NE(later, 0u);
  EXPECT_TRUE(pool.withdraw(later)) << "the later task still waits, and can be taken back";
  EXPECT_EQ(pool.threads(), 1u) << "the failed start is not counted";
  release.fire();
  EXPECT_TRUE(eventually([&] { return pool.idle() == 1; }));
  EXPECT_EQ(laterRan, 0);
}

// A start that fails with no memory for the thread is a refused start like
// any other: run() throws nothing, the task waits, and the counts stay
// right for the next start, which brings a thread for it too.
TEST(WorkerPool, AStartThatFailsWithAnyExceptionLeavesTheTaskWaiting) {
  WorkerPool pool;
  std::atomic<int> ran{0};
  uint64_t waiting = 0;
  {
    tq::testing::ThreadStartHook hook(tq::detail::StartKind::handler, [] { throw std::bad_alloc(); });
    EXPECT_NO_THROW(waiting = pool.run([&] { ++ran; }));
  }
  EXPECT_NE(waiting, 0u);
  EXPECT_EQ(pool.threads(), 0u);
  pool.run([&] { ++ran; });
  EXPECT_TRUE(eventually([&] { return ran == 2; }));
  EXPECT_TRUE(eventually([&] { return pool.threads() == 2 && pool.idle() == 2; }));
}

}  // namespace
}  // namespace tq::http
