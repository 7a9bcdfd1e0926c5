/*
 * Exercises both overviews and their handlers against in-memory providers whose answers are
 * scripted by each test. The scripts cover a normal answer, a reported problem, an error, an
 * exception, a wait that obeys the deadline and one that ignores it. Many results are compared as
 * exact JSON text, so key order and omitted fields are part of what is checked. A test with a
 * stuck provider must release its gate after the overview returns, or that task would wait
 * forever.
 */
#include "search/provider/overview.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "platform/testing/recorder.h"
#include "search/access/auth_test_support.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;
using testing_support::AuthFixture;
using tq::testing::makeRequest;
using tq::testing::ResponseRecorder;

// A gate that a stuck provider waits on until the test ends, so its thread
// finishes on its own after the overview stopped waiting for it.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    // The predicate covers both orders: a wait that starts after release finds open already true
    // and returns at once, and a spurious wake-up goes back to sleep.
    cv.wait(lock, [&] { return open; });
  }
};

// A provider whose health check is the function passed in; the other answers are fixed, passed in
// or built from the id. It names an activity capability but does not implement ActivityProvider,
// so activityOverview skips it.
class fakeProvider : public Provider {
 public:
  fakeProvider(std::string id, std::function<search::Health(const ContextPtr&)> health,
               std::vector<std::string> domains = {"video"})
      : id_(std::move(id)), health_(std::move(health)), domains_(std::move(domains)) {}

  std::vector<std::string> Capabilities() const override { return {"search", "activity"}; }
  std::vector<std::string> Domains() const override { return domains_; }
  search::Health Health(const ContextPtr& ctx) override { return health_(ctx); }
  std::string ID() const override { return id_; }
  std::string Name() const override {
    if (nameThrows) throw std::runtime_error("no name");
    return "Name of " + id_;
  }
  std::vector<std::string> Roles() const override { return {"library"}; }

  // Set it before the overview runs, since the task reads it without a lock. Name is the second
  // answer asked for, so throwing there leaves an entry with only its id and a degraded health.
  bool nameThrows = false;

 private:
  std::string id_;
  std::function<search::Health(const ContextPtr&)> health_;
  std::vector<std::string> domains_;
};

// Adds the interface that activityOverview looks for with dynamic_cast. Both bases belong to one
// object, so the cast works from the Provider pointer.
class fakeActivity : public fakeProvider, public ActivityProvider {
 public:
  fakeActivity(std::string id, std::function<Result<std::vector<ActivityItem>>(const ContextPtr&)> activity)
      : fakeProvider(std::move(id), [](const ContextPtr&) { return search::Health{"healthy", "", ""}; }),
        activity_(std::move(activity)) {}
  Result<std::vector<ActivityItem>> Activity(const ContextPtr& ctx) override { return activity_(ctx); }

 private:
  std::function<Result<std::vector<ActivityItem>>(const ContextPtr&)> activity_;
};

search::Health healthy(const ContextPtr&) { return {"healthy", "4.1", ""}; }

std::string encode(const auto& v) {
  json::JsonWriter w;
  w.value(v);
  return std::move(w).finish().value();
}

// Registers zeta, alpha, mid, beta and gamma in that order and expects them back by id, so a
// missing sort would show.
TEST(ProviderOverview, EveryProviderSortedWithCrashesAndSlowOnesReported) {
  auto stuck = std::make_shared<gate>();
  Registry reg;
  ASSERT_TRUE(reg.Add(std::make_shared<fakeProvider>("zeta", healthy, std::vector<std::string>{"game"})));
  ASSERT_TRUE(reg.Add(std::make_shared<fakeProvider>(
      "alpha", [](const ContextPtr&) -> search::Health { throw std::runtime_error("boom"); })));
  // Its own report of a problem is passed on as it is.
  ASSERT_TRUE(reg.Add(std::make_shared<fakeProvider>("mid", [](const ContextPtr& ctx) {
    EXPECT_TRUE(ctx->deadline().has_value());
    return search::Health{"unreachable", "", "Mid did not answer"};
  })));
  // Ignores its deadline: the answer does not wait for it.
  ASSERT_TRUE(reg.Add(std::make_shared<fakeProvider>("beta", [stuck](const ContextPtr&) {
    stuck->wait();
    return search::Health{"healthy", "", ""};
  })));
  auto nameless = std::make_shared<fakeProvider>("gamma", healthy);
  nameless->nameThrows = true;
  ASSERT_TRUE(reg.Add(nameless));

  providersOverview out = providerOverview(Context::background(), reg, 50ms);
  // Opened only after the overview has returned, so beta is certain to miss its 50 ms. The lambda
  // shares the gate, which therefore lives on after the test body if the thread is slow to finish.
  stuck->release();

  EXPECT_EQ(out.Domains, (std::vector<std::string>{"game", "video"}));
  // The gamma entry shows what survives a throw from Name: the id was stored, while domains, roles
  // and capabilities were never reached. The beta entry has them all, as only its health check
  // hung.
  EXPECT_EQ(encode(out),
            R"({"domains":["game","video"],"providers":[)"
            R"({"id":"alpha","name":"Name of alpha","domains":["video"],"roles":["library"],)"
            R"("capabilities":["search","activity"],)"
            R"("health":{"state":"degraded","detail":"this provider's health check failed unexpectedly"}},)"
            R"({"id":"beta","name":"Name of beta","domains":["video"],"roles":["library"],)"
            R"("capabilities":["search","activity"],)"
            R"("health":{"state":"degraded","detail":"this provider's health check did not answer in time"}},)"
            R"({"id":"gamma","name":"","domains":[],"roles":[],"capabilities":[],)"
            R"("health":{"state":"degraded","detail":"this provider's health check failed unexpectedly"}},)"
            R"({"id":"mid","name":"Name of mid","domains":["video"],"roles":["library"],)"
            R"("capabilities":["search","activity"],"health":{"state":"unreachable","detail":"Mid did not answer"}},)"
            R"({"id":"zeta","name":"Name of zeta","domains":["game"],"roles":["library"],)"
            R"("capabilities":["search","activity"],"health":{"state":"healthy","version":"4.1"}}]})");
}

TEST(ActivityOverview, MergedByProgressWithFailuresListed) {
  auto stuck = std::make_shared<gate>();
  auto items = [](std::string provider, std::vector<double> progress) {
    // Captures by value, because the returned function runs after the outer call has ended. Titles
    // number the items of each provider from 0, so "radarr 2" is its third item, with progress
    // 0.5.
    return [provider, progress](const ContextPtr&) -> Result<std::vector<ActivityItem>> {
      std::vector<ActivityItem> out;
      for (size_t i = 0; i < progress.size(); ++i) {
        out.push_back({"id" + std::to_string(i), provider + " " + std::to_string(i), "video", provider, "downloading",
                       progress[i], ""});
      }
      return out;
    };
  };
  Registry reg;
  ASSERT_TRUE(reg.Add(std::make_shared<fakeActivity>("radarr", items("radarr", {0.5, 0.2, 0.5}))));
  ASSERT_TRUE(reg.Add(std::make_shared<fakeActivity>("sonarr", items("sonarr", {0.9, 0.5}))));
  ASSERT_TRUE(reg.Add(std::make_shared<fakeActivity>(
      "zfail", [](const ContextPtr&) -> Result<std::vector<ActivityItem>> { return fail(Error("down")); })));
  ASSERT_TRUE(reg.Add(std::make_shared<fakeActivity>(
      "crash", [](const ContextPtr&) -> Result<std::vector<ActivityItem>> { throw std::runtime_error("boom"); })));
  // The late item has progress 1 and would head the list if it were taken, so its absence shows
  // that a result after the deadline is dropped.
  ASSERT_TRUE(reg.Add(std::make_shared<fakeActivity>("slow", [stuck](const ContextPtr&) -> Result<std::vector<ActivityItem>> {
    stuck->wait();
    return std::vector<ActivityItem>{{"late", "Late", "video", "slow", "queued", 1, ""}};
  })));
  // Unlike the slow provider, this one obeys its context: it wakes when the deadline ends the
  // context and returns that error itself. Both end up in the failed list.
  ASSERT_TRUE(reg.Add(std::make_shared<fakeActivity>("deadline", [](const ContextPtr& ctx) -> Result<std::vector<ActivityItem>> {
    ctx->wait();
    return fail(*ctx->err());
  })));
  // No activity capability: neither asked nor reported.
  ASSERT_TRUE(reg.Add(std::make_shared<fakeProvider>("plain", healthy)));

  activityView out = activityOverview(Context::background(), reg, 50ms);
  stuck->release();

  std::vector<std::string> titles;
  for (const auto& i : out.Items) titles.push_back(i.Title);
  // Highest first; equal progress keeps each provider's order, providers in
  // registration order.
  EXPECT_EQ(titles, (std::vector<std::string>{"sonarr 0", "radarr 0", "radarr 2", "sonarr 1", "radarr 1"}));
  EXPECT_EQ(out.Failed, (std::vector<std::string>{"crash", "deadline", "slow", "zfail"}));
  EXPECT_NE(encode(out).find(R"(,"failed":["crash","deadline","slow","zfail"]})"), std::string::npos);
}

TEST(ActivityOverview, EmptyAndCleanAnswers) {
  Registry empty;
  EXPECT_EQ(encode(activityOverview(Context::background(), empty, 50ms)), R"({"items":[]})");

  Registry reg;
  ASSERT_TRUE(reg.Add(std::make_shared<fakeActivity>("radarr", [](const ContextPtr&) -> Result<std::vector<ActivityItem>> {
    return std::vector<ActivityItem>{
        {"tt1", "One", "video", "radarr", "downloading", 0.25, "2 GB left"},
        {"tt2", "Two", "video", "radarr", "queued", std::numeric_limits<double>::quiet_NaN(), ""},
    };
  })));
  // No failure: no "failed" member; a progress that is not a number is sent as none.
  EXPECT_EQ(encode(activityOverview(Context::background(), reg, 50ms)),
            R"({"items":[{"canonicalId":"tt1","title":"One","domain":"video","providerId":"radarr",)"
            R"("stage":"downloading","progress":0.25,"detail":"2 GB left"},)"
            R"({"canonicalId":"tt2","title":"Two","domain":"video","providerId":"radarr","stage":"queued"}]})");
}

class OverviewHandlers : public AuthFixture {
 protected:
  OverviewHandlers() {
    cfg.Owner = loadOwnerPolicyFromValues("sub-owner", "");
  }
  http::Request as(const std::string& sub) {
    auto r = makeRequest("GET", "/api/providers");
    // The cookie is encoded with the same cfg that the handler receives, so the handler can read
    // the session back and compare its sub with the owner's.
    r.header.set("Cookie", "veskit_session=" + *cfg.encode(session{"user-" + sub, "", 1'700'000'600, sub, false}));
    return r;
  }
  Registry providers;
};

TEST_F(OverviewHandlers, ProvidersShowNothingToNonOwners) {
  // The provider is needed here: with an empty registry the owner would get the same body, and the
  // check would prove nothing.
  ASSERT_TRUE(providers.Add(std::make_shared<fakeProvider>("radarr", healthy)));
  http::Request requests[] = {makeRequest("GET", "/api/providers"), as("someone-else")};
  for (auto& r : requests) {
    ResponseRecorder rec;
    handleProviders(providers, cfg, rec, r);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.body(), "{\"domains\":[],\"providers\":[]}\n");
    EXPECT_EQ(rec.headers().get("Cache-Control"), "public, max-age=60");
  }
}

TEST_F(OverviewHandlers, TheOwnerGetsTheOverviewPrivately) {
  {
    // With no provider registered the body equals the one non-owners get; only the headers tell
    // the two answers apart.
    ResponseRecorder rec;
    auto r = as("sub-owner");
    handleProviders(providers, cfg, rec, r);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.body(), "{\"domains\":[],\"providers\":[]}\n");
    // Comparing the whole list of values also checks that the public caching value was not sent
    // alongside.
    EXPECT_EQ(rec.headers().values("Cache-Control"), std::vector<std::string>{"no-store, private"});
    EXPECT_EQ(rec.headers().values("Vary"), (std::vector<std::string>{"Cookie", "Authorization"}));
  }
  ASSERT_TRUE(providers.Add(std::make_shared<fakeProvider>("radarr", healthy)));
  ResponseRecorder rec;
  auto r = as("sub-owner");
  handleProviders(providers, cfg, rec, r);
  EXPECT_EQ(rec.body(),
            R"({"domains":["video"],"providers":[{"id":"radarr","name":"Name of radarr","domains":["video"],)"
            R"("roles":["library"],"capabilities":["search","activity"],"health":{"state":"healthy","version":"4.1"}}]})"
            "\n");
  EXPECT_EQ(rec.headers().get("Cache-Control"), "no-store, private");
}

TEST_F(OverviewHandlers, ActivityAnswersItemsEvenWhenNothingRuns) {
  ResponseRecorder rec;
  auto r = as("sub-owner");
  // Calls the handler directly, without the owner check that guards the route; the user name
  // passed has no effect.
  handleActivity(providers, rec, r, "user-sub-owner");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), "{\"items\":[]}\n");
}

}  // namespace
}  // namespace tq::search
