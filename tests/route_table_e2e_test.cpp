// The whole route table of the real binary: every path with its method and
// its access wrapper (open to every origin, signed-in, or owner-only), walked
// as a visitor without a session, as a signed-in visitor and as the owner.
#include <ctime>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "auth_e2e_support.h"
#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/testing/body_limit.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;

// The same value goes to the server as SESSION_SECRET and into the tokens made by sessionCookie.
// The two must stay equal, or the visitor and the owner would no longer count as signed in.
constexpr const char* kSecret = "route-table-session-secret";

// Builds the value of a Cookie header, without the header's name. The owner is told apart by
// `sub`, not by `user`: SetUp names owner-sub as the owner and leaves the owner's email empty, so
// "visitor-sub" is merely signed in.
std::string sessionCookie(const std::string& user, const std::string& sub) {
  return "veskit_session=" + sessionToken(kSecret, user, sub);
}

// Each value stands for a set of expectations spelled out in the switch of
// EveryRouteHasItsWrapper; a new value needs a case there, as the switch has no default.
enum class Access { kSignIn, kOpen, kSignedIn, kOwner };

struct Route {
  const char* method;
  const char* path;
  // What the tests expect, never sent: call() ignores it, so routes made up on the spot may pass
  // any value.
  Access access;
};

// Every route of this build, in registration order.
const std::vector<Route> kRoutes = {
    {"GET", "/auth/login", Access::kSignIn},
    {"GET", "/auth/callback", Access::kSignIn},
    {"GET", "/auth/logout", Access::kSignIn},
    {"GET", "/auth/verify", Access::kSignIn},
    {"GET", "/auth/me", Access::kSignIn},
    {"GET", "/api/search", Access::kSignedIn},
    {"GET", "/api/search/updates", Access::kSignedIn},
    {"GET", "/api/suggest", Access::kSignedIn},
    {"GET", "/api/discover", Access::kSignedIn},
    {"GET", "/api/pages", Access::kSignedIn},
    {"GET", "/api/categories", Access::kSignedIn},
    {"GET", "/api/rows", Access::kSignedIn},
    {"GET", "/api/music/item", Access::kSignedIn},
    {"GET", "/api/health", Access::kOpen},
    {"GET", "/api/schema", Access::kOpen},
    {"GET", "/api/providers", Access::kOpen},
    {"GET", "/api/activity", Access::kOwner},
    {"GET", "/api/link/resolve", Access::kOpen},
    {"GET", "/api/link/music", Access::kOpen},
    {"GET", "/api/link/health", Access::kOpen},
    {"GET", "/api/link/media", Access::kOpen},
    {"GET", "/api/arr/search", Access::kOwner},
    {"GET", "/api/arr/details", Access::kOwner},
    {"GET", "/api/arr/library", Access::kOwner},
    {"GET", "/api/arr/status", Access::kOwner},
    {"POST", "/api/arr/request", Access::kOwner},
    {"GET", "/api/play/archive", Access::kOpen},
    {"GET", "/api/play/systems", Access::kOpen},
    {"GET", "/api/play/bios/builtin/nes/none.bin", Access::kOpen},
    {"HEAD", "/api/play/bios/builtin/nes/none.bin", Access::kOpen},
    {"GET", "/api/addons", Access::kOwner},
    {"POST", "/api/addons/remove", Access::kOwner},
    {"POST", "/api/addons/enabled", Access::kOwner},
    {"POST", "/api/addons/order", Access::kOwner},
    {"GET", "/api/addons/search", Access::kOwner},
    {"GET", "/api/addons/meta", Access::kOwner},
    {"GET", "/api/addons/stream", Access::kOwner},
    {"GET", "/api/addons/subtitles", Access::kOwner},
    {"GET", "/api/game/search", Access::kOwner},
    {"GET", "/api/game/details", Access::kOwner},
    {"GET", "/api/game/library", Access::kOwner},
    {"GET", "/api/game/status", Access::kOwner},
    {"POST", "/api/game/request", Access::kOwner},
    {"GET", "/api/v1/linear/channels", Access::kOpen},
    {"POST", "/api/v1/linear/preview", Access::kOwner},
    {"GET", "/api/v1/linear/guide", Access::kOpen},
    {"GET", "/api/v1/linear/now", Access::kOpen},
    {"GET", "/api/v1/linear/stream", Access::kOpen},
    {"GET", "/api/v1/library", Access::kOwner},
    {"GET", "/api/v1/progress", Access::kOwner},
    {"GET", "/api/v1/continue", Access::kOwner},
};

// Each test gets a fresh fixture and so its own server process; within one test, all calls reach
// the same server.
class RouteTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // These entries win over the blank SSO settings that startSearchProgram passes first, because
    // a later entry for the same name replaces the earlier one. AUTH_SCOPE=all is what puts the
    // kSignedIn routes behind a session.
    addr_ = startSearch(child_, dir_,
                        {"SSO_BASE=http://127.0.0.1:9", "SSO_APP_SLUG=tq", "SSO_CLIENT_ID=route-table",
                         "SSO_CLIENT_SECRET=secret", "SSO_REDIRECT_URI=http://127.0.0.1/auth/callback",
                         std::string("SESSION_SECRET=") + kSecret, "AUTH_SCOPE=all", "VESKIT_OWNER_SUB=owner-sub",
                         "VESKIT_OWNER_EMAIL="});
    ASSERT_FALSE(addr_.empty()) << child_.log();
  }

  // Sends one request without a body or query, so handlers see their parameters missing. An empty
  // `cookie` sends no Cookie header at all.
  http::ClientResponse call(const Route& route, const std::string& cookie) {
    http::ClientRequest req;
    req.method = route.method;
    req.url = "http://" + addr_ + route.path;
    if (!cookie.empty()) req.header.set("Cookie", cookie);
    auto resp = client_.send(Context::withTimeout(Context::background(), 30s), req, tq::testing::kTestBodyLimit);
    // The message is built only when the check fails, so error() is not asked of a call that
    // succeeded. A failed call is recorded and yields a default response, which lets the walk go
    // on to the next route.
    EXPECT_TRUE(resp.has_value()) << route.path << ": " << resp.error().text();
    return resp ? std::move(*resp) : http::ClientResponse{};
  }

  // Declared before child_, so it is destroyed after it: the server has ended by the time the
  // directory holding its log goes.
  TempDir dir_;
  std::string addr_;
  Child child_;
  // Redirects (the sign-in routes send the browser on) are answers here.
  http::HttpClient client_{http::ClientOptions{
      .timeout = 30s,
      .redirect = [](const url::Url&, int, http::ClientRequest&) {
        return http::RedirectDecision{http::RedirectAction::UseLast, ""};
      }}};
};

TEST_F(RouteTable, EveryRouteHasItsWrapper) {
  const std::string visitor = sessionCookie("bob", "visitor-sub");
  const std::string owner = sessionCookie("alice", "owner-sub");
  for (const auto& route : kRoutes) {
    SCOPED_TRACE(fmt::format("{} {}", route.method, route.path));
    auto anonymous = call(route, "");
    auto signedIn = call(route, visitor);
    auto asOwner = call(route, owner);
    // Registered: the router's own not-found (which carries no cross-origin
    // header, unlike the firmware route's own plain 404) is never the answer.
    for (const auto* r : {&anonymous, &signedIn, &asOwner}) {
      // Both halves are needed. An owner-only route also answers 404 to strangers, and a handler
      // may send the same text; with "Access-Control-Allow-Origin: *" on it, that answer counts as
      // registered.
      const bool routerNotFound = r->body == "404 page not found\n" &&
                                  r->header.get("Access-Control-Allow-Origin").empty();
      EXPECT_FALSE(routerNotFound);
      // A 405 would mean that the path is known but not with the method in the table.
      EXPECT_NE(r->status, 405);
    }
    switch (route.access) {
      case Access::kSignIn:
        EXPECT_TRUE(anonymous.header.get("Access-Control-Allow-Origin").empty());
        break;
      case Access::kOpen:
        EXPECT_EQ(anonymous.header.get("Access-Control-Allow-Origin"), "*");
        // Any other status passes, since outside services are out of reach and a handler may well
        // answer with an error.
        EXPECT_NE(anonymous.status, 401);
        break;
      case Access::kSignedIn:
        EXPECT_EQ(anonymous.header.get("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(anonymous.status, 401);
        EXPECT_NE(signedIn.status, 401);
        EXPECT_NE(asOwner.status, 401);
        break;
      case Access::kOwner:
        // A visitor with a session gets the same 404 as one without, not a 401 or 403 that would
        // tell the route exists.
        EXPECT_EQ(anonymous.status, 404);
        EXPECT_EQ(signedIn.status, 404);
        // This shows that the 404s above come from the wrapper. It also means that an owner route
        // whose handler answers a bare request with 404 fails here.
        EXPECT_NE(asOwner.status, 404);
        EXPECT_NE(asOwner.status, 401);
        break;
    }
  }
}

// With sign-in required of everyone, what a signed-in caller is answered is
// for that caller alone: no shared cache may keep it for others, and the
// browser keeps it per sign-in. Open routes keep their own caching.
TEST_F(RouteTable, AnswersBehindTheSignInCheckArePrivate) {
  const std::string visitor = sessionCookie("bob", "visitor-sub");
  const std::string owner = sessionCookie("alice", "owner-sub");
  for (const auto& route : kRoutes) {
    if (route.access != Access::kSignedIn) continue;
    for (const std::string& cookie : {visitor, owner}) {
      SCOPED_TRACE(fmt::format("{} {} as {}", route.method, route.path, cookie == owner ? "owner" : "visitor"));
      auto got = call(route, cookie);
      // Fatal, because the headers of a refusal say nothing about how real answers are cached.
      ASSERT_NE(got.status, 401);
      // All values are compared as a list, so a second Cache-Control header added by a handler
      // fails the test even if the first is right.
      const std::vector<std::string> cache = got.header.values("Cache-Control");
      EXPECT_EQ(cache, std::vector<std::string>{"private, max-age=60"});
      EXPECT_EQ(got.header.values("Vary"), (std::vector<std::string>{"Origin", "Cookie", "Authorization"}));
    }
  }
  for (const char* open : {"/api/health", "/api/play/systems"}) {
    SCOPED_TRACE(open);
    // Asked with a session on purpose: a cookie must not turn an open route's answer private or
    // add Cookie to its Vary.
    auto got = call({"GET", open, Access::kOpen}, visitor);
    EXPECT_EQ(got.header.values("Cache-Control"), std::vector<std::string>{"public, max-age=60"});
    EXPECT_EQ(got.header.values("Vary"), std::vector<std::string>{"Origin"});
  }
}

// Also pins the router's exact not-found text, on which routerNotFound in EveryRouteHasItsWrapper
// relies; if the text changed, that check would pass without testing anything.
TEST_F(RouteTable, UnknownPathsAndWrongMethods) {
  auto missing = call({"GET", "/api/nothing-here", Access::kOpen}, "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  auto wrong = call({"POST", "/api/play/bios/builtin/nes/none.bin", Access::kOpen}, "");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header.get("Allow"), "GET, HEAD");
}

// The entries are parts of lines: the client id route-table, for one, is logged as its first eight
// characters and an ellipsis. The "not set" lines rely on startSearchProgram blanking those
// variables and on Child::start dropping LIBRARY_PATH.
TEST_F(RouteTable, StartUpRunsItsStepsInOrder) {
  // The start-up lines appear in the order of the steps that write them.
  const std::vector<std::string> lines = {
      "PROWLARR_API_KEY not set",
      "LIBRARY_PATH not set; watchlist and resume are in-memory only",
      "Vimm's Lair: nothing imported",
      "The ROM Depot: nothing captured",
      "owner boundary: ",
      "sign-in required for everyone (client route-ta\u2026)",
      "link resolver: NOT confined (-link-egress unset)",
      "ADDON_STATE_PATH not set; installed addons are in-memory only",
      "nostalgia TV: created nostalgia-cartoons, nostalgia-classic-tv",
      "tq-search listening on " + addr_,
  };
  const std::string log = child_.log();
  size_t at = 0;
  for (const auto& line : lines) {
    // Each search starts where the previous entry was found, so other lines may stand between two
    // entries, but one logged only before its predecessor is not found.
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found;
  }
}

}  // namespace
}  // namespace tq::e2e
