// Test stand-ins for the browse code: the archive search of the shelves'
// stand-in, a TMDB with genre lists and paged discover lists, and the two
// wired into the view the browse code reads.
// For tests only; every member is safe from the server's handler threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/json/writer.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/hold_gate.h"
#include "platform/url/query.h"
#include "search/browse/browse_env.h"
#include "search/catalogue/vimm.h"
#include "search/discover/archive_shelves.h"
#include "search/discover/fake_archive_search.h"
#include "search/metadata/tmdb.h"

namespace tq::search::testfakes {

// A TMDB stand-in: the two genre lists and "/3/discover/{movie,tv}", which
// pages (20 a page) through `titles` scripted per genre id and answers
// total_results and total_pages. Titles written "" have neither title nor
// name. A failing status applies to every discover request.
class FakeTmdb {
 public:
  FakeTmdb() {
    for (const char* kind : {"movie", "tv"}) {
      srv.handle(std::string("/3/genre/") + kind + "/list", [this](http::ResponseWriter& w, http::Request& r) {
        waitWhileHeld(r);
        json::JsonWriter jw;
        jw.beginObject();
        jw.key("genres");
        jw.beginArray();
        {
          std::lock_guard<std::mutex> lock(mu);
          for (const auto& [id, name] : genres_) {
            jw.beginObject();
            jw.field("id", id);
            jw.field("name", name);
            jw.endObject();
          }
        }
        jw.endArray();
        jw.endObject();
        (void)w.write(jw.str());
      });
      srv.handle(std::string("/3/discover/") + kind, [this](http::ResponseWriter& w, http::Request& r) { discover(w, r); });
    }
  }

  void setGenre(int64_t id, std::string name) {
    std::lock_guard<std::mutex> lock(mu);
    genres_[id] = std::move(name);
  }
  void setTitles(int64_t genre, std::vector<std::string> titles) {
    std::lock_guard<std::mutex> lock(mu);
    titles_[genre] = std::move(titles);
  }
  void setStatus(int status) {
    std::lock_guard<std::mutex> lock(mu);
    status_ = status;
  }
  int discoverCalls() const { return calls_.load(); }
  // While held, the genre lists answer nothing until releaseGenres() or
  // until the caller goes away.
  void holdGenres() { genresGate_.hold(); }
  void releaseGenres() { genresGate_.release(); }

  std::string base() const { return srv.url() + "/3"; }
  // A client of the fake with its genres loaded.
  std::shared_ptr<tmdbClient> client(const std::string& key = "k3y") {
    tmdbOptions o;
    o.apiKey = key;
    o.base = base();
    o.imageBase = "https://img.test/";
    auto c = std::make_shared<tmdbClient>(o);
    if (!key.empty()) c->loadGenres();
    return c;
  }

  std::mutex mu;

 private:
  void waitWhileHeld(http::Request& r) { (void)genresGate_.wait(*r.ctx); }

  void discover(http::ResponseWriter& w, http::Request& r) {
    ++calls_;
    const url::Values q = r.query();
    const int64_t genre = std::stoll("0" + url::firstValue(q, "with_genres"));
    const int64_t page = std::max<int64_t>(1, std::stoll("0" + url::firstValue(q, "page")));
    std::vector<std::string> all;
    int status;
    {
      std::lock_guard<std::mutex> lock(mu);
      status = status_;
      if (auto it = titles_.find(genre); it != titles_.end()) all = it->second;
    }
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    if (status != 200) return;
    const int64_t total = static_cast<int64_t>(all.size());
    json::JsonWriter jw;
    jw.beginObject();
    jw.field("page", page);
    jw.key("results");
    jw.beginArray();
    for (int64_t i = (page - 1) * 20; i < total && i < page * 20; ++i) {
      jw.beginObject();
      jw.field("id", i + 1);
      if (!all[static_cast<size_t>(i)].empty()) jw.field("title", all[static_cast<size_t>(i)]);
      jw.field("release_date", std::string("1999-01-01"));
      jw.field("poster_path", std::string("/p.jpg"));
      jw.endObject();
    }
    jw.endArray();
    jw.field("total_results", total);
    jw.field("total_pages", (total + 19) / 20);
    jw.endObject();
    (void)w.write(jw.str());
  }

  std::map<int64_t, std::string> genres_;
  std::map<int64_t, std::vector<std::string>> titles_;
  int status_ = 200;
  std::atomic<int> calls_{0};
  testing::HoldGate genresGate_;

 public:
  testing::FakeServer srv;  // last: stops before the members above go
};

// The browse code's world in a test: a fake archive and TMDB, the shelves'
// page fetch, a browse cache, an optional catalogue and the view of them.
struct browseRig {
  FakeArchive archive;
  FakeTmdb tmdb;
  archiveShelves shelves{archive.settings()};
  browseCache cache;
  std::unique_ptr<vimmStore> vimm;
  std::shared_ptr<tmdbClient> tmdbClientPtr;

  // TMDB on only when `tmdbKey` is not empty; genres are loaded first.
  browseEnv env(const std::string& tmdbKey = "") {
    if (!tmdbKey.empty() && !tmdbClientPtr) tmdbClientPtr = tmdb.client(tmdbKey);
    browseEnv e;
    e.cache = &cache;
    e.shelves = &shelves;
    e.vimm = vimm.get();
    e.tmdb = tmdbKey.empty() ? nullptr : tmdbClientPtr.get();
    e.tmdbBase = tmdb.base();
    e.tmdbImageBase = "https://img.test/";
    return e;
  }

  void setVimm(std::vector<vimmEntry> entries) {
    vimm = std::make_unique<vimmStore>(vimmOptions{.path = "mem"});
    vimmCatalogue c;
    c.entries = std::move(entries);
    vimm->replace(c);
  }
};

// A catalogue entry of a system with a page and a download address.
inline vimmEntry vimmGame(std::string id, std::string title, std::string system, std::string core = "") {
  vimmEntry e;
  e.vault_id = std::move(id);
  e.title = std::move(title);
  e.platform = "Console";
  e.system = std::move(system);
  e.page = "https://vimm.net/vault/" + e.vault_id;
  e.download = "https://dl.vimm.net/" + e.vault_id;
  e.core = std::move(core);
  return e;
}

}  // namespace tq::search::testfakes
