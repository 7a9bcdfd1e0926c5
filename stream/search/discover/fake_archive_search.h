// Test stand-in for the archive shelves: an Internet Archive advanced search
// that pages through scripted documents and counts concurrent requests.
// For tests only; every member is safe from the server's handler threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/json/writer.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/inflight_hold.h"
#include "platform/url/query.h"
#include "search/discover/archive_shelves.h"

namespace tq::search::testfakes {

struct fakeDoc {
  std::string identifier;
  std::string title;
  std::string emulator;
  int64_t year = 0;
  std::vector<std::string> collection;
};

inline void writeJson(json::JsonWriter& w, const fakeDoc& d) {
  w.beginObject();
  w.field("identifier", d.identifier);
  w.field("title", d.title);
  w.field("downloads", int64_t{1});
  if (d.year) w.field("year", d.year);
  w.fieldOpt("emulator", d.emulator);
  w.fieldOpt("collection", d.collection);
  w.endObject();
}

// Answers "/advancedsearch.php": the documents of the query `q`, page
// `page` of `rows`, with numFound; `count` queries (rows 0) get numFound
// alone. A query with a scripted status gets that status.
class FakeArchive {
 public:
  FakeArchive() {
    srv.handle("/advancedsearch.php", [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
  }

  archiveShelves::settings settings() const {
    return {.base = srv.url() + "/", .searchAPI = srv.url() + "/advancedsearch.php", .userAgent = "browse-test/1.0"};
  }

  void setDocs(const std::string& q, std::vector<fakeDoc> docs) {
    std::lock_guard<std::mutex> lock(mu);
    docs_[q] = std::move(docs);
  }
  // numFound for a query without documents (counts).
  void setCount(const std::string& q, int64_t n) {
    std::lock_guard<std::mutex> lock(mu);
    counts_[q] = n;
  }
  void setStatus(const std::string& q, int status) {
    std::lock_guard<std::mutex> lock(mu);
    status_[q] = status;
  }
  void setDefaultStatus(int status) {
    std::lock_guard<std::mutex> lock(mu);
    defaultStatus_ = status;
  }
  // Each request waits until this many are in flight, the last of `total`
  // requests until all have come, so a test sees how many its gate lets
  // through (InFlightHold).
  void holdUntil(int inFlightTarget, int total) { hold_.arm(inFlightTarget, total); }
  // Requests wait until release() (or the test's own deadline ends them).
  void block() {
    std::lock_guard<std::mutex> lock(mu);
    blocked_ = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      blocked_ = false;
    }
    cv_.notify_all();
  }

  int maxInFlight() const { return hold_.peak(); }
  int calls() const { return calls_.load(); }

  std::mutex mu;

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    ++calls_;
    const url::Values query = r.query();
    const std::string q = url::firstValue(query, "q");
    const int rows = std::stoi("0" + url::firstValue(query, "rows"));
    const int page = std::stoi("0" + url::firstValue(query, "page"));
    int status = 200;
    std::vector<fakeDoc> docs;
    int64_t numFound = 0;
    hold_.enter();
    {
      std::unique_lock<std::mutex> lock(mu);
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !blocked_; });
      status = defaultStatus_;
      if (auto s = status_.find(q); s != status_.end()) status = s->second;
      if (auto d = docs_.find(q); d != docs_.end()) {
        numFound = static_cast<int64_t>(d->second.size());
        const size_t from = static_cast<size_t>(std::max(page - 1, 0)) * static_cast<size_t>(rows);
        for (size_t i = from; i < d->second.size() && i < from + static_cast<size_t>(rows); ++i) {
          docs.push_back(d->second[i]);
        }
      } else if (auto c = counts_.find(q); c != counts_.end()) {
        numFound = c->second;
      }
    }
    hold_.leave();
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    if (status != 200) return;
    json::JsonWriter jw;
    jw.beginObject();
    jw.key("response");
    jw.beginObject();
    jw.field("numFound", numFound);
    jw.field("start", int64_t{0});
    jw.field("docs", docs);
    jw.endObject();
    jw.endObject();
    (void)w.write(jw.str());
  }

  std::condition_variable cv_;
  std::map<std::string, std::vector<fakeDoc>> docs_;
  std::map<std::string, int64_t> counts_;
  std::map<std::string, int> status_;
  int defaultStatus_ = 200;
  bool blocked_ = false;
  testing::InFlightHold hold_;
  std::atomic<int> calls_{0};

 public:
  testing::FakeServer srv;  // last: stops before the members above go
};

}  // namespace tq::search::testfakes
