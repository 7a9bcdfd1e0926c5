/*
 * Runs guarded clients against local servers to pin down which targets they reach and how a
 * refusal is reported. One origin produces redirect chains of a chosen length or a redirect to any
 * given address, and the tests follow them directly and through the egress proxy. Request counts
 * on the origin and the proxy show at which point a refused request stopped. Most clients use a
 * policy that admits the test server, while one uses the default policy to show loopback being
 * refused.
 */
#include "search/link/egress/client.h"

#include <gtest/gtest.h>

#include "platform/testing/body_limit.h"
#include "platform/testing/fake_server.h"
#include "search/link/egress/egress_test_support.h"
#include "search/link/egress/proxy.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;

// An origin whose /hop/N redirects to /hop/N-1 and /hop/0 answers "done";
// /to?u=X redirects to X.
class RedirectOrigin {
 public:
  // The handler captures this to build its Location headers, so the object must stay where it was
  // constructed while the server runs.
  RedirectOrigin() {
    server.fallback([this](http::ResponseWriter& w, http::Request& r) {
      const std::string& path = r.url.path;
      if (path == "/to") {
        w.header().set("Location", r.queryValue("u"));
        w.writeHeader(302);
        return;
      }
      if (path.starts_with("/hop/")) {
        int n = std::stoi(path.substr(5));
        if (n == 0) {
          (void)w.write("done");
          return;
        }
        // Each hop is an absolute URL one lower, so /hop/N costs exactly N redirects before
        // "done".
        w.header().set("Location", fmt::format("{}/hop/{}", base(), n - 1));
        w.writeHeader(302);
        return;
      }
      http::plainError(w, "404 page not found", 404);
    });
  }
  // The address uses a host name, which the policy from loopbackAdmitted has to lead to the local
  // server.
  std::string base() const { return fmt::format("http://origin.test:{}", server.port()); }
  tq::testing::FakeServer server;
};

TEST(GuardedClient, DirectClientFollowsAtMostFourRedirectsToPublicTargets) {
  RedirectOrigin origin;
  auto client = guardedClientVia(10s, "", testing::loopbackAdmitted());
  struct Case {
    std::string path;
    std::string err;  // empty: "done" answered
    bool blocked = false;
  };
  const std::vector<Case> cases = {
      {"/hop/0", ""},
      {"/hop/4", ""},
      {"/hop/5", "too many redirects"},
      {"/to?u=http://inside.test/x", "refusing non-public address", true},
      {"/to?u=http://10.0.0.1/x", "refusing non-public address", true},
      {"/to?u=http://127.0.0.2/x", "refusing non-public address", true},
      {"/to?u=http://mixed.test/x", "refusing non-public address", true},
      {"/to?u=ftp://origin.test/x", "only http and https links work here"},
      {"/to?u=http://a:b@origin.test/x", "URLs with embedded credentials are not accepted"},
      {"/to?u=http://nowhere.test/x", "could not resolve \"nowhere.test\""},
  };
  for (const auto& c : cases) {
    auto r = client->get(Context::background(), origin.base() + c.path, {}, tq::testing::kTestBodyLimit);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().text();
      EXPECT_EQ(r->body, "done");
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_TRUE(r.error().is(http::kRedirect)) << c.path;
    // Compares only the end of the text, which leaves room for whatever the client puts before the
    // cause.
    EXPECT_TRUE(r.error().text().ends_with(c.err)) << c.path << ": " << r.error().text();
    EXPECT_EQ(r.error().is(kBlocked), c.blocked) << c.path;
  }
}

TEST(GuardedClient, DirectClientRefusesNonPublicHostsBeforeConnecting) {
  tq::testing::FakeServer origin;
  origin.reply("/", 200, "reached");
  // The real link policy: loopback is refused, however the host is written.
  auto strict = guardedClientVia(5s, "");
  for (const std::string host : {"127.0.0.1", "[::ffff:127.0.0.1]", "localhost"}) {
    auto r = strict->get(Context::background(), fmt::format("http://{}:{}/", host, origin.port()), {}, tq::testing::kTestBodyLimit);
    ASSERT_FALSE(r.has_value()) << host;
    // The first connection is refused here, not a redirect, so the error is kTransport with
    // kBlocked also matching.
    EXPECT_TRUE(r.error().is(http::kTransport)) << host;
    EXPECT_TRUE(r.error().is(kBlocked)) << host << ": " << r.error().text();
  }
  // No request arrived, so the refusal came before anything was sent.
  EXPECT_EQ(origin.requests().size(), 0u);

  auto lenient = guardedClientVia(5s, "", testing::loopbackAdmitted());
  auto mixed = lenient->get(Context::background(), fmt::format("http://mixed.test:{}/", origin.port()), {}, tq::testing::kTestBodyLimit);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_TRUE(mixed.error().is(kBlocked));
  // The same server answers once the policy admits it, which shows that the earlier refusals were
  // not caused by a dead server.
  auto ok = lenient->get(Context::background(), fmt::format("http://origin.test:{}/", origin.port()), {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->body, "reached");
}

TEST(GuardedClient, ProxiedClientStillChecksRedirectTargetsItself) {
  RedirectOrigin origin;
  auto proxy = newEgressProxy(testing::loopbackAdmitted());
  ASSERT_TRUE(proxy.has_value());
  auto client = guardedClientVia(10s, "http://" + (*proxy)->proxy->addr(), testing::loopbackAdmitted());
  auto r = client->get(Context::background(), origin.base() + "/hop/2", {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "done");
  // /hop/2, /hop/1 and /hop/0 each pass through the proxy, hence three in the first count.
  EXPECT_EQ((*proxy)->proxy->stats(), std::make_pair(int64_t{3}, int64_t{0}));

  // Only the request for /to reaches the proxy and raises the first count from 3 to 4. The
  // redirect to inside.test adds to neither count.
  auto refused = client->get(Context::background(), origin.base() + "/to?u=http://inside.test/", {}, tq::testing::kTestBodyLimit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(kBlocked));
  // Refused by the client before the proxy was asked.
  EXPECT_EQ((*proxy)->proxy->stats(), std::make_pair(int64_t{4}, int64_t{0}));

  // A proxy address that does not parse leaves the guarded dialer in place.
  auto fallback = guardedClientVia(5s, "::not a url::", testing::loopbackAdmitted());
  auto direct = fallback->get(Context::background(), origin.base() + "/hop/0", {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(direct.has_value()) << direct.error().text();
}

}  // namespace
}  // namespace tq::search
