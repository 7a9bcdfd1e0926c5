/*
 * Drives the request routes' handlers by calling them on an `arrAPI` directly, with a made-up
 * request and a recorder for the reply, so neither the router nor the owner check takes part. A
 * test registers scripted providers, sets their behaviours, calls a handler and compares the
 * status and exact JSON body; the providers also log what they were asked, which shows who was
 * left alone. Scripts must be in place before the handler runs, since provider calls may run on
 * other threads. The later tests cover time and load: providers that hang or throw, and a pool
 * with no free worker.
 */
#include "search/arr/arr_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/json/value.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/recorder.h"
#include "platform/core/oneshot.h"
#include "platform/core/task_pool.h"
#include "search/managers/lidarr.h"
#include "search/managers/radarr.h"
#include "search/provider/arr_detailer.h"

namespace tq::search {
namespace {

using tq::testing::makeRequest;
using tq::testing::ResponseRecorder;
using namespace std::chrono_literals;

// A provider whose every answer the test scripts. Unset behaviours answer
// nothing (an empty list, "unknown", an accepted request).
struct FakeProvider : Provider, Searcher, LibraryProvider, arrDetailer, Requester {
  // Inside the parentheses the names mean the parameters, so each member is moved from its own
  // argument and not from itself.
  FakeProvider(std::string id, std::vector<std::string> domains) : id(std::move(id)), domains(std::move(domains)) {}

  std::vector<std::string> Capabilities() const override { return {"search", "library", "details", "request"}; }
  std::vector<std::string> Domains() const override { return domains; }
  search::Health Health(const ContextPtr&) override { return {"healthy", "", ""}; }
  std::string ID() const override { return id; }
  std::string Name() const override { return id; }
  std::vector<std::string> Roles() const override { return {"library"}; }

  // The call is logged before the script runs, so one that fails or throws still shows in
  // `seen()`. `ctx` reaches the script, which lets a test wait on the deadline or ignore it.
  Result<std::vector<MediaItem>> Search(const ContextPtr& ctx, std::string_view q, std::string_view d) override {
    record("search " + std::string(q) + " " + std::string(d));
    return search ? search(ctx) : std::vector<MediaItem>{};
  }
  // Answers from the same `search` script as Search; only the logged word tells the two apart.
  Result<std::vector<MediaItem>> Library(const ContextPtr& ctx, std::string_view d) override {
    record("library " + std::string(d));
    return search ? search(ctx) : std::vector<MediaItem>{};
  }
  // The id is logged exactly as it arrives, so a test can see that the route trimmed it first.
  Result<LibraryState> LibraryStatus(const ContextPtr&, std::string_view cid) override {
    record("status " + std::string(cid));
    return status ? status() : Result<LibraryState>(std::string(StateUnknown));
  }
  Result<arrDetails> Details(const ContextPtr&, std::string_view cid) override {
    record("details " + std::string(cid));
    return details ? details() : Result<arrDetails>(arrDetails{MediaItem{.Title = id}, {}});
  }
  // Pushes to `calls` itself, because `record()` would lock `mu` a second time. The lock is still
  // held while the `request` script runs, so a script must not call `record()` or `seen()` on the
  // same provider.
  Result<RequestResult> Request(const ContextPtr&, const MediaItem& item, const RequestOptions& o) override {
    std::lock_guard lock(mu);
    asked = item;
    options = o;
    calls.push_back("request " + item.CanonicalID);
    return request ? request() : Result<RequestResult>(RequestResult{true, ""});
  }

  void record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so a test can compare it while a provider call may still
  // be adding to the log.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::string id;
  std::vector<std::string> domains;
  // The four scripts are read without the lock. Set them before the handler is called and leave
  // them alone until its provider calls have ended.
  std::function<Result<std::vector<MediaItem>>(const ContextPtr&)> search;
  std::function<Result<LibraryState>()> status;
  std::function<Result<arrDetails>()> details;
  std::function<Result<RequestResult>()> request;
  // Guards `calls`, `asked` and `options`, which a provider call writes on whatever thread the
  // route gave it while the test reads them from its own.
  std::mutex mu;
  std::vector<std::string> calls;
  MediaItem asked;
  RequestOptions options;
};

// Only a Provider: offers none of the route capabilities.
struct PlainProvider : Provider {
  std::vector<std::string> Capabilities() const override { return {}; }
  // It has the same domain as the default fakes, so only its lack of the search interface keeps it
  // out of the items and out of `failed`.
  std::vector<std::string> Domains() const override { return {"video"}; }
  search::Health Health(const ContextPtr&) override { return {}; }
  std::string ID() const override { return "plain"; }
  std::string Name() const override { return "plain"; }
  std::vector<std::string> Roles() const override { return {}; }
};

// Builds one item per title in the given order: title "b" from "radarr" becomes id "x:movie:b".
// Domain and type stay empty, which is why the expected bodies hold `"domain":"","type":""`.
std::vector<MediaItem> itemsNamed(const std::string& provider, std::vector<std::string> titles) {
  std::vector<MediaItem> out;
  for (auto& t : titles) out.push_back(MediaItem{.CanonicalID = "x:movie:" + t, .Title = t, .ProviderID = provider});
  return out;
}

class ArrRoutes : public ::testing::Test {
 protected:
  // The registry and the caller share one object, so behaviours set on the returned pointer after
  // registration are the ones the routes meet.
  std::shared_ptr<FakeProvider> add(std::string id, std::vector<std::string> domains = {"video"}) {
    auto p = std::make_shared<FakeProvider>(std::move(id), std::move(domains));
    EXPECT_TRUE(reg.Add(p));
    return p;
  }

  // Runs the handler on the calling thread and returns once it has answered. The method is only
  // data in the request: a handler that accepts one method alone has to refuse the others itself,
  // as the 405 case in BadInput checks.
  ResponseRecorder call(void (arrAPI::*handler)(http::ResponseWriter&, http::Request&) const,
                        std::string_view method, std::string_view target, std::string body = {}) {
    ResponseRecorder rec;
    http::Request r = makeRequest(method, target, std::move(body));
    (api.*handler)(rec, r);
    return rec;
  }
  ResponseRecorder get(void (arrAPI::*handler)(http::ResponseWriter&, http::Request&) const,
                       std::string_view target) {
    return call(handler, "GET", target);
  }
  ResponseRecorder post(std::string body) { return call(&arrAPI::handleRequest, "POST", "/api/arr/request", body); }

  // Declared before `api`, which points at it; members are destroyed in reverse order, so the
  // registry outlives the value that uses it.
  Registry reg;
  // `tasks` stays null here, so unless a test sets a pool each provider call gets a thread of its
  // own and none is refused.
  arrAPI api{.reg = &reg};
};

TEST_F(ArrRoutes, WithoutProviders) {
  // An empty registry and a null one must give the same replies. Assigning `a` replaces the whole
  // fixture value, so each pass starts from the default deadline and no pool.
  for (arrAPI a : {arrAPI{.reg = &reg}, arrAPI{.reg = nullptr}}) {
    api = a;
    auto s = get(&arrAPI::handleSearch, "/api/arr/search?q=heat");
    EXPECT_EQ(s.status(), 200);
    EXPECT_EQ(s.body(), "{\"items\":[]}\n");
    EXPECT_EQ(s.headers().get("Content-Type"), "application/json");
    EXPECT_EQ(get(&arrAPI::handleLibrary, "/api/arr/library").body(), "{\"items\":[]}\n");
    auto st = get(&arrAPI::handleStatus, "/api/arr/status?id=tmdb:movie:603");
    EXPECT_EQ(st.status(), 200);
    // Status writes `failed` even when nobody failed, as null, whereas search and library leave
    // the member out. Both shapes are part of the expected replies.
    EXPECT_EQ(st.body(), "{\"canonicalId\":\"tmdb:movie:603\",\"state\":\"unknown\",\"failed\":null}\n");
    auto d = get(&arrAPI::handleDetails, "/api/arr/details?id=tmdb:movie:603");
    EXPECT_EQ(d.status(), 404);
    EXPECT_EQ(d.body(), "{\"error\":\"no configured provider can describe tmdb:movie:603\"}\n");
    // The id is sent with a space on each side and the error names it without them, so trimming
    // comes before the lookup.
    auto r = post(R"({"canonicalId":" tmdb:movie:603 "})");
    EXPECT_EQ(r.status(), 404);
    EXPECT_EQ(r.body(), "{\"error\":\"no configured provider can obtain tmdb:movie:603\"}\n");
  }
}

TEST_F(ArrRoutes, BadInput) {
  // With a provider of films present, a refusal of a film id comes from the input itself and not
  // from an empty registry.
  add("radarr");
  struct Case {
    void (arrAPI::*handler)(http::ResponseWriter&, http::Request&) const;
    std::string method, target, body;
    int status;
    std::string reply;
  };
  // The text contains `)"`, which would end a plain raw string early; the delimiter `j` prevents
  // that.
  const std::string notAnId = R"j({"error":"\"heat\" is not a canonical id (want scheme:type:id)"})j";
  // `%20%20` and `+` both decode to blanks, so they count as missing after trimming. A season of
  // 1.5 is valid JSON but does not fit the integer field, and the reply is the same as for text
  // that does not parse. The last body is well formed too: its 70,000 filler bytes push the
  // closing brace past the limit, so what is read of it is incomplete.
  const std::vector<Case> cases = {
      {&arrAPI::handleSearch, "GET", "/api/arr/search?q=%20%20", "", 400, R"({"error":"missing q"})"},
      {&arrAPI::handleSearch, "GET", "/api/arr/search", "", 400, R"({"error":"missing q"})"},
      {&arrAPI::handleDetails, "GET", "/api/arr/details?id=+", "", 400, R"({"error":"missing id"})"},
      {&arrAPI::handleStatus, "GET", "/api/arr/status", "", 400, R"({"error":"missing id"})"},
      // Details of a text that is not an id finds no provider; status and request refuse it.
      {&arrAPI::handleDetails, "GET", "/api/arr/details?id=heat", "", 404,
       R"({"error":"no configured provider can describe heat"})"},
      {&arrAPI::handleStatus, "GET", "/api/arr/status?id=heat", "", 400, notAnId},
      {&arrAPI::handleRequest, "POST", "/api/arr/request", R"({"canonicalId":"heat"})", 400, notAnId},
      {&arrAPI::handleStatus, "GET", "/api/arr/status?id=tmdb:spaceship:1", "", 400,
       R"({"error":"\"tmdb:spaceship:1\" names type \"spaceship\", which is not in the media schema"})"},
      {&arrAPI::handleRequest, "GET", "/api/arr/request", "", 405, R"({"error":"POST only"})"},
      {&arrAPI::handleRequest, "POST", "/api/arr/request", "", 400, R"({"error":"body is not JSON"})"},
      {&arrAPI::handleRequest, "POST", "/api/arr/request", "[1]", 400, R"({"error":"body is not JSON"})"},
      {&arrAPI::handleRequest, "POST", "/api/arr/request", R"({"canonicalId":"tmdb:movie:1","season":1.5})", 400,
       R"({"error":"body is not JSON"})"},
      // The JSON value closes only after the 65,536th byte.
      {&arrAPI::handleRequest, "POST", "/api/arr/request",
       R"({"canonicalId":"tmdb:movie:1","pad":")" + std::string(70000, 'x') + "\"}", 400,
       R"({"error":"body is not JSON"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto rec = call(c.handler, c.method, c.target, c.body);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.body(), c.reply + "\n");
  }
}

TEST_F(ArrRoutes, SearchCountsTheAnswersOfEveryoneWhoAnswered) {
  auto first = add("radarr");
  // The failing provider is registered before the crashing one, yet `alpha-crashes` is expected
  // first: `failed` is ordered by provider id and depends neither on registration nor on which
  // call ended first.
  auto failing = add("zeta-fails");
  auto crashing = add("alpha-crashes");
  auto second = add("sonarr");
  ASSERT_TRUE(reg.Add(std::make_shared<PlainProvider>()));
  // The titles are deliberately not in alphabetical order, so a route that sorted the items would
  // be noticed.
  first->search = [](const ContextPtr&) { return itemsNamed("radarr", {"b", "a"}); };
  failing->search = [](const ContextPtr&) -> Result<std::vector<MediaItem>> { return failf("down"); };
  // An exception has to end up as an entry in `failed`, just like a returned error, and must not
  // cost the others their items.
  crashing->search = [](const ContextPtr&) -> Result<std::vector<MediaItem>> { throw std::runtime_error("boom"); };
  second->search = [](const ContextPtr&) { return itemsNamed("sonarr", {"c"}); };

  auto rec = get(&arrAPI::handleSearch, "/api/arr/search?q=+heat+&domain=films");
  ASSERT_EQ(rec.status(), 200);
  auto v = json::parseWhole(rec.body()).value();
  std::vector<std::string> titles;
  for (const auto& item : v.find("items")->items()) titles.push_back(item.find("title")->str());
  // Each provider's block in its own order; no item dropped.
  EXPECT_EQ(titles.size(), 3u);
  // Gives a title's index, or the size of the list if it is absent. The block of `sonarr` may land
  // on either side, so only adjacency is checked: `b, a, c` gives 0 and 1, `c, b, a` gives 1 and
  // 2, and both pass.
  auto pos = [&](const std::string& t) { return std::find(titles.begin(), titles.end(), t) - titles.begin(); };
  EXPECT_EQ(pos("a"), pos("b") + 1);
  ASSERT_NE(v.find("failed"), nullptr);
  ASSERT_EQ(v.find("failed")->items().size(), 2u);
  EXPECT_EQ(v.find("failed")->items()[0].str(), "alpha-crashes");
  EXPECT_EQ(v.find("failed")->items()[1].str(), "zeta-fails");
  // The query is trimmed, the domain passed as written.
  EXPECT_EQ(first->seen(), std::vector<std::string>{"search heat films"});

  // A named provider alone is asked; a name nobody has asks nobody.
  rec = get(&arrAPI::handleSearch, "/api/arr/search?q=heat&provider=sonarr");
  EXPECT_EQ(rec.body(), R"({"items":[{"canonicalId":"x:movie:c","domain":"","type":"","title":"c","providerId":"sonarr"}]})"
                        "\n");
  // Provider ids are compared with case: `Sonarr` matches nobody, and that is an empty list with
  // status 200, not an error.
  EXPECT_EQ(get(&arrAPI::handleSearch, "/api/arr/search?q=heat&provider=Sonarr").body(), "{\"items\":[]}\n");
  EXPECT_EQ(get(&arrAPI::handleLibrary, "/api/arr/library?provider=nobody").body(), "{\"items\":[]}\n");
  // Still the one call from the first search, so none of the three requests that named another
  // provider reached this one.
  EXPECT_EQ(first->seen().size(), 1u);
}

TEST_F(ArrRoutes, BlocksComeInTheOrderTheProvidersAnswered) {
  // Registered first but answering last, so a reply built in registration order would put `s1`
  // ahead of `q1` and fail.
  auto slow = add("slow");
  auto quick = add("quick");
  // Held by shared pointer and captured by value, so the flag stays valid for a call that outlives
  // the request, as one past its deadline can.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  slow->search = [answered](const ContextPtr& ctx) {
    // Answers only well after the other provider has.
    while (!*answered && !ctx->done()) std::this_thread::sleep_for(5ms);
    // The flag is raised before `quick` has returned its items. Without this pause `slow` could
    // still overtake it and the order would be left to chance.
    std::this_thread::sleep_for(200ms);
    return itemsNamed("slow", {"s1", "s2"});
  };
  quick->search = [answered](const ContextPtr&) {
    *answered = true;
    return itemsNamed("quick", {"q1"});
  };
  auto v = json::parseWhole(get(&arrAPI::handleSearch, "/api/arr/search?q=x").body()).value();
  std::vector<std::string> titles;
  for (const auto& item : v.find("items")->items()) titles.push_back(item.find("title")->str());
  EXPECT_EQ(titles, (std::vector<std::string>{"q1", "s1", "s2"}));
}

TEST_F(ArrRoutes, LibraryFansOutWithTheDomainAsWritten) {
  auto a = add("radarr");
  auto b = add("lidarr", {"music"});
  a->search = [](const ContextPtr&) { return itemsNamed("radarr", {"x"}); };
  // The provider for music fails on purpose: its name in `failed` shows that a listing for another
  // domain was put to it as well.
  b->search = [](const ContextPtr&) -> Result<std::vector<MediaItem>> { return failf("no"); };
  auto rec = get(&arrAPI::handleLibrary, "/api/arr/library?domain=TV");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), R"({"items":[{"canonicalId":"x:movie:x","domain":"","type":"","title":"x","providerId":"radarr"}],)"
                        R"("failed":["lidarr"]})"
                        "\n");
  EXPECT_EQ(a->seen(), std::vector<std::string>{"library TV"});
  EXPECT_EQ(b->seen(), std::vector<std::string>{"library TV"});  // no domain match on listings
}

TEST_F(ArrRoutes, StatusTakesTheBestStateOfTheIdsDomain) {
  struct Case {
    std::vector<std::optional<std::string>> answers;  // nullopt: the provider fails
    std::string state;
    std::string failed;
  };
  // The best state wins wherever it stands: `downloading` is second in one row and beaten by
  // `importing` from first place in the next. An unrecognised state such as `weird` does not rank
  // above `unknown`. A failed provider is listed without hiding what another one said, and when
  // both fail the reply is still 200 with `unknown`.
  const std::vector<Case> cases = {
      {{"available", "missing"}, "available", "null"},
      {{"requested", "downloading"}, "downloading", "null"},
      {{"importing", "downloading"}, "importing", "null"},
      {{"unknown", "unknown"}, "unknown", "null"},
      {{"weird", "unknown"}, "unknown", "null"},
      {{std::nullopt, "missing"}, "missing", R"(["p0"])"},
      {{std::nullopt, std::nullopt}, "unknown", R"(["p0","p1"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // A new registry per case keeps the providers of earlier cases out of the answer. It ends with
    // the pass, so `api.reg` is pointed at the new one before the handler is called.
    Registry local;
    api.reg = &local;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      auto p = std::make_shared<FakeProvider>("p" + std::to_string(i), std::vector<std::string>{"video"});
      auto answer = c.answers[i];
      p->status = [answer]() -> Result<LibraryState> {
        if (!answer) return failf("down");
        return *answer;
      };
      ASSERT_TRUE(local.Add(p));
    }
    auto rec = get(&arrAPI::handleStatus, "/api/arr/status?id=%20tmdb:movie:603%20");
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.body(), R"({"canonicalId":"tmdb:movie:603","state":")" + c.state + R"(","failed":)" + c.failed +
                              "}\n");
  }
}

TEST_F(ArrRoutes, StatusAsksOnlyTheIdsDomainUnlessOneIsNamed) {
  auto films = add("radarr");
  auto music = add("lidarr", {"music"});
  auto games = add("romm", {"game"});
  films->status = [] { return Result<LibraryState>(std::string("requested")); };
  // `available` ranks above `requested`, so if the music provider were asked about the film its
  // answer would win and change the body, not only its log.
  music->status = [] { return Result<LibraryState>(std::string("available")); };
  EXPECT_EQ(get(&arrAPI::handleStatus, "/api/arr/status?id=tmdb:movie:603").body(),
            "{\"canonicalId\":\"tmdb:movie:603\",\"state\":\"requested\",\"failed\":null}\n");
  EXPECT_TRUE(music->seen().empty());
  EXPECT_TRUE(games->seen().empty());
  EXPECT_EQ(films->seen(), std::vector<std::string>{"status tmdb:movie:603"});
  // Named, a provider is asked whatever its domains.
  EXPECT_EQ(get(&arrAPI::handleStatus, "/api/arr/status?id=tmdb:movie:603&provider=lidarr").body(),
            "{\"canonicalId\":\"tmdb:movie:603\",\"state\":\"available\",\"failed\":null}\n");
  // A name nobody has yields `unknown` with no failure listed, since no call was made that could
  // fail.
  EXPECT_EQ(get(&arrAPI::handleStatus, "/api/arr/status?id=tmdb:movie:603&provider=nobody").body(),
            "{\"canonicalId\":\"tmdb:movie:603\",\"state\":\"unknown\",\"failed\":null}\n");
}

TEST_F(ArrRoutes, DetailsAskTheFirstOfTheDomain) {
  // Registered ahead of the film providers, so picking simply the first in the registry would
  // choose this one; the id's type has to narrow the choice first.
  auto music = add("lidarr", {"music"});
  auto films = add("radarr");
  auto films2 = add("radarr-4k");
  films->details = [] {
    return Result<arrDetails>(arrDetails{MediaItem{.CanonicalID = "tmdb:movie:603", .Title = "The Matrix"}, {}});
  };
  // Fails by design: choosing the second film provider for the unnamed request would turn the
  // expected 200 into a 502.
  films2->details = []() -> Result<arrDetails> { return failf("Radarr 4k knows nothing about tmdb:movie:603"); };
  auto rec = get(&arrAPI::handleDetails, "/api/arr/details?id=tmdb:movie:603");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(),
            R"({"item":{"canonicalId":"tmdb:movie:603","domain":"","type":"","title":"The Matrix","providerId":""},)"
            R"("children":[]})"
            "\n");
  EXPECT_TRUE(music->seen().empty());
  // The domain comes from the id's type: a movie leads to the first video provider, an album to
  // the music one, and a game to null because none is registered for it. A provider named outright
  // is returned even when its domain differs. Text that is no id has no domain and gives null.
  EXPECT_EQ(api.pickDetailer("", "tmdb:movie:1"), films);
  EXPECT_EQ(api.pickDetailer("lidarr", "tmdb:movie:1"), music);
  EXPECT_EQ(api.pickDetailer("", "mbid:album:1"), music);
  EXPECT_EQ(api.pickDetailer("", "romm:game:1"), nullptr);
  EXPECT_EQ(api.pickDetailer("", "not-an-id"), nullptr);

  rec = get(&arrAPI::handleDetails, "/api/arr/details?id=tmdb:movie:603&provider=radarr-4k");
  EXPECT_EQ(rec.status(), 502);
  EXPECT_EQ(rec.body(), "{\"error\":\"Radarr 4k knows nothing about tmdb:movie:603\"}\n");
}

TEST_F(ArrRoutes, RequestOptionsAndThePickedProvider) {
  // Registered before `radarr`, so it is the first of the video domain and receives even film
  // requests that name no provider.
  auto sonarr = add("sonarr");
  auto radarr = add("radarr");
  auto lidarr = add("lidarr", {"music"});
  struct Case {
    std::string body;
    std::shared_ptr<FakeProvider> asked;
    RequestOptions want;
    std::string type;
  };
  // Numbers within an episode id win over the body: `tvdb:episode:73:2:5` with season 7 and
  // episode 9 sent gives {2, 5}. A series id carries none, so the body's season 3 is used. A null
  // `monitor` counts as absent and means true; only an explicit false turns it off. Unknown
  // members such as `extra` are ignored.
  const std::vector<Case> cases = {
      {R"({"canonicalId":"tmdb:movie:603"})", sonarr, {0, 0, true}, "movie"},  // first of the domain
      {R"({"canonicalId":"tmdb:movie:603","providerId":"radarr","monitor":false})", radarr, {0, 0, false}, "movie"},
      {R"({"canonicalId":"tmdb:movie:603","providerId":"lidarr","monitor":null})", lidarr, {0, 0, true}, "movie"},
      {R"({"canonicalId":"tvdb:episode:73:2:5","season":7,"episode":9})", sonarr, {2, 5, true}, "episode"},
      {R"({"canonicalId":"tvdb:series:73","season":3,"monitor":true,"extra":[1]})", sonarr, {3, 0, true}, "series"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto rec = post(c.body);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.body(), R"({"accepted":true,"detail":"","providerId":")" + c.asked->id + "\"}\n");
    // The provider call may have run on another thread, so the fields it wrote are read under the
    // lock it wrote them with.
    std::lock_guard lock(c.asked->mu);
    EXPECT_EQ(c.asked->options.Season, c.want.Season);
    EXPECT_EQ(c.asked->options.Episode, c.want.Episode);
    EXPECT_EQ(c.asked->options.Monitor, c.want.Monitor);
    EXPECT_EQ(c.asked->asked.Type, c.type);
    // The domain follows the id and not the provider: the film sent to `lidarr` by name still
    // arrives as `video`.
    EXPECT_EQ(c.asked->asked.Domain, "video");
    EXPECT_EQ(c.asked->asked.ProviderID, c.asked->id);
    // The item is built from the id and the chosen provider without a lookup, so a provider's
    // Request must manage without a title.
    EXPECT_EQ(c.asked->asked.Title, "");
  }
  // A wrong name gives 404 even though another provider could take the film: the route does not
  // fall back to the first of the domain.
  EXPECT_EQ(post(R"({"canonicalId":"tmdb:movie:603","providerId":"nobody"})").status(), 404);
  EXPECT_EQ(post(R"({"canonicalId":"romm:game:1"})").body(),
            "{\"error\":\"no configured provider can obtain romm:game:1\"}\n");
}

TEST_F(ArrRoutes, RequestOutcomes) {
  auto p = add("radarr");
  // A refusal is a proper answer, so it travels as 200 with `accepted` false and a `detail`. An
  // error, as in the next script, becomes 502 with an `error` member in its place.
  p->request = [] { return Result<RequestResult>(RequestResult{false, "Path is already configured"}); };
  auto declined = post(R"({"canonicalId":"tmdb:movie:603"})");
  EXPECT_EQ(declined.status(), 200);
  EXPECT_EQ(declined.body(), R"({"accepted":false,"detail":"Path is already configured","providerId":"radarr"})"
                             "\n");
  p->request = []() -> Result<RequestResult> { return failf("Radarr can only obtain films, not \"tvdb:series:1\""); };
  auto failed = post(R"({"canonicalId":"tvdb:series:1","providerId":"radarr"})");
  EXPECT_EQ(failed.status(), 502);
  EXPECT_EQ(failed.body(),
            R"({"accepted":false,"providerId":"radarr","error":"Radarr can only obtain films, not \"tvdb:series:1\""})"
            "\n");
  // The throw leaves FakeProvider::Request while `mu` is held; its lock guard releases the mutex
  // on the way out.
  p->request = []() -> Result<RequestResult> { throw std::runtime_error("crashed"); };
  auto crashed = post(R"({"canonicalId":"tmdb:movie:603"})");
  EXPECT_EQ(crashed.status(), 502);
}

// A provider that never answers holds the answer no longer than its deadline.
TEST_F(ArrRoutes, AHangingProviderDoesNotHoldTheAnswer) {
  // Shared with the tasks left behind, which end only after the test.
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    // Remembers the release, so a waiter that arrives after the notification passes straight
    // through instead of sleeping on.
    bool released = false;
    // Sets the flag under the lock, so a waiter cannot miss it between checking and going to
    // sleep, and notifies after unlocking so that woken threads do not block on the mutex again.
    void release() {
      {
        std::lock_guard lock(mu);
        released = true;
      }
      cv.notify_all();
    }
  };
  auto g = std::make_shared<gate>();
  // A Radarr that accepts the call and never answers it.
  tq::testing::FakeServer silent;
  // The minute is an upper bound, so the server's handlers end even if the gate is never opened.
  // It is longer than the 30 seconds the test allows, so a route that sat out the hang would be
  // caught.
  auto hang = [g](http::ResponseWriter&, http::Request& r) {
    std::unique_lock lock(g->mu);
    g->cv.wait_for(lock, 60s, [&] { return g->released || r.ctx->done(); });
  };
  silent.handle("/api/v3/movie/lookup", hang);
  silent.handle("/api/v3/queue", hang);
  silent.handle("/api/v3/movie", hang);
  ASSERT_TRUE(reg.Add(newRadarrProvider(arrConfig{.BaseURL = silent.url(), .APIKey = "k"})));
  // And a provider that ignores its deadline altogether.
  auto stubborn = add("stubborn");
  stubborn->search = [g](const ContextPtr&) -> Result<std::vector<MediaItem>> {
    std::unique_lock lock(g->mu);
    // Waits with no time limit and never looks at the context, so only the gate ends this call;
    // the route has to answer while it is still running.
    g->cv.wait(lock, [&] { return g->released; });
    return std::vector<MediaItem>{};
  };
  auto fast = add("fast");
  fast->search = [](const ContextPtr&) { return itemsNamed("fast", {"t"}); };
  // Short enough to keep the test quick, and far below the 30-second waits further down, which
  // leaves room for a slow machine.
  api.deadline = 300ms;

  // Both handlers run on threads of their own, so the test can give up waiting and open the gate
  // when one of them hangs.
  auto answer = std::async(std::launch::async, [&] { return get(&arrAPI::handleSearch, "/api/arr/search?q=heat"); });
  auto status = std::async(std::launch::async, [&] { return get(&arrAPI::handleStatus, "/api/arr/status?id=tmdb:movie:1"); });
  const bool answered = answer.wait_for(30s) == std::future_status::ready;
  const bool statusAnswered = status.wait_for(30s) == std::future_status::ready;
  // Must come before the assertions. A failed one returns from the test, and the destructor of a
  // future from `std::async` waits for its task, which could be stuck behind the closed gate.
  g->release();
  ASSERT_TRUE(answered) << "the search waited for a provider past its deadline";
  ASSERT_TRUE(statusAnswered);
  EXPECT_EQ(answer.get().body(),
            R"({"items":[{"canonicalId":"x:movie:t","domain":"","type":"","title":"t","providerId":"fast"}],)"
            R"("failed":["radarr","stubborn"]})"
            "\n");
  // `stubborn` only hangs in its search script. Its status script is unset, so it answers
  // `unknown` at once and is not among the failed.
  EXPECT_EQ(status.get().body(), "{\"canonicalId\":\"tmdb:movie:1\",\"state\":\"unknown\",\"failed\":[\"radarr\"]}\n");
}

// The HTTP client of a Radarr and a Lidarr throws on every call (its address
// guard does). Both providers run their calls on two threads at once; the
// throw becomes each provider's failure, the other provider answers, and the
// routes go on answering.
TEST_F(ArrRoutes, AThrowingCallFailsOnlyItsProvider) {
  http::ClientOptions o;
  o.addressGuard = [](const ContextPtr&, const std::string&) -> Result<std::vector<IpAddr>> {
    throw std::runtime_error("client double throws");
  };
  auto throwing = std::make_shared<http::HttpClient>(std::move(o));
  const arrConfig cfg{.BaseURL = "http://127.0.0.1:9", .APIKey = "k", .HTTPClient = throwing};
  ASSERT_TRUE(reg.Add(newRadarrProvider(cfg)));
  ASSERT_TRUE(reg.Add(newLidarrProvider(cfg)));
  // Given both domains so that it stands beside each of the two throwing providers.
  auto fast = add("fast", {"video", "music"});
  fast->search = [](const ContextPtr&) { return itemsNamed("fast", {"t"}); };
  const std::string answered =
      R"({"items":[{"canonicalId":"x:movie:t","domain":"","type":"","title":"t","providerId":"fast"}],)"
      R"("failed":["lidarr","radarr"]})"
      "\n";
  // The second round shows that the throws of the first left the routes and the shared client's
  // providers able to answer again.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(get(&arrAPI::handleSearch, "/api/arr/search?q=heat").body(), answered) << round;
  }
  // Only Radarr may be listed here: a listing of videos must not count as a failure of Lidarr,
  // even though listings are also put to providers of other domains.
  EXPECT_EQ(get(&arrAPI::handleLibrary, "/api/arr/library?domain=video").body(),
            R"({"items":[{"canonicalId":"x:movie:t","domain":"","type":"","title":"t","providerId":"fast"}],)"
            R"("failed":["radarr"]})"
            "\n");
}

// The routes' pool has its one worker held and room for one waiting call:
// the first provider's call waits and, with no worker free, runs on the
// request's thread; the second is refused and is that provider's failure.
// Once the worker is free again both answer.
TEST_F(ArrRoutes, ACallThePoolRefusesIsThatProvidersFailure) {
  // One worker and one waiting place: the holder below takes the first, which leaves room for
  // exactly one provider call.
  api.tasks = std::make_shared<TaskPool>("arr routes test", 1, 1);
  OneShot release, started;
  auto holder = api.tasks->submit([&] {
    started.fire();
    release.wait();
  });
  ASSERT_TRUE(holder.has_value());
  // Until the worker has picked the holder up, the holder itself fills the waiting place, and the
  // call to `first` would be refused as well.
  started.wait();
  // Registration order matters: `first` is submitted first and gets the only waiting place, so
  // `second` is the one turned away.
  auto first = add("first");
  auto second = add("second");
  first->search = [](const ContextPtr&) { return itemsNamed("first", {"a"}); };
  second->search = [](const ContextPtr&) { return itemsNamed("second", {"b"}); };

  auto v = json::parseWhole(get(&arrAPI::handleSearch, "/api/arr/search?q=heat").body()).value();
  ASSERT_EQ(v.find("items")->items().size(), 1u);
  EXPECT_EQ(v.find("items")->items()[0].find("title")->str(), "a");
  ASSERT_NE(v.find("failed"), nullptr);
  ASSERT_EQ(v.find("failed")->items().size(), 1u);
  EXPECT_EQ(v.find("failed")->items()[0].str(), "second");
  // The same outcome a second time shows that the waiting place taken by the search was given back
  // once its call had run on the request's thread.
  EXPECT_EQ(get(&arrAPI::handleStatus, "/api/arr/status?id=tmdb:movie:1").body(),
            "{\"canonicalId\":\"tmdb:movie:1\",\"state\":\"unknown\",\"failed\":[\"second\"]}\n");

  release.fire();
  // Waiting for the holder to end makes sure that the worker is no longer inside it when the next
  // search submits its calls.
  holder->wait();
  v = json::parseWhole(get(&arrAPI::handleSearch, "/api/arr/search?q=heat").body()).value();
  EXPECT_EQ(v.find("items")->items().size(), 2u);
  EXPECT_EQ(v.find("failed"), nullptr);
}

}  // namespace
}  // namespace tq::search
