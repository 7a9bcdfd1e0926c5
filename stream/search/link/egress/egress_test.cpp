/*
 * Drives both egress modes through newEgressWaiting: the in-process proxy for real, the confined
 * one against a loopback fake server or a closed port. A fake clock ages the stored counters
 * without sleeping, whereas the start-up failure is timed on the real clock. The policy line is
 * checked on bare egress objects, which need no proxy.
 */
#include "search/link/egress/egress.h"

#include <gtest/gtest.h>

#include "platform/testing/closed_port.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/log_capture.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;

TEST(Egress, InProcessProxyServesOnLoopback) {
  auto eg = newEgressWaiting("", 15s);
  ASSERT_TRUE(eg.has_value()) << eg.error().text();
  EXPECT_FALSE((*eg)->confined);
  ASSERT_TRUE((*eg)->local);
  EXPECT_TRUE((*eg)->addr.starts_with("127.0.0.1:"));
  EXPECT_EQ((*eg)->url, "http://" + (*eg)->addr);
  EXPECT_EQ((*eg)->stats(), std::make_pair(int64_t{0}, int64_t{0}));
  (*eg)->local->proxy->count(false);
  (*eg)->local->proxy->count(true);
  (*eg)->local->proxy->count(true);
  // One count(false) and two count(true) must come back as (2, 1): allowed first, refused second.
  EXPECT_EQ(egressStats(*eg), std::make_pair(int64_t{2}, int64_t{1}));
  EXPECT_EQ(egressStats(nullptr), std::make_pair(int64_t{0}, int64_t{0}));
}

TEST(Egress, ConfinedCountersAreReadAtMostEvery250ms) {
  tq::testing::FakeServer remote;
  std::atomic<int> served{0};
  remote.handle("/__egress-stats", [&](http::ResponseWriter& w, http::Request&) {
    // The reply depends on the request number: a valid pair, then an unreadable body, then a pair
    // split by a tab and ended by a newline, which the parser must also take.
    int n = ++served;
    w.header().set("Content-Type", "text/plain");
    (void)w.write(n == 1 ? "5 7" : (n == 2 ? "garbage" : "9\t11\n"));
  });
  auto eg = newEgressWaiting(fmt::format("127.0.0.1:{}", remote.port()), 2s);
  ASSERT_TRUE(eg.has_value()) << eg.error().text();
  EXPECT_TRUE((*eg)->confined);
  EXPECT_FALSE((*eg)->local);
  EXPECT_EQ((*eg)->url, fmt::format("http://127.0.0.1:{}", remote.port()));
  FakeClock clock;
  (*eg)->clock = &clock;

  EXPECT_EQ((*eg)->stats(), std::make_pair(int64_t{5}, int64_t{7}));
  clock.advance(249ms);
  EXPECT_EQ((*eg)->stats(), std::make_pair(int64_t{5}, int64_t{7}));  // fresh: not asked again
  EXPECT_EQ(remote.requestCount("/__egress-stats"), 1u);
  // The age is now exactly 250ms, no longer below the limit, so the second request goes out.
  clock.advance(1ms);
  EXPECT_EQ((*eg)->stats(), std::make_pair(int64_t{5}, int64_t{7}));  // unreadable: the last pair stays
  // The clock has not moved: the failed read left the old time stamp in place, so the pair still
  // counts as stale.
  EXPECT_EQ((*eg)->stats(), std::make_pair(int64_t{9}, int64_t{11}));  // and the next call asks again
  EXPECT_EQ(remote.requestCount("/__egress-stats"), 3u);
}

TEST(Egress, ConfinedProxyThatNeverAnswersFailsStartUp) {
  tq::testing::ClosedPort closed;
  const uint16_t dead = closed.port();
  const std::string addr = fmt::format("127.0.0.1:{}", dead);
  auto t0 = std::chrono::steady_clock::now();
  auto eg = newEgressWaiting(addr, 700ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(eg.has_value());
  EXPECT_GE(took, 700ms);
  // An attempt begun just before 700ms may last 1 more second, about 1.7s in total, which leaves
  // slack for a slow machine.
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(eg.error().text().starts_with(
      "the confined egress proxy at " + addr + " never answered (is veskit-egress-proxy.service running?): dial tcp"))
      << eg.error().text();
  // The kind belongs to the last connect error and must remain visible through the error waitReady
  // wraps around it.
  EXPECT_TRUE(eg.error().is(http::kDial));
}

TEST(Egress, PolicyLineNamesTheMode) {
  tq::testing::LogCapture log;
  egress confined;
  confined.confined = true;
  confined.url = "http://10.9.0.2:3128";
  logLinkPolicy(confined);
  egress local;
  logLinkPolicy(local);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].contains(
      "link resolver: all /api/link egress originates in the confined namespace via http://10.9.0.2:3128, which has "
      "no route to any private network"))
      << lines[0];
  EXPECT_TRUE(lines[1].contains(
      "link resolver: NOT confined (-link-egress unset). The SSRF guard is the only thing between this endpoint and "
      "any network this host can route to, including anything behind the WireGuard tunnel. Fine locally; set "
      "-link-egress in production."))
      << lines[1];
}

}  // namespace
}  // namespace tq::search
