/*
 * Checks the reply text, the probe and the owner states against a fake indexer manager. Each case
 * calls configure first, which builds a new cache and client and points the dependency record at
 * them; body then runs the handler and returns what it wrote. Cases change the fixture's breaker,
 * store or sign-in settings between those calls.
 */
#include "search/search/health.h"

#include <stdlib.h>

#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/fake_server.h"
#include "platform/testing/recorder.h"
#include "search/access/auth.h"
#include "search/catalogue/vimm.h"
#include "search/indexer/indexer_client.h"
#include "search/model/result_cache.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::makeRequest;
using testing::ResponseRecorder;

struct HealthFixture : ::testing::Test {
  FakeServer prowlarr;
  std::unique_ptr<ResultCache> cache;
  std::unique_ptr<IndexerClient> indexer;
  std::unique_ptr<vimmStore> vimm;
  authConfig auth;
  // Holds raw pointers to what the fixture owns. Its depot pointer is never set, so replies show
  // that catalogue with zero entries.
  healthDeps s{.auth = &auth};

  void configure(std::string key) {
    s.apiKey = key;
    s.prowlarrURL = prowlarr.url();
    cache = std::make_unique<ResultCache>(std::chrono::minutes(45));
    indexer = std::make_unique<IndexerClient>(prowlarr.url(), key);
    s.cache = cache.get();
    s.indexer = indexer.get();
  }
  std::string body() {
    // Refreshed on every call because a case may replace the store after configure, which would
    // leave the old pointer dangling.
    s.vimm = vimm.get();
    ResponseRecorder w;
    auto r = makeRequest("GET", "/api/health");
    handleHealth(s, w, r);
    EXPECT_EQ(w.status(), 200);
    return w.body();
  }
};

TEST_F(HealthFixture, WithoutAKeyNothingIsAskedAndTheDetailSaysWhy) {
  configure("");
  cache->putCached("a", {});
  cache->putCached("b", {card{}});
  // Three failures open the breaker, yet the expected reply has no indexerBreaker field, since the
  // handler reads it only with a key.
  for (int i = 0; i < 3; ++i) indexer->indexerBreaker().failure();
  EXPECT_EQ(body(),
            R"({"cachedQueries":2,"detail":"PROWLARR_API_KEY is not set; torrent search is disabled",)"
            R"("owner":"no-sign-in","prowlarr":"not-configured","theromdepot":{"entries":0},"vimm":{"entries":0}})"
            "\n");
  EXPECT_EQ(prowlarr.requests().size(), 0u);
}

TEST_F(HealthFixture, TheProbeDecidesOkOrDown) {
  struct row {
    int status;
    const char* want;
  };
  for (const row& r : {row{200, "ok"}, row{401, "down"}, row{503, "down"}}) {
    configure("secret");
    prowlarr.reply("/api/v1/health", r.status, "[]");
    const std::string b = body();
    EXPECT_NE(b.find(std::string("\"prowlarr\":\"") + r.want + "\""), std::string::npos) << r.status << b;
    EXPECT_EQ(b.find("detail"), std::string::npos);
  }
  // The server outlives the loop's rows and gathers their requests, so the last entry belongs to
  // the 503 row.
  auto sent = prowlarr.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().method, "GET");
  EXPECT_EQ(sent.back().header.get("X-Api-Key"), "secret");
}

TEST_F(HealthFixture, ABackendThatNeverAnswersIsDownAtTheDeadline) {
  configure("secret");
  prowlarr.handle("/api/v1/health", [](http::ResponseWriter& w, http::Request& r) {
    // The wait outlasts the 200ms deadline and a 200 would follow it, so a false result shows the
    // deadline at work rather than a bad status.
    r.ctx->waitFor(5s);
    w.writeHeader(200);
  });
  EXPECT_FALSE(probeProwlarr(s, Context::withTimeout(Context::background(), 200ms)));
  // Unreachable addresses are down too.
  s.prowlarrURL = "http://127.0.0.1:9";
  EXPECT_FALSE(probeProwlarr(s, Context::withTimeout(Context::background(), 2s)));
}

TEST_F(HealthFixture, AnOpenBreakerIsShownWithAKey) {
  configure("secret");
  prowlarr.reply("/api/v1/health", 200, "[]");
  // A closed breaker is omitted; this pins the difference that the three failures below make.
  EXPECT_EQ(body().find("indexerBreaker"), std::string::npos);
  for (int i = 0; i < 3; ++i) indexer->indexerBreaker().failure();
  EXPECT_NE(body().find(R"("indexerBreaker":"open")"), std::string::npos);
}

TEST_F(HealthFixture, OwnerStates) {
  configure("");
  EXPECT_STREQ(ownerState(auth), "no-sign-in");
  auth.Enabled = true;
  EXPECT_STREQ(ownerState(auth), "not-configured");
  // One listed subject is enough to count as configured.
  auth.Owner.subs.insert("owner-sub");
  EXPECT_STREQ(ownerState(auth), "configured");
}

TEST_F(HealthFixture, CataloguesShowTheirFiguresAndTheVault) {
  configure("");
  auto storeWith = [](std::string vault) {
    auto store = std::make_unique<vimmStore>(vimmOptions{.path = "mem", .vault = std::move(vault)});
    vimmCatalogue c;
    c.generated_at = "2026-01-01";
    vimmEntry e;
    e.vault_id = "1";
    e.title = "Halo";
    c.entries.push_back(e);
    store->replace(c);
    return store;
  };
  vimm = storeWith("http://vault.lan:8080");
  EXPECT_NE(body().find(R"("vimm":{"entries":1,"generatedAt":"2026-01-01","vault":"http://vault.lan:8080"})"),
            std::string::npos)
      << body();
  // The closing brace straight after the date proves an empty vault is dropped, not written as "".
  vimm = storeWith("");
  EXPECT_NE(body().find(R"("vimm":{"entries":1,"generatedAt":"2026-01-01"})"), std::string::npos) << body();
}

}  // namespace
}  // namespace tq::search
