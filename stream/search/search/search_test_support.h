// Test fixture of the search job and endpoint tests: the parts a search reads
// wired to a fake Prowlarr (one fast indexer, optionally a slow one), a fake
// archive and a fake TMDB, all on loopback. Test code only; one fixture per
// test.
#pragma once

#include <atomic>
#include <cstdio>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/fake_server.h"
#include "search/access/auth.h"
#include "search/archive/archive.h"
#include "search/catalogue/theromdepot.h"
#include "search/catalogue/vimm.h"
#include "search/indexer/indexer_client.h"
#include "search/metadata/tmdb.h"
#include "search/model/result_cache.h"
#include "search/search/search_endpoint.h"
#include "search/search/search_job.h"

namespace tq::search::testsupport {

using namespace std::chrono_literals;

// One Prowlarr search result of a film (category 2000) under an info hash
// made from `n`.
inline std::string torrentResult(const std::string& release, int n, int seeders = 5) {
  char hash[41];
  std::snprintf(hash, sizeof hash, "%040d", n);
  return R"({"guid":"g)" + std::to_string(n) + R"(","title":")" + release +
         R"(","protocol":"torrent","indexer":"Ix","indexerId":1,"size":1000,"seeders":)" + std::to_string(seeders) +
         R"(,"infoHash":")" + hash + R"(","categories":[{"id":2000}]})";
}

inline std::string archiveAnswer(const std::string& docs) {
  return R"({"response":{"numFound":1,"start":0,"docs":[)" + docs + "]}}";
}

// The members a search reads, owned here as the server record owns them in
// production, with the records the search functions take.
struct searchParts {
  std::string prowlarrURL;
  std::string apiKey;
  std::unique_ptr<ResultCache> cache;
  std::unique_ptr<IndexerClient> indexer;
  std::unique_ptr<ArchiveClient> archive;
  std::shared_ptr<tmdbClient> tmdb;
  std::unique_ptr<vimmStore> vimm;
  std::unique_ptr<depotStore> depot;
  jobStore jobs;
  renderedHits hits;
  authConfig auth;

  jobSources sources() const {
    return jobSources{.cache = cache.get(),
                      .vimm = vimm.get(),
                      .depot = depot.get(),
                      .archive = archive.get(),
                      .indexer = indexer.get(),
                      .torrentSearch = !apiKey.empty(),
                      .tmdb = tmdb};
  }
  searchDeps deps() { return searchDeps{.sources = sources(), .jobs = &jobs, .hits = &hits, .auth = &auth}; }
};

struct SearchFixture : ::testing::Test {
  testing::FakeServer prowlarr;
  testing::FakeServer archiveSrv;
  testing::FakeServer tmdbSrv;
  searchParts s;

  // What the fakes answer; change before the search starts.
  std::string fastBody = "[" + torrentResult("Halo.2001.1080p.WEB.x264-GRP", 1) + "]";
  std::string slowBody = "[" + torrentResult("Halo.Legends.2010.720p.WEB.x264-GRP", 2) + "]";
  std::atomic<int> tmdbDelayMs{0};
  std::atomic<int> fastStatus{200};

  SearchFixture() {
    prowlarr.reply("/api/v1/indexer", 200, R"([{"id":1,"enable":true}])");
    prowlarr.reply("/api/v1/indexerstats", 200, R"({"indexers":[{"indexerId":1,"averageResponseTime":100}]})");
    prowlarr.handle("/api/v1/search", [this](http::ResponseWriter& w, http::Request& r) {
      const bool slow = r.url.rawQuery.find("indexerIds=2") != std::string::npos;
      w.header().set("Content-Type", "application/json");
      if (!slow && fastStatus.load() != 200) {
        w.writeHeader(fastStatus.load());
        (void)w.write("{}");
        return;
      }
      (void)w.write(slow ? slowBody : fastBody);
    });
    archiveSrv.reply("/advancedsearch.php", 200,
                     archiveAnswer(R"({"identifier":"halo-doc","title":"Halo Documentary","downloads":5})"));
    tmdbSrv.handle("/search/movie", [this](http::ResponseWriter& w, http::Request&) {
      if (int ms = tmdbDelayMs.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      w.header().set("Content-Type", "application/json");
      (void)w.write(R"({"results":[{"id":7,"title":"Halo","poster_path":"/p.jpg","release_date":"2001-01-01"}]})");
    });
    s.prowlarrURL = prowlarr.url();
    s.apiKey = "key";
    s.cache = std::make_unique<ResultCache>(45min);
    s.indexer = std::make_unique<IndexerClient>(prowlarr.url(), "key");
    s.archive = std::make_unique<ArchiveClient>(archiveSettings{archiveSrv.url() + "/", "https://vesk.example"});
    s.tmdb = std::make_shared<tmdbClient>(tmdbOptions{.apiKey = "tmdb-key", .base = tmdbSrv.url()});
    s.jobs.timings.slowWait = 400ms;
  }

  // Adds a slow indexer 2 (average response above the slow line).
  void withSlowIndexer() {
    prowlarr.reply("/api/v1/indexer", 200, R"([{"id":1,"enable":true},{"id":2,"enable":true}])");
    prowlarr.reply("/api/v1/indexerstats", 200,
                   R"({"indexers":[{"indexerId":1,"averageResponseTime":100},)"
                   R"({"indexerId":2,"averageResponseTime":9000}]})");
  }

  // Runs a whole job on this thread.
  SearchJobPtr runJob(std::string query, std::string kind) {
    SearchJobPtr job = newSearchJob(std::move(query), std::move(kind), systemClock(), s.jobs.timings);
    job->run(s.sources(), s.jobs.tasks());
    return job;
  }
};

}  // namespace tq::search::testsupport
