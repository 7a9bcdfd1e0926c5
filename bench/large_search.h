// A tq-search without sign-in whose result cache holds one large answer, as
// the benches that measure large answers set it up: a fake indexer whose
// every search finds the same distinct films, the search that fills the
// cache, and requests with filter values that let every card through, so a
// request with a value of its own has its answer rendered. Each object
// belongs to one thread.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/testing/fake_server.h"
#include "platform/url/escape.h"
#include "raw_requests.h"

namespace tq::bench {

// An indexer whose every search finds `results` distinct films, and an
// archive that finds nothing, both at once.
class searchFakes {
 public:
  explicit searchFakes(int results) {
    std::string out = "[";
    for (int i = 0; i < results; ++i) {
      // The title's distinct part is in letters, so no number in it reads as
      // a year or an episode.
      std::string word;
      for (int n = i; word.size() < 4 || n > 0; n /= 26) word.push_back(static_cast<char>('a' + n % 26));
      if (i) out += ",";
      out += fmt::format(R"({{"guid":"g{}","title":"Bench.{}.Film.2001.1080p.WEB.x264-GRP","protocol":"torrent",)"
                         R"("indexer":"Ix","indexerId":1,"size":{},"seeders":{},"infoHash":"{:040x}",)"
                         R"("categories":[{{"id":2000}}]}})",
                         i, word, 1000000 + i, 1 + i % 500, i + 1);
    }
    out += "]";
    prowlarr_.reply("/api/v1/indexer", 200, R"([{"id":1,"enable":true}])");
    prowlarr_.reply("/api/v1/indexerstats", 200, R"({"indexers":[{"indexerId":1,"averageResponseTime":100}]})");
    prowlarr_.reply("/api/v1/health", 200, "[]");
    prowlarr_.reply("/api/v1/search", 200, std::move(out));
    archive_.reply("/advancedsearch.php", 200, R"({"response":{"numFound":0,"start":0,"docs":[]}})");
  }
  std::string prowlarrUrl() const { return prowlarr_.url() + "/"; }
  std::string archiveUrl() const { return archive_.url() + "/"; }
  // What tq-search is started with to search these fakes: environment, then
  // arguments.
  std::vector<std::string> env() const { return {"PROWLARR_API_KEY=bench", "TQ_ARCHIVE_BASE=" + archiveUrl()}; }
  std::vector<std::string> args() const { return {"-prowlarr", prowlarrUrl()}; }

 private:
  testing::FakeServer prowlarr_;
  testing::FakeServer archive_;
};

inline constexpr const char* kSearchQuery = "bench film";

// The search's path with a lower limit of seeders: every film has at least
// one, so any value at or below 0 lets every card through.
inline std::string searchPath(int minSeeders) {
  return fmt::format("/api/search?q={}&minSeeders={}", url::queryEscape(kSearchQuery), minSeeders);
}

inline std::string searchGet(int minSeeders) {
  return "GET " + searchPath(minSeeders) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Searches until the answer comes from the result cache: the first starts
// the job, the polls wait for it to complete and be stored. False when it
// never does within a minute.
inline bool fillResultCache(uint16_t port) {
  using namespace std::chrono_literals;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    http::testclient::RawConn c(port);
    (void)c.send(searchGet(0));
    const http::testclient::RawResponse r = e2e::answerOf(c);
    if (r.header.get("X-Cache") == "HIT") return true;
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

// The body of the answer to `request`, as one client on its own gets it.
inline size_t answerSize(uint16_t port, const std::string& request) {
  http::testclient::RawConn probe(port);
  (void)probe.send(request);
  return e2e::answerOf(probe).body.size();
}

}  // namespace tq::bench
