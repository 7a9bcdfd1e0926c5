// An Internet Archive stand-in over FakeServer for the archive channel tests
// and the end-to-end test: advanced search per collection (picked by a word
// of the query), item metadata per identifier with an optional hold that
// keeps replies waiting, a count of metadata reads in flight, and downloads
// that redirect to a second server playing the storage host. Set the members
// under `mu` once requests may arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/testing/fake_server.h"
#include "platform/text/strings.h"
#include "platform/url/escape.h"

namespace tq::search::testing {

inline constexpr const char* kPDLicence = "http://creativecommons.org/publicdomain/mark/1.0/";

// One advanced-search row.
inline std::string archiveDocJson(const std::string& id, const std::string& title = "",
                                  const std::string& licence = kPDLicence, const std::string& extra = "") {
  return fmt::format(R"({{"identifier":"{}","title":"{}","downloads":10,"licenseurl":"{}"{}{}}})", id, title, licence,
                     extra.empty() ? "" : ",", extra);
}

inline std::string archiveSearchJson(const std::vector<std::string>& docs) {
  return R"({"responseHeader":{"status":0},"response":{"numFound":)" + std::to_string(docs.size()) +
         R"(,"start":0,"docs":[)" + text::join(docs, ",") + "]}}";
}

// A metadata reply with one playable file of `seconds` and the given extra
// metadata members.
inline std::string archiveMetaJson(const std::string& id, const std::string& seconds = "600.5",
                                   const std::string& metaExtra = "") {
  return fmt::format(R"({{"metadata":{{"identifier":"{}","mediatype":"movies"{}{}}},"files":[)"
                     R"({{"name":"{}.ogv","format":"Ogg Video","length":"{}"}},)"
                     R"({{"name":"{}.mp4","format":"h.264","length":"{}"}}]}})",
                     id, metaExtra.empty() ? "" : ",", metaExtra, id, seconds, id, seconds);
}

struct FakeArchive {
  std::mutex mu;
  std::condition_variable cv;
  // Search answers by a word of the query ("" answers every other query).
  std::map<std::string, std::string> searches;
  int searchStatus = 200;
  bool holdSearch = false;  // the search waits until this is cleared
  // Metadata per identifier: the body, or a status when not 200; an unknown
  // identifier answers 404.
  std::map<std::string, std::string> meta;
  std::map<std::string, int> metaStatus;
  std::function<bool(const std::string&)> holdMeta;  // true: the reply waits until release()
  std::chrono::milliseconds metaDelay{0};
  int holdUntilInFlight = 0;  // a metadata reply waits (at most 5 s) until this many are in flight
  int inFlight = 0;
  int maxInFlight = 0;
  std::vector<std::string> searchQueries;  // the raw query of every search
  // Downloads: redirected to the storage server, which answers this.
  int storageStatus = 206;
  bool storageContentRange = true;
  tq::testing::FakeServer srv;
  tq::testing::FakeServer storage;

  FakeArchive() {
    srv.handle("/advancedsearch.php", [this](http::ResponseWriter& w, http::Request& r) { answerSearch(w, r); });
    srv.fallback([this](http::ResponseWriter& w, http::Request& r) { answerOther(w, r); });
    storage.fallback([this](http::ResponseWriter& w, http::Request&) {
      std::lock_guard lock(mu);
      w.header().set("Content-Type", "video/mp4");
      if (storageStatus == 206 && storageContentRange) w.header().set("Content-Range", "bytes 0-1023/4096");
      w.writeHeader(storageStatus);
      (void)w.write(std::string(storageStatus == 206 ? 1024 : 4096, 'x'));
    });
  }
  ~FakeArchive() { release(); }

  // "http://127.0.0.1:PORT/": the base the clients are given.
  std::string base() const { return srv.url() + "/"; }

  void release() {
    std::lock_guard lock(mu);
    holdSearch = false;
    holdMeta = nullptr;
    cv.notify_all();
  }

  void answerSearch(http::ResponseWriter& w, http::Request& r) {
    std::unique_lock lock(mu);
    searchQueries.push_back(r.url.rawQuery);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return !holdSearch; });
    const std::string q = r.queryValue("q");
    std::string body = R"({"response":{"docs":[]}})";
    for (const auto& [word, answer] : searches) {
      if (word.empty() || q.find(word) != std::string::npos) {
        body = answer;
        if (!word.empty()) break;
      }
    }
    w.header().set("Content-Type", "application/json");
    w.writeHeader(searchStatus);
    (void)w.write(body);
  }

  void answerOther(http::ResponseWriter& w, http::Request& r) {
    const std::string path = r.url.path;
    if (path.starts_with("/download/")) {
      w.header().set("Location", storage.url() + "/ia800" + path);
      w.writeHeader(302);
      return;
    }
    if (!path.starts_with("/metadata/")) {
      w.writeHeader(404);
      return;
    }
    const std::string id = path.substr(10);
    std::unique_lock lock(mu);
    ++inFlight;
    maxInFlight = std::max(maxInFlight, inFlight);
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return inFlight >= holdUntilInFlight; });
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return !holdMeta || !holdMeta(id); });
    if (metaDelay.count() > 0) {
      lock.unlock();
      std::this_thread::sleep_for(metaDelay);
      lock.lock();
    }
    --inFlight;
    w.header().set("Content-Type", "application/json");
    if (auto st = metaStatus.find(id); st != metaStatus.end()) {
      w.writeHeader(st->second);
      (void)w.write(R"({"error":"busy"})");
      return;
    }
    auto it = meta.find(id);
    if (it == meta.end()) {
      w.writeHeader(404);
      (void)w.write("{}");
      return;
    }
    (void)w.write(it->second);
  }
};

}  // namespace tq::search::testing
