/*
 * Exercises the addon client against a fake HTTP server on loopback: how addresses are built and
 * escaped, which answers are accepted, and which sentence or status each failure gives. Most tests
 * register routes, fetch through a client whose policy allows loopback, and then read the server's
 * request log to see what was really sent. An empty log, or one with only the expected hops, is
 * the proof that a refusal came before the connection. The rate limiter runs on a clock the tests
 * move by hand, so its window is checked without waiting.
 */
#include "search/addon/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/http/response_writer.h"
#include "platform/testing/fake_server.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

constexpr std::string_view kManifest =
    R"({"id":"org.example","version":"1.0.0","name":"Example","resources":["catalog","meta","stream"],)"
    R"("types":["movie"],"catalogs":[{"type":"movie","id":"top","extra":[{"name":"search"}]}]})";

addonPolicy loopbackAllowed() { return addonPolicy{.AllowLoopback = true, .AllowPrivate = true}; }

AddonClientPtr testClient(addonRateLimiterPtr limiter = nullptr) { return NewAddonClientWith(loopbackAllowed(), limiter); }

// A JSON text of exactly `size` bytes: the manifest with a padded description.
std::string manifestOfSize(size_t size) {
  // size must be at least the length of head and tail together. The subtraction is unsigned, so a
  // smaller value would wrap around to a huge padding.
  std::string head = R"({"id":"org.example","version":"1","name":"E","resources":["stream"],"types":["movie"],"description":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// An answer of exactly `size` bytes whose list `list` is empty.
std::string answerOfSize(std::string_view list, size_t size) {
  // The unknown pad field carries the bulk, so the answer parses to an empty list and its size is
  // the only thing that can get it refused.
  std::string head = fmt::format(R"({{"{}":[],"pad":")", list);
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

void flush(http::ResponseWriter& w) {
  // Flushing is a separate interface that a writer may lack; for such a writer this does nothing.
  if (auto* f = dynamic_cast<http::Flusher*>(&w)) (void)f->flush();
}

TEST(AddonClient, BaseAddressAndResourceAddresses) {
  struct row {
    std::string_view in, base;
  };
  for (const row& r : std::vector<row>{
           {" https://a.example/x/manifest.json ", "https://a.example/x"},
           {"https://a.example/x/MANIFEST.JSON/", "https://a.example/x"},
           {"https://a.example/x/", "https://a.example/x"},
           {"https://a.example/x", "https://a.example/x"},
           {"https://a.example/manifest.json?key=1", "https://a.example/manifest.json?key=1"},
       }) {
    // The manifest name is cut without regard to case, along with outer spaces and a trailing
    // slash. An address with a query stays whole, because there the name is not at the end.
    EXPECT_EQ(addonBase(r.in), r.base) << r.in;
  }
  // Each part is escaped on its own: a space becomes %20, not a plus sign, and a slash inside an
  // id becomes %2F so that it does not open a new path segment. Colons stay, as in tt1:2:3.
  EXPECT_EQ(addonResourceURL("https://a", "catalog", "movie", "top", {{"search", {"star wars"}}}),
            "https://a/catalog/movie/top/search=star%20wars.json");
  EXPECT_EQ(addonResourceURL("https://a", "meta", "series", "tt1:2:3", {}), "https://a/meta/series/tt1:2:3.json");
  EXPECT_EQ(addonResourceURL("https://a", "meta", "my type", "a/b", {}), "https://a/meta/my%20type/a%2Fb.json");
  // The pairs come out ordered by key, whatever order they were given in, so the same extras
  // always give the same address. A literal plus becomes %2B.
  EXPECT_EQ(addonExtraSegment({{"videoSize", {"10"}}, {"filename", {"a b+c.mkv"}}, {"videoHash", {"h"}}}),
            "filename=a%20b%2Bc.mkv&videoHash=h&videoSize=10");
  // A key with several values is repeated once for each value, in the order given.
  EXPECT_EQ(addonExtraSegment({{"genre", {"A&B", "C"}}}), "genre=A%26B&genre=C");
}

TEST(AddonClient, FetchesAManifestWithTheAddonHeaders) {
  FakeServer srv;
  srv.reply("/x/manifest.json", 200, std::string(kManifest));
  auto client = testClient();
  // The server has a route only for the lower-case /x/manifest.json. All three spellings succeed
  // because the client cuts each down to /x and appends the name itself.
  for (std::string url : {srv.url() + "/x/manifest.json", srv.url() + "/x/", srv.url() + "/x/MANIFEST.JSON"}) {
    auto m = client->FetchManifest(Context::background(), url);
    ASSERT_TRUE(m.has_value()) << url << ": " << m.error().text();
    EXPECT_EQ(m->id, "org.example");
  }
  auto seen = srv.requests();
  // One request for each spelling: the client asks the normalised address at once and does not try
  // the typed one first.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header.get("Accept"), "application/json");
  EXPECT_EQ(seen[0].header.get("User-Agent"), "Vesk.It/1.0 (+https://vesk.it; Stremio addon protocol client)");
}

TEST(AddonClient, ByteCapsAtTheLimitAndOneOver) {
  FakeServer srv;
  // The limits are inclusive. One body is exactly the limit and passes, the other is a single byte
  // longer and is refused, so a comparison that is off by one fails here.
  srv.reply("/at/manifest.json", 200, manifestOfSize(kAddonManifestMaxBytes));
  srv.reply("/over/manifest.json", 200, manifestOfSize(kAddonManifestMaxBytes + 1));
  srv.reply("/r/catalog/movie/at.json", 200, answerOfSize("metas", kAddonResponseMaxBytes));
  // Resource answers have a larger cap than manifests, and the sentence quotes the cap that
  // applied: 4.0 MiB here, 256.0 KiB for a manifest.
  srv.reply("/r/catalog/movie/over.json", 200, answerOfSize("metas", kAddonResponseMaxBytes + 1));
  srv.reply("/r/stream/movie/at.json", 200, answerOfSize("streams", kAddonResponseMaxBytes));
  srv.reply("/r/stream/movie/over.json", 200, answerOfSize("streams", kAddonResponseMaxBytes + 1));
  auto client = testClient();
  EXPECT_TRUE(client->FetchManifest(Context::background(), srv.url() + "/at").has_value());
  auto over = client->FetchManifest(Context::background(), srv.url() + "/over");
  ASSERT_FALSE(over.has_value());
  // Errors of this kind carry a whole sentence as their text, so the tests check the kind and the
  // wording separately.
  EXPECT_TRUE(over.error().is(kAddonURLError));
  EXPECT_EQ(over.error().text(), "That addon's response is larger than 256.0 KiB and was refused.");
  EXPECT_TRUE(client->Catalog(Context::background(), srv.url() + "/r", "movie", "at", {}).has_value());
  auto bigCatalog = client->Catalog(Context::background(), srv.url() + "/r", "movie", "over", {});
  ASSERT_FALSE(bigCatalog.has_value());
  EXPECT_EQ(bigCatalog.error().text(), "That addon's response is larger than 4.0 MiB and was refused.");
  EXPECT_TRUE(client->Streams(Context::background(), srv.url() + "/r", "movie", "at").has_value());
  auto bigStreams = client->Streams(Context::background(), srv.url() + "/r", "movie", "over");
  ASSERT_FALSE(bigStreams.has_value());
  EXPECT_EQ(bigStreams.error().text(), "That addon's response is larger than 4.0 MiB and was refused.");
}

TEST(AddonClient, RedirectsAreCheckedAgainAndCarryOnlyTheAddonHeaders) {
  FakeServer srv;
  // The handler runs long after this call has returned, so it captures its target by value.
  auto redirect = [&](std::string from, std::string to) {
    srv.handle(from, [to](http::ResponseWriter& w, http::Request&) {
      w.header().set("Location", to);
      w.writeHeader(302);
    });
  };
  srv.reply("/final/manifest.json", 200, std::string(kManifest));
  // The routes form a chain. From /two it takes two redirects to reach /final, which is allowed;
  // /three adds a third and is refused. This pins the limit at two.
  redirect("/two/manifest.json", "/one/manifest.json");
  redirect("/one/manifest.json", "/final/manifest.json");
  redirect("/three/manifest.json", "/two/manifest.json");
  redirect("/ssh/manifest.json", "http://127.0.0.1:22/manifest.json");
  // Both the scheme and the port of a redirect target are checked: this one fails on its scheme,
  // the one above on its port.
  redirect("/ftp/manifest.json", "ftp://127.0.0.1/manifest.json");
  auto client = testClient();

  auto two = client->FetchManifest(Context::background(), srv.url() + "/two");
  ASSERT_TRUE(two.has_value()) << two.error().text();
  auto seen = srv.requests();
  // The log is read before the refused cases add to it. It holds /two, /one and /final in that
  // order, so index 2 is the request sent after the last redirect.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[2].header.has("Referer"));
  EXPECT_EQ(seen[2].header.get("Accept"), "application/json");

  struct row {
    std::string path, sentence;
  };
  for (const row& r : std::vector<row>{
           {"/three", "That address redirects too many times."},
           {"/ssh", "Port 22 is SSH, not a web server. No addon is served there."},
           {"/ftp", "Only http:// and https:// addresses can be used."},
       }) {
    auto refused = client->FetchManifest(Context::background(), srv.url() + r.path);
    ASSERT_FALSE(refused.has_value()) << r.path;
    EXPECT_TRUE(refused.error().is(kAddonURLError)) << r.path;
    EXPECT_EQ(refused.error().text(), r.sentence) << r.path;
  }
}

TEST(AddonClient, FailuresAreSentencesStatusesOrInvalidData) {
  FakeServer srv;
  srv.reply("/auth/manifest.json", 401, "{}");
  srv.reply("/broken/manifest.json", 500, "oops", "text/plain");
  srv.reply("/other/manifest.json", 200, R"({"hello": "world"})");
  srv.reply("/html/manifest.json", 200, "<html></html>", "text/html");
  srv.reply("/list/manifest.json", 200, "[]");
  // An addon can report a failure inside a 200 answer. The client passes on the text of err and
  // does not treat the answer as invalid data.
  srv.reply("/a/catalog/movie/top.json", 200, R"({"err": "down"})");
  srv.reply("/a/meta/movie/tt1.json", 200, "{}");
  srv.reply("/a/stream/movie/tt1.json", 200, R"({"streams": "nope"})");
  auto client = testClient();
  auto ctx = Context::background();

  auto auth = client->FetchManifest(ctx, srv.url() + "/auth");
  ASSERT_FALSE(auth.has_value());
  // The status travels inside the error, so a caller can tell a 401 from a 500 without reading the
  // text.
  EXPECT_EQ(addonHTTPStatus(auth.error()), 401);
  EXPECT_EQ(auth.error().text(), "addon answered 401");
  EXPECT_EQ(addonHTTPStatus(client->FetchManifest(ctx, srv.url() + "/broken").error()), 500);

  struct row {
    std::string path, text;
  };
  for (const row& r : std::vector<row>{
           {"/other", "not a valid addon manifest: no id"},
           {"/html", "not a valid addon manifest: the response was not addon JSON"},
           {"/list", "not a valid addon manifest: the response was not addon JSON"},
       }) {
    auto bad = client->FetchManifest(ctx, srv.url() + r.path);
    ASSERT_FALSE(bad.has_value()) << r.path;
    EXPECT_TRUE(bad.error().is(ErrAddonInvalid)) << r.path;
    EXPECT_EQ(bad.error().text(), r.text) << r.path;
    // Zero means the failure was not an HTTP status: these answers came with a 200 and failed on
    // their content.
    EXPECT_EQ(addonHTTPStatus(bad.error()), 0);
  }

  // The full manifest address is passed where a base is expected. The request still reaches
  // /a/catalog/movie/top.json, since the client reduces the address first.
  auto reported = client->Catalog(ctx, srv.url() + "/a/manifest.json", "movie", "top", {});
  ASSERT_FALSE(reported.has_value());
  EXPECT_EQ(reported.error().text(), "addon reported: down");
  EXPECT_FALSE(reported.error().is(ErrAddonInvalid));
  // A meta answer has to contain a meta, so an empty object is invalid here. An empty object as a
  // stream answer is accepted elsewhere in these tests as an empty list.
  auto noMeta = client->Meta(ctx, srv.url() + "/a", "movie", "tt1");
  ASSERT_FALSE(noMeta.has_value());
  EXPECT_TRUE(noMeta.error().is(ErrAddonInvalid));
  EXPECT_EQ(noMeta.error().text(), "not a valid addon manifest: no meta in response");
  auto wrongType = client->Streams(ctx, srv.url() + "/a", "movie", "tt1");
  ASSERT_FALSE(wrongType.has_value());
  EXPECT_TRUE(wrongType.error().is(ErrAddonInvalid));
}

TEST(AddonClient, ResourcesAskTheEscapedAddresses) {
  FakeServer srv;
  // Routes match the decoded path; the escaped form is checked on the request line.
  srv.reply("/a/catalog/movie/top/search=star wars.json", 200, R"({"metas": [{"id": "tt1", "name": "Star"}]})");
  srv.reply("/a/subtitles/series/tt1:1:2/filename=a b.mkv&videoHash=ff.json", 200,
            R"({"subtitles": [{"id": "1", "url": "https://s/1.srt", "lang": "eng"}]})");
  // The answer has no streams field at all, and the client is expected to return an empty list
  // instead of an error.
  srv.reply("/a/stream/movie/tt1.json", 200, "{}");
  auto client = testClient();
  auto ctx = Context::background();
  auto metas = client->Catalog(ctx, srv.url() + "/a/manifest.json", "movie", "top", {{"search", {"star wars"}}});
  ASSERT_TRUE(metas.has_value()) << metas.error().text();
  ASSERT_EQ(metas->size(), 1u);
  EXPECT_EQ((*metas)[0].id, "tt1");
  // videoHash is given first but filename leads in the expected path, so the route matches only if
  // the client orders the extras.
  auto subs = client->Subtitles(ctx, srv.url() + "/a", "series", "tt1:1:2",
                                {{"videoHash", {"ff"}}, {"filename", {"a b.mkv"}}});
  ASSERT_TRUE(subs.has_value()) << subs.error().text();
  ASSERT_EQ(subs->size(), 1u);
  EXPECT_EQ((*subs)[0].lang, "eng");
  auto streams = client->Streams(ctx, srv.url() + "/a", "movie", "tt1");
  ASSERT_TRUE(streams.has_value()) << streams.error().text();
  EXPECT_TRUE(streams->empty());
  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 3u);
  // target is the request line as sent. The route would also match other encodings of the same
  // path, so only this comparison proves the escaping.
  EXPECT_EQ(seen[0].target, "/a/catalog/movie/top/search=star%20wars.json");
  EXPECT_EQ(seen[1].target, "/a/subtitles/series/tt1:1:2/filename=a%20b.mkv&videoHash=ff.json");
}

TEST(AddonClient, LoopbackIsRefusedUnlessAllowed) {
  FakeServer srv;
  srv.reply("/manifest.json", 200, std::string(kManifest));
  auto strict = NewAddonClientWith(addonPolicy{}, nullptr);
  const std::string port = std::to_string(srv.port());
  // Names that only IDNA mapping turns into localhost or 127.0.0.1 end in the same sentence.
  for (std::string url : {srv.url(), "http://localhost:" + port,
                          "http://\u24DB\u24DE\u24D2\u24D0\u24DB\u24D7\u24DE\u24E2\u24E3:" + port,
                          "http://\uFF11\uFF12\uFF17\u3002\uFF10\u3002\uFF10\u3002\uFF11:" + port}) {
    // The server has a valid manifest ready, so a client that let one of these names through would
    // succeed and fail the test.
    auto refused = strict->FetchManifest(Context::background(), url);
    ASSERT_FALSE(refused.has_value()) << url;
    EXPECT_TRUE(refused.error().is(kAddonURLError));
    EXPECT_EQ(refused.error().text(),
              "That address points back at the Vesk.It server itself. Set VESKIT_ADDON_ALLOW_LOOPBACK=1 if the addon "
              "really does run on the same machine.");
  }
  // No refused address led to a request. The next line fetches from the same server with loopback
  // allowed, which shows that the policy alone caused the refusals.
  EXPECT_EQ(srv.requests().size(), 0u);
  EXPECT_TRUE(testClient()->FetchManifest(Context::background(), srv.url()).has_value());
}

// Code points that IDNA maps onto URL delimiters.
const std::vector<std::string> kDelimiterLookalikes = {
    "\uFF1A",  // FULLWIDTH COLON
    "\uFF0F",  // FULLWIDTH SOLIDUS
    "\uFF1F",  // FULLWIDTH QUESTION MARK
    "\uFF03",  // FULLWIDTH NUMBER SIGN
    "\uFF20",  // FULLWIDTH COMMERCIAL AT
    "\uFF05",  // FULLWIDTH PERCENT SIGN
    "\uFF3C",  // FULLWIDTH REVERSE SOLIDUS
};

// Every byte beyond ASCII as %XX, as a Location header may carry a host.
std::string percentEscaped(std::string_view s) {
  std::string out;
  // Working on unsigned bytes keeps the comparison with 0x80 meaningful where char is signed. A
  // three-byte character such as U+FF0F turns into three groups, %EF%BC%8F.
  for (unsigned char c : s) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  return out;
}

TEST(AddonClient, AHostThatMapsOntoADelimiterIsNotAURL) {
  // "127.0.0.1：PORT" would map to 127.0.0.1:PORT, a port the URL check never
  // saw. Such an address, typed, stored by an earlier build or named by a
  // redirect, is refused before anything is dialled.
  FakeServer srv;
  // Any path without a route of its own gets a valid manifest. A client that dialled the mapped
  // address would therefore succeed, and the test would notice.
  srv.fallback([](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", "application/json");
    (void)w.write(kManifest);
  });
  const std::string port = std::to_string(srv.port());
  for (size_t i = 0; i < kDelimiterLookalikes.size(); ++i) {
    const std::string location = "http://127.0.0.1" + kDelimiterLookalikes[i] + port + "/manifest.json";
    for (const auto& [kind, value] : {std::pair{"raw", location}, std::pair{"escaped", percentEscaped(location)}}) {
      // Each lookalike gets two routes, told apart by its index and by how the Location is
      // written. The handler copies value because the loop variables are gone when it runs.
      srv.handle(fmt::format("/hop/{}/{}/manifest.json", i, kind), [value](http::ResponseWriter& w, http::Request&) {
        w.header().set("Location", value);
        w.writeHeader(302);
      });
    }
  }
  auto client = testClient();
  const auto ctx = Context::background();
  for (size_t i = 0; i < kDelimiterLookalikes.size(); ++i) {
    const std::string stored = "http://127.0.0.1" + kDelimiterLookalikes[i] + port + "/manifest.json";
    std::vector<std::pair<std::string, Status>> uses;
    // The calls return different types. Reducing each to a Status keeps only whether it failed and
    // how, so one loop can check them all.
    auto asStatus = [](const auto& res) -> Status {
      if (res) return {};
      return fail(res.error());
    };
    // Each way of using an address is tried, because each builds its own request from the stored
    // text: five direct calls and two redirects for every code point.
    uses.emplace_back("manifest", asStatus(client->FetchManifest(ctx, stored)));
    uses.emplace_back("catalog", asStatus(client->Catalog(ctx, stored, "movie", "top", {{"search", {"x"}}})));
    uses.emplace_back("meta", asStatus(client->Meta(ctx, stored, "movie", "tt1")));
    uses.emplace_back("stream", asStatus(client->Streams(ctx, stored, "movie", "tt1")));
    uses.emplace_back("subtitles", asStatus(client->Subtitles(ctx, stored, "movie", "tt1", {})));
    for (const char* kind : {"raw", "escaped"}) {
      // The path ends in a slash, and the client appends manifest.json, which completes the route
      // registered above.
      uses.emplace_back(fmt::format("redirect {}", kind),
                        asStatus(client->FetchManifest(ctx, fmt::format("{}/hop/{}/{}/", srv.url(), i, kind))));
    }
    for (const auto& [use, st] : uses) {
      ASSERT_FALSE(st.has_value()) << stored << " " << use;
      EXPECT_TRUE(st.error().is(kAddonURLError)) << stored << " " << use;
      EXPECT_EQ(st.error().text(), "That is not a URL.") << stored << " " << use;
    }
  }
  // Only the redirecting hops were asked; nothing reached the port behind the mapping.
  for (const auto& seen : srv.requests()) EXPECT_TRUE(seen.target.starts_with("/hop/")) << seen.target;
  // Two requests for each of the seven code points, 14 in all. The five direct uses add none,
  // because they are refused before connecting.
  EXPECT_EQ(srv.requests().size(), 2 * kDelimiterLookalikes.size());
}

TEST(AddonClient, SlowAddonsEndInTheirSentences) {
  FakeServer srv;
  // Waits on the request's context for up to five seconds, longer than either deadline below, so
  // the client gives up first.
  srv.handle("/silent/manifest.json", [](http::ResponseWriter&, http::Request& r) { r.ctx->waitFor(5s); });
  srv.handle("/partway/manifest.json", [](http::ResponseWriter& w, http::Request& r) {
    // Announces 1000 bytes but sends only the six of the opening fragment, so the client knows
    // that more is due and keeps waiting for it.
    w.header().set("Content-Length", "1000");
    w.writeHeader(200);
    (void)w.write(R"({"id":)");
    // Sends the headers and the fragment before the wait. If they stayed in a buffer, the client
    // would see a silent addon and give the other sentence.
    flush(w);
    r.ctx->waitFor(5s);
  });
  auto client = testClient();
  // A deadline cuts each short; the one partway through has to outlast the
  // headers and the first part, so it is the longer.
  struct row {
    std::string path, sentence;
    std::chrono::milliseconds deadline;
  };
  for (const row& r : std::vector<row>{{"/silent", "That addon did not answer in time.", 300ms},
                                       {"/partway", "That addon stopped responding partway through.", 3s}}) {
    // The context is made inside the loop because its time starts running at once; one made
    // earlier would already be partly spent on the second row.
    auto ctx = Context::withTimeout(Context::background(), r.deadline);
    auto res = client->FetchManifest(ctx, srv.url() + r.path);
    ASSERT_FALSE(res.has_value()) << r.path;
    EXPECT_TRUE(res.error().is(kAddonURLError)) << r.path;
    EXPECT_EQ(res.error().text(), r.sentence) << r.path;
  }
  // Relies on nothing listening on port 1 of this machine, so the connection is refused straight
  // away and no deadline is needed.
  auto nobody = client->FetchManifest(Context::background(), "http://127.0.0.1:1/");
  ASSERT_FALSE(nobody.has_value());
  EXPECT_EQ(nobody.error().text(), "Could not reach that addon.");
}

TEST(AddonClient, BudgetWindowSlidesWithTheClock) {
  auto now = std::chrono::steady_clock::time_point(1000s);
  // Allows three events in 60 seconds. The clock reads now by reference, so adding to now moves
  // the limiter's time.
  addonRateLimiter limiter(3, 60s, [&] { return now; });
  EXPECT_TRUE(limiter.allow());
  now += 10s;
  EXPECT_TRUE(limiter.allow());
  EXPECT_TRUE(limiter.allow());
  EXPECT_FALSE(limiter.allow());  // full: nothing recorded
  now += 50s;                     // the first event is exactly one window old: dropped
  // At 1060 the event from 1000 has gone and the two from 1010 remain, which leaves room for
  // exactly one.
  EXPECT_TRUE(limiter.allow());
  EXPECT_FALSE(limiter.allow());
  now += 10s;
  // At 1070 both events from 1010 are a full window old and drop out. Only the one from 1060 is
  // left, so two more fit.
  EXPECT_TRUE(limiter.allow());
  EXPECT_TRUE(limiter.allow());
  // A limit of zero means no limit, not that everything is refused.
  addonRateLimiter unlimited(0, 60s, [&] { return now; });
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(unlimited.allow());
}

TEST(AddonClient, PrivateBudgetRefusesManifestsFromPrivateLiteralsOnly) {
  FakeServer srv;
  srv.reply("/manifest.json", 200, std::string(kManifest));
  srv.reply("/catalog/movie/top.json", 200, R"({"metas": []})");
  auto now = std::chrono::steady_clock::time_point(1000s);
  // Uses the client's real budget and window, so the test follows if those constants change. Time
  // stands still until now is moved.
  auto limiter = std::make_shared<addonRateLimiter>(kAddonPrivateBudget, kAddonPrivateWindow, [&] { return now; });
  auto client = testClient(limiter);
  const auto ctx = Context::background();
  // A first fetch over a new connection to a loopback literal takes two
  // events (one before, one after); later ones reuse the connection and take one.
  ASSERT_TRUE(client->FetchManifest(ctx, srv.url()).has_value());
  // Starts at 2 because the fetch above has already used two events. With a budget of N this adds
  // N - 2 more, so the next fetch is the first one over.
  for (int used = 2; used < kAddonPrivateBudget; ++used) ASSERT_TRUE(client->FetchManifest(ctx, srv.url()).has_value());
  // Empties the log so that the count below covers the refused fetch alone.
  srv.clearRequests();
  auto refused = client->FetchManifest(ctx, srv.url());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(kAddonURLError));
  EXPECT_EQ(refused.error().text(), "Too many addon addresses have been tried recently. Wait a minute and try again.");
  EXPECT_EQ(srv.requests().size(), 0u);  // refused before any request
  // Host names and resources are not held back.
  EXPECT_TRUE(client->FetchManifest(ctx, "http://localhost:" + std::to_string(srv.port())).has_value());
  EXPECT_TRUE(client->Catalog(ctx, srv.url(), "movie", "top", {}).has_value());
  // All the events were recorded at the same instant, so moving on by exactly one window drops
  // every one of them and the literal can be fetched again.
  now += kAddonPrivateWindow;
  EXPECT_TRUE(client->FetchManifest(ctx, srv.url()).has_value());
}

}  // namespace
}  // namespace tq::search
