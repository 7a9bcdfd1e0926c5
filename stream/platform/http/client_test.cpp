/*
 * Drives HttpClient over loopback sockets against servers that live in the test process, and
 * checks both what the client returns and, often, what the server saw. A typical test registers
 * handlers on a FakeServer, sends through get, send or stream, then reads the server's recorded
 * requests; where the exact bytes on the wire matter, a RawOrigin or the EndlessOrigin defined
 * here supplies them. Failures are told apart by the kinds an Error answers to, and one error can
 * answer to several. Handlers run while the test waits in the client, so tests that need an order
 * between the two sides make it with a promise, one-shot events or a context.
 */
#include "platform/http/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "platform/core/oneshot.h"
#include "platform/http/redirect.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/testing/body_limit.h"
#include "platform/testing/closed_port.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/heap_peak.h"
#include "platform/testing/own_socket.h"
#include "platform/testing/raw_origin.h"

namespace tq::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

// The same fake server under another host name, for cross-host redirects.
std::string asLocalhost(const std::string& address) {
  std::string out = address;
  // The 9 below is the length of the numeric loopback address. Only that text changes, so scheme,
  // port and path stay, and an address without it comes back as it was.
  auto at = out.find("127.0.0.1");
  if (at != std::string::npos) out.replace(at, 9, "localhost");
  return out;
}

void flush(ResponseWriter& w) {
  // Flushing is an optional ability of a writer: the cast gives null for one that lacks it, and
  // then nothing happens. Handlers call this to send bytes while they are still running.
  if (auto* f = dynamic_cast<Flusher*>(&w)) (void)f->flush();
}

// Blocks a handler until the client goes away (or a long while passes), so
// that the client side decides when the exchange ends.
void holdOpen(Request& r) { r.ctx->waitFor(30s); }

void redirectTo(FakeServer& srv, const std::string& path, int status, const std::string& location) {
  // Status and location are captured by value because the handler runs after this function has
  // returned. The location goes out exactly as given, so a relative path, another host or text
  // that does not parse can be tried.
  srv.handle(path, [status, location](ResponseWriter& w, Request&) {
    w.header().set("Location", location);
    w.writeHeader(status);
  });
}

ClientRequest request(std::string method, std::string address) {
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(address);
  return r;
}

// Options with a few fields changed from the defaults.
template <class Edit>
ClientOptions options(Edit edit) {
  ClientOptions o;
  // The edit runs here, once, so what it captures by reference need live only until this returns.
  // A callback it stores in the options runs later, during requests, and its captures must outlive
  // the client.
  edit(o);
  return o;
}

const Error* innermost(const Error& e) {
  // Follows cause() to the end of the chain, where the first message stands without the method and
  // address that outer errors put before it. An error with no cause is its own innermost. The
  // pointer leads into the chain of the error passed in, which must stay alive while it is used.
  const Error* p = &e;
  while (p->cause() != nullptr) p = p->cause();
  return p;
}

TEST(HttpClient, GetReturnsStatusReasonHeadersAndBody) {
  FakeServer srv;
  srv.handle("/teapot", [](ResponseWriter& w, Request&) {
    w.header().set("X-Answer", "42");
    w.writeHeader(404);
    (void)w.write("missing");
  });
  HttpClient client;
  auto res = client.get(Context::background(), srv.url() + "/teapot", {}, tq::testing::kTestBodyLimit);
  // An error status is still a successful result: has_value() says that an answer was read, and
  // the 404 is found in its status.
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->statusText, "Not Found");
  EXPECT_EQ(res->proto, "HTTP/1.1");
  EXPECT_EQ(res->header.get("X-Answer"), "42");
  EXPECT_EQ(res->body, "missing");
  EXPECT_FALSE(res->truncated);
  EXPECT_EQ(res->finalUrl, srv.url() + "/teapot");
}

TEST(HttpClient, SendsMethodBodyAndOnlyTheCallersHeaders) {
  FakeServer srv;
  srv.reply("/post", 201, "{}");
  HttpClient client(options([](ClientOptions& o) { o.userAgent = "tq-test/1"; }));
  // The server looks up its handler by path alone, so /post?x=1 reaches the reply set for /post
  // and the query is recorded apart from it.
  ClientRequest req = request("PUT", srv.url() + "/post?x=1");
  req.header.set("X-Custom", "v");
  req.body = "payload";
  auto res = client.send(Context::background(), req, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->status, 201);
  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/post");
  EXPECT_EQ(seen[0].rawQuery, "x=1");
  EXPECT_EQ(seen[0].body, "payload");
  EXPECT_EQ(seen[0].header.get("X-Custom"), "v");
  EXPECT_EQ(seen[0].header.get("User-Agent"), "tq-test/1");
  // libcurl's own defaults are not sent.
  EXPECT_FALSE(seen[0].header.has("Accept"));
  EXPECT_FALSE(seen[0].header.has("Content-Type"));
  EXPECT_FALSE(seen[0].header.has("Expect"));
}

TEST(HttpClient, RejectsRequestsThatCannotBeFormed) {
  HttpClient client;
  // Each row breaks one thing: a space in the host, a scheme the client does not speak, an empty
  // host, a space in the method. All must answer to kInvalidRequest, which sets a request that was
  // wrong from the start apart from a network failure.
  struct Case {
    const char* name;
    ClientRequest req;
  } cases[] = {
      {"bad url", request("GET", "http://exa mple.com/")},
      {"scheme", request("GET", "ftp://127.0.0.1/x")},
      {"no host", request("GET", "http:///x")},
      {"method", request("GE T", "http://127.0.0.1/")},
  };
  for (auto& c : cases) {
    auto res = client.send(Context::background(), c.req, tq::testing::kTestBodyLimit);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_TRUE(res.error().is(kInvalidRequest)) << c.name << ": " << res.error().text();
  }
  ClientRequest injected = request("GET", "http://127.0.0.1/");
  // A line break inside a value would end this header on the wire and begin a second one,
  // X-Smuggled, so the whole request has to be refused.
  injected.header.set("X-Bad", "a\r\nX-Smuggled: 1");
  auto res = client.send(Context::background(), injected, tq::testing::kTestBodyLimit);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().is(kInvalidRequest));
}

TEST(HttpClient, NoListenerIsATransportError) {
  HttpClient client;
  tq::testing::ClosedPort closed;
  std::string address = fmt::format("http://127.0.0.1:{}/x", closed.port());
  auto res = client.get(Context::background(), address, {}, tq::testing::kTestBodyLimit);
  ASSERT_FALSE(res.has_value());
  // The two kinds part failures by when they strike: kTransport before the answer's header has
  // been handed on, kBodyRead while its body is being read. A refused connection is the first
  // sort.
  EXPECT_TRUE(res.error().is(kTransport));
  EXPECT_FALSE(res.error().is(kBodyRead));
  EXPECT_TRUE(res.error().text().starts_with("GET " + address + ": ")) << res.error().text();
}

TEST(HttpClient, RedirectMethodAndBodyFollowTheStatus) {
  // In these rows 301 and 302 turn a POST into a GET without its body, 303 does the same to PUT
  // and POST but leaves HEAD alone, and 307 and 308 repeat the method and the body. For {303,
  // "PUT"} the second request must be a GET of /to with an empty body. HEAD rows send no body, so
  // keepsBody is false for them even under 307.
  struct Case {
    int status;
    std::string method;
    std::string wantMethod;
    bool keepsBody;
  } cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {301, "GET", "GET", false},
      {303, "PUT", "GET", false},  {303, "HEAD", "HEAD", false}, {303, "POST", "GET", false},
      {307, "POST", "POST", true}, {308, "PUT", "PUT", true},    {307, "HEAD", "HEAD", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.method));
    // A server for each row keeps its record to the two requests of that row: seen[0] is the one
    // the test sent, seen[1] the one the client made from the redirect.
    FakeServer srv;
    redirectTo(srv, "/from", c.status, "/to");
    srv.reply("/to", 200, "done");
    HttpClient client;
    ClientRequest req = request(c.method, srv.url() + "/from");
    if (c.method != "HEAD") req.body = "the body";
    auto res = client.send(Context::background(), req, tq::testing::kTestBodyLimit);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->finalUrl, srv.url() + "/to");
    auto seen = srv.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, c.wantMethod);
    EXPECT_EQ(seen[1].path, "/to");
    EXPECT_EQ(seen[1].body, c.keepsBody ? "the body" : "");
    EXPECT_EQ(seen[1].header.get("Referer"), srv.url() + "/from");
  }
}

// /hop?n=K answers a redirect to /hop?n=K+1 until K reaches `last`.
void hopChain(FakeServer& srv, int last) {
  srv.handle("/hop", [last](ResponseWriter& w, Request& r) {
    // A missing or non-numeric n counts as 0, as atoi reads it. The Location sent below is
    // relative, so the client must resolve it against the address it has just asked.
    int n = std::atoi(r.queryValue("n").c_str());
    if (n >= last) {
      (void)w.write("end");
      return;
    }
    w.header().set("Location", fmt::format("/hop?n={}", n + 1));
    w.writeHeader(302);
  });
}

TEST(HttpClient, DefaultPolicyStopsAfterTenRequests) {
  HttpClient client;
  {
    FakeServer srv;
    hopChain(srv, 9);  // nine redirects: ten requests
    auto res = client.get(Context::background(), srv.url() + "/hop?n=0", {}, tq::testing::kTestBodyLimit);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(res->body, "end");
    EXPECT_EQ(srv.requests().size(), 10u);
  }
  {
    FakeServer srv;
    // One hop more than the policy allows: the tenth request, n=9, is answered with a redirect to
    // n=10, and that eleventh request is refused before it is sent. So the server has again seen
    // ten, and the error names the address that was refused, n=10, not the last one fetched.
    hopChain(srv, 10);
    auto res = client.get(Context::background(), srv.url() + "/hop?n=0", {}, tq::testing::kTestBodyLimit);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().is(kRedirect));
    EXPECT_EQ(innermost(res.error())->text(), "stopped after 10 redirects");
    EXPECT_EQ(res.error().text(), "GET " + srv.url() + "/hop?n=10: stopped after 10 redirects");
    EXPECT_EQ(srv.requests().size(), 10u);
  }
}

TEST(HttpClient, CredentialsStayOnTheirHost) {
  FakeServer srv;
  const std::string self = srv.url();           // http://127.0.0.1:port
  // Both names lead to the same server while the client sees two hosts, so one record holds the
  // whole chain in order, including the hop to the other name and the hop back.
  const std::string other = asLocalhost(self);  // http://localhost:port
  redirectTo(srv, "/same", 302, self + "/landed-same");
  redirectTo(srv, "/away", 302, other + "/landed-away");
  redirectTo(srv, "/landed-away", 302, self + "/back");
  srv.reply("/landed-same", 200, "ok");
  srv.reply("/back", 200, "ok");

  Headers h;
  // The first four headers count as credentials; X-Trace does not, and shows that a change of host
  // drops chosen headers and not the whole set.
  h.set("Authorization", "Bearer secret");
  h.set("X-Api-Key", "k");
  h.set("Cookie", "a=b");
  h.set("X-Plex-Token", "t");
  h.set("X-Trace", "keep");
  HttpClient client;

  ASSERT_TRUE(client.get(Context::background(), self + "/same", h, tq::testing::kTestBodyLimit).has_value());
  ASSERT_TRUE(client.get(Context::background(), self + "/away", h, tq::testing::kTestBodyLimit).has_value());
  auto seen = srv.requests();
  // Two calls make five requests: /same and /landed-same, then /away, /landed-away and /back. So
  // index 1 is the hop within one host, 3 the hop to the other name and 4 the return.
  ASSERT_EQ(seen.size(), 5u);
  // Same host: everything is carried.
  EXPECT_EQ(seen[1].path, "/landed-same");
  EXPECT_EQ(seen[1].header.get("Authorization"), "Bearer secret");
  EXPECT_EQ(seen[1].header.get("X-Api-Key"), "k");
  // Another host, and back again: credentials stay dropped.
  for (size_t i : {3u, 4u}) {
    SCOPED_TRACE(seen[i].path);
    EXPECT_FALSE(seen[i].header.has("Authorization"));
    EXPECT_FALSE(seen[i].header.has("X-Api-Key"));
    EXPECT_FALSE(seen[i].header.has("Cookie"));
    EXPECT_FALSE(seen[i].header.has("X-Plex-Token"));
    EXPECT_EQ(seen[i].header.get("X-Trace"), "keep");
  }
  // The Referer names the address that sent the redirect at each hop, not the one the chain began
  // with, and it is sent across hosts here because both sides are plain http.
  EXPECT_EQ(seen[3].header.get("Referer"), self + "/away");
  EXPECT_EQ(seen[4].header.get("Referer"), other + "/landed-away");
}

TEST(HttpClient, RedirectRules) {
  // The parse result is dereferenced without a check, so pass only addresses that parse. The
  // helpers are called directly below, so the example hosts and https need neither a name lookup
  // nor a certificate.
  auto u = [](const char* s) { return *url::parse(s); };
  // The match is by whole labels and ignores case: api.example.com ends in .example.com, while
  // badexample.com shares only the letters. It runs one way, so a parent is no subdomain of its
  // child, and ::1 does not lie under a host named 1.
  EXPECT_TRUE(detail::isDomainOrSubdomain("api.example.com", "example.com"));
  EXPECT_TRUE(detail::isDomainOrSubdomain("Example.COM", "example.com"));
  EXPECT_FALSE(detail::isDomainOrSubdomain("badexample.com", "example.com"));
  EXPECT_FALSE(detail::isDomainOrSubdomain("example.com", "api.example.com"));
  EXPECT_FALSE(detail::isDomainOrSubdomain("::1", "1"));

  ClientRequest cur = request("GET", "https://user:pw@example.com/a#frag");
  cur.header.set("Authorization", "x");
  detail::RedirectChain chain{u("https://user:pw@example.com/a"), "", false};
  auto toSub = detail::redirectRequest(cur, u("https://user:pw@example.com/a#frag"), u("https://cdn.example.com/b"),
                                       302, chain);
  EXPECT_EQ(toSub.header.get("Authorization"), "x");  // a subdomain keeps credentials
  EXPECT_EQ(toSub.header.get("Referer"), "https://example.com/a");  // no user info, no fragment
  // Going from https down to http the Referer is left out, as it would carry an address fetched
  // over an encrypted connection in clear text.
  auto downgrade = detail::redirectRequest(cur, u("https://example.com/a"), u("http://example.com/b"), 302, chain);
  EXPECT_FALSE(downgrade.header.has("Referer"));

  // A Referer the caller chose, given here both in the chain and in the request's header, is kept
  // on the next hop; the address that redirected does not replace it.
  detail::RedirectChain explicitRef{u("https://example.com/a"), "https://origin.test/", false};
  cur.header.set("Referer", "https://origin.test/");
  auto kept = detail::redirectRequest(cur, u("https://example.com/a"), u("https://example.com/b"), 301, explicitRef);
  EXPECT_EQ(kept.header.get("Referer"), "https://origin.test/");

  // Only the password is masked. The user name stays readable, and an address that has a user but
  // no password comes back unchanged.
  EXPECT_EQ(detail::redactPassword("http://u:secret@h/x"), "http://u:***@h/x");
  EXPECT_EQ(detail::redactPassword("http://u@h/x"), "http://u@h/x");
}

TEST(HttpClient, CustomPolicyDecidesEachHop) {
  FakeServer srv;
  // The redirect carries a body of its own, so that the UseLast case can show that the 302 comes
  // back as a full answer, with its body and its Location.
  srv.handle("/moved", [](ResponseWriter& w, Request&) {
    w.header().set("Location", "/target");
    w.writeHeader(302);
    (void)w.write("see target");
  });
  srv.reply("/target", 200, "target");

  {
    HttpClient client(options([&](ClientOptions& o) {
      o.redirect = [](const url::Url&, int, ClientRequest&) {
      return RedirectDecision{RedirectAction::UseLast, ""};
      };
    }));
    auto res = client.get(Context::background(), srv.url() + "/moved", {}, tq::testing::kTestBodyLimit);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->body, "see target");
    EXPECT_EQ(res->header.get("Location"), "/target");
  }
  {
    HttpClient client(options([&](ClientOptions& o) {
      o.redirect = [](const url::Url&, int, ClientRequest&) {
      // The policy's text becomes the innermost cause of a kRedirect error, so a caller can show
      // those words without the method and address before them.
      return RedirectDecision{RedirectAction::Fail, "That address redirects too many times."};
      };
    }));
    auto res = client.get(Context::background(), srv.url() + "/moved", {}, tq::testing::kTestBodyLimit);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().is(kRedirect));
    EXPECT_EQ(innermost(res.error())->text(), "That address redirects too many times.");
  }
  {
    std::vector<std::pair<std::string, int>> asked;
    HttpClient client(options([&](ClientOptions& o) {
      // The policy gets the target already resolved to a full address, the number of requests made
      // so far, 1 at the first redirect, and the next request to edit. What it leaves there is
      // what goes out: clearing the header removes X-First, and no Referer is added afterwards.
      o.redirect = [&asked](const url::Url& next, int via, ClientRequest& req) {
      asked.emplace_back(next.string(), via);
      req.header.clear();
      req.header.set("Accept", "application/json");
      return RedirectDecision{RedirectAction::Follow, ""};
      };
    }));
    Headers h;
    h.set("X-First", "1");
    // The two cases above left their requests to /moved in the record, and the count of two
    // further down holds only if it starts empty.
    srv.clearRequests();
    auto res = client.get(Context::background(), srv.url() + "/moved", h, tq::testing::kTestBodyLimit);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(res->body, "target");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], std::make_pair(srv.url() + "/target", 1));
    auto seen = srv.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[1].header.has("X-First"));
    EXPECT_FALSE(seen[1].header.has("Referer"));
    EXPECT_EQ(seen[1].header.get("Accept"), "application/json");
  }
}

TEST(HttpClient, RedirectWithoutLocationEndsTheChainAndABadLocationFails) {
  FakeServer srv;
  // With no Location there is nowhere to go, so the 302 is not a failure but the final answer,
  // body included.
  srv.handle("/bare", [](ResponseWriter& w, Request&) {
    w.writeHeader(302);
    (void)w.write("no location");
  });
  // The port here is a word and not a number, so this Location cannot be parsed. The call fails
  // with kRedirect, and the two requests counted at the end are the first request of each call.
  redirectTo(srv, "/broken", 301, "http://127.0.0.1:port/");
  HttpClient client;
  auto bare = client.get(Context::background(), srv.url() + "/bare", {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(bare.has_value()) << bare.error().text();
  EXPECT_EQ(bare->status, 302);
  EXPECT_EQ(bare->body, "no location");

  auto broken = client.get(Context::background(), srv.url() + "/broken", {}, tq::testing::kTestBodyLimit);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().is(kRedirect));
  EXPECT_EQ(srv.requests().size(), 2u);
}

TEST(HttpClient, ContextDeadlineShorterThanTheTimeoutWins) {
  FakeServer srv;
  srv.handle("/slow", [](ResponseWriter&, Request& r) { holdOpen(r); });
  HttpClient client(options([](ClientOptions& o) { o.timeout = 60s; }));
  // The context allows 200 ms where the client allows 60 s, and the shorter one ends the request.
  // The kinds tell whose limit it was: kDeadlineExceeded for the context's, kTimeout for the
  // client's own option.
  auto ctx = Context::withTimeout(Context::background(), 200ms);
  auto res = client.get(ctx, srv.url() + "/slow", {}, tq::testing::kTestBodyLimit);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().is(kDeadlineExceeded)) << res.error().text();
  EXPECT_TRUE(res.error().is(kTransport));
  EXPECT_FALSE(res.error().is(kTimeout));
}

TEST(HttpClient, ClientTimeoutCoversTheBody) {
  FakeServer srv;
  srv.handle("/header-late", [](ResponseWriter&, Request& r) { holdOpen(r); });
  // Unlike /header-late, this one sends its header and a first part before it stalls, so the same
  // time-out strikes inside the body and is a kBodyRead error, not a kTransport one. The flush
  // matters: bytes still held by the server would leave the client waiting for the header.
  srv.handle("/body-late", [](ResponseWriter& w, Request& r) {
    (void)w.write("first part");
    flush(w);
    holdOpen(r);
  });
  HttpClient client(options([](ClientOptions& o) { o.timeout = 300ms; }));
  auto before = client.get(Context::background(), srv.url() + "/header-late", {}, tq::testing::kTestBodyLimit);
  ASSERT_FALSE(before.has_value());
  EXPECT_TRUE(before.error().is(kTimeout)) << before.error().text();
  EXPECT_TRUE(before.error().is(kTransport));

  // This time-out has to outlast the header and the first part, so it is
  // the longer; the held body waits for it.
  HttpClient patient(options([](ClientOptions& o) { o.timeout = 3s; }));
  auto during = patient.get(Context::background(), srv.url() + "/body-late", {}, tq::testing::kTestBodyLimit);
  ASSERT_FALSE(during.has_value());
  EXPECT_TRUE(during.error().is(kTimeout)) << during.error().text();
  EXPECT_TRUE(during.error().is(kBodyRead));
  EXPECT_FALSE(during.error().is(kTransport));
}

TEST(HttpClient, CancelStopsATransferMidBody) {
  FakeServer srv;
  std::promise<void> started;
  srv.handle("/endless", [&started](ResponseWriter& w, Request& r) {
    (void)w.write(std::string(1000, 'x'));
    flush(w);
    // Fires only after the first 1000 bytes were flushed, so the cancel comes when the answer is
    // already on its way. A promise can be set once, so this handler can serve one request only.
    started.set_value();
    holdOpen(r);
  });
  HttpClient client;
  auto ctx = Context::withCancel(Context::background());
  // The call blocks until it is cancelled, so it needs a thread of its own. Its captures are
  // references to locals, which is sound because the result is collected before any of them goes
  // out of scope.
  auto pending = std::async(std::launch::async, [&] { return client.get(ctx, srv.url() + "/endless", {}, tq::testing::kTestBodyLimit); });
  started.get_future().wait();
  ctx->cancel();
  auto res = pending.get();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().is(kCanceled)) << res.error().text();
  EXPECT_TRUE(res.error().is(kBodyRead));
}

TEST(HttpClient, BodyLimitKeepsThePrefixAndTellsWhetherItCut) {
  FakeServer srv;
  const std::string body(1000, 'b');
  srv.reply("/big", 200, body, "text/plain");
  HttpClient client;
  // The flag tells that bytes were lost, not that the limit was reached: the 1000-byte body under
  // a limit of 1000 is whole and not truncated, while 999 loses one byte and is. A limit of 0
  // keeps nothing and is still a success.
  struct Case {
    size_t limit;
    size_t kept;
    bool truncated;
  } cases[] = {{0, 0, true}, {100, 100, true}, {999, 999, true}, {1000, 1000, false}, {5000, 1000, false}};
  for (const auto& c : cases) {
    auto res = client.get(Context::background(), srv.url() + "/big", {}, c.limit);
    ASSERT_TRUE(res.has_value()) << c.limit << ": " << res.error().text();
    EXPECT_EQ(res->body, body.substr(0, c.kept)) << c.limit;
    EXPECT_EQ(res->truncated, c.truncated) << c.limit;
  }
}

// An origin whose answer never ends: blanks to the close, or a gzip member
// of stored blocks that never says it is the last. It writes from one
// buffer, so it holds nothing however long it is read.
class EndlessOrigin {
 public:
  explicit EndlessOrigin(bool gzip) : gzip_(gzip) {
    auto l = TcpListener::listen(IpAddr::v4(127, 0, 0, 1), 0);
    if (!l) return;
    // The listener must be in place before the thread starts, as serve() accepts on it at once. If
    // listening failed above, no thread exists and the destructor has none to join.
    listener_ = std::move(*l);
    serving_ = std::thread([this] { serve(); });
  }
  ~EndlessOrigin() {
    // Closing comes first because it is what makes the accept in serve() fail and its loop return;
    // joining first would wait for a thread that has no reason to end.
    listener_.close();
    if (serving_.joinable()) serving_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", listener_.port()); }

 private:
  void serve() {
    // 65535 is the most a stored block can hold, its length being a 16-bit number, and 5 is the
    // size of the header before it. The plain answer sends all 65540 bytes as blanks.
    std::string block(65535 + 5, ' ');
    if (gzip_) {
      // A stored block of 65535 bytes, not the last: 0, its length, its complement.
      block.replace(0, 5, std::string("\x00\xff\xff\x00\x00", 5));
    }
    for (;;) {
      auto conn = listener_.accept(Context::background());
      if (!conn) return;
      // Covers the whole exchange on one connection, so a client that neither reads nor hangs up
      // holds this thread, and the destructor that joins it, for a bounded time.
      ContextPtr ctx = Context::withTimeout(Context::background(), 30s);
      (void)testing::readRequestHead(ctx, *conn);
      // Neither header gives a length or a transfer coding, so the body runs until the connection
      // closes. The gzip start is built with an explicit size because it contains zero bytes, at
      // which a plain string literal would be cut.
      std::string start = gzip_ ? "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" +
                                      std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10)
                                : "HTTP/1.1 200 OK\r\n\r\n";
      if (conn->writeAll(ctx, start)) {
        // The loop has no end of its own: it stops when a write fails, which happens once the
        // client, having reached its limit, drops the connection, or when ctx runs out.
        while (conn->writeAll(ctx, block)) {
        }
      }
      conn->close();
    }
  }

  bool gzip_;
  TcpListener listener_;
  std::thread serving_;
};

TEST(HttpClient, ABodyCutAtItsLimitTakesAboutItsLimit) {
  // One byte past a round size, as callers ask who tell a longer body from
  // one of the limit's length: the buffer must not double for that byte.
  const size_t limit = (8u << 20) + 1;
  // The limit counts decoded bytes, so the compressed answer must be cut at the same size as the
  // plain one and under the same bound on memory.
  for (bool gzip : {false, true}) {
    EndlessOrigin origin(gzip);
    HttpClient client;
    size_t held = 0;
    Result<ClientResponse> res;
    {
      // The measurement spans the request alone: origin and client exist before it starts, and the
      // checks come after it is read. The result is declared outside this block so that its body
      // can still be examined.
      testing::HeapPeak peak;
      res = client.get(Context::background(), origin.url(), {}, limit);
      held = peak.bytes();
    }
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_TRUE(res->truncated) << gzip;
    EXPECT_EQ(res->body.size(), limit) << gzip;
    // The bound is 8388609 + 4194304 + 1048576 = 13631489 bytes, about 13 MiB. A buffer that
    // doubled from 8 MiB to 16 MiB for the last byte would exceed it, while half the limit and 1
    // MiB are left for growth and for the rest of the client.
    EXPECT_LT(held, limit + limit / 2 + (1u << 20)) << gzip;
  }
}

TEST(HttpClient, GzipIsAskedForAndDecodedUnlessTheRequestSaysOtherwise) {
  FakeServer srv;
  const std::string plain = "a reply that travels compressed";
  srv.handle("/z", [&plain](ResponseWriter& w, Request& r) {
    if (r.header.get("Accept-Encoding") == "gzip") {
      w.header().set("Content-Encoding", "gzip");
      (void)w.write(testing::gzipStored(plain));
    } else {
      (void)w.write(plain);
    }
  });
  HttpClient client;
  // The client asks for gzip on its own only in the first row. With a Range the bytes asked for
  // would be a piece of the compressed form, a HEAD has no body to decode, and a value set by the
  // caller goes out untouched.
  struct Case {
    const char* name;
    std::string method;
    std::string header, value;
    std::string sentEncoding;  // the Accept-Encoding the server saw
  } cases[] = {
      {"plain GET", "GET", "", "", "gzip"},
      {"range", "GET", "Range", "bytes=0-", ""},
      {"head", "HEAD", "", "", ""},
      {"callers own", "GET", "Accept-Encoding", "identity", "identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves all rows and its record keeps growing, so each row counts from where it
    // began.
    size_t before = srv.requests().size();
    ClientRequest req = request(c.method, srv.url() + "/z");
    if (!c.header.empty()) req.header.set(c.header, c.value);
    auto res = client.send(Context::background(), req, tq::testing::kTestBodyLimit);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    auto seen = srv.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().header.get("Accept-Encoding"), c.sentEncoding);
    if (c.method != "HEAD") {
      EXPECT_EQ(res->body, plain);
    }
    EXPECT_FALSE(res->header.has("Content-Encoding"));
    // A decoded answer must not show the length of its compressed form, so the header is gone
    // exactly where gzip was used. In the other rows the server's length describes the body, or
    // for HEAD the resource, and stays.
    EXPECT_EQ(res->header.has("Content-Length"), c.sentEncoding != "gzip");
  }
}

// An answer with a transfer coding that also declares a length: the coding
// decides, by its last chunk or, when it has no chunks, by the close. The
// length, which describes no body of this answer, is not handed on; a
// bodiless answer to HEAD keeps it, as it tells the resource's size.
// Without a coding, one length said twice is handed on once.
TEST(HttpClient, ATransferCodingDecidesTheBodyAndItsDeclaredLengthIsDropped) {
  const std::string body(5000, 'k');
  // The first row, traced: five chunks of 1000 bytes and the last chunk follow a header that
  // declares 1000. A client that went by the length would stop early; this one must return all
  // 5000 bytes and show no Content-Length.
  const std::string chunks = testing::chunksOf(body, 1000) + std::string(testing::kLastChunk);
  struct Case {
    const char* name;
    std::string method, framing;
    std::string wire;    // what follows the header, up to the close
    std::string body;    // what the client must read
    std::string length;  // the Content-Length it must see, "" for none
  } cases[] = {
      {"declares fewer bytes", "GET", "Transfer-Encoding: chunked\r\nContent-Length: 1000\r\n", chunks, body, ""},
      {"declares more bytes", "GET", "Content-Length: 9000\r\nTransfer-Encoding: Chunked\r\n", chunks, body, ""},
      {"declares the same", "GET", "Transfer-Encoding: chunked\r\nContent-Length: 5000\r\n", chunks, body, ""},
      {"head", "HEAD", "Transfer-Encoding: chunked\r\nContent-Length: 777\r\n", "", "", "777"},
      {"chunks after another coding", "GET", "Transfer-Encoding: gzip, chunked\r\nContent-Length: 10\r\n",
       testing::chunksOf(testing::gzipStored(body), 1000) + std::string(testing::kLastChunk), body, ""},
      {"gzip to the close, fewer bytes declared", "GET", "Transfer-Encoding: gzip\r\nContent-Length: 100\r\n",
       testing::gzipStored(body), body, ""},
      {"identity to the close, fewer bytes declared", "GET",
       "Transfer-Encoding: identity\r\nContent-Length: 1000\r\n", body, body, ""},
      {"identity to the close, more bytes declared", "GET",
       "Content-Length: 9000\r\nTransfer-Encoding: identity\r\n", body, body, ""},
      {"two lengths beside a coding", "GET",
       "Transfer-Encoding: identity\r\nContent-Length: 5\r\nContent-Length: 7\r\n", body, body, ""},
      {"head beside another coding", "HEAD", "Transfer-Encoding: gzip\r\nContent-Length: 777\r\n", "", "",
       "777"},
      {"one length twice on a line", "GET", "Content-Length: 5000, 5000\r\n", body, body, "5000"},
      {"one length on two lines", "GET", "Content-Length: 5000\r\nContent-Length: 5000\r\n", body, body, "5000"},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawOrigin origin("HTTP/1.1 200 OK\r\n" + c.framing + "\r\n" + c.wire);
    ASSERT_NE(origin.port(), 0);
    // The 20 s limit turns a client that keeps waiting for declared bytes that do not come into a
    // failed row instead of a hung test.
    auto res = client.send(Context::withTimeout(Context::background(), 20s), request(c.method, origin.url() + "/"), tq::testing::kTestBodyLimit);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(res->body.size(), c.body.size());
    // Compared as a truth value, so a mismatch does not print thousands of bytes; the size check
    // before it already gives the numbers.
    EXPECT_TRUE(res->body == c.body);
    EXPECT_FALSE(res->truncated);
    EXPECT_EQ(res->header.get("Content-Length"), c.length);
    // A look at one value cannot show a repeated header. Counting the values catches a length that
    // is right but handed on twice.
    EXPECT_LE(res->header.values("Content-Length").size(), 1u);
  }
}

// Framing that cannot be read for what it says fails the request before any
// of it is handed on: two different lengths, of which no one can tell the
// body's, or chunks before another coding, where the body runs to the close
// and libcurl would end it at the last chunk.
TEST(HttpClient, TwoLengthsOrChunksBeforeAnotherCodingFailTheRequest) {
  const std::string body = "helloworld0123456789";
  // The text after the last chunk is what makes the chunked rows tell: where another coding
  // follows chunked, the body runs to the close, and stopping at the last chunk would lose these
  // bytes without a sign.
  const std::string chunks = testing::chunksOf(body, 4) + std::string(testing::kLastChunk) + "and more";
  struct Case {
    const char* name;
    std::string method, framing, wire;
  } cases[] = {
      {"two lines", "GET", "Content-Length: 5\r\nContent-Length: 7\r\n", body},
      {"the longer first", "GET", "Content-Length: 7\r\nContent-Length: 5\r\n", body},
      {"one line", "GET", "Content-Length: 5, 7\r\n", body},
      {"head", "HEAD", "Content-Length: 5\r\nContent-Length: 7\r\n", ""},
      {"head beside a coding", "HEAD", "Transfer-Encoding: chunked\r\nContent-Length: 5, 7\r\n", ""},
      {"chunked before another coding", "GET", "Transfer-Encoding: chunked, identity\r\n", chunks},
      {"chunked on a line before another", "GET", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
       chunks},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawOrigin origin("HTTP/1.1 200 OK\r\n" + c.framing + "\r\n" + c.wire);
    ASSERT_NE(origin.port(), 0);
    int heads = 0;
    // Streaming is used because its first callback shows whether anything was handed on. The count
    // of heads must stay 0, so the failure has to come before the caller learns even the status.
    auto res = client.stream(
        Context::withTimeout(Context::background(), 20s), request(c.method, origin.url() + "/"),
        [&](const ClientResponse&) {
          ++heads;
          return true;
        },
        [](std::string_view) { return true; });
    EXPECT_FALSE(res.has_value());
    if (!res) {
      EXPECT_TRUE(res.error().is(kTransport)) << res.error().text();
    }
    EXPECT_EQ(heads, 0);
  }
}

TEST(HttpClient, StatusErrorText) {
  // The body is cut to 512 bytes first and trimmed afterwards: 511 blanks and "xy" are cut to 511
  // blanks and "x", which trims to "x". Trimming also takes blanks outside ASCII, as the row
  // around "wide" shows, and a body with nothing left adds no colon.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"", "GET http://h/x: status 404"},
      {" \n\t ", "GET http://h/x: status 404"},
      {"  not here \r\n", "GET http://h/x: status 404: not here"},
      {"\xC2\xA0wide\xE3\x80\x80", "GET http://h/x: status 404: wide"},
      {std::string(600, 'e'), "GET http://h/x: status 404: " + std::string(512, 'e')},
      {std::string(511, ' ') + "xy", "GET http://h/x: status 404: x"},
  };
  for (const auto& c : cases) {
    Error e = statusError("GET", "http://h/x", 404, c.body);
    EXPECT_EQ(e.text(), c.want);
    EXPECT_TRUE(e.is(kStatus));
  }
}

// With libcurl's own buffer and with a raised one (whose reads are gathered
// and handed over whole): every byte in order, no piece above the buffer,
// and a stop asked for by onData or onHead ends the transfer.
// A relay's connection gets the receive buffer it asked for before it
// connects, instead of one the kernel grows to megabytes as bytes arrive:
// read back on the client's own socket while its request is under way.
TEST(HttpClient, ConnectionsGetTheSocketReceiveBufferAskedFor) {
  for (size_t bytes : {size_t{64} << 10, size_t{256} << 10}) {
    SCOPED_TRACE(bytes);
    FakeServer srv;
    // Two events keep the connection open around the check: arrived tells the test that the client
    // is connected and bytes are on the way, checked lets the handler finish. Without the second
    // the socket could be closed before its buffer is read.
    OneShot arrived, checked;
    std::atomic<int> clientPort{0};
    srv.handle("/held", [&](ResponseWriter& w, Request& r) {
      // The client's port is the digits after the last colon, which also holds for a bracketed
      // IPv6 address. It is stored before arrived fires, so the test reads it only once it is set.
      clientPort = std::stoi(r.remoteAddr.substr(r.remoteAddr.rfind(':') + 1));
      // Bytes on the way grow an unset buffer; the one asked for stays.
      (void)w.write(std::string(1 << 20, 'x'));
      flush(w);
      arrived.fire();
      (void)checked.waitUntil(std::chrono::steady_clock::now() + 30s);
    });
    HttpClient client(options([&](ClientOptions& o) { o.socketReceiveBuffer = bytes; }));
    auto done = std::async(std::launch::async, [&] {
      return client.stream(
          Context::background(), request("GET", srv.url() + "/held"), [](const ClientResponse&) { return true; },
          [](std::string_view) { return true; });
    });
    ASSERT_TRUE(arrived.waitUntil(std::chrono::steady_clock::now() + 30s));
    // Client and server share this process, so the client's end can be found among its own sockets
    // by the pair of ports.
    const int fd = testing::ownSocket(static_cast<uint16_t>(clientPort.load()), srv.port());
    EXPECT_GE(fd, 0);
    // The number read back is not the one asked for, as Linux doubles it and caps it at a system
    // limit, so the expected value is worked out from bytes and not compared with it directly.
    EXPECT_EQ(testing::receiveBufferOf(fd), testing::receiveBufferAfterSetting(bytes));
    checked.fire();
    auto res = done.get();
    EXPECT_TRUE(res.has_value()) << res.error().text();
  }
}

TEST(HttpClient, StreamDeliversChunksAndStopsWhenTold) {
  FakeServer srv;
  srv.handle("/chunks", [](ResponseWriter& w, Request& r) {
    for (int i = 0; i < 5; ++i) {
      // A write fails once the client has hung up, and the handler then has nobody left to serve.
      if (!w.write(std::string(100, static_cast<char>('a' + i)))) return;
      flush(w);
    }
  });
  srv.handle("/forever", [](ResponseWriter& w, Request& r) {
    // Ends only with the client: either its context is done or a write fails. The stop cases below
    // rely on this, as they leave while the server is still sending.
    while (!r.ctx->done()) {
      if (!w.write(std::string(4096, 'f'))) return;
      flush(w);
    }
  });
  std::string big(3 << 20, '\0');
  // The value skips one step at each multiple of 997: i = 996 gives 243 and i = 997 gives 245.
  // Neighbouring stretches of the body therefore differ, and a lost, repeated or swapped buffer
  // shows in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i + i / 997) % 251);
  srv.reply("/big", 200, big, "application/octet-stream");
  for (size_t buffer : {size_t{0}, size_t{256} << 10}) {
    SCOPED_TRACE(buffer);
    ClientOptions opts;
    opts.receiveBuffer = buffer;
    HttpClient client(opts);
    ClientRequest all = request("GET", srv.url() + "/chunks");
    std::string got;
    int heads = 0;
    auto res = client.stream(
        Context::background(), all,
        [&](const ClientResponse& head) {
          ++heads;
          EXPECT_EQ(head.status, 200);
          return true;
        },
        [&](std::string_view chunk) {
          got.append(chunk);
          return true;
        });
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(got.size(), 500u);
    EXPECT_FALSE(res->truncated);
    // The pieces went to the callback alone; the returned response carries the header and the
    // flags, and its body stays empty.
    EXPECT_TRUE(res->body.empty());

    std::string whole;
    size_t largest = 0;
    auto bigRes = client.stream(
        Context::background(), request("GET", srv.url() + "/big"), [](const ClientResponse&) { return true; },
        [&](std::string_view chunk) {
          whole.append(chunk);
          largest = std::max(largest, chunk.size());
          return true;
        });
    ASSERT_TRUE(bigRes.has_value()) << bigRes.error().text();
    EXPECT_TRUE(whole == big);
    // With 0 the client leaves libcurl's own buffer, which hands over at most 16 KiB a call. A
    // raised buffer may give larger pieces, but none above its size.
    EXPECT_LE(largest, buffer == 0 ? size_t{16} << 10 : buffer);

    ClientRequest endless = request("GET", srv.url() + "/forever");
    int chunks = 0;
    auto stopped = client.stream(
        Context::background(), endless, [](const ClientResponse&) { return true; },
        [&](std::string_view) {
          ++chunks;
          return false;
        });
    // A stop the caller asked for is a success and not an error. The single call shows that
    // nothing more is delivered after false, and the flag tells that the body was not read to its
    // end.
    ASSERT_TRUE(stopped.has_value()) << stopped.error().text();
    EXPECT_EQ(chunks, 1);
    EXPECT_TRUE(stopped->truncated);

    bool data = false;
    // Refusing at the header ends the exchange before the data callback is called even once,
    // though the server is already sending; the status is still in the result.
    auto headOnly = client.stream(
        Context::background(), endless, [](const ClientResponse&) { return false; },
        [&](std::string_view) {
          data = true;
          return true;
        });
    ASSERT_TRUE(headOnly.has_value()) << headOnly.error().text();
    EXPECT_EQ(headOnly->status, 200);
    EXPECT_FALSE(data);
  }
}

TEST(HttpClient, StreamSkipsFollowedRedirectBodies) {
  FakeServer srv;
  srv.handle("/old", [](ResponseWriter& w, Request&) {
    w.header().set("Location", "/new");
    w.writeHeader(301);
    (void)w.write("moved");
  });
  srv.reply("/new", 200, "fresh", "text/plain");
  HttpClient client;
  std::string got;
  std::vector<int> statuses;
  auto res = client.stream(
      Context::background(), request("GET", srv.url() + "/old"),
      [&](const ClientResponse& head) {
        statuses.push_back(head.status);
        return true;
      },
      [&](std::string_view chunk) {
        got.append(chunk);
        return true;
      });
  ASSERT_TRUE(res.has_value()) << res.error().text();
  // The header callback runs for the final answer alone. The 301 is not reported, and its body
  // "moved" must not appear before "fresh" in what was collected.
  EXPECT_EQ(statuses, std::vector<int>{200});
  EXPECT_EQ(got, "fresh");
  EXPECT_EQ(res->finalUrl, srv.url() + "/new");
}

TEST(HttpClient, FixedProxyCarriesEveryRequest) {
  FakeServer proxy;
  proxy.reply("/path", 200, "via proxy", "text/plain");
  HttpClient client(options([&](ClientOptions& o) {
    o.proxy = ProxyMode::Fixed;
    o.proxyUrl = proxy.url();
  }));
  // Names under .invalid never resolve, so an answer can only have come through the proxy, and the
  // client must leave the lookup to it. The absolute form checked below is how a proxy learns
  // which host is meant.
  auto res = client.get(Context::background(), "http://service.invalid/path?q=1", {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://service.invalid/path?q=1");  // absolute form
}

TEST(HttpClient, EnvironmentProxyNeverTakesLoopback) {
  FakeServer proxy;
  FakeServer target;
  target.reply("/direct", 200, "direct", "text/plain");
  proxy.reply("/p", 200, "proxied", "text/plain");
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // The no_proxy variables are removed above because a value from outside could exempt the host
  // asked for here. The environment belongs to the whole process, so http_proxy is unset again
  // before the first ASSERT, which may leave the test early and would pass the setting on to later
  // tests.
  HttpClient client;
  auto direct = client.get(Context::background(), target.url() + "/direct", {}, tq::testing::kTestBodyLimit);
  auto viaProxy = client.get(Context::background(), "http://service.invalid/p", {}, tq::testing::kTestBodyLimit);
  HttpClient noProxy(options([](ClientOptions& o) { o.proxy = ProxyMode::None; }));
  auto none = noProxy.get(Context::background(), target.url() + "/direct", {}, tq::testing::kTestBodyLimit);
  ::unsetenv("http_proxy");
  ASSERT_TRUE(direct.has_value()) << direct.error().text();
  EXPECT_EQ(direct->body, "direct");
  ASSERT_TRUE(viaProxy.has_value()) << viaProxy.error().text();
  EXPECT_EQ(viaProxy->body, "proxied");
  ASSERT_TRUE(none.has_value()) << none.error().text();
  // The proxy saw the one request to service.invalid; the target saw two, one from the default
  // client, which went round the proxy, and one from the client with proxies turned off.
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(target.requests().size(), 2u);
}

TEST(HttpClient, ConnectGuardJudgesEachNewConnection) {
  FakeServer srv;
  srv.reply("/a", 200, "a", "text/plain");
  // Held by the guard while it records a connection, and by the test only after both requests are
  // over. Holding it during a request would block the guard and so the request itself.
  std::mutex mu;
  std::vector<ConnectTarget> seen;
  std::vector<const Context*> contexts;
  HttpClient client(options([&](ClientOptions& o) {
    o.connectGuard = [&](const ContextPtr& ctx, const ConnectTarget& t) -> Status {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(t);
      contexts.push_back(ctx.get());
      return {};
    };
  }));
  ContextPtr ctx = Context::withCancel(Context::background());
  auto first = client.get(ctx, srv.url() + "/a", {}, tq::testing::kTestBodyLimit);
  auto second = client.get(ctx, srv.url() + "/a", {}, tq::testing::kTestBodyLimit);  // the pooled connection: not asked again
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_TRUE(second.has_value()) << second.error().text();
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(ipString(seen[0].address), "127.0.0.1");
  EXPECT_EQ(seen[0].port, srv.port());
  // The guard receives the very context the caller passed, not one derived from it, which the
  // equal pointers show; ctx is still alive here, so the address cannot have been used again.
  EXPECT_EQ(contexts[0], ctx.get());
}

TEST(HttpClient, ConnectGuardRefusalIsTheRequestsError) {
  // Static, so that the guard below can name it without capturing it.
  static constexpr ErrorKind kRefused{"refused"};
  FakeServer srv;
  srv.reply("/a", 200, "a", "text/plain");
  HttpClient client(options([](ClientOptions& o) {
    o.connectGuard = [](const ContextPtr&, const ConnectTarget&) -> Status {
      return fail(Error(kRefused, "that address is not for us"));
    };
  }));
  auto res = client.get(Context::background(), srv.url() + "/a", {}, tq::testing::kTestBodyLimit);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().is(kTransport));
  // The client reports the refusal as kTransport, yet the guard's own kind and text stay reachable
  // under it, so a caller can tell a refusal from a network failure.
  EXPECT_TRUE(res.error().is(kRefused));
  EXPECT_EQ(innermost(res.error())->text(), "that address is not for us");
  // The guard is asked before anything is sent, so a refused connection leaves no request behind.
  EXPECT_EQ(srv.requests().size(), 0u);
}

TEST(HttpClient, OneClientServesManyThreads) {
  FakeServer srv;
  srv.handle("/echo", [](ResponseWriter& w, Request& r) { (void)w.write(r.queryValue("i")); });
  HttpClient client;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread's number is copied because the loop changes it while threads run. The rest is
    // shared by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Each request asks for a text no other request uses, such as "3-7", so an answer handed
        // to the wrong thread would not match and the total would fall short of 8 times 10.
        std::string want = fmt::format("{}-{}", t, i);
        auto res = client.get(Context::background(), srv.url() + "/echo?i=" + want, {}, tq::testing::kTestBodyLimit);
        if (res && res->body == want) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
}

}  // namespace
}  // namespace tq::http
