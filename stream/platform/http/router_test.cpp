/*
 * Exercises the router through its public calls, with a writer that records the answer in memory
 * and handlers that write their own name and path values, so a body shows which route ran and what
 * it captured. A shared table covers matching, redirects and error answers; further tests cover
 * pattern conflicts, method fallback, path cleaning and what may be answered on the I/O thread.
 */
#include "platform/http/router.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tq::http {
namespace {

// Records what a handler answered.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& header() override { return header_; }
  void writeHeader(int status) override {
    // Only the first status counts, and the headers are copied at that moment, so later changes to
    // header() don't show up in sent().
    if (status_ == 0) {
      status_ = status;
      sent_ = header_;
    }
  }
  Status write(std::string_view data) override {
    if (status_ == 0) writeHeader(200);
    body_ += data;
    return {};
  }
  // A handler that finishes without writing anything counts as 200, and sent() then gives the
  // headers as they stand.
  int status() const { return status_ == 0 ? 200 : status_; }
  const Headers& sent() const { return status_ == 0 ? header_ : sent_; }
  const std::string& body() const { return body_; }

 private:
  Headers header_, sent_;
  int status_ = 0;
  std::string body_;
};

Request makeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.url.path = target.substr(0, q);  // the router reads the raw target; path is informative
  // The query is split off without its '?', as redirectToClean adds one back:
  // "/api//items?x=1&y=2" gives "x=1&y=2".
  if (q != std::string::npos) r.url.rawQuery = target.substr(q + 1);
  return r;
}

// Makes a handler that answers with its name and then each path value as " key=value", in the
// map's own order. The play route therefore reports file, source, system although its pattern has
// source first.
Handler named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const auto& [k, v] : r.pathValues) out += " " + k + "=" + v;
    (void)w.write(out);
  };
}

class RouterTable : public ::testing::Test {
 protected:
  // "/api/items/special" is added after "/api/items/{id}" on purpose for the lookup: the wildcard
  // is found first and the literal has to displace it. The HEAD routes beside GET ones check that
  // an exact method comes before the fallback.
  void SetUp() override {
    router.handle("GET /api/items", named("items"));
    router.handle("POST /api/items", named("create"));
    router.handle("DELETE /api/items/{id}", named("delete"));
    router.handle("GET /api/items/{id}", named("item"));
    router.handle("GET /api/items/special", named("special"));
    router.handle("/api/any", named("any"));
    router.handle("HEAD /api/head", named("head-only"));
    router.handle("GET /api/play/{source}/{system}/{file}", named("play"));
    router.handle("HEAD /api/play/{source}/{system}/{file}", named("play-head"));
    router.handle("/", named("root"));
    router.handle("/dir/", named("dir-slash"));
  }
  Router router;
};

TEST_F(RouterTable, Cases) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    // Left empty in most rows, and still compared, so a stray Allow or Location header fails the
    // case.
    std::string allow = "";
    std::string location = "";
  };
  // PATCH on "/api/items/42" matches the DELETE and GET wildcard routes but not "special"; GET
  // adds HEAD, and sorting gives "DELETE, GET, HEAD". The redirect rows show that cleaning comes
  // before routing: "/unknown//x" is redirected although no route takes "/unknown/x", and a POST
  // is redirected with an empty body.
  const std::vector<Case> cases = {
      {"GET", "/api/items", 200, "items"},
      {"HEAD", "/api/items", 200, "items"},  // GET serves HEAD
      {"POST", "/api/items", 200, "create"},
      {"PUT", "/api/items", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"GET", "/api/items/42", 200, "item id=42"},
      {"DELETE", "/api/items/42", 200, "delete id=42"},
      {"PATCH", "/api/items/42", 405, "Method Not Allowed\n", "DELETE, GET, HEAD"},
      {"GET", "/api/items/special", 200, "special"},  // a literal beats a wildcard
      {"GET", "/api/items/a%2Fb", 200, "item id=a/b"},  // %2F stays in its segment
      {"GET", "/api/items/caf%C3%A9", 200, "item id=caf\xC3\xA9"},
      {"GET", "/api/items/", 404, "404 page not found\n"},  // a wildcard needs a segment
      {"POST", "/api/any", 200, "any"},  // no method: every method
      {"PROPFIND", "/api/any", 200, "any"},
      {"HEAD", "/api/head", 200, "head-only"},
      {"GET", "/api/head", 405, "Method Not Allowed\n", "HEAD"},
      {"GET", "/api/play/s/n64/a%20b.z64", 200, "play file=a b.z64 source=s system=n64"},
      {"HEAD", "/api/play/s/n64/x", 200, "play-head file=x source=s system=n64"},
      {"GET", "/", 200, "root"},
      {"GET", "/nothing", 404, "404 page not found\n"},  // "/" is exact, not a subtree
      {"GET", "/dir/", 200, "dir-slash"},
      {"GET", "/dir", 404, "404 page not found\n"},  // a trailing slash is another path
      {"GET", "/api//items?x=1&y=2", 301, "<a href=\"/api/items?x=1&amp;y=2\">Moved Permanently</a>.\n\n", "",
       "/api/items?x=1&y=2"},
      {"GET", "/api/./items", 301, "<a href=\"/api/items\">Moved Permanently</a>.\n\n", "", "/api/items"},
      {"POST", "/api/x/../items/", 301, "", "", "/api/items/"},
      {"GET", "/unknown//x", 301, "<a href=\"/unknown/x\">Moved Permanently</a>.\n\n", "", "/unknown/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RecordingWriter w;
    Request r = makeRequest(c.method, c.target);
    router.serve(w, r);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.sent().get("Allow"), c.allow);
    EXPECT_EQ(w.sent().get("Location"), c.location);
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(w.sent().get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.sent().get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(Router, ConflictingAndMalformedPatternsThrow) {
  // In the fourth pair "/a" is wider by method but narrower by path than "GET /{x}". A GET for
  // "/a" would fit both with no clear winner, so the second registration must throw.
  const std::vector<std::pair<std::string, std::string>> conflicts = {
      {"GET /a", "GET /a"},
      {"/a/{x}", "/a/{y}"},
      {"/a/{x}/c", "/{y}/b/c"},  // each more specific in one segment
      {"GET /{x}", "/a"},        // method-specific vs path-specific
      {"GET /a/{x}", "GET /a/{x}"},
  };
  for (const auto& [first, second] : conflicts) {
    SCOPED_TRACE(first + " vs " + second);
    // A fresh router for each pair keeps earlier patterns from causing the conflict.
    Router r;
    r.handle(first, named("1"));
    EXPECT_THROW(r.handle(second, named("2")), std::invalid_argument);
  }
  // These pairs either share no request, through different methods or segment counts, or have one
  // pattern wholly inside the other, as "/a/b" is inside "/a/{x}".
  const std::vector<std::pair<std::string, std::string>> fine = {
      {"GET /a", "POST /a"},
      {"GET /a", "HEAD /a"},
      {"/a/{x}", "/a/b"},
      {"GET /a", "/a"},
      {"/a/{x}", "/a/{x}/c"},
  };
  for (const auto& [first, second] : fine) {
    SCOPED_TRACE(first + " and " + second);
    Router r;
    r.handle(first, named("1"));
    EXPECT_NO_THROW(r.handle(second, named("2")));
  }
  // In order: an empty pattern, a method without a path, a missing leading slash, an unclosed
  // brace, a wildcard that is only part of a segment, a repeated name, and a name starting with a
  // digit.
  for (const char* bad : {"", "GET", "noslash", "/a/{x", "/a/b{x}", "/{x}/{x}", "/{1x}"}) {
    SCOPED_TRACE(bad);
    Router r;
    EXPECT_THROW(r.handle(bad, named("1")), std::invalid_argument);
  }
}

TEST(Router, MethodLessPatternLosesToAMethodOnTheSamePath) {
  Router r;
  // The route without a method is added first, so registration order can't be what makes GET win.
  r.handle("/a", named("any"));
  r.handle("GET /a", named("get"));
  // HEAD has no route of its own here and must fall back to GET before the route that takes every
  // method; POST reaches only the latter.
  for (auto [method, want] : {std::pair{"GET", "get"}, {"HEAD", "get"}, {"POST", "any"}}) {
    SCOPED_TRACE(method);
    RecordingWriter w;
    Request req = makeRequest(method, "/a");
    r.serve(w, req);
    EXPECT_EQ(w.body(), want);
  }
}

TEST(CleanRequestPath, Table) {
  // The trailing slash survives only if the input ends in one: "/a//" gives "/a/", but "/a/b/.."
  // gives "/a". The root never gets a second slash, so "/a/../" gives "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},          {"/", "/"},         {"a/b", "/a/b"},   {"//a", "/a"},   {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},  {"/../a", "/a"},    {"/a/b/", "/a/b/"}, {"/a//", "/a/"}, {"/a/..", "/"},
      {"/a/../", "/"},    {"/./", "/"},       {"/a/b/..", "/a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanRequestPath(in), want) << in;
}

TEST(RouterNonBlocking, KnowsWhichRequestsItAnswersWithoutBlocking) {
  Router r;
  auto ok = [](ResponseWriter& w, Request&) { (void)w.write("ok"); };
  r.handle("GET /api/search", ok);
  r.handleNonBlocking("GET /api/schema", ok);
  r.handleNonBlocking("/items/{id}", ok);
  // The attempt refers to the router rather than copying it, so r has to stay alive while it is
  // used.
  const Attempt onIoThread = r.ioThreadAttempt();
  struct Case {
    const char* method;
    const char* target;
    bool want;
  };
  // want is the attempt's return value: true when the request was answered on the spot, whatever
  // the status, so the router's own 404, 405 and redirect count as answers.
  const Case cases[] = {
      {"GET", "/api/search?q=x", false},  // a route that may block
      {"HEAD", "/api/search", false},
      {"GET", "/api/schema", true},
      {"HEAD", "/api/schema", true},
      {"DELETE", "/items/7", true},
      {"GET", "/nowhere", true},          // the router's own 404
      {"POST", "/api/search", true},      // its own 405
      {"GET", "/api//search", true},      // its own redirect
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    Request req = makeRequest(c.method, c.target);
    EXPECT_EQ(onIoThread(w, req), c.want) << c.method << " " << c.target;
    // A request left for a worker has seen nothing written.
    if (!c.want) EXPECT_EQ(w.body(), "") << c.target;
  }
  // The same pattern cannot be added both ways.
  EXPECT_THROW(r.handle("GET /api/schema", ok), std::invalid_argument);
}

TEST(RouterAttempt, TheAttemptAnswersOnTheIoThreadAndTheHandlerEverywhereElse) {
  Router r;
  // Logs each call with the id it saw, which shows both the order of calls and that path values
  // are set before either function runs.
  std::vector<std::string> ran;
  r.handleWithAttempt(
      "GET /cards/{id}",
      [&](ResponseWriter& w, Request& req) {
        ran.push_back("attempt " + req.pathValue("id"));
        // Declines after logging but before writing, as an attempt must leave the writer's body
        // empty for the handler.
        if (req.queryValue("cached") != "1") return false;
        (void)w.write("card " + req.pathValue("id"));
        return true;
      },
      [&](ResponseWriter& w, Request& req) {
        ran.push_back("handler " + req.pathValue("id"));
        (void)w.write("card " + req.pathValue("id"));
      });
  const Attempt onIoThread = r.ioThreadAttempt();

  RecordingWriter hitWriter;
  Request hit = makeRequest("GET", "/cards/7?cached=1");
  EXPECT_TRUE(onIoThread(hitWriter, hit));
  EXPECT_EQ(hitWriter.body(), "card 7");

  RecordingWriter missWriter;
  Request miss = makeRequest("GET", "/cards/8");
  EXPECT_FALSE(onIoThread(missWriter, miss));
  // The worker's serve() runs the handler, never the attempt.
  r.serve(missWriter, miss);
  // Had the declined attempt written its answer too, the body would hold the text twice.
  EXPECT_EQ(missWriter.body(), "card 8");
  // The hit at id 7 never reaches the handler, while id 8 passes through both functions.
  EXPECT_EQ(ran, (std::vector<std::string>{"attempt 7", "attempt 8", "handler 8"}));

  // The router's own answers stay the router's: a method the route does not
  // take is a 405 without either function running.
  RecordingWriter other;
  Request post = makeRequest("POST", "/cards/9");
  EXPECT_TRUE(onIoThread(other, post));
  EXPECT_EQ(other.status(), 405);
  // The count is unchanged from before the POST, so neither function ran for it.
  EXPECT_EQ(ran.size(), 3u);
  EXPECT_THROW(r.handleWithAttempt("GET /x", nullptr, [](ResponseWriter&, Request&) {}), std::invalid_argument);
}

}  // namespace
}  // namespace tq::http
