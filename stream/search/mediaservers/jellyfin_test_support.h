// A Jellyfin stand-in over FakeServer for the provider, library and start-up
// tests: public and system info, library views, /Items with paging (by
// parent id, startIndex and limit, reporting the list's length as the total
// unless told otherwise) and lookups by id, and PlaybackInfo per item id.
// Set the members before requests arrive, or under `mu`.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/testing/fake_server.h"
#include "platform/url/query.h"

namespace tq::search::testing {

// One item as the server sends it.
inline std::string jellyfinItemJson(const std::string& id, const std::string& name, const std::string& type = "Movie",
                                    const std::string& extra = R"("RunTimeTicks":18000000000)") {
  return fmt::format(R"({{"Id":"{}","Name":"{}","Type":"{}"{}{}}})", id, name, type, extra.empty() ? "" : ",", extra);
}

struct FakeJellyfin {
  std::mutex mu;
  std::string version = "10.9.11";
  bool wizardDone = true;
  int publicStatus = 200;
  int systemStatus = 200;
  std::string systemBody = R"({"Version":"10.9.11","HasPendingRestart":false,"IsShuttingDown":false})";
  std::string viewsBody = R"([{"Name":"Films","ItemId":"v1","CollectionType":"movies"}])";
  // Items per parent id ("" for requests without one), in the server's order.
  std::map<std::string, std::vector<std::string>> items;
  bool reportTotal = true;
  int failFromStart = -1;  // a page starting at or after this answers 500
  // PlaybackInfo per item id: the body, or a status when not 200.
  std::map<std::string, std::string> playback;
  std::map<std::string, int> playbackStatus;
  bool refuseProfile = false;  // answer 400 to a PlaybackInfo that carries a device profile
  tq::testing::FakeServer srv;

  FakeJellyfin() {
    srv.handle("/System/Info/Public", [this](http::ResponseWriter& w, http::Request&) {
      std::lock_guard<std::mutex> lock(mu);
      w.header().set("Content-Type", "application/json");
      if (publicStatus != 200) w.writeHeader(publicStatus);
      (void)w.write(fmt::format(R"({{"Version":"{}","ServerName":"den","Id":"abc","ProductName":"Jellyfin Server",)"
                                R"("StartupWizardCompleted":{}}})",
                                version, wizardDone));
    });
    srv.handle("/System/Info", [this](http::ResponseWriter& w, http::Request&) {
      std::lock_guard<std::mutex> lock(mu);
      w.header().set("Content-Type", "application/json");
      if (systemStatus != 200) w.writeHeader(systemStatus);
      (void)w.write(systemBody);
    });
    srv.handle("/Library/VirtualFolders", [this](http::ResponseWriter& w, http::Request&) {
      std::lock_guard<std::mutex> lock(mu);
      w.header().set("Content-Type", "application/json");
      (void)w.write(viewsBody);
    });
    srv.handle("/Items", [this](http::ResponseWriter& w, http::Request& r) { answerItems(w, r); });
    srv.fallback([this](http::ResponseWriter& w, http::Request& r) { answerPlayback(w, r); });
  }

  std::string url() const { return srv.url(); }

  void answerItems(http::ResponseWriter& w, http::Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    const auto q = r.query();
    w.header().set("Content-Type", "application/json");
    if (const std::string ids = url::firstValue(q, "ids"); !ids.empty()) {
      for (const auto& [parent, list] : items) {
        for (const auto& item : list) {
          if (item.find(fmt::format(R"("Id":"{}")", ids)) != std::string::npos) {
            (void)w.write(fmt::format(R"({{"Items":[{}],"TotalRecordCount":1}})", item));
            return;
          }
        }
      }
      (void)w.write(R"({"Items":[],"TotalRecordCount":0})");
      return;
    }
    const int start = std::stoi(url::firstValue(q, "startIndex"));
    const int limit = std::stoi(url::firstValue(q, "limit"));
    if (failFromStart >= 0 && start >= failFromStart) {
      w.writeHeader(500);
      (void)w.write("database is locked");
      return;
    }
    const auto& list = items[url::firstValue(q, "parentId")];
    std::string body = R"({"Items":[)";
    for (int i = start; i < start + limit && i < static_cast<int>(list.size()); ++i) {
      if (i > start) body += ",";
      body += list[i];
    }
    body += "]";
    if (reportTotal) body += fmt::format(R"(,"TotalRecordCount":{})", list.size());
    body += fmt::format(R"(,"StartIndex":{}}})", start);
    (void)w.write(body);
  }

  void answerPlayback(http::ResponseWriter& w, http::Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    const std::string path = r.url.path;
    if (!path.starts_with("/Items/") || !path.ends_with("/PlaybackInfo")) {
      w.writeHeader(404);
      (void)w.write("404 page not found");
      return;
    }
    const std::string id = path.substr(7, path.size() - 7 - 13);
    w.header().set("Content-Type", "application/json");
    if (refuseProfile) {
      auto body = r.readBody(1 << 20);
      if (body && body->find("DeviceProfile") != std::string::npos) {
        w.writeHeader(400);
        (void)w.write("bad profile");
        return;
      }
    }
    if (auto st = playbackStatus.find(id); st != playbackStatus.end()) {
      w.writeHeader(st->second);
      (void)w.write("");
      return;
    }
    auto it = playback.find(id);
    if (it == playback.end()) {
      w.writeHeader(404);
      (void)w.write("");
      return;
    }
    (void)w.write(it->second);
  }
};

}  // namespace tq::search::testing
