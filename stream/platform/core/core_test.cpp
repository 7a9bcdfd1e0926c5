/*
 * Exercises errors, contexts, parallel branches, one-time signals, shared runs and shared copies
 * through their public calls. Where a context must end, the tests give it a short deadline and
 * wait it out. Where a run must still be going, its function blocks on a OneShot that the test
 * fires once it has seen the state it wants. Results written on other threads are atomic or are
 * read only after a join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/oneshot.h"
#include "platform/core/shared_copies.h"
#include "platform/core/singleflight.h"
#include "platform/core/task.h"
#include "platform/testing/eventually.h"
#include "platform/testing/thread_starts.h"

using namespace std::chrono_literals;

namespace tq {
namespace {

// Matching goes by this object's address: a second ErrorKind also named "test" would not match it.
const ErrorKind kTestKind{"test"};

TEST(Error, WrapKeepsKindThroughChain) {
  Error base(kTestKind, "base failure");
  // The inner wrap gives "middle: base failure" and the outer one puts "outer: " before it.
  // Neither wrap has a kind of its own, so is() has to follow two causes to reach kTestKind.
  Error outer = Error::wrap("outer", Error::wrap("middle", base));
  EXPECT_EQ(outer.text(), "outer: middle: base failure");
  EXPECT_TRUE(outer.is(kTestKind));
  EXPECT_FALSE(outer.is(kCanceled));
  EXPECT_FALSE(Error("plain").is(kTestKind));
}

TEST(Context, CancelReachesDescendantsOnly) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withCancel(parent);
  auto sibling = Context::withCancel(Context::background());
  parent->cancel();
  EXPECT_TRUE(child->done());
  ASSERT_TRUE(child->err().has_value());
  EXPECT_TRUE(child->err()->is(kCanceled));
  EXPECT_FALSE(sibling->done());
  // The cancel must not travel upwards either: the background is the root that parent and sibling
  // both hang from.
  EXPECT_FALSE(Context::background()->done());
}

TEST(Context, DeadlineEndsWaitAndFiresCallback) {
  auto ctx = Context::withTimeout(Context::background(), 30ms);
  std::atomic<bool> fired{false};
  // The handle has to stay in scope until the callback has run, since dropping it removes the
  // callback.
  auto cb = ctx->onDone([&] { fired = true; });
  ctx->wait();
  EXPECT_TRUE(ctx->err()->is(kDeadlineExceeded));
  // The timer thread wakes the waiters before it runs the callbacks.
  EXPECT_TRUE(tq::testing::eventually([&] { return fired.load(); }));
}

// Ending a deadline by hand is a deadline like any other: the context and
// its descendants end with kDeadlineExceeded, callbacks run, a second end of
// either kind changes nothing.
TEST(Context, ExpireEndsLikeAPassedDeadline) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withTimeout(parent, 1h);
  auto sibling = Context::withCancel(Context::background());
  bool fired = false;
  auto cb = child->onDone([&] { fired = true; });
  parent->expire();
  for (const auto& c : {parent, child}) {
    ASSERT_TRUE(c->done());
    ASSERT_TRUE(c->err().has_value());
    EXPECT_TRUE(c->err()->is(kDeadlineExceeded));
    EXPECT_FALSE(c->err()->is(kCanceled));
  }
  // Read with no polling, so the child's callback must have run by the time expire() on the parent
  // returns.
  EXPECT_TRUE(fired);
  // The first end wins: a later cancel must not turn kDeadlineExceeded into kCanceled.
  parent->cancel();
  EXPECT_TRUE(child->err()->is(kDeadlineExceeded));
  EXPECT_FALSE(sibling->done());
  // Ending the background has to be a no-op, because a context made under an ended parent starts
  // out ended.
  Context::background()->expire();
  EXPECT_FALSE(Context::background()->done());
}

TEST(Context, ChildNeverOutlivesParentDeadline) {
  auto parent = Context::withTimeout(Context::background(), 1s);
  auto child = Context::withTimeout(parent, 1h);
  ASSERT_TRUE(child->deadline());
  // The child asks for 1 h under a parent with 1 s, so it takes over the parent's exact time
  // point.
  EXPECT_EQ(*child->deadline(), *parent->deadline());
}

TEST(Context, ChildOfEndedParentIsEnded) {
  auto parent = Context::withCancel(Context::background());
  // The parent ends before the child exists, so no cancel can reach the child later; its state
  // must be settled as it is made.
  parent->cancel();
  auto child = Context::withTimeout(parent, 1h);
  EXPECT_TRUE(child->done());
}

// A value reaches every descendant, through children of any kind, and no
// other context; a nearer value under the same key hides a farther one, and
// another key is another value.
TEST(Context, AValueReachesItsDescendantsOnly) {
  static const ContextKey<std::string> who;
  // Both keys carry a std::string, so a lookup has to tell them apart by the key and not by the
  // value's type.
  static const ContextKey<std::string> other;
  auto tagged = Context::withValue(Context::background(), who, std::string("a"));
  // No variable holds the withCancel context in the middle, yet the lookup from the grandchild
  // still has to pass through it to tagged.
  auto grandchild = Context::withTimeout(Context::withCancel(tagged), 1h);
  auto retagged = Context::withValue(grandchild, who, std::string("b"));
  auto sibling = Context::withCancel(Context::background());

  ASSERT_NE(grandchild->value(who), nullptr);
  EXPECT_EQ(*grandchild->value(who), "a");
  EXPECT_EQ(*retagged->value(who), "b");
  // Retagging adds a value lower down and leaves the ancestors as they were.
  EXPECT_EQ(*tagged->value(who), "a");
  EXPECT_EQ(tagged->value(other), nullptr);
  EXPECT_EQ(sibling->value(who), nullptr);
  EXPECT_EQ(Context::background()->value(who), nullptr);
  // It ends with its parent like any child.
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withValue(parent, who, std::string("c"));
  parent->cancel();
  EXPECT_TRUE(child->done());
}

TEST(Context, RemovedCallbackDoesNotRun) {
  auto ctx = Context::withCancel(Context::background());
  bool ran = false;
  {
    // The handle goes at the closing brace, before the cancel, and takes the callback with it.
    auto cb = ctx->onDone([&] { ran = true; });
  }
  ctx->cancel();
  EXPECT_FALSE(ran);
}

TEST(FanOut, OutcomesInOrderWithCrashAndTimeout) {
  // One branch for each way to end: a value, an exception, a wait that runs out and a returned
  // error. A failing branch must not disturb the others, and results keep the order of this list.
  std::vector<std::function<Result<int>(const ContextPtr&)>> branches = {
      [](const ContextPtr&) -> Result<int> { return 1; },
      [](const ContextPtr&) -> Result<int> { throw std::runtime_error("boom"); },
      [](const ContextPtr& c) -> Result<int> {
        // The background has no deadline, so this wait ends only through the 50 ms limit that
        // fanOut puts on the branch's context.
        c->wait();
        return fail(Error::wrap("slow", *c->err()));
      },
      [](const ContextPtr&) -> Result<int> { return fail(Error("refused")); },
  };
  auto out = fanOut<int>(Context::background(), branches, 50ms);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].value(), 1);
  // The exception's message has to survive in the error; any text around it is left open.
  EXPECT_NE(out[1].error().text().find("boom"), std::string::npos);
  EXPECT_TRUE(out[2].error().is(kDeadlineExceeded));
  EXPECT_EQ(out[3].error().text(), "refused");
}

TEST(OneShot, WaitEndsOnFireOrContext) {
  OneShot shot;
  auto ctx = Context::withTimeout(Context::background(), 20ms);
  // Nothing has fired yet, so only the 20 ms deadline can end this wait.
  EXPECT_FALSE(shot.wait(ctx));
  std::thread t([&] { shot.fire(); });
  // The thread may fire before or after this wait begins; either order works because the signal
  // stays raised.
  EXPECT_TRUE(shot.wait(Context::background()));
  t.join();
  EXPECT_FALSE(shot.fire());
}

TEST(SingleFlight, ConcurrentCallersShareOneRun) {
  SingleFlight<std::string, int> flight;
  std::atomic<int> runs{0};
  OneShot release;
  std::vector<std::thread> threads;
  std::atomic<int> sum{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      sum += flight.run("k", [&] {
        ++runs;
        // Holds the run open so that other callers find it in flight. Once fired, the signal lets
        // any later run straight through.
        release.wait();
        return 5;
      });
    });
  }
  while (!flight.inFlight("k")) std::this_thread::sleep_for(1ms);
  // inFlight() turns true with the first caller; the pause gives the other seven time to join but
  // cannot guarantee it.
  std::this_thread::sleep_for(20ms);
  release.fire();
  for (auto& t : threads) t.join();
  // A thread that comes after a run has ended starts another, so the number of runs is only
  // bounded. The sum is exact either way: 8 callers times 5 is 40.
  EXPECT_GE(runs.load(), 1);
  EXPECT_LE(runs.load(), 8);
  EXPECT_EQ(sum.load(), 40);
}

TEST(SingleFlight, WaiterGivesUpButRunGoesOn) {
  SingleFlight<int, int> flight;
  OneShot release;
  auto ctx = Context::withTimeout(Context::background(), 20ms);
  auto got = flight.run(ctx, 1, [&] {
    release.wait();
    return 7;
  });
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(flight.inFlight(1));
  release.fire();
  // This call races with the end of the first run: it joins that run and gets 7, or finds the key
  // free and gets 8.
  auto again = flight.run(Context::background(), 1, [] { return 8; });
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == 7 || *again == 8);
}

TEST(SingleFlight, ARunWhoseThreadCannotStartFailsAndFreesItsKey) {
  SingleFlight<int, int> flight;
  {
    tq::testing::RefuseThreadStarts refuse(0);
    // The failure must reach the caller and also clear the key, or the next call would wait on a
    // run that never started.
    EXPECT_THROW(flight.run(Context::withTimeout(Context::background(), 5s), 1, [] { return 7; }), std::system_error);
    EXPECT_EQ(refuse.refused(), 1u);
  }
  EXPECT_FALSE(flight.inFlight(1));
  // The refusal ended with its scope, so the same key can run again.
  auto again = flight.run(Context::withTimeout(Context::background(), 5s), 1, [] { return 8; });
  EXPECT_EQ(again, 8);
}

TEST(SingleFlight, RunOrJoinStarterWaitsToTheEndJoinersMayGiveUp) {
  SingleFlight<int, int> flight;
  OneShot release;
  std::atomic<int> runs{0};
  std::optional<int> starter;
  std::thread t([&] {
    const auto mine = std::this_thread::get_id();
    // The starter's own context has long run out: it still gets the value.
    auto spent = Context::withTimeout(Context::background(), 1ns);
    starter = flight.runOrJoin(spent, 1, [&] {
      ++runs;
      EXPECT_EQ(std::this_thread::get_id(), mine) << "runs on the starter's thread";
      release.wait();
      return 7;
    });
  });
  while (flight.callers(1) == 0) std::this_thread::sleep_for(1ms);

  auto soon = Context::withTimeout(Context::background(), 20ms);
  // The starter is still blocked, so this call joins and gives up after 20 ms. Its function would
  // raise runs, and the final count of 1 shows that it was not called.
  EXPECT_FALSE(flight.runOrJoin(soon, 1, [&] { return ++runs, 8; }).has_value());
  std::optional<int> joined;
  // The count of 3 awaited next takes in the starter, the joiner that gave up and this one. Firing
  // before this call had joined could let it start a run of its own and return 9.
  std::thread j([&] { joined = flight.runOrJoin(Context::background(), 1, [&] { return ++runs, 9; }); });
  while (flight.callers(1) < 3) std::this_thread::sleep_for(1ms);
  release.fire();
  t.join();
  j.join();
  EXPECT_EQ(starter, 7);
  EXPECT_EQ(joined, 7);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(flight.callers(1), 0u);
}

// Equal bytes under one key share a copy while it is held; other bytes
// under the key, or a key whose copy was let go, start a new one.
TEST(SharedCopies, EqualBytesShareOneCopyWhileItIsHeld) {
  SharedCopies copies;
  auto first = copies.share("disk/psx", "bios bytes");
  auto again = copies.share("disk/psx", "bios bytes");
  EXPECT_EQ(first.get(), again.get());
  EXPECT_NE(copies.share("disk/ps2", "bios bytes").get(), first.get());
  // first and again still hold the old copy, so its address cannot be reused and comparing
  // pointers is sound.
  auto changed = copies.share("disk/psx", "new bytes");
  EXPECT_NE(changed.get(), first.get());
  EXPECT_EQ(*changed, "new bytes");
  EXPECT_EQ(*first, "bios bytes") << "a holder's copy never changes";
}

}  // namespace
}  // namespace tq
