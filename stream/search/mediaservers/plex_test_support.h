// A Plex stand-in over FakeServer for the provider, library and start-up
// tests: identity, the section list, section pages by type code with
// X-Plex-Container-Start/Size (reporting the list's length as totalSize
// unless told otherwise) and metadata by rating key. Set the members before
// requests arrive, or under `mu`.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/testing/fake_server.h"
#include "platform/url/query.h"

namespace tq::search::testing {

// A film with one part of an hour.
inline std::string plexMovieJson(const std::string& key, const std::string& title, const std::string& extra = "") {
  return fmt::format(R"({{"ratingKey":"{}","type":"movie","title":"{}","duration":3600000{}{},)"
                     R"("Media":[{{"duration":3600000,"container":"mkv","Part":[{{"key":"/library/parts/{}/file.mkv",)"
                     R"("duration":3600000}}]}}]}})",
                     key, title, extra.empty() ? "" : ",", extra, key);
}

struct FakePlex {
  std::mutex mu;
  std::string identityBody = R"({"MediaContainer":{"machineIdentifier":"m1","version":"1.40.2.8395-c67dce28"}})";
  int identityStatus = 200;
  int sectionsStatus = 200;
  std::string sectionsBody =
      R"({"MediaContainer":{"size":1,"Directory":[{"key":"1","type":"movie","title":"Films","agent":"a"}]}})";
  // Items per "section key/type code", in the server's order.
  std::map<std::string, std::vector<std::string>> pages;
  bool reportTotal = true;
  int failFromStart = -1;  // a page starting at or after this answers 500
  std::map<std::string, std::string> metadata;  // by rating key: the item
  std::map<std::string, int> metadataStatus;
  tq::testing::FakeServer srv;

  FakePlex() {
    srv.handle("/identity", [this](http::ResponseWriter& w, http::Request&) {
      std::lock_guard<std::mutex> lock(mu);
      w.header().set("Content-Type", "application/json");
      if (identityStatus != 200) w.writeHeader(identityStatus);
      (void)w.write(identityBody);
    });
    srv.handle("/library/sections", [this](http::ResponseWriter& w, http::Request&) {
      std::lock_guard<std::mutex> lock(mu);
      w.header().set("Content-Type", "application/json");
      if (sectionsStatus != 200) w.writeHeader(sectionsStatus);
      (void)w.write(sectionsBody);
    });
    srv.fallback([this](http::ResponseWriter& w, http::Request& r) { answer(w, r); });
  }

  std::string url() const { return srv.url(); }

  void answer(http::ResponseWriter& w, http::Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    const std::string path = r.url.path;
    w.header().set("Content-Type", "application/json");
    constexpr std::string_view sections = "/library/sections/", meta = "/library/metadata/";
    if (path.starts_with(sections) && path.ends_with("/all")) {
      const std::string key = path.substr(sections.size(), path.size() - sections.size() - 4);
      const auto q = r.query();
      const int start = std::stoi(url::firstValue(q, "X-Plex-Container-Start"));
      const int size = std::stoi(url::firstValue(q, "X-Plex-Container-Size"));
      if (failFromStart >= 0 && start >= failFromStart) {
        w.writeHeader(500);
        (void)w.write("");
        return;
      }
      const auto& list = pages[key + "/" + url::firstValue(q, "type")];
      std::string items;
      int n = 0;
      for (int i = start; i < start + size && i < static_cast<int>(list.size()); ++i, ++n) {
        if (n > 0) items += ",";
        items += list[i];
      }
      (void)w.write(fmt::format(R"({{"MediaContainer":{{"size":{}{},"Metadata":[{}]}}}})", n,
                                reportTotal ? fmt::format(R"(,"totalSize":{})", list.size()) : "", items));
      return;
    }
    if (path.starts_with(meta)) {
      const std::string key = path.substr(meta.size());
      if (auto st = metadataStatus.find(key); st != metadataStatus.end()) {
        w.writeHeader(st->second);
        (void)w.write("");
        return;
      }
      auto it = metadata.find(key);
      if (it == metadata.end()) {
        w.writeHeader(404);
        (void)w.write("");
        return;
      }
      (void)w.write(R"({"MediaContainer":{"size":1,"Metadata":[)" + it->second + "]}}");
      return;
    }
    w.writeHeader(404);
    (void)w.write("404 page not found");
  }
};

}  // namespace tq::search::testing
