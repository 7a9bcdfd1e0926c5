// The real tq-search binary answering searches against a fake Prowlarr, a
// fake archive and a fake TMDB on loopback: the first answer with its job,
// the polls until the job is complete, the cache afterwards, the expired
// answer when no source has cards, and the expired job.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth_e2e_support.h"
#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/json/value.h"
#include "platform/testing/body_limit.h"
#include "platform/testing/fake_server.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

std::string torrent(const std::string& release, int n, int seeders = 5) {
  char hash[41];
  std::snprintf(hash, sizeof hash, "%040d", n);
  return R"({"guid":"g)" + std::to_string(n) + R"(","title":")" + release +
         R"(","protocol":"torrent","indexer":"Ix","indexerId":1,"size":1000,"seeders":)" + std::to_string(seeders) +
         R"(,"infoHash":")" + hash + R"(","categories":[{"id":2000}]})";
}

std::string archiveAnswer(const std::string& docs) {
  return R"({"response":{"numFound":1,"start":0,"docs":[)" + docs + "]}}";
}

struct Reply {
  int status = 0;
  std::string body;
  std::string cache;
  json::Value json;

  const json::Value* at(std::string_view name) const { return json.find(name); }
  std::string text(std::string_view name) const {
    auto* v = at(name);
    return v && v->isString() ? v->str() : std::string();
  }
  bool flag(std::string_view name) const {
    auto* v = at(name);
    return v && v->isBool() && v->boolean();
  }
  std::string source(std::string_view name) const {
    auto* s = at("sources");
    auto* v = s ? s->find(name) : nullptr;
    return v ? v->str() : std::string();
  }
  size_t cardCount() const {
    auto* c = at("cards");
    return c ? c->items().size() : 0;
  }
};

// Fakes of every outside service and the binary pointed at them.
struct SearchBinary : ::testing::Test {
  FakeServer prowlarr;
  FakeServer archive;
  FakeServer tmdb;
  TempDir dir;
  Child child;
  std::string base;
  http::HttpClient client{http::ClientOptions{.timeout = 20s}};

  std::atomic<int> fastDelayMs{0};
  std::atomic<int> tmdbDelayMs{0};
  std::string fastBody = "[" + torrent("Halo.2001.1080p.WEB.x264-GRP", 1) + "]";
  std::string slowBody = "[" + torrent("Halo.Legends.2010.720p.WEB.x264-GRP", 2) + "]";

  SearchBinary() {
    prowlarr.reply("/api/v1/indexer", 200, R"([{"id":1,"enable":true}])");
    prowlarr.reply("/api/v1/indexerstats", 200, R"({"indexers":[{"indexerId":1,"averageResponseTime":100}]})");
    prowlarr.reply("/api/v1/health", 200, "[]");
    prowlarr.handle("/api/v1/search", [this](http::ResponseWriter& w, http::Request& r) {
      const bool slow = r.url.rawQuery.find("indexerIds=2") != std::string::npos;
      if (!slow && fastDelayMs.load() > 0) r.ctx->waitFor(std::chrono::milliseconds(fastDelayMs.load()));
      w.header().set("Content-Type", "application/json");
      (void)w.write(slow ? slowBody : fastBody);
    });
    archive.reply("/advancedsearch.php", 200,
                  archiveAnswer(R"({"identifier":"halo-doc","title":"Halo Documentary","downloads":5})"));
    tmdb.handle("/search/movie", [this](http::ResponseWriter& w, http::Request& r) {
      if (tmdbDelayMs.load() > 0) r.ctx->waitFor(std::chrono::milliseconds(tmdbDelayMs.load()));
      w.header().set("Content-Type", "application/json");
      (void)w.write(R"({"results":[{"id":7,"title":"Halo","poster_path":"/p.jpg","release_date":"2001-01-01"}]})");
    });
  }

  void start(const std::string& key, std::vector<std::string> extraArgs = {}, std::vector<std::string> env = {}) {
    auto argvFor = [&](int port) {
      std::vector<std::string> argv = {TQ_SEARCH_BIN, "-addr", "127.0.0.1:" + std::to_string(port), "-prowlarr",
                                       prowlarr.url() + "/"};
      argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
      return argv;
    };
    std::vector<std::string> vars = {"PROWLARR_API_KEY=" + key,
                                     "TMDB_API_KEY=tmdb-key",
                                     "TQ_TMDB_BASE=" + tmdb.url(),
                                     "TQ_ARCHIVE_BASE=" + archive.url() + "/",
                                     "SSO_CLIENT_ID=",
                                     "SSO_CLIENT_SECRET=",
                                     "LIBRARY_PATH=",
                                     "VIMM_PATH=" + dir.path() + "/vimm.json",
                                     "THEROMDEPOT_CATALOG=" + dir.path() + "/depot.json"};
    vars.insert(vars.end(), env.begin(), env.end());
    const int port = startOnFreePort(child, argvFor, vars, dir.path() + "/log.txt");
    ASSERT_NE(port, 0) << child.log();
    base = "http://127.0.0.1:" + std::to_string(port);
  }

  Reply get(const std::string& target) {
    auto resp = client.get(Context::background(), base + target, {}, tq::testing::kTestBodyLimit);
    Reply r;
    if (!resp) {
      ADD_FAILURE() << target << ": " << resp.error().text();
      return r;
    }
    r.status = resp->status;
    r.body = resp->body;
    r.cache = std::string(resp->header.get("X-Cache"));
    if (auto v = json::parseWhole(resp->body)) r.json = std::move(*v);
    return r;
  }

  // Polls the job every 100 milliseconds until it is complete (at most 30 s).
  Reply pollUntilComplete(const std::string& id) {
    Reply r;
    for (int i = 0; i < 300; ++i) {
      r = get("/api/search/updates?job=" + id);
      if (r.status != 200 || r.flag("complete")) return r;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "job " << id << " never completed: " << r.body;
    return r;
  }
};

TEST_F(SearchBinary, FirstWaveThenUpdatesThenTheCache) {
  // The indexers take longer than the first wave; the archive does not.
  fastDelayMs = 1500;
  start("ix-key");

  Reply first = get("/api/search?q=Halo");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.cache, "PARTIAL");
  EXPECT_TRUE(first.flag("pending"));
  EXPECT_FALSE(first.flag("complete"));
  const std::string id = first.text("job");
  ASSERT_EQ(id.size(), 18u) << first.body;
  // The fake archive answers at once, so its card normally makes the first
  // wave; on a loaded machine it may miss the 200 ms and come with a poll.
  const bool archiveInFirstWave = first.source("archive") == "ok";
  if (!archiveInFirstWave) EXPECT_EQ(first.source("archive"), "pending");
  // The indexer task marks itself pending when it starts, which may come
  // just after the archive's card raised the first wave.
  EXPECT_TRUE(first.source("indexers") == "pending" || first.source("indexers").empty()) << first.body;
  EXPECT_NE(first.body.find("\"retryMs\":400"), std::string::npos);
  EXPECT_EQ(first.body.find("Halo Documentary") != std::string::npos, archiveInFirstWave)
      << "the archive's card comes with the archive's state";

  // A second request for the same search joins the same job.
  EXPECT_EQ(get("/api/search?q=HALO").text("job"), id);

  Reply done = pollUntilComplete(id);
  EXPECT_EQ(done.cache, "JOB");
  EXPECT_EQ(done.source("indexers"), "ok");
  EXPECT_EQ(done.text("query"), "Halo");
  EXPECT_EQ(done.cardCount(), 2u) << done.body;
  EXPECT_NE(done.body.find("w342/p.jpg"), std::string::npos) << "TMDB artwork on the film card";
  EXPECT_EQ(done.body.find("retryMs"), std::string::npos);

  Reply again = get("/api/search?q=halo");
  EXPECT_EQ(again.cache, "HIT");
  EXPECT_EQ(again.at("job"), nullptr);
  EXPECT_EQ(again.cardCount(), 2u);
  EXPECT_EQ(again.source("archive"), "");
  // The first hit of a shape is encoded on a worker and stored; the next one
  // is sent from the I/O thread: the same answer.
  auto encoded = client.get(Context::background(), base + "/api/search?q=halo&sort=title", {}, tq::testing::kTestBodyLimit);
  auto stored = client.get(Context::background(), base + "/api/search?q=halo&sort=title", {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(encoded.has_value() && stored.has_value());
  EXPECT_EQ(stored->status, encoded->status);
  EXPECT_EQ(stored->body, encoded->body);
  http::Headers a = encoded->header, b = stored->header;
  a.del("Date");
  b.del("Date");
  EXPECT_EQ(a.entries(), b.entries());
  EXPECT_EQ(b.get("X-Cache"), "HIT");

  // Both routes carry the open cross-origin headers.
  auto pre = client.get(Context::background(), base + "/api/search/updates?job=" + id, {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(pre.has_value());
  EXPECT_EQ(pre->header.get("Access-Control-Allow-Origin"), "*");
}

TEST_F(SearchBinary, AnUnknownOrOldJobIsGone) {
  start("ix-key");
  Reply gone = get("/api/search/updates?job=00000000000000000a");
  EXPECT_EQ(gone.status, 410);
  EXPECT_TRUE(gone.flag("gone"));
  EXPECT_EQ(gone.text("error"), "that search has expired \u2014 run it again");
}

TEST_F(SearchBinary, WithoutAnyCardsTheExpiredAnswerOrNothingButNever503) {
  // A short cache lifetime, no indexer key: the archive is the one source.
  archive.reply("/advancedsearch.php", 200,
                archiveAnswer(R"({"identifier":"ue","title":"Zork Underground Empire","downloads":5})"));
  start("", {"-ttl", "1s"});
  Reply first = get("/api/search?q=zork");
  ASSERT_EQ(first.status, 200);
  Reply done = pollUntilComplete(first.text("job"));
  EXPECT_EQ(done.source("indexers"), "not-configured");
  ASSERT_EQ(done.cardCount(), 1u) << done.body;

  // The archive goes down, the entry expires, and the finished job is no
  // longer joined once 15 seconds have passed.
  archive.reply("/advancedsearch.php", 500, "down");
  std::this_thread::sleep_for(16s);
  Reply stale = get("/api/search?q=zork");
  ASSERT_EQ(stale.status, 200) << stale.body;
  EXPECT_NE(stale.text("job"), first.text("job"));
  EXPECT_NE(stale.body.find("Zork Underground Empire"), std::string::npos) << stale.body;
  Reply after = pollUntilComplete(stale.text("job"));
  EXPECT_EQ(after.source("archive"), "failed");

  // Nothing at all for a query never seen: an empty answer, still 200.
  Reply none = get("/api/search?q=never-seen");
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.cardCount(), 0u);
  Reply noneDone = pollUntilComplete(none.text("job"));
  EXPECT_EQ(noneDone.status, 200);
  EXPECT_EQ(noneDone.cardCount(), 0u);
  EXPECT_EQ(get("/api/health").text("prowlarr"), "not-configured");
}

TEST_F(SearchBinary, ASlowTierLandingDuringTheArtworkStillCompletesOkAndIsCached) {
  prowlarr.reply("/api/v1/indexer", 200, R"([{"id":1,"enable":true},{"id":2,"enable":true}])");
  prowlarr.reply("/api/v1/indexerstats", 200,
                 R"({"indexers":[{"indexerId":1,"averageResponseTime":100},{"indexerId":2,"averageResponseTime":9000}]})");
  // The fast cards' artwork takes long enough for the slow tier to land.
  tmdbDelayMs = 600;
  start("ix-key");
  Reply first = get("/api/search?q=Halo");
  ASSERT_EQ(first.status, 200);
  Reply done = pollUntilComplete(first.text("job"));
  EXPECT_EQ(done.source("slowIndexers"), "ok") << done.body;
  EXPECT_EQ(done.cardCount(), 3u) << done.body;
  EXPECT_EQ(get("/api/search?q=Halo").cache, "HIT");
}

TEST_F(SearchBinary, AnArchiveOutageDoesNotHideTheCatalogueGamesOfASystem) {
  // Many Super Nintendo games crowd the catalogue stage's 120 cards; the two
  // Nintendo 64 games come only through the deepening by system.
  std::string entries;
  auto add = [&](const std::string& id, const std::string& title, const std::string& platform,
                 const std::string& system) {
    if (!entries.empty()) entries += ",";
    entries += R"({"vault_id":")" + id + R"(","title":")" + title + R"(","title_from":"page","platform":")" +
               platform + R"(","system":")" + system + R"(","page":"https://vimm.net/vault/)" + id +
               R"(","download":"https://dl.example/)" + id + R"("})";
  };
  for (int i = 1; i <= 130; ++i) add("s" + std::to_string(i), "Mario " + std::to_string(i), "Super Nintendo", "snes");
  add("n1", "Mario Golf Sixty Four", "Nintendo 64", "n64");
  add("n2", "Mario Tennis Sixty Four", "Nintendo 64", "n64");
  {
    std::ofstream f(dir.path() + "/vimm.json");
    f << R"({"version":1,"source":"test","entries":[)" << entries << "]}";
  }
  archive.reply("/advancedsearch.php", 500, "down");
  start("");

  Reply plain = get("/api/search?q=mario");
  Reply all = pollUntilComplete(plain.text("job"));
  EXPECT_EQ(all.source("vimm"), "ok");
  EXPECT_EQ(all.body.find("Sixty Four"), std::string::npos) << "the catalogue stage's cards are all SNES games";

  Reply n64 = get("/api/search/updates?job=" + plain.text("job") + "&system=n64");
  ASSERT_EQ(n64.status, 200);
  EXPECT_NE(n64.body.find("Mario Golf Sixty Four"), std::string::npos) << n64.body;
  EXPECT_NE(n64.body.find("Mario Tennis Sixty Four"), std::string::npos);
  EXPECT_EQ(n64.cardCount(), 2u);
  EXPECT_NE(child.log().find("system search \"mario\" [n64]: "), std::string::npos) << child.log();
}

TEST_F(SearchBinary, HealthProbesTheIndexerManager) {
  start("ix-key");
  Reply h = get("/api/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.text("prowlarr"), "ok");
  EXPECT_EQ(h.text("owner"), "no-sign-in");
  EXPECT_EQ(h.at("detail"), nullptr);
  ASSERT_GE(prowlarr.requestCount("/api/v1/health"), 1u);
  EXPECT_EQ(prowlarr.requests().back().header.get("X-Api-Key"), "ix-key");
}

}  // namespace
}  // namespace tq::e2e
