/*
 * Checks the redirect rule through an HttpClient talking to two local fake servers, then by
 * calling the rule directly. In the table test the first server answers /start with the case's
 * status and Location, while the second stands for an address the owner never configured, so a
 * redirect followed by mistake shows up as a recorded request. Ports are known only once the
 * servers exist, so the table holds marks that are filled in for each case.
 */
#include "platform/http/server_redirect.h"

#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/testing/body_limit.h"
#include "platform/testing/fake_server.h"

namespace tq::http {
namespace {

using testing::FakeServer;

// One redirect answered to a client bound to a configured server. "@P" in a
// text stands for the port of the server that redirects, "@Q" for another
// server's port; the request always goes to the first server, at 127.0.0.1
// or (with `viaLocalhost`) under the name localhost.
struct RedirectCase {
  const char* name;
  std::string configured;  // the configured address the rule compares with
  bool viaLocalhost;
  std::string method;
  int status;
  std::string location;
  std::string refusal;  // the exact error text; empty: the redirect is followed
};

std::string fill(std::string text, uint16_t p, uint16_t q) {
  for (auto [mark, port] : {std::pair{"@P", p}, std::pair{"@Q", q}}) {
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 2, std::to_string(port));
  }
  return text;
}

TEST(ServerRedirectTest, FollowsOnlyReadsThatStayOnTheConfiguredOrigin) {
  const std::string tail = "; set its address to that server";
  // The PUT 302 and POST 303 rows stay on the configured origin, so the method alone refuses them.
  // In the https row only the scheme differs from the configured address.
  const std::vector<RedirectCase> cases = {
      {"same origin GET", "http://127.0.0.1:@P/", false, "GET", 302, "/landing?page=2", ""},
      {"same origin HEAD, host case and path of the address do not count", "http://LOCALHOST:@P/base/", true,
       "HEAD", 308, "http://localhost:@P/landing", ""},
      {"subdomain", "http://localhost:@P", true, "GET", 302, "http://api.localhost:@P/landing",
       "Radarr redirected to http://api.localhost:@P/landing" + tail},
      {"other port", "http://127.0.0.1:@P", false, "GET", 301, "http://127.0.0.1:@Q/landing",
       "Radarr redirected to http://127.0.0.1:@Q/landing" + tail},
      {"https to http", "https://127.0.0.1:@P", false, "GET", 302, "http://127.0.0.1:@P/landing",
       "Radarr redirected to http://127.0.0.1:@P/landing" + tail},
      {"other host, its query and user information not shown", "http://127.0.0.1:@P", false, "GET", 307,
       "http://owner:pw@localhost:@Q/landing?apikey=s3cret#top",
       "Radarr redirected to http://localhost:@Q/landing" + tail},
      {"302 on PUT", "http://127.0.0.1:@P", false, "PUT", 302, "/landing",
       "Radarr redirected to http://127.0.0.1:@P/landing" + tail},
      {"303 on POST", "http://127.0.0.1:@P", false, "POST", 303, "/landing",
       "Radarr redirected to http://127.0.0.1:@P/landing" + tail},
      {"307 on the token POST", "http://127.0.0.1:@P", false, "POST", 307, "http://localhost:@Q/api/token",
       "Radarr redirected to http://localhost:@Q/api/token" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer other;
    // Answers 200 on every path, so a redirect followed to this server would succeed and be
    // counted.
    other.fallback([](ResponseWriter& w, Request&) { w.writeHeader(200); });
    FakeServer srv;
    const uint16_t p = srv.port(), q = other.port();
    srv.handle("/start", [&](ResponseWriter& w, Request&) {
      w.header().set("Location", fill(c.location, p, q));
      w.writeHeader(c.status);
    });
    srv.reply("/landing", 200, "{}");
    srv.reply("/api/token", 200, "{}");

    ClientOptions options;
    options.server = ConfiguredServer{"Radarr", fill(c.configured, p, q)};
    HttpClient client(options);
    ClientRequest req;
    req.method = c.method;
    req.url = fill(c.viaLocalhost ? "http://localhost:@P/start" : "http://127.0.0.1:@P/start", p, q);
    req.header.set("X-Api-Key", "k3y");
    if (c.method == "POST" || c.method == "PUT") req.body = "password=hunter2";
    auto resp = client.send(Context::background(), req, tq::testing::kTestBodyLimit);

    // Leaves out /start, which the first request reaches in every case.
    const size_t reached = srv.requestCount("/landing") + srv.requestCount("/api/token") + other.requests().size();
    if (c.refusal.empty()) {
      ASSERT_TRUE(resp) << resp.error().text();
      EXPECT_EQ(resp->status, 200);
      // Has to end the test on failure, because back() below needs a recorded request; the last
      // one is the redirected one and must still carry the key.
      ASSERT_EQ(srv.requestCount("/landing"), 1u);
      EXPECT_EQ(srv.requests().back().header.get("X-Api-Key"), "k3y");
      continue;
    }
    ASSERT_FALSE(resp);
    // The one error matches both the general kind and the specific one, so a caller may test for
    // either.
    EXPECT_TRUE(resp.error().is(kRedirect));
    EXPECT_TRUE(resp.error().is(kRedirectRefused));
    EXPECT_EQ(resp.error().text(), fill(c.refusal, p, q));
    EXPECT_EQ(refusedRedirect(resp.error()), fill(c.refusal, p, q));
    // Nothing went to the target: no key, no password, no write.
    EXPECT_EQ(reached, 0u);
  }
}

TEST(ServerRedirectTest, AnAddressWithoutAnOriginFollowsNothing) {
  const auto next = url::parse("http://127.0.0.1/landing");
  ASSERT_TRUE(next);
  // GET passes the method check, so only the missing origin can cause this refusal.
  auto refusal = serverRedirectRefusal({"RomM", "not an address"}, "GET", *next);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->text(), "RomM redirected to http://127.0.0.1/landing; set its address to that server");
  // An error without a refusal in its chain yields the caller's own text.
  EXPECT_EQ(refusedRedirectOr(Error("boom"), "could not reach RomM"), "could not reach RomM");
}

}  // namespace
}  // namespace tq::http
