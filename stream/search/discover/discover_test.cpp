#include "search/discover/discover.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/oneshot.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/recorder.h"
#include "platform/testing/thread_starts.h"
#include "search/archive/archive.h"

namespace tq::search {
namespace {

using tq::testing::FakeServer;
using tq::testing::ResponseRecorder;
using namespace std::chrono_literals;

std::string tmdbList(const std::vector<std::string>& titles) {
  std::string out = R"({"results":[)";
  for (size_t i = 0; i < titles.size(); ++i) {
    out += fmt::format(R"({}{{"id":{},"title":"{}","release_date":"1999-03-31","media_type":"movie"}})",
                       i ? "," : "", i + 1, titles[i]);
  }
  return out + "]}";
}

std::string igdbGames(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    out += fmt::format(R"({}{{"id":{},"name":"{}","total_rating":90,"first_release_date":0,"cover":{{"image_id":"c{}"}}}})",
                       i ? "," : "", i + 1, names[i], i);
  }
  return out + "]";
}

// Every outside service of a build: TMDB lists, the Twitch token endpoint
// and IGDB, the archive's search and the indexer's health. Declare what the
// handlers read before the server.
struct Upstreams {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> tmdb;  // path -> body (absent: 500)
  int healthStatus = 200;
  bool igdbUp = true;
  // Paths that hang until released (or a bounded while).
  std::string hangPath;
  bool released = false;
  FakeServer srv;  // last: stops before the members above go

  Upstreams() {
    for (const auto& src : discoverSources()) {
      const std::string path = "/3" + std::string(src.path);
      srv.handle(path, [this, path](http::ResponseWriter& w, http::Request&) {
        std::unique_lock<std::mutex> lock(mu);
        if (path == hangPath) cv.wait_for(lock, 10s, [&] { return released; });
        auto it = tmdb.find(path);
        w.writeHeader(it == tmdb.end() ? 500 : 200);
        (void)w.write(it == tmdb.end() ? "{}" : it->second);
      });
    }
    srv.handle("/oauth2/token", [this](http::ResponseWriter& w, http::Request&) {
      std::lock_guard<std::mutex> lock(mu);
      w.writeHeader(igdbUp ? 200 : 500);
      (void)w.write(R"({"access_token":"tok","expires_in":3600})");
    });
    srv.handle("/v4/games", [](http::ResponseWriter& w, http::Request& r) {
      const std::string body = r.readBody(1 << 20).value_or("");
      w.writeHeader(200);
      if (body.find("> 400") != std::string::npos) {
        (void)w.write(igdbGames({"Chrono Trigger", "Half-Life"}));
      } else {
        (void)w.write("[]");
      }
    });
    srv.handle("/advancedsearch.php", [](http::ResponseWriter& w, http::Request& r) {
      const std::string q = r.queryValue("q");
      w.writeHeader(200);
      if (q.find("chrono") != std::string::npos) {
        (void)w.write(
            R"({"response":{"numFound":1,"docs":[{"identifier":"ct-snes","title":"Chrono Trigger","emulator":"snes","downloads":5,"year":"1995"}]}})");
      } else {
        (void)w.write(R"({"response":{"numFound":0,"docs":[]}})");
      }
    });
    srv.handle("/api/v1/health", [this](http::ResponseWriter& w, http::Request&) {
      std::lock_guard<std::mutex> lock(mu);
      w.writeHeader(healthStatus);
    });
  }
  ~Upstreams() { release(); }

  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  size_t calls() const { return srv.requests().size(); }
};

// A build over the fakes, with TMDB and IGDB switched on or off.
struct Fixture {
  Upstreams up;
  FakeClock clock;
  std::shared_ptr<tmdbClient> tmdb;
  std::unique_ptr<igdbClient> igdb;
  ArchiveClient archive{archiveSettings{.base = up.srv.url() + "/"}};
  IndexerClient indexer;
  shelfResolver resolver;
  std::atomic<int> archiveCalls{0};
  // Shared with the refill tasks, which may outlive the fixture.
  std::shared_ptr<std::atomic<int>> refills = std::make_shared<std::atomic<int>>(0);
  discoverCache cache;
  discoverDeps deps;

  explicit Fixture(bool withTmdb = true, bool withIgdb = true, std::string indexerKey = "ix")
      : indexer(up.srv.url(), std::move(indexerKey)),
        resolver(shelfResolverDeps{.indexer = &indexer, .archive = &archive, .clock = &clock}) {
    up.tmdb["/3/trending/all/week"] = tmdbList({"The Matrix", "Chrono Trigger"});
    up.tmdb["/3/movie/popular"] = tmdbList({"Popular One"});
    up.tmdb["/3/movie/top_rated"] = tmdbList({});
    up.tmdb["/3/tv/popular"] = tmdbList({"Series One"});
    up.tmdb["/3/movie/now_playing"] = tmdbList({"New Film"});
    tmdb = std::make_shared<tmdbClient>(
        tmdbOptions{.apiKey = withTmdb ? "k" : "", .base = up.srv.url() + "/3", .clock = &clock});
    igdb = std::make_unique<igdbClient>(igdbOptions{.clientID = withIgdb ? "cid" : "",
                                                    .secret = "sec",
                                                    .base = up.srv.url() + "/v4",
                                                    .tokenURL = up.srv.url() + "/oauth2/token",
                                                    .clock = &clock});
    deps.tmdb = tmdb.get();
    deps.igdb = igdb.get();
    deps.resolver = &resolver;
    deps.archiveShelves = [this](const ContextPtr&, int perShelf) {
      EXPECT_EQ(perShelf, 24);
      ++archiveCalls;
      discoverItm it;
      it.title = "Archive Game";
      it.mediaType = "game";
      it.play = "http://ia.test/details/g#ejs";
      return std::vector<discoverRow>{{"Games you can play right now", "ia-games", {it}}};
    };
    deps.afterStore = [refills = refills] { ++*refills; };
    deps.clock = &clock;
  }

  // One request; answers the recorder.
  std::unique_ptr<ResponseRecorder> get(ContextPtr ctx = Context::background()) {
    auto rec = std::make_unique<ResponseRecorder>();
    auto req = tq::testing::makeRequest("GET", "/api/discover");
    req.ctx = std::move(ctx);
    serveDiscover(cache, deps, *rec, req);
    return rec;
  }
};

// The refill runs on a task of its own: wait (a bounded while) for it.
bool refilled(const std::atomic<int>& count, int want) {
  for (int i = 0; i < 1000 && count.load() < want; ++i) std::this_thread::sleep_for(10ms);
  return count.load() == want;
}

std::vector<std::string> keys(const boost::json::value& v) {
  std::vector<std::string> out;
  for (const auto& row : v.at("rows").as_array()) out.emplace_back(row.at("key").as_string());
  return out;
}

TEST(Discover, BuildsEveryShelfInOrderThenServesFromCache) {
  Fixture f;
  auto rec = f.get();
  ASSERT_EQ(rec->status(), 200);
  EXPECT_EQ(rec->headers().get("X-Cache"), "MISS");
  // Keys sorted: indexer first.
  EXPECT_EQ(rec->body().rfind(R"({"indexer":{"configured":true,"reachable":true},"rows":[)", 0), 0u) << rec->body();
  auto v = boost::json::parse(rec->body());
  EXPECT_EQ(keys(v), (std::vector<std::string>{"trending", "popular-movies", "popular-tv", "now-playing", "games-top",
                                               "ia-games"}));
  const auto& trending = v.at("rows").as_array()[0];
  EXPECT_EQ(trending.at("title").as_string(), "Trending this week");
  const auto& items = trending.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("title").as_string(), "The Matrix");
  EXPECT_EQ(items[0].at("state").as_string(), "unchecked");
  // Chrono Trigger is on the archive: the film shelf is searched as video
  // and finds nothing, the game shelf finds the cartridge.
  EXPECT_EQ(items[1].at("state").as_string(), "unchecked");
  const auto& games = v.at("rows").as_array()[4].at("items").as_array();
  ASSERT_EQ(games.size(), 2u);
  EXPECT_EQ(games[0].at("title").as_string(), "Chrono Trigger");
  EXPECT_EQ(games[0].at("play").as_string(), f.archive.base() + "details/ct-snes#ejs");
  EXPECT_EQ(games[0].at("source").as_string(), "Internet Archive");
  EXPECT_FALSE(games[0].as_object().contains("state"));

  // Fresh for three hours: no outside call, the stored indexer state.
  const size_t calls = f.up.calls();
  {
    std::lock_guard<std::mutex> lock(f.up.mu);
    f.up.healthStatus = 503;
  }
  f.clock.advance(3h - 1s);
  auto hit = f.get();
  EXPECT_EQ(hit->headers().get("X-Cache"), "HIT");
  EXPECT_EQ(hit->body(), rec->body());
  EXPECT_EQ(f.up.calls(), calls);
  EXPECT_EQ(f.archiveCalls.load(), 1);
  f.clock.advance(2s);
  auto again = f.get();
  EXPECT_EQ(again->headers().get("X-Cache"), "MISS");
  EXPECT_NE(again->body().find(R"("reachable":false)"), std::string::npos);
  EXPECT_EQ(f.cache.rows().size(), 6u);
}

TEST(Discover, WithoutTmdbAndIgdbOnlyArchiveShelves) {
  Fixture f(false, false);
  auto rec = f.get();
  auto v = boost::json::parse(rec->body());
  EXPECT_EQ(keys(v), std::vector<std::string>{"ia-games"});
  for (const auto& req : f.up.srv.requests()) {
    EXPECT_EQ(req.path, "/api/v1/health") << "unexpected call " << req.path;
  }
}

TEST(Discover, LifetimeFollowsTheIndexer) {
  struct Case {
    const char* name;
    std::string key;
    int health;
    std::chrono::seconds life;
  };
  for (const Case& c : {Case{"reachable", "ix", 200, 3h}, Case{"unreachable", "ix", 503, 10min},
                        Case{"not configured", "", 200, 3h}}) {
    Fixture f(true, true, c.key);
    f.up.healthStatus = c.health;
    ASSERT_EQ(f.get()->headers().get("X-Cache"), "MISS") << c.name;
    f.clock.advance(c.life - 1s);
    EXPECT_EQ(f.get()->headers().get("X-Cache"), "HIT") << c.name;
    f.clock.advance(2s);
    EXPECT_EQ(f.get()->headers().get("X-Cache"), "MISS") << c.name;
    EXPECT_TRUE(refilled(*f.refills, 2)) << c.name;
  }
}

TEST(Discover, NothingFoundIsAnsweredAndNotStored) {
  Fixture f(true, true, "");
  f.up.tmdb.clear();
  f.up.igdbUp = false;
  f.deps.archiveShelves = nullptr;
  auto rec = f.get();
  ASSERT_EQ(rec->status(), 200);
  EXPECT_EQ(rec->headers().get("X-Cache"), "MISS");
  auto v = boost::json::parse(rec->body());
  EXPECT_TRUE(v.at("rows").as_array().empty());
  EXPECT_FALSE(v.at("indexer").at("configured").as_bool());
  EXPECT_EQ(v.at("indexer").at("detail").as_string(),
            "no torrent indexer is configured, so the Internet Archive is the whole catalogue on this instance");
  EXPECT_EQ(f.get()->headers().get("X-Cache"), "MISS");
  EXPECT_EQ(f.refills->load(), 0);
}

TEST(Discover, AClientThatWentAwayDoesNotCutTheBuildShort) {
  Fixture f;
  auto gone = Context::withCancel(Context::background());
  gone->cancel();
  auto rec = f.get(gone);
  auto v = boost::json::parse(rec->body());
  EXPECT_EQ(keys(v).size(), 6u);
  EXPECT_EQ(f.get()->headers().get("X-Cache"), "HIT");
}

TEST(Discover, ThreadStartsRefusedPartwayStillAnswerEveryShelf) {
  // As under a task limit: the sources, the game shelves and the shelves to
  // resolve whose threads cannot start are taken by the threads that did.
  for (size_t allowed : {6u, 2u, 0u}) {
    Fixture f;
    std::unique_ptr<ResponseRecorder> rec;
    {
      tq::testing::RefuseThreadStarts refuse(allowed);
      rec = f.get();
      EXPECT_GT(refuse.refused(), 0u) << "allowed " << allowed;
    }
    ASSERT_EQ(rec->status(), 200) << "allowed " << allowed;
    auto v = boost::json::parse(rec->body());
    EXPECT_EQ(keys(v), (std::vector<std::string>{"trending", "popular-movies", "popular-tv", "now-playing",
                                                 "games-top", "ia-games"}))
        << "allowed " << allowed;
    const auto& games = v.at("rows").as_array()[4].at("items").as_array();
    ASSERT_EQ(games.size(), 2u) << "allowed " << allowed;
    EXPECT_EQ(games[0].at("play").as_string(), f.archive.base() + "details/ct-snes#ejs") << "allowed " << allowed;
    EXPECT_EQ(f.get()->headers().get("X-Cache"), "HIT") << "allowed " << allowed;
  }
}

// An archive whose search hangs until the build's deadline ends it.
std::function<std::vector<discoverRow>(const ContextPtr&, int)> hangingArchive(std::atomic<int>& calls) {
  return [&calls](const ContextPtr& ctx, int) {
    ++calls;
    (void)ctx->waitFor(60s);
    return std::vector<discoverRow>{};
  };
}

TEST(Discover, ABuildCutShortByItsDeadlineIsStoredForTheShortLifetime) {
  struct Case {
    const char* name;
    bool hangArchive;  // else one TMDB list hangs
    std::string missing;
  };
  for (const Case& c : {Case{"TMDB list hangs", false, "popular-movies"}, Case{"archive hangs", true, "ia-games"}}) {
    Fixture f;
    std::atomic<int> archiveHits{0};
    if (c.hangArchive) {
      f.deps.archiveShelves = hangingArchive(archiveHits);
    } else {
      f.up.hangPath = "/3/movie/popular";
    }
    auto slowHits = [&] {
      return c.hangArchive ? static_cast<size_t>(archiveHits.load()) : f.up.srv.requestCount("/3/movie/popular");
    };
    // Every other source has to answer within the deadline; the slow one
    // waits for it, so it also sets how long each case takes.
    f.deps.deadline = 3s;
    auto rec = f.get();
    ASSERT_EQ(rec->status(), 200) << c.name;
    EXPECT_EQ(rec->headers().get("X-Cache"), "MISS") << c.name;
    auto v = boost::json::parse(rec->body());
    const auto got = keys(v);
    EXPECT_EQ(std::count(got.begin(), got.end(), c.missing), 0) << c.name;
    EXPECT_EQ(std::count(got.begin(), got.end(), "trending"), 1) << c.name;
    EXPECT_EQ(slowHits(), 1u) << c.name;
    EXPECT_TRUE(refilled(*f.refills, 1)) << c.name;

    // The next requests are answered from the cache: the slow source is
    // not asked again until the short lifetime has passed.
    auto hit = f.get();
    EXPECT_EQ(hit->headers().get("X-Cache"), "HIT") << c.name;
    EXPECT_EQ(hit->body(), rec->body()) << c.name;
    f.clock.advance(kDiscoverLifetimeIndexerDown - 1s);
    EXPECT_EQ(f.get()->headers().get("X-Cache"), "HIT") << c.name;
    EXPECT_EQ(slowHits(), 1u) << c.name;

    // Once it is past, the next request builds again, and a complete build
    // is kept for the long lifetime.
    f.up.release();
    f.deps.archiveShelves = nullptr;
    f.deps.deadline = 20s;
    f.clock.advance(2s);
    EXPECT_EQ(f.get()->headers().get("X-Cache"), "MISS") << c.name;
    f.clock.advance(kDiscoverLifetime - 1s);
    EXPECT_EQ(f.get()->headers().get("X-Cache"), "HIT") << c.name;
  }
}

// Requests that miss together: the archive holds the build until the test
// opens the gate.
struct GatedFixture : Fixture {
  std::atomic<int> archiveHits{0};
  OneShot gate;

  GatedFixture() {
    deps.archiveShelves = [this](const ContextPtr&, int) {
      ++archiveHits;
      gate.wait();
      discoverItm it;
      it.title = "Archive Game";
      it.mediaType = "game";
      it.play = "http://ia.test/details/g#ejs";
      return std::vector<discoverRow>{{"Games you can play right now", "ia-games", {it}}};
    };
  }
  ~GatedFixture() { gate.fire(); }

  // Waits (a bounded while) until `n` requests share the build in progress.
  bool sharing(size_t n) {
    for (int i = 0; i < 2000 && cache.builds().callers(discoverCache::kBuildKey) < n; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    return cache.builds().callers(discoverCache::kBuildKey) == n;
  }
};

TEST(DiscoverConcurrent, RequestsThatMissTogetherShareOneBuild) {
  GatedFixture f;
  // Every request is seen waiting on the one build before the gate opens,
  // so none of them can have been answered by the cache.
  constexpr size_t kRequests = 8;
  std::vector<std::thread> clients;
  std::vector<std::unique_ptr<ResponseRecorder>> recs(kRequests);
  for (size_t i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] { recs[i] = f.get(); });
  }
  const bool shared = f.sharing(kRequests);
  f.gate.fire();
  for (auto& t : clients) t.join();
  ASSERT_TRUE(shared) << f.archiveHits.load() << " builds";
  EXPECT_EQ(f.archiveHits.load(), 1);
  EXPECT_EQ(f.up.srv.requestCount("/3/trending/all/week"), 1u);
  EXPECT_EQ(f.up.srv.requestCount("/api/v1/health"), 1u);
  for (const auto& rec : recs) {
    EXPECT_EQ(rec->status(), 200);
    EXPECT_EQ(rec->headers().get("X-Cache"), "MISS");
    EXPECT_EQ(rec->body(), recs[0]->body());
  }
  EXPECT_EQ(keys(boost::json::parse(recs[0]->body())).size(), 6u);
  EXPECT_TRUE(refilled(*f.refills, 1)) << "one build, one store";
  EXPECT_EQ(f.cache.builds().callers(discoverCache::kBuildKey), 0u);
}

TEST(DiscoverConcurrent, AWaiterGivesUpAtItsOwnDeadlineAndTheBuildGoesOn) {
  GatedFixture f;
  // An expired answer from before, and a build held at the archive.
  discoverItm old;
  old.title = "Old Film";
  old.mediaType = "movie";
  f.cache.store({{"Old shelf", "old-shelf", {old}}}, indexerState{.configured = true, .reachable = true, .detail = ""},
                f.clock.steadyNow());
  f.deps.deadline = 200ms;
  std::unique_ptr<ResponseRecorder> first;
  std::thread leader([&] { first = f.get(); });
  if (!f.sharing(1)) {
    f.gate.fire();
    leader.join();
    FAIL() << "the build did not start";
  }

  // A request whose wait runs out gets the answer stored before.
  auto late = f.get();
  EXPECT_EQ(late->status(), 200);
  EXPECT_EQ(late->headers().get("X-Cache"), "MISS");
  EXPECT_EQ(keys(boost::json::parse(late->body())), std::vector<std::string>{"old-shelf"});
  // A waiter whose client went away gets nothing.
  auto gone = Context::withCancel(Context::background());
  gone->cancel();
  EXPECT_EQ(f.get(gone)->status(), 0);

  // The build was never cut short for them: it ends, answers its own request
  // and stores.
  EXPECT_EQ(f.cache.builds().callers(discoverCache::kBuildKey), 3u);
  f.gate.fire();
  leader.join();
  EXPECT_EQ(first->headers().get("X-Cache"), "MISS");
  const auto built = keys(boost::json::parse(first->body()));
  EXPECT_EQ(std::count(built.begin(), built.end(), "ia-games"), 1);
  EXPECT_EQ(f.archiveHits.load(), 1);
  EXPECT_EQ(f.get()->headers().get("X-Cache"), "HIT");
}

TEST(DiscoverConcurrent, BuildsAndReadersShareTheCache) {
  Fixture f;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto rows = f.cache.rows();
      for (const auto& r : rows) EXPECT_FALSE(r.items.empty());
      (void)f.cache.fresh(f.clock.steadyNow());
    }
  });
  std::vector<std::thread> clients;
  std::vector<std::string> bodies(6);
  for (size_t i = 0; i < bodies.size(); ++i) {
    clients.emplace_back([&, i] { bodies[i] = f.get()->body(); });
  }
  for (auto& t : clients) t.join();
  stop = true;
  reader.join();
  for (const auto& b : bodies) {
    auto v = boost::json::parse(b);
    EXPECT_EQ(keys(v).size(), 6u) << b;
  }
  EXPECT_EQ(f.get()->headers().get("X-Cache"), "HIT");
}

}  // namespace
}  // namespace tq::search
