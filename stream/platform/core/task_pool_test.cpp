#include "platform/core/task_pool.h"

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/oneshot.h"
#include "platform/testing/thread_starts.h"

namespace tq {
namespace {

// Keeps one worker of a pool busy until the end of its scope, so that what
// is submitted meanwhile waits in the queue; it lets go however the test
// ends, so a failed assertion cannot leave the pool's owner waiting.
class heldWorker {
 public:
  explicit heldWorker(TaskPool& pool) {
    auto h = pool.submit([this] {
      started_.fire();
      release_.wait();
    });
    if (!h) throw std::runtime_error("the pool refused the holding task");
    handle_ = *h;
    started_.wait();
  }
  ~heldWorker() { release(); }
  // Lets the worker go and waits until it is free.
  void release() {
    release_.fire();
    handle_.wait();
  }
  heldWorker(const heldWorker&) = delete;
  heldWorker& operator=(const heldWorker&) = delete;

 private:
  OneShot started_, release_;
  TaskHandle handle_;
};

TEST(TaskPool, NeverStartsMoreWorkersThanItsBound) {
  TaskPool pool("test pool", 3, 100);
  OneShot release;
  std::atomic<int> running{0}, peak{0}, ran{0};
  std::vector<TaskHandle> handles;
  for (int i = 0; i < 50; ++i) {
    auto h = pool.submit([&] {
      const int now = ++running;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      release.wait();
      --running;
      ++ran;
    });
    ASSERT_TRUE(h.has_value()) << h.error().text();
    handles.push_back(*h);
  }
  EXPECT_LE(pool.threads(), 3u);
  release.fire();
  for (auto& h : handles) h.wait();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_LE(peak.load(), 3 + 1) << "three workers, and the one waiter that may run a task itself";
  EXPECT_LE(pool.threads(), 3u);
}

TEST(TaskPool, AFullQueueRefusesInsteadOfBlocking) {
  TaskPool pool("test pool", 1, 2);
  heldWorker held(pool);
  std::vector<TaskHandle> queued;
  for (int i = 0; i < 2; ++i) {
    auto h = pool.submit([] {});
    ASSERT_TRUE(h.has_value()) << i;
    queued.push_back(*h);
  }
  auto refused = pool.submit([] {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(kPoolFull));
  EXPECT_EQ(pool.queued(), 2u);

  // A task a waiter ran itself frees its place at once.
  queued[0].wait();
  EXPECT_TRUE(queued[0].done());
  EXPECT_EQ(pool.queued(), 1u);
  EXPECT_TRUE(pool.submit([] {}).has_value());
  held.release();
  queued[1].wait();
}

// A worker gives its place back before the end of its task is announced: a
// caller that waited for the only task of a pool without a queue can submit
// the next one at once. Many rounds, since the window is a few instructions.
TEST(TaskPool, TheWorkerIsFreeOnceItsTaskIsSeenToEnd) {
  TaskPool pool("test pool", 1, 0);
  for (int i = 0; i < 100000; ++i) {
    auto h = pool.submit([] {});
    ASSERT_TRUE(h.has_value()) << "round " << i << ": " << h.error().text();
    // Let the worker take it; waiting would run an unclaimed task here.
    while (pool.queued() != 0) std::this_thread::yield();
    h->wait();
    EXPECT_TRUE(h->done());
  }
}

// Every worker busy with a task that waits for another task of the same
// pool: the waits run the queued tasks themselves, so nothing hangs.
TEST(TaskPool, NestedWaitsCannotExhaustThePool) {
  TaskPool pool("test pool", 2, 64);
  std::atomic<int> leaves{0};
  std::vector<TaskHandle> outer;
  for (int i = 0; i < 8; ++i) {
    auto h = pool.submit([&] {
      TaskGroup group;
      for (int j = 0; j < 3; ++j) {
        auto inner = pool.submit([&] {
          auto leaf = pool.submit([&] { ++leaves; });
          if (leaf) leaf->wait();
        });
        if (inner) group.add(*inner);
      }
    });
    ASSERT_TRUE(h.has_value());
    outer.push_back(*h);
  }
  for (auto& h : outer) h.wait();
  EXPECT_EQ(leaves.load(), 24);
}

TEST(TaskPool, AThrowingTaskEndsAndTheWorkerGoesOn) {
  TaskPool pool("test pool", 1, 4);
  auto bad = pool.submit([] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(bad.has_value());
  bad->wait();
  EXPECT_TRUE(bad->done());
  std::atomic<bool> ran{false};
  auto good = pool.submit([&] { ran = true; });
  ASSERT_TRUE(good.has_value());
  good->wait();
  EXPECT_TRUE(ran.load());
}

TEST(TaskPool, QueuedTasksStillRunAfterThePoolIsGone) {
  OneShot release;
  std::atomic<int> ran{0};
  std::vector<TaskHandle> handles;
  {
    TaskPool pool("test pool", 1, 8);
    for (int i = 0; i < 4; ++i) {
      auto h = pool.submit([&] {
        release.wait();
        ++ran;
      });
      ASSERT_TRUE(h.has_value());
      handles.push_back(*h);
    }
  }
  release.fire();
  for (auto& h : handles) h.wait();
  EXPECT_EQ(ran.load(), 4);
}

TEST(TaskGroup, WaitsForItsTasksWhenTheScopeIsLeftByAnException) {
  TaskPool pool("test pool", 2, 8);
  std::atomic<int> ran{0};
  auto body = [&] {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      if (auto h = pool.submit([&ran] { ++ran; })) group.add(*h);
    }
    throw std::runtime_error("leaving early");
  };
  EXPECT_THROW(body(), std::runtime_error);
  EXPECT_EQ(ran.load(), 4) << "every task ended before the scope's objects went";
}

// A pool whose one worker is held and whose queue takes one task: of three
// branches the first is queued and, since no worker takes it, runs on the
// caller; the second is refused and fails; the third throws and fails. The
// caller neither blocks on the held worker nor dies.
TEST(PooledFanOut, ARefusedOrThrowingBranchIsThatBranchsFailure) {
  TaskPool pool("test pool", 1, 1);
  heldWorker held(pool);
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  std::vector<std::function<Result<int>(const ContextPtr&)>> branches = {
      [&](const ContextPtr&) -> Result<int> {
        ranOn = std::this_thread::get_id();
        return 1;
      },
      [](const ContextPtr&) -> Result<int> { return 2; },
  };
  auto out = fanOut<int>(Context::background(), pool, branches, std::chrono::seconds(30));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].value(), 1);
  EXPECT_EQ(ranOn, caller);
  ASSERT_FALSE(out[1].has_value());
  EXPECT_TRUE(out[1].error().is(kPoolFull));

  // With a free pool a throwing branch fails alone.
  TaskPool free("test pool", 4, 4);
  branches.push_back([](const ContextPtr&) -> Result<int> { throw std::runtime_error("boom"); });
  out = fanOut<int>(Context::background(), free, branches, std::chrono::seconds(30));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].value(), 1);
  EXPECT_EQ(out[1].value(), 2);
  ASSERT_FALSE(out[2].has_value());
  EXPECT_NE(out[2].error().text().find("boom"), std::string::npos);
}

// Branches queued behind a full pool run one after another on the caller;
// each one's time starts when it runs, so a healthy branch waiting behind a
// slow one still answers instead of finding its deadline passed.
TEST(PooledFanOut, AQueuedBranchGetsItsWholeTime) {
  TaskPool pool("test pool", 1, 4);
  heldWorker held(pool);
  const std::vector<std::function<Result<int>(const ContextPtr&)>> branches = {
      [](const ContextPtr& ctx) -> Result<int> {
        ctx->wait();  // a provider that never answers
        return fail(*ctx->err());
      },
      [](const ContextPtr& ctx) -> Result<int> {
        // As any outside call would, it gives up at once on a context that
        // has already ended.
        if (auto err = ctx->err()) return fail(*err);
        return 2;
      },
  };
  auto out = fanOut<int>(Context::background(), pool, branches, std::chrono::milliseconds(300));
  ASSERT_EQ(out.size(), 2u);
  ASSERT_FALSE(out[0].has_value());
  EXPECT_TRUE(out[0].error().is(kDeadlineExceeded));
  ASSERT_TRUE(out[1].has_value()) << out[1].error().text();
  EXPECT_EQ(*out[1], 2);
}

TEST(ForEachBounded, EveryIndexOnceAndNeverMoreAtOnceThanTheLimit) {
  struct row {
    size_t n, limit, peakAtMost;
  };
  for (const row& r : std::vector<row>{{20, 6, 6}, {3, 6, 3}, {5, 0, 1}, {1, 1, 1}, {0, 4, 0}}) {
    std::vector<std::atomic<int>> calls(r.n);
    std::atomic<int> running{0}, peak{0};
    forEachBounded("test", r.n, r.limit, [&](size_t i) {
      const int now = ++running;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      std::this_thread::yield();
      ++calls[i];
      --running;
      if (i % 3 == 1) throw std::runtime_error("one call fails, the rest go on");
    });
    for (size_t i = 0; i < r.n; ++i) EXPECT_EQ(calls[i].load(), 1) << "n " << r.n << " index " << i;
    EXPECT_LE(static_cast<size_t>(peak.load()), r.peakAtMost) << "n " << r.n;
  }
}

TEST(ThreadStarts, RefusedStartsReachEveryHelperAsOnALoadedMachine) {
  tq::testing::RefuseThreadStarts refuse(1);
  // forEachBounded: one helper starts, the next is refused, and the two
  // threads share every call.
  std::vector<std::atomic<int>> calls(5);
  forEachBounded("test", calls.size(), calls.size(), [&](size_t i) { ++calls[i]; });
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].load(), 1) << "index " << i;
  EXPECT_EQ(refuse.refused(), 1u);
  try {
    spawn("test", [] { ADD_FAILURE() << "a refused spawn ran its function"; });
    ADD_FAILURE() << "spawn did not throw";
  } catch (const std::system_error& e) {
    EXPECT_TRUE(e.code() == std::errc::resource_unavailable_try_again) << e.what();
  }
  // A pool that cannot start its first worker refuses the task.
  TaskPool pool("test", 2, 4);
  auto task = pool.submit([] {});
  ASSERT_FALSE(task);
  EXPECT_TRUE(task.error().is(kPoolFull));
  EXPECT_EQ(refuse.refused(), 3u);
}

}  // namespace
}  // namespace tq
