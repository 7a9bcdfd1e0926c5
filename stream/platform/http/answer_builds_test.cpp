#include "platform/http/answer_builds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/testing/eventually.h"
#include "platform/testing/recorder.h"

namespace tq::http {
namespace {

using namespace std::chrono_literals;
using tq::testing::eventually;
using tq::testing::ResponseRecorder;

constexpr size_t kLarge = kSmallBuildBytes;
// How long a waiting request's client stays at most: a wait that the code
// under test fails to end ends here, and the test fails instead of hanging.
constexpr auto kClientStays = 30s;

Request requestWith(ContextPtr ctx, std::optional<SteadyTime> writeDeadline = std::nullopt) {
  Request r = tq::testing::makeRequest("GET", "/answer");
  r.ctx = std::move(ctx);
  r.writeDeadline = writeDeadline;
  return r;
}

// A place of `builds` held by another request's build.
AnswerBuilds::Build holdOne(AnswerBuilds& builds) {
  ResponseRecorder w;
  auto held = builds.enter(w, requestWith(Context::background()), kLarge);
  EXPECT_TRUE(held && held->holdsPlace());
  return held ? std::move(*held) : AnswerBuilds::Build();
}

void expectBusy(const ResponseRecorder& w) {
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "server busy\n");
  EXPECT_EQ(w.headers().get("Retry-After"), "5");
  EXPECT_EQ(w.headers().get("Connection"), "close");
  EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers().get("X-Content-Type-Options"), "nosniff");
}

TEST(AnswerBuilds, NoMoreBuildsAtOnceThanThePlacesAndTheRestBuildWhenRoomComes) {
  AnswerBuilds builds(2);
  ResponseRecorder holderW;
  const Request holderR = requestWith(Context::withCancel(Context::background()));
  auto a = builds.enter(holderW, holderR, kLarge);
  auto b = builds.enter(holderW, holderR, kLarge);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->holdsPlace() && b->holdsPlace());

  constexpr int kBurst = 6;
  std::atomic<int> now{0}, most{0}, built{0};
  std::vector<std::unique_ptr<ResponseRecorder>> answers;
  for (int i = 0; i < kBurst; ++i) answers.push_back(std::make_unique<ResponseRecorder>());
  std::vector<std::jthread> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.emplace_back([&, i] {
      // An hour of write deadline: they wait for room, not for the clock.
      const Request r =
          requestWith(Context::withTimeout(Context::background(), kClientStays), std::chrono::steady_clock::now() + 1h);
      auto build = builds.enter(*answers[i], r, kLarge);
      if (!build) return;
      const int n = ++now;
      int seen = most.load();
      while (n > seen && !most.compare_exchange_weak(seen, n)) {
      }
      --now;
      ++built;
    });
  }
  ASSERT_TRUE(eventually([&] { return builds.places().waiting() == kBurst; }));
  EXPECT_EQ(built.load(), 0);
  a->release();
  b.reset();
  for (auto& t : burst) t.join();
  EXPECT_EQ(built.load(), kBurst);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(builds.places().held(), 0);
  for (const auto& w : answers) EXPECT_EQ(w->status(), 0) << "a build writes its own answer";
}

TEST(AnswerBuilds, AWaiterPastItsWriteDeadlineIsAnsweredBusy) {
  AnswerBuilds builds(1, 100ms);
  AnswerBuilds::Build held = holdOne(builds);

  // The wait ends `room` before the write deadline.
  ResponseRecorder late;
  const Request r =
      requestWith(Context::withTimeout(Context::background(), kClientStays), std::chrono::steady_clock::now() + 200ms);
  EXPECT_FALSE(builds.enter(late, r, kLarge));
  expectBusy(late);
  EXPECT_EQ(builds.places().held(), 1);
  EXPECT_EQ(builds.places().waiting(), 0);

  // With no room left at all, at once.
  ResponseRecorder due;
  EXPECT_FALSE(builds.enter(due, requestWith(Context::background(), std::chrono::steady_clock::now()), kLarge));
  expectBusy(due);
}

TEST(AnswerBuilds, AFreePlaceIsTakenWhateverTheDeadline) {
  AnswerBuilds builds(1, 1h);
  ResponseRecorder w;
  auto build = builds.enter(w, requestWith(Context::background(), std::chrono::steady_clock::now()), kLarge);
  ASSERT_TRUE(build);
  EXPECT_TRUE(build->holdsPlace());
  EXPECT_EQ(w.status(), 0);
}

TEST(AnswerBuilds, AClientThatGoesAwayStopsWaitingAndIsAnsweredNothing) {
  AnswerBuilds builds(1);
  AnswerBuilds::Build held = holdOne(builds);
  ContextPtr client = Context::withTimeout(Context::background(), kClientStays);
  ResponseRecorder gone;
  std::optional<AnswerBuilds::Build> got;
  bool returned = false;
  std::jthread waiter([&] {
    got = builds.enter(gone, requestWith(client, std::chrono::steady_clock::now() + 1h), kLarge);
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return builds.places().waiting() == 1; }));
  client->cancel();
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(got);
  EXPECT_EQ(gone.status(), 0);
}

TEST(AnswerBuilds, ASmallBuildTakesNoPlaceAndNoBoundMeansNone) {
  AnswerBuilds builds(1);
  AnswerBuilds::Build held = holdOne(builds);
  ResponseRecorder w;
  // Every place is taken, yet a small build starts at once.
  auto small = builds.enter(w, requestWith(Context::background()), kSmallBuildBytes - 1);
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->holdsPlace());
  EXPECT_EQ(builds.places().held(), 1);

  auto unbounded = enterBuild(nullptr, w, requestWith(Context::background()), kLarge);
  ASSERT_TRUE(unbounded);
  EXPECT_FALSE(unbounded->holdsPlace());
  EXPECT_EQ(w.status(), 0);
}

// A build moved on leaves nothing behind: only the new one holds the place,
// and gives it back.
TEST(AnswerBuilds, AMovedFromBuildHoldsNoPlace) {
  AnswerBuilds builds(1);
  AnswerBuilds::Build first = holdOne(builds);
  AnswerBuilds::Build second(std::move(first));
  EXPECT_FALSE(first.holdsPlace());
  EXPECT_TRUE(second.holdsPlace());
  AnswerBuilds::Build third;
  third = std::move(second);
  EXPECT_FALSE(second.holdsPlace());
  EXPECT_TRUE(third.holdsPlace());
  EXPECT_EQ(builds.places().held(), 1);
  third.release();
  EXPECT_EQ(builds.places().held(), 0);
}

// The work of a build under a place runs on that place's own thread, never
// the caller's, and every build of one place on the same thread, whichever
// thread asks; a build without a place runs where it is asked. What the
// work throws reaches the caller.
TEST(AnswerBuilds, ABuildsWorkRunsOnItsPlacesOwnThread) {
  AnswerBuilds builds(2);
  auto threadOf = [](AnswerBuilds::Build& b) { return b.run([] { return std::this_thread::get_id(); }); };
  AnswerBuilds::Build a = holdOne(builds);
  AnswerBuilds::Build b = holdOne(builds);
  const std::thread::id onA = threadOf(a), onB = threadOf(b);
  EXPECT_NE(onA, std::this_thread::get_id());
  EXPECT_NE(onB, std::this_thread::get_id());
  EXPECT_NE(onA, onB);
  // A's place again, taken from another thread: the same thread builds.
  a.release();
  std::thread::id again;
  std::jthread([&] {
    AnswerBuilds::Build c = holdOne(builds);
    again = threadOf(c);
  }).join();
  EXPECT_EQ(again, onA);

  ResponseRecorder w;
  auto small = builds.enter(w, requestWith(Context::background()), kSmallBuildBytes - 1);
  ASSERT_TRUE(small);
  EXPECT_EQ(threadOf(*small), std::this_thread::get_id());
  EXPECT_THROW(b.run([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(threadOf(b), onB) << "the place's thread goes on after a failed build";
}

}  // namespace
}  // namespace tq::http
