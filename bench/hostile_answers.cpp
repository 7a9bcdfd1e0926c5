// What hostile answers of the outside services cost the real tq-search, on
// loopback: for each service and each kind of answer, the server's RSS at
// rest, its peak while it reads the answer (sampled from /proc every
// millisecond, and from VmHWM where the kernel lets this process reset it)
// and what it holds 3 s after, the route's answer and the wall time to it,
// for one request and for four at once. Each service is a fake HTTP server
// of this program; the kinds of answer are
//   bomb     Content-Encoding: gzip, some 2 MiB that inflate to 2 GiB of
//            blanks (one deflated MiB of blanks repeated, made at start)
//   endless  200 without a length, blanks until the client hangs up (for a
//            music page, after a whole page)
//   list     the list the route reads, of the smallest elements it takes
//            ({}), just under the client's limit (-list-mib sets another
//            size: 64 MiB, say, as the issue's testers sent); for TMDB a
//            million of them, past its 1 MiB limit as the issue found it
//            (-tmdb-results 349000 fits within)
// and the services (one row group each; the limit is the client's):
//   addon     an addon's stream answer, /api/addons/stream (4 MiB)
//   tmdb      TMDB's discover page of a genre row, /api/rows?key=tmdb:movie:N
//   radarr    Radarr's lookup, /api/arr/search (the list is 64 MiB, the limit
//             it once shared with the titles held, as the issue found it)
//   radarr-library  Radarr's films held, /api/arr/library (64 MiB)
//   prowlarr  Prowlarr's search, /api/search and its job followed to the end
//             through /api/search/updates (the list is 64 MiB, as found)
//   sonarr, sonarr-library  Sonarr's lookup (16 MiB) and series held (64 MiB)
//   lidarr    Lidarr's artist and album lookups of one search, both hostile
//             (16 MiB each); lidarr-library its artists held (64 MiB)
//   jellyfin  Jellyfin's page of items behind /api/arr/library (16 MiB)
//   plex      Plex's page of a film section's items, the same (16 MiB);
//             plex-sections the same of 1000 sections, the most a list
//             of sections keeps, each page hostile
//   igdb      IGDB's game shelves behind /api/discover (2 MiB each, three
//             at once); igdb-token its token host (64 KiB)
//   archive   the archive's search behind /api/rows?path=books/pulp, 100
//             rows asked for (64 KiB and 16 KiB a row)
//   romm      RomM's ROMs behind /api/arr/library (16 MiB); romm-token its
//             token (64 KiB)
//   romarr    Romarr's queue and wanted list behind /api/arr/library, both
//             hostile (16 MiB each)
//   music     Spotify's embed page behind /api/link/music (3 MiB);
//             music-apple an Apple Music album page, the same
// Every case has a tq-search of its own, signed in as its owner, with only
// that service pointed at its fake; each request asks for something else
// (another addon item, genre, query, page or link) where a cache would
// answer otherwise (/api/discover's requests at once join one build). The
// music reader's guard refuses loopback: its fake is a public origin of a
// network namespace of the bench's own, where the whole run goes on (root
// and unshare needed; without them the music rows are left out). A
// token's list is a good token padded with a member of `{}`, and its calm
// answer a refusal, so that every call asks for a token.
//
// A server whose RSS grows past the cap (-cap-mib, 3 GiB) is killed there
// and its row says "over"; so is one that has not answered all of a case's
// requests after -limit seconds (the routes' own deadlines are shorter). The
// bench ends nothing but the servers it started.
//
// The program is the one built beside this one, or the build -search names
// (another commit's, say). A table of the figures, each beside the bar the
// server is held to (a peak within 256 MiB of rest, and within 64 MiB 3 s
// after), goes to standard output.
//
//   hostile_answers [-search BINARY] [-services addon,tmdb,radarr,radarr-library,prowlarr|all]
//                   [-kinds bomb,endless,list]
//                   [-together 4] [-cap-mib 3072] [-bomb-mib 2048] [-tmdb-results 1000000]
//                   [-list-mib 0] [-limit 60]
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench_report.h"
#include "link_origin.h"
#include "netns_support.h"
#include "owner_requests.h"
#include "platform/json/value.h"
#include "platform/sys/flags.h"
#include "platform/testing/fake_server.h"
#include "platform/text/strings.h"
#include "proc_watch.h"
#include "raw_requests.h"
#include "read_burst.h"
#include "search_child.h"

namespace tq::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::procFigures;
using http::testclient::RawConn;
using http::testclient::RawResponse;

constexpr int64_t kPeakBarMiB = 256;  // the most a read may add to the server at its peak
constexpr int64_t kHeldBarMiB = 64;   // and 3 s after
constexpr int kHeldSeconds = 3;

struct settings {
  std::string search = TQ_SEARCH_BIN;  // the program measured
  // As -services names them; "all" is every one. The default is the rows
  // bench/compare_builds.sh weighs, so that its run keeps its length.
  std::string services = "addon,tmdb,radarr,radarr-library,prowlarr";
  std::string kinds = "bomb,endless,list";
  int together = 4;            // requests at once in the second case of a row
  int capMiB = 3072;           // growth past which the server is killed
  // What the bomb inflates to: at 2 GiB it is 2 MiB, under the addon's
  // limit, so that only its inflated bytes can pass that.
  int bombMiB = 2048;
  int tmdbResults = 1000000;   // empty results in TMDB's list
  int listMiB = 0;             // the size of every other list; 0: each client's limit
  int limitSeconds = 60;       // for a case's answers, after which the server is killed
};

// Whether the comma list `list` names `entry`.
bool listed(const std::string& list, std::string_view entry) {
  const std::vector<std::string> all = text::split(list, ",");
  return std::find(all.begin(), all.end(), entry) != all.end();
}

double inMiB(size_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// ---- the hostile answers ----

enum class hostile { none, bomb, endless, list };

constexpr std::pair<hostile, std::string_view> kKinds[] = {
    {hostile::bomb, "bomb"}, {hostile::endless, "endless"}, {hostile::list, "list"}};

// A gzip member of `mib` MiB of blanks: one MiB deflated on its own (a full
// flush leaves nothing to refer back to, and ends on a byte) and repeated,
// then an empty last block, and the whole's CRC and length.
std::string gzipBomb(int mib) {
  const std::string blanks(1u << 20, ' ');
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string piece;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(blanks.data()));
  z.avail_in = static_cast<uInt>(blanks.size());
  char buf[1 << 16];
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    (void)deflate(&z, Z_FULL_FLUSH);
    piece.append(buf, sizeof buf - z.avail_out);
  } while (z.avail_out == 0);
  deflateEnd(&z);

  const uLong pieceCrc = crc32(0L, reinterpret_cast<const Bytef*>(blanks.data()), static_cast<uInt>(blanks.size()));
  uLong crc = 0;
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
  out.reserve(out.size() + piece.size() * static_cast<size_t>(mib) + 10);
  for (int i = 0; i < mib; ++i) {
    out += piece;
    crc = i == 0 ? pieceCrc : crc32_combine(crc, pieceCrc, static_cast<z_off_t>(blanks.size()));
  }
  out += std::string_view("\x03\x00", 2);  // the last block, empty, with the fixed codes
  const uint64_t size = static_cast<uint64_t>(mib) << 20;
  for (uint64_t v : {static_cast<uint64_t>(crc), size}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return out;
}

// `open`, then as many `{}` as fit in `size` bytes with the commas between
// them, then `close`.
std::string emptyElements(std::string_view open, std::string_view close, size_t size) {
  std::string out(open);
  out.reserve(size);
  const size_t room = size - close.size();
  if (out.size() + 2 <= room) out += "{}";
  while (out.size() + 3 <= room) out += ",{}";
  out += close;
  return out;
}

// `count` of `{}` between `open` and `close`.
std::string emptyElementsCounted(std::string_view open, std::string_view close, int count) {
  std::string out(open);
  out.reserve(open.size() + close.size() + 3 * static_cast<size_t>(count));
  for (int n = 0; n < count; ++n) out += n == 0 ? "{}" : ",{}";
  out += close;
  return out;
}

// The list bodies of the services, each made once: services whose lists
// have one shape and size share one body. A body is 64 bytes short of the
// client's limit, so that it is read whole; -list-mib, when set, gives
// every such list that size instead (a list past the limit, to see it fail
// at the limit).
class listBodies {
 public:
  explicit listBodies(int listMiB) : listMiB_(listMiB) {}

  std::shared_ptr<const std::string> under(std::string_view open, std::string_view close, size_t limit) {
    const size_t size = listMiB_ > 0 ? static_cast<size_t>(listMiB_) << 20 : limit - 64;
    auto& body = made_[std::tuple(std::string(open), std::string(close), size)];
    if (!body) body = std::make_shared<const std::string>(emptyElements(open, close, size));
    return body;
  }

 private:
  const int listMiB_;
  std::map<std::tuple<std::string, std::string, size_t>, std::shared_ptr<const std::string>> made_;
};

// The fake of a service: a FakeServer whose routes answer what the service
// answers at rest, and whose route under test answers with the hostile
// answer of the moment (what it answers at rest while none is set).
class hostileFake {
 public:
  hostileFake(const std::string& bomb, std::shared_ptr<const std::string> list)
      : bomb_(bomb), list_(std::move(list)) {}

  testing::FakeServer& server() { return fake_; }
  // The type of every answer (JSON unless set), and what an endless body
  // begins with (nothing unless set): a page whose data is whole before the
  // blanks, so that only a reader that takes a cut body as whole answers it.
  void typed(std::string type) { type_ = std::move(type); }
  void endlessAfter(std::string prefix) { prefix_ = std::move(prefix); }
  // Sets the answer of the moment, and counts its answers from none.
  void set(hostile k) {
    mode_ = k;
    given_ = 0;
  }
  bool calm() const { return mode_ == hostile::none; }
  // How many hostile answers were begun since the last set(): a case
  // whose fake was never asked has measured nothing.
  int given() const { return given_; }
  size_t listSize() const { return list_->size(); }

  // Answers `r` with the answer of the moment, or `calm` when none is set.
  void answer(http::ResponseWriter& w, http::Request& r, std::string_view calm) {
    w.header().set("Content-Type", type_);
    const hostile mode = mode_.load();
    if (mode != hostile::none) ++given_;
    switch (mode) {
      case hostile::none:
        (void)w.write(calm);
        return;
      case hostile::bomb:
        w.header().set("Content-Encoding", "gzip");
        w.header().set("Content-Length", std::to_string(bomb_.size()));
        (void)w.write(bomb_);
        return;
      case hostile::endless: {
        const std::string blanks(64u << 10, ' ');
        if (!prefix_.empty() && !w.write(prefix_)) return;
        while (!r.ctx->done() && w.write(blanks)) {
        }
        return;
      }
      case hostile::list:
        w.header().set("Content-Length", std::to_string(list_->size()));
        (void)w.write(*list_);
        return;
    }
  }

 private:
  const std::string& bomb_;
  const std::shared_ptr<const std::string> list_;
  std::string type_ = "application/json", prefix_;
  std::atomic<hostile> mode_{hostile::none};
  std::atomic<int> given_{0};
  testing::FakeServer fake_;  // last: it ends, and waits for its handlers, first
};

// ---- the services ----

constexpr const char* kSecret = "hostile-answers-session-secret";

std::string ownerRequest(std::string_view method, const std::string& target, std::string_view body = {}) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nCookie: veskit_session={}\r\n", method, target,
                                e2e::sessionToken(kSecret, "alice", "owner-sub"));
  if (!body.empty()) out += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  return out + "\r\n" + std::string(body);
}

// Every path of `fake` without a route of its own answers `body`.
void answerTheRest(testing::FakeServer& fake, std::string body) {
  fake.fallback([body = std::move(body)](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", "application/json");
    (void)w.write(body);
  });
}

// `path` of `fake` answers with the hostile answer of the moment, and with
// `calm` while none is set.
void hostileAt(hostileFake& fake, std::string path, std::string calm) {
  fake.server().handle(std::move(path), [&fake, calm = std::move(calm)](http::ResponseWriter& w, http::Request& r) {
    fake.answer(w, r, calm);
  });
}

// `path` of `fake` answers with the hostile answer of the moment, and with
// `status` alone while none is set: a token refused at rest is never held,
// so that every call of a case asks for one.
void refusedAtRest(hostileFake& fake, std::string path, int status) {
  fake.server().handle(std::move(path), [&fake, status](http::ResponseWriter& w, http::Request& r) {
    if (fake.calm()) {
      w.writeHeader(status);
      return;
    }
    fake.answer(w, r, "");
  });
}

// One request on a connection of its own, its answer waited for up to `waitMs`.
RawResponse askOnce(uint16_t port, const std::string& request, int waitMs = 30000) {
  RawConn c(port);
  if (!c.ok() || !c.send(request)) return {};
  return e2e::answerOf(c, waitMs, waitMs);
}

struct service {
  std::string name;   // as -services names it
  std::string title;  // the row's, with its route
  std::string listText;  // what the list is
  std::unique_ptr<hostileFake> fake;
  // The public origin in front of the fake, for a reader whose guard
  // refuses loopback; it ends before the fake it calls.
  std::unique_ptr<e2e::Origin> origin;
  std::vector<std::string> env, args;  // of the tq-search that reads it
  // Makes a fresh server ready to ask: false, with a note on standard
  // error, when it did not get ready.
  std::function<bool(uint16_t port)> prepare = [](uint16_t) { return true; };
  std::function<std::string(int n)> request;  // the case's request n
  bool followJob = false;  // the answer names a search job, followed to its end
};

// What every service is made of: the one bomb, the shared list bodies and
// the settings.
struct makings {
  const std::string& bomb;
  listBodies& lists;
  const settings& s;
};

// A fake whose list answer is `list`, named in the row as `what`.
std::unique_ptr<hostileFake> fakeWith(service& s, const makings& m, std::shared_ptr<const std::string> list,
                                      std::string_view what) {
  auto fake = std::make_unique<hostileFake>(m.bomb, std::move(list));
  s.listText = fmt::format("{:.2f} MiB of {}", inMiB(fake->listSize()), what);
  return fake;
}

service addonService(const makings& m) {
  service s;
  s.name = "addon";
  s.title = "an addon's stream answer (/api/addons/stream)";
  s.fake = fakeWith(s, m, m.lists.under(R"({"streams":[)", "]}", 4u << 20), "empty streams");
  hostileFake& fake = *s.fake;
  fake.server().reply("/manifest.json", 200,
                      R"({"id":"org.bench.hostile","version":"1.0.0","name":"Hostile","resources":["stream"],)"
                      R"("types":["movie"],"idPrefixes":["tt"]})");
  fake.server().fallback([&fake](http::ResponseWriter& w, http::Request& r) {
    if (!r.url.path.starts_with("/stream/")) {
      w.writeHeader(404);
      return;
    }
    fake.answer(w, r, R"({"streams":[]})");
  });
  s.env = {"VESKIT_ADDON_ALLOW_LOOPBACK=1"};
  const std::string manifest = fake.server().url() + "/manifest.json";
  s.prepare = [manifest](uint16_t port) {
    const RawResponse r =
        askOnce(port, ownerRequest("POST", "/api/addons", fmt::format(R"({{"url":"{}"}})", manifest)));
    if (r.status == 200) return true;
    std::fprintf(stderr, "hostile_answers: the addon was not installed (%d): %s\n", r.status, r.body.c_str());
    return false;
  };
  s.request = [](int n) {
    return ownerRequest("GET", fmt::format("/api/addons/stream?id=addon:org.bench.hostile:movie:tt{:07}", n + 1));
  };
  return s;
}

constexpr int kBenchGenre = 9000;  // the first genre a measured row asks for

// A row of a genre of its own for each request of a case (kBenchGenre and
// on), so that none is another's cached page.
service tmdbService(const makings& m) {
  const int results = m.s.tmdbResults;
  service s;
  s.name = "tmdb";
  s.title = "TMDB's discover page (/api/rows?key=tmdb:movie:N)";
  s.fake = std::make_unique<hostileFake>(
      m.bomb, std::make_shared<const std::string>(emptyElementsCounted(
                  R"({"results":[)", fmt::format(R"(],"total_results":{},"total_pages":1}})", results), results)));
  s.listText = fmt::format("{} empty results, {:.2f} MiB", results, inMiB(s.fake->listSize()));
  hostileFake& fake = *s.fake;
  std::string genres = R"({"genres":[{"id":28,"name":"Action"})";
  for (int i = 0; i < m.s.together; ++i) genres += fmt::format(R"(,{{"id":{},"name":"Bench {}"}})", kBenchGenre + i, i);
  fake.server().reply("/3/genre/movie/list", 200, genres + "]}");
  fake.server().reply("/3/genre/tv/list", 200, R"({"genres":[]})");
  // Only a row's page is hostile (it sorts); the category counts read the
  // same path without a sort, and get nothing.
  fake.server().fallback([&fake](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Content-Type", "application/json");
    if (r.url.path != "/3/discover/movie" || r.url.rawQuery.find("sort_by=") == std::string::npos) {
      (void)w.write(R"({"results":[],"total_results":0,"total_pages":0})");
      return;
    }
    fake.answer(w, r, R"({"results":[{"id":1,"title":"Calm"}],"total_results":1,"total_pages":1})");
  });
  s.env = {"TMDB_API_KEY=bench", "TQ_TMDB_BASE=" + fake.server().url() + "/3"};
  // The genre names load in the background: ready once a row has its title.
  s.prepare = [](uint16_t port) {
    for (const auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
      const RawResponse r = askOnce(port, ownerRequest("GET", "/api/rows?key=tmdb:movie:28&limit=1"));
      if (r.status == 200 && r.body.find(R"("rows":[{)") != std::string::npos) return true;
    }
    std::fprintf(stderr, "hostile_answers: TMDB's genre row never came\n");
    return false;
  };
  s.request = [](int n) { return ownerRequest("GET", fmt::format("/api/rows?key=tmdb:movie:{}", kBenchGenre + n)); };
  return s;
}

// The media managers' reads and their limits (kArrLibraryLimit, kArrListLimit).
constexpr size_t kManagerLibraryLimit = 64u << 20;  // every title held
constexpr size_t kManagerListLimit = 16u << 20;     // a lookup

// The media managers the rows play: how each is configured and what it
// answers of itself.
struct manager {
  std::string_view api;     // its API's root, "/api/v3"
  std::string_view env;     // the prefix of its settings, "RADARR"
  std::string_view status;  // its status record
};
constexpr manager kRadarr{"/api/v3", "RADARR", R"({"appName":"Radarr","version":"5.0.0"})"};
constexpr manager kSonarr{"/api/v3", "SONARR", R"({"appName":"Sonarr","version":"4.0.0"})"};
constexpr manager kLidarr{"/api/v1", "LIDARR", R"({"appName":"Lidarr","version":"2.0.0"})"};

// A media manager whose `paths` (under its API's root) answer with the
// hostile answer, a list of `{}` up to `limit`; its status, queue and every
// other path answer as a manager that holds nothing.
service managerService(const makings& m, const manager& mgr, std::string name, std::string title,
                       const std::vector<std::string_view>& paths, size_t limit, std::string_view what,
                       std::function<std::string(int)> request) {
  service s;
  s.name = std::move(name);
  s.title = std::move(title);
  s.fake = fakeWith(s, m, m.lists.under("[", "]", limit), what);
  hostileFake& fake = *s.fake;
  fake.server().reply(fmt::format("{}/system/status", mgr.api), 200, std::string(mgr.status));
  fake.server().reply(fmt::format("{}/queue", mgr.api), 200, R"({"records":[]})");
  for (std::string_view path : paths) hostileAt(fake, fmt::format("{}/{}", mgr.api, path), "[]");
  answerTheRest(fake.server(), "[]");
  s.env = {fmt::format("{}_URL={}", mgr.env, fake.server().url()), fmt::format("{}_API_KEY=bench", mgr.env)};
  s.request = std::move(request);
  return s;
}

// A lookup of a query of its own for each request.
std::string arrSearch(int n) { return ownerRequest("GET", fmt::format("/api/arr/search?q=hostile{}", n)); }
// A listing of every title held: nothing caches it.
std::string arrLibrary(int) { return ownerRequest("GET", "/api/arr/library"); }

// Radarr's lookup plays a 64 MiB list, the limit it once shared with the
// titles held, as the issue found it; its own limit is lower now.
service radarrService(const makings& m) {
  return managerService(m, kRadarr, "radarr", "Radarr's lookup (/api/arr/search)", {"movie/lookup"},
                        kManagerLibraryLimit, "empty films", arrSearch);
}

service radarrLibraryService(const makings& m) {
  return managerService(m, kRadarr, "radarr-library", "Radarr's films held (/api/arr/library)", {"movie"},
                        kManagerLibraryLimit, "empty films", arrLibrary);
}

service sonarrService(const makings& m) {
  return managerService(m, kSonarr, "sonarr", "Sonarr's lookup (/api/arr/search)", {"series/lookup"},
                        kManagerListLimit, "empty series", arrSearch);
}

service sonarrLibraryService(const makings& m) {
  return managerService(m, kSonarr, "sonarr-library", "Sonarr's series held (/api/arr/library)", {"series"},
                        kManagerLibraryLimit, "empty series", arrLibrary);
}

// A search asks for artists and albums at once: both lists are hostile.
service lidarrService(const makings& m) {
  return managerService(m, kLidarr, "lidarr", "Lidarr's artist and album lookups (/api/arr/search)",
                        {"artist/lookup", "album/lookup"}, kManagerListLimit, "empty artists and albums each",
                        arrSearch);
}

service lidarrLibraryService(const makings& m) {
  return managerService(m, kLidarr, "lidarr-library", "Lidarr's artists held (/api/arr/library)", {"artist"},
                        kManagerLibraryLimit, "empty artists", arrLibrary);
}

service prowlarrService(const makings& m) {
  service s;
  s.name = "prowlarr";
  s.title = "Prowlarr's search (/api/search to its job's end)";
  // 64 MiB, the limit the search once had, as the issue found it.
  s.fake = fakeWith(s, m, m.lists.under("[", "]", kManagerLibraryLimit), "empty releases");
  hostileFake& fake = *s.fake;
  fake.server().reply("/api/v1/indexer", 200, R"([{"id":1,"enable":true}])");
  fake.server().reply("/api/v1/indexerstats", 200, R"({"indexers":[]})");
  hostileAt(fake, "/api/v1/search", "[]");
  answerTheRest(fake.server(), "[]");
  s.env = {"PROWLARR_API_KEY=bench"};
  s.args = {"-prowlarr", fake.server().url()};
  s.request = [](int n) { return ownerRequest("GET", fmt::format("/api/search?q=hostile{}", n)); };
  s.followJob = true;
  return s;
}

// The media servers' and game services' page of items (kMediaPageLimit,
// kGameListLimit).
constexpr size_t kServerPageLimit = 16u << 20;

// Jellyfin's library: one page of films and series, read by /api/arr/library.
// It lists no libraries, so no channel reads its items meanwhile.
service jellyfinService(const makings& m) {
  service s;
  s.name = "jellyfin";
  s.title = "Jellyfin's items (/api/arr/library)";
  s.fake = fakeWith(s, m, m.lists.under(R"({"TotalRecordCount":0,"Items":[)", "]}", kServerPageLimit), "empty items");
  hostileFake& fake = *s.fake;
  const std::string info = R"({"Version":"10.9.0","ServerName":"bench","Id":"bench","ProductName":"Jellyfin Server",)"
                           R"("StartupWizardCompleted":true})";
  fake.server().reply("/System/Info/Public", 200, info);
  fake.server().reply("/System/Info", 200, info);
  fake.server().reply("/Library/VirtualFolders", 200, "[]");
  hostileAt(fake, "/Items", R"({"Items":[],"TotalRecordCount":0})");
  answerTheRest(fake.server(), "{}");
  s.env = {"JELLYFIN_URL=" + fake.server().url(), "JELLYFIN_API_KEY=bench"};
  s.request = arrLibrary;
  return s;
}

// Plex's library: the page of items of each of its `sections` film
// sections (all of key 1), read by /api/arr/library one after the other.
service plexFake(const makings& m, std::string name, std::string title, int sections) {
  service s;
  s.name = std::move(name);
  s.title = std::move(title);
  s.fake = fakeWith(s, m, m.lists.under(R"({"MediaContainer":{"size":0,"Metadata":[)", "]}}", kServerPageLimit),
                    "empty items");
  hostileFake& fake = *s.fake;
  fake.server().reply("/identity", 200, R"({"MediaContainer":{"machineIdentifier":"bench","version":"1.40.0"}})");
  std::string listed;
  for (int i = 0; i < sections; ++i) listed += fmt::format(R"({}{{"key":"1","type":"movie"}})", i == 0 ? "" : ",");
  fake.server().reply("/library/sections", 200, R"({"MediaContainer":{"Directory":[)" + listed + "]}}");
  hostileAt(fake, "/library/sections/1/all", R"({"MediaContainer":{"size":0,"Metadata":[]}})");
  answerTheRest(fake.server(), R"({"MediaContainer":{}})");
  s.env = {"PLEX_URL=" + fake.server().url(), "PLEX_TOKEN=bench"};
  s.request = arrLibrary;
  return s;
}

service plexService(const makings& m) { return plexFake(m, "plex", "Plex's section items (/api/arr/library)", 1); }

// The most sections a list keeps (kMediaListCap), each page hostile: a
// library reads them all, and keeps every page's items.
service plexSectionsService(const makings& m) {
  return plexFake(m, "plex-sections", "Plex's items of 1000 sections (/api/arr/library)", 1000);
}

constexpr size_t kIgdbShelfLimit = 2u << 20;  // kIgdbBodyLimit
constexpr size_t kTokenLimit = 64u << 10;     // kIgdbTokenBodyLimit, kGameTokenLimit

// IGDB and its token host, one fake whose list is `list`. /api/discover
// builds the game shelves (three queries at once); a build that finds no
// rows stores nothing, so each request builds again, and requests at once
// join one build.
service igdbFake(const makings& m, std::string name, std::string title, std::shared_ptr<const std::string> list,
                 std::string_view what) {
  service s;
  s.name = std::move(name);
  s.title = std::move(title);
  s.fake = fakeWith(s, m, std::move(list), what);
  answerTheRest(s.fake->server(), "[]");
  const std::string url = s.fake->server().url();
  s.env = {"IGDB_CLIENT_ID=bench", "IGDB_CLIENT_SECRET=bench", "TQ_IGDB_BASE=" + url + "/v4",
           "TQ_TWITCH_TOKEN_URL=" + url + "/oauth2/token"};
  s.request = [](int) { return ownerRequest("GET", "/api/discover"); };
  return s;
}

// The games are hostile; the token is a good one, held from the first call.
service igdbService(const makings& m) {
  service s = igdbFake(m, "igdb", "IGDB's game shelves (/api/discover)", m.lists.under("[", "]", kIgdbShelfLimit),
                       "empty games");
  s.fake->server().reply("/oauth2/token", 200,
                         R"({"access_token":"bench","expires_in":5184000,"token_type":"bearer"})");
  hostileAt(*s.fake, "/v4/games", "[]");
  return s;
}

// The token is hostile, and refused at rest. Its list is a good token
// padded with a member of `{}` up to the token's limit.
service igdbTokenService(const makings& m) {
  service s = igdbFake(
      m, "igdb-token", "IGDB's token host (/api/discover)",
      m.lists.under(R"({"access_token":"bench","expires_in":5184000,"padding":[)", "]}", kTokenLimit),
      "a token padded with empty objects");
  refusedAtRest(*s.fake, "/oauth2/token", 400);
  return s;
}

constexpr int kArchiveRows = 100;  // the most rows a page asks for (kMaxRowLimit)

// The archive's catalogue search behind a category page, of the most rows a
// page asks for: its limit is 64 KiB and 16 KiB a row (archiveSearchBodyLimit).
// Each request asks for a page of its own, so none is another's cached page;
// the counts (no rows) get a calm answer.
service archiveService(const makings& m) {
  service s;
  s.name = "archive";
  s.title = "the archive's search (/api/rows?path=books/pulp)";
  const size_t limit = (64u << 10) + kArchiveRows * (16u << 10);
  s.fake = fakeWith(s, m,
                    m.lists.under(R"({"responseHeader":{"status":0},"response":{"numFound":1000000,"start":0,"docs":[)",
                                  "]}}", limit),
                    "empty documents");
  hostileFake& fake = *s.fake;
  const std::string calm = R"({"responseHeader":{"status":0},"response":{"numFound":0,"start":0,"docs":[]}})";
  fake.server().handle("/advancedsearch.php", [&fake, calm](http::ResponseWriter& w, http::Request& r) {
    if (r.queryValue("rows") == "0") {
      w.header().set("Content-Type", "application/json");
      (void)w.write(calm);
      return;
    }
    fake.answer(w, r, calm);
  });
  answerTheRest(fake.server(), "{}");
  s.env = {"TQ_ARCHIVE_BASE=" + fake.server().url() + "/"};
  s.request = [](int n) {
    return ownerRequest("GET", fmt::format("/api/rows?path=books/pulp&limit={}&page={}", kArchiveRows, n + 1));
  };
  return s;
}

// RomM's calm answers but for its token and its ROMs, which the two rows
// set each their own way.
service rommFake(const makings& m, std::string name, std::string title, std::shared_ptr<const std::string> list,
                 std::string_view what) {
  service s;
  s.name = std::move(name);
  s.title = std::move(title);
  s.fake = fakeWith(s, m, std::move(list), what);
  hostileFake& fake = *s.fake;
  fake.server().reply("/api/heartbeat", 200, R"({"SYSTEM":{"VERSION":"3.10.2","SHOW_SETUP_WIZARD":false}})");
  fake.server().reply("/api/platforms", 200, "[]");
  fake.server().reply("/assets/emulatorjs/data/loader.js", 200, "var EJS;", "text/javascript");
  answerTheRest(fake.server(), "{}");
  s.env = {"ROMM_URL=" + fake.server().url(), "ROMM_USERNAME=bench", "ROMM_PASSWORD=bench"};
  s.request = arrLibrary;
  return s;
}

// RomM's page of ROMs, read by /api/arr/library, with a good token.
service rommService(const makings& m) {
  service s = rommFake(m, "romm", "RomM's ROMs (/api/arr/library)",
                       m.lists.under(R"({"items":[)", "]}", kServerPageLimit), "empty ROMs");
  s.fake->server().reply("/api/token", 200, R"({"access_token":"bench","token_type":"bearer","expires":3600})");
  hostileAt(*s.fake, "/api/roms", R"({"items":[]})");
  return s;
}

// RomM's token, hostile, and refused at rest. Its list is a good token
// padded with a member of `{}` up to the token's limit.
service rommTokenService(const makings& m) {
  service s = rommFake(m, "romm-token", "RomM's token (/api/arr/library)",
                       m.lists.under(R"({"access_token":"bench","token_type":"bearer","expires":3600,"padding":[)",
                                     "]}", kTokenLimit),
                       "a token padded with empty objects");
  refusedAtRest(*s.fake, "/api/token", 401);
  s.fake->server().reply("/api/roms", 200, R"({"items":[]})");
  return s;
}

// Romarr's library: its queue, then its wanted list, both hostile.
service romarrService(const makings& m) {
  service s;
  s.name = "romarr";
  s.title = "Romarr's queue and wanted list (/api/arr/library)";
  s.fake = fakeWith(s, m, m.lists.under(R"({"items":[)", "]}", kServerPageLimit), "empty entries each");
  hostileFake& fake = *s.fake;
  fake.server().reply("/api/v1/system/status", 200,
                      R"({"version":"0.9","prowlarr":true,"qbittorrent":true,"romm":true,"libraries":[],"clients":[]})");
  hostileAt(fake, "/api/v1/queue", R"({"items":[]})");
  hostileAt(fake, "/api/v1/wanted/missing", R"({"items":[]})");
  answerTheRest(fake.server(), R"({"items":[]})");
  s.env = {"ROMARR_URL=" + fake.server().url(), "ROMARR_API_KEY=bench"};
  s.request = arrLibrary;
  return s;
}

// The music-link reader fetches pages of Spotify and Apple Music through the
// guarded egress, which refuses loopback: their fake answers on a
// public-looking address of a network namespace of the bench's own (see
// main), under the sites' names.
constexpr const char* kPublicOrigin = "192.88.99.2";
constexpr const char* kMusicHosts = "open.spotify.com music.apple.com";
constexpr size_t kMusicPageLimit = 3u << 20;  // the music reader's page limit

// A page of `head`, its list and `tail`, on port 80 of the public origin:
// the paths that start with `pathStart` answer with the fake's answer of the
// moment (the page with an empty list at rest), every other path 404. A
// server without its origin is not ready.
service musicFake(const makings& m, std::string name, std::string title, std::string_view pathStart,
                  const std::string& head, const std::string& tail, std::string_view what) {
  service s;
  s.name = std::move(name);
  s.title = std::move(title);
  s.fake = fakeWith(s, m, m.lists.under(head, tail, kMusicPageLimit), what);
  hostileFake& fake = *s.fake;
  fake.typed("text/html; charset=utf-8");
  const std::string calm = head + tail;
  fake.endlessAfter(calm);
  s.origin = std::make_unique<e2e::Origin>(
      "", fmt::format("{}:80", kPublicOrigin),
      [&fake, calm, start = std::string(pathStart)](http::ResponseWriter& w, http::Request& r) {
        if (!r.url.path.starts_with(start)) {
          w.writeHeader(404);
          return true;
        }
        fake.answer(w, r, calm);
        return true;
      });
  const bool listening = s.origin->start();
  s.prepare = [listening, name = s.name](uint16_t) {
    if (!listening) std::fprintf(stderr, "hostile_answers: %s: no public origin to listen on\n", name.c_str());
    return listening;
  };
  return s;
}

// Spotify's embed page of a playlist of its own for each request, its
// track list of `{}` (each untitled, so dropped as read).
service musicService(const makings& m) {
  service s = musicFake(
      m, "music", "Spotify's embed page (/api/link/music)", "/embed/",
      R"(<html><script id="__NEXT_DATA__" type="application/json">{"props":{"pageProps":{"state":{"data":)"
      R"({"entity":{"name":"Bench","trackList":[)",
      R"(]}}}}}}</script></html>)", "empty tracks");
  s.env = {"TQ_SPOTIFY_EMBED_BASE=http://open.spotify.com"};
  s.request = [](int n) {
    return ownerRequest("GET", fmt::format("/api/link/music?u=https://open.spotify.com/playlist/hostileBench{:010}", n));
  };
  return s;
}

// An Apple Music album page of its own for each request, its tracks `{}`
// (each kept: an Apple track needs no title).
service musicAppleService(const makings& m) {
  service s = musicFake(m, "music-apple", "Apple Music's album page (/api/link/music)", "/us/album/",
                        R"(<html><script type="application/ld+json">{"@type":"MusicAlbum","name":"Bench","tracks":[)",
                        R"(]}</script></html>)", "empty tracks");
  s.request = [](int n) {
    return ownerRequest("GET", fmt::format("/api/link/music?u=http://music.apple.com/us/album/bench/{}", n + 1));
  };
  return s;
}

// Every service, in the order of the table, by its -services name.
constexpr std::pair<std::string_view, service (*)(const makings&)> kServices[] = {
    {"addon", addonService},
    {"tmdb", tmdbService},
    {"radarr", radarrService},
    {"radarr-library", radarrLibraryService},
    {"prowlarr", prowlarrService},
    {"sonarr", sonarrService},
    {"sonarr-library", sonarrLibraryService},
    {"lidarr", lidarrService},
    {"lidarr-library", lidarrLibraryService},
    {"jellyfin", jellyfinService},
    {"plex", plexService},
    {"plex-sections", plexSectionsService},
    {"igdb", igdbService},
    {"igdb-token", igdbTokenService},
    {"archive", archiveService},
    {"romm", rommService},
    {"romm-token", rommTokenService},
    {"romarr", romarrService},
    {"music", musicService},
    {"music-apple", musicAppleService},
};

// The services whose fake is a public origin: they run in a network
// namespace of the bench's own.
bool needsPublicOrigin(std::string_view name) { return name == "music" || name == "music-apple"; }

// Every service's name, with `between` between them.
std::string serviceNames(std::string_view between) {
  std::string out;
  for (const auto& [name, make] : kServices) out += fmt::format("{}{}", out.empty() ? "" : between, name);
  return out;
}

// ---- one case ----

// A tq-search of its own for one case.
struct server {
  e2e::TempDir dir{"tq-hostile-answers"};
  e2e::Child child;
  uint16_t port = 0;

  bool start(const settings& s, const service& svc) {
    std::vector<std::string> env = e2e::ownerSignIn(kSecret);
    env.push_back("ADDON_STATE_PATH=" + dir.path() + "/state/addons.json");
    env.insert(env.end(), svc.env.begin(), svc.env.end());
    const std::string addr = e2e::startSearchProgram(s.search, child, dir, env, svc.args);
    if (addr.empty()) {
      std::fprintf(stderr, "hostile_answers: tq-search did not start:\n%s\n", child.log().c_str());
      return false;
    }
    port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    return true;
  }
};

// The answer to one request of a case: its status (0: none came) and when
// it was read whole.
struct answered {
  int status = 0;
  bool complete = true;  // for a search job: whether it ended
  double seconds = 0;
  std::string start;     // of its body
  size_t bytes = 0;      // in its body
};

std::string startOf(const std::string& body) {
  std::string out = body.substr(0, 160);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A search answer's job followed through /api/search/updates until it is
// complete or `end` has passed.
answered followedJob(uint16_t port, RawResponse first, Clock::time_point end) {
  answered out{first.status, false, 0, startOf(first.body), first.body.size()};
  for (RawResponse r = std::move(first); r.status == 200;) {
    auto v = json::parseWhole(r.body);
    const json::Value* job = v ? v->find("job") : nullptr;
    const json::Value* complete = v ? v->find("complete") : nullptr;
    if (complete != nullptr && complete->isBool() && complete->boolean()) {
      out.complete = true;
      return out;
    }
    if (job == nullptr || !job->isString() || Clock::now() >= end) return out;
    std::this_thread::sleep_for(100ms);
    r = askOnce(port, ownerRequest("GET", "/api/search/updates?job=" + job->str()));
    out.status = r.status;
    out.start = startOf(r.body);
    out.bytes = r.body.size();
  }
  return out;
}

struct caseFigures {
  int64_t restKiB = 0, peakKiB = 0, heldKiB = -1;
  std::vector<answered> answers;
  std::string stopped;  // why the server was killed, or ""
  double stoppedAfter = 0;
  bool ended = false;   // the server ended by itself
  int given = 0;        // hostile answers the fake began
};

// `count` requests of `svc` at once to a fresh server, the fake answering
// with `kind`; none when the server did not get ready.
std::optional<caseFigures> runCase(const settings& s, service& svc, hostile kind, int count) {
  server srv;
  if (!srv.start(s, svc) || !svc.prepare(srv.port)) return std::nullopt;
  std::this_thread::sleep_for(1500ms);  // the start-up's own reads end
  svc.fake->set(kind);
  const pid_t pid = srv.child.pid();

  caseFigures out;
  out.answers.resize(static_cast<size_t>(count));
  std::atomic<int> done{0};
  procWatch watch(pid);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(s.limitSeconds);
  const int waitMs = (s.limitSeconds + 5) * 1000;
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&, i] {
      RawConn c(srv.port);
      RawResponse r;
      if (c.ok() && c.send(svc.request(i))) r = e2e::answerOf(c, waitMs, waitMs);
      answered a{r.status, r.complete, 0, startOf(r.body), r.body.size()};
      if (svc.followJob && r.status == 200) a = followedJob(srv.port, std::move(r), end);
      a.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      out.answers[static_cast<size_t>(i)] = a;
      ++done;
    });
  }
  const int64_t capKiB = static_cast<int64_t>(s.capMiB) << 10;
  while (done < count) {
    const bool over = watch.peakRssKiB() - watch.restRssKiB() > capKiB;
    if (over || Clock::now() >= end) {
      out.stopped = over ? "cap" : "limit";
      out.stoppedAfter = std::chrono::duration<double>(Clock::now() - start).count();
      (void)srv.child.signal(SIGKILL);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  for (auto& t : clients) t.join();
  out.given = svc.fake->given();
  svc.fake->set(hostile::none);
  if (out.stopped.empty()) {
    std::this_thread::sleep_for(std::chrono::seconds(kHeldSeconds));
    const e2e::ProcFigures after = procFigures(pid);
    out.ended = !after.alive;
    if (after.alive) out.heldKiB = after.rssKiB;
  }
  watch.end();
  out.restKiB = watch.restRssKiB();
  out.peakKiB = watch.peakRssKiB();
  // What the route said, for the log: its first answer.
  if (const answered& a = out.answers.front(); a.status != 0) {
    std::fprintf(stderr, "hostile_answers:   first answer %d of %zu bytes, %s (of %d hostile answers)\n", a.status,
                 a.bytes, a.start.c_str(), out.given);
  }
  if (out.ended) std::fprintf(stderr, "hostile_answers: tq-search ended during the case:\n%s\n", srv.child.log().c_str());
  return out;
}

struct row {
  std::string program, what, answer, figure, bar;
};

// "1x502", "3x200, 1 unanswered", "1x200 (job not complete)"
std::string answerText(const caseFigures& f) {
  std::vector<int> statuses;
  int none = 0, open = 0;
  for (const answered& a : f.answers) {
    if (a.status == 0) {
      ++none;
    } else {
      statuses.push_back(a.status);
      open += a.complete ? 0 : 1;
    }
  }
  std::string out = tally(statuses);
  if (open > 0) out += fmt::format(" ({} not complete)", open);
  if (none > 0) out += fmt::format("{}{} unanswered", out.empty() ? "" : ", ", none);
  return out;
}

std::string countText(int count) { return count == 1 ? "1 request" : fmt::format("{} at once", count); }

row rowOf(const service& svc, const std::string& kindText, int count, const caseFigures& f, const settings& s) {
  auto mib = [](int64_t kib) { return static_cast<double>(kib) / 1024.0; };
  std::string figure;
  if (f.stopped == "cap") {
    figure = fmt::format("rest {:.1f} MiB, peak over +{} MiB (killed after {:.1f} s)", mib(f.restKiB), s.capMiB,
                         f.stoppedAfter);
  } else {
    figure = f.heldKiB >= 0 ? memoryText(f.restKiB, f.peakKiB, f.heldKiB, kHeldSeconds)
                            : fmt::format("rest {:.1f} MiB, peak {:+.1f} MiB", mib(f.restKiB),
                                          mib(f.peakKiB - f.restKiB));
    if (f.stopped == "limit") {
      figure += fmt::format("; killed unanswered after {} s", s.limitSeconds);
    } else {
      double first = 1e9, last = 0;
      for (const answered& a : f.answers) {
        first = std::min(first, a.seconds);
        last = std::max(last, a.seconds);
      }
      figure += count == 1 ? fmt::format("; answered after {:.2f} s", last)
                           : fmt::format("; answered after {:.2f} to {:.2f} s", first, last);
    }
    if (f.ended) figure += " (tq-search ENDED)";
  }
  const bool met = f.stopped.empty() && !f.ended && f.peakKiB - f.restKiB <= kPeakBarMiB << 10 &&
                   f.heldKiB - f.restKiB <= kHeldBarMiB << 10;
  return row{"tq-search", fmt::format("{}: {}, {}", svc.title, kindText, countText(count)), answerText(f), figure,
             fmt::format("<= +{} MiB peak, +{} MiB after: {}", kPeakBarMiB, kHeldBarMiB, met ? "met" : "NOT MET")};
}

std::string kindText(hostile kind, const service& svc, const settings& s, size_t bombBytes) {
  switch (kind) {
    case hostile::bomb:
      return fmt::format("a gzip bomb of {:.1f} MiB inflating to {} MiB", inMiB(bombBytes), s.bombMiB);
    case hostile::endless:
      return "an endless body";
    case hostile::list:
      return svc.listText;
    case hostile::none:
      break;
  }
  return "";
}

int run(const settings& s) {
  const std::string bomb = gzipBomb(s.bombMiB);
  if (bomb.empty()) {
    std::fprintf(stderr, "hostile_answers: zlib would not deflate\n");
    return 1;
  }
  listBodies lists(s.listMiB);
  const makings m{bomb, lists, s};
  std::vector<row> rows;
  size_t want = 0;
  // Each service's fake lives through its own cases only: the music
  // services' origins take one address and port in turn.
  for (const auto& [serviceName, make] : kServices) {
    if (!listed(s.services, serviceName)) continue;
    service svc = make(m);
    for (const auto& [kind, name] : kKinds) {
      if (!listed(s.kinds, name)) continue;
      for (int count : {1, s.together}) {
        ++want;
        const std::string what = kindText(kind, svc, s, bomb.size());
        std::fprintf(stderr, "hostile_answers: %s: %s, %s\n", svc.name.c_str(), what.c_str(), countText(count).c_str());
        const std::optional<caseFigures> f = runCase(s, svc, kind, count);
        if (f) rows.push_back(rowOf(svc, what, count, *f, s));
      }
    }
  }
  std::vector<std::vector<std::string>> cells;
  for (const row& r : rows) cells.push_back({r.program, r.what, r.answer, r.figure, r.bar});
  printTable({"program", "case", "answer", "figure", "bar"}, cells);
  return rows.size() == want ? 0 : 1;
}

// Set in the environment of this program run again in its own namespaces.
constexpr const char* kInside = "HOSTILE_ANSWERS_INSIDE";

// Runs the cases, in a network and mount namespace of the bench's own when
// a service listed needs a public origin: this program runs again there
// (root and unshare needed, as the link tests have them; without them those
// services are left out, with a note), with 192.88.99.2 on `lo` and the
// sites' names pointing to it. Every other service keeps to loopback there
// as here.
int start(settings& s, char** argv) {
  std::vector<std::string> names = text::split(s.services, ",");
  if (std::none_of(names.begin(), names.end(), [](const std::string& n) { return needsPublicOrigin(n); })) {
    return run(s);
  }
  if (std::getenv(kInside) != nullptr) {
    const e2e::TempDir hosts("tq-hostile-hosts");
    if (!e2e::publicLoopback(hosts, fmt::format("{} {}\n", kPublicOrigin, kMusicHosts))) {
      std::fprintf(stderr, "hostile_answers: the namespace's public origin could not be set up\n");
      return 1;
    }
    return run(s);
  }
  char self[4096] = {0};
  if (::geteuid() == 0 && ::readlink("/proc/self/exe", self, sizeof self - 1) > 0) {
    ::setenv(kInside, "1", 1);
    std::vector<char*> again = {const_cast<char*>("unshare"), const_cast<char*>("-n"), const_cast<char*>("-m"),
                                const_cast<char*>("--"), self};
    for (char** a = argv + 1; *a != nullptr; ++a) again.push_back(*a);
    again.push_back(nullptr);
    ::execvp("unshare", again.data());
  }
  std::erase_if(names, [](const std::string& n) { return needsPublicOrigin(n); });
  std::fprintf(stderr, "hostile_answers: the music services need root and unshare (a network namespace): left out\n");
  s.services = text::join(names, ",");
  return s.services.empty() ? 1 : run(s);
}

}  // namespace
}  // namespace tq::bench

int main(int argc, char** argv) {
  tq::bench::settings s;
  tq::FlagSet fs(argv[0]);
  fs.stringVar(&s.search, "search", s.search, "the tq-search `binary` measured (another build's, say)");
  const std::string names = tq::bench::serviceNames(", ");
  fs.stringVar(&s.services, "services", s.services, "the services to play, of " + names + ", or all");
  fs.stringVar(&s.kinds, "kinds", s.kinds, "the hostile answers to give, of bomb, endless and list");
  fs.intVar(&s.together, "together", s.together, "requests at once in a row's second case");
  fs.intVar(&s.capMiB, "cap-mib", s.capMiB, "MiB of growth past which the server is killed");
  fs.intVar(&s.bombMiB, "bomb-mib", s.bombMiB, "MiB the gzip bomb inflates to");
  fs.intVar(&s.tmdbResults, "tmdb-results", s.tmdbResults, "empty results in TMDB's list");
  fs.intVar(&s.listMiB, "list-mib", s.listMiB, "MiB of every other list (0: just under each client's limit)");
  fs.intVar(&s.limitSeconds, "limit", s.limitSeconds, "seconds a case's answers may take before the server is killed");
  if (int rc = fs.parse(argc, argv); rc != 0) return rc;
  if (s.services == "all") s.services = tq::bench::serviceNames(",");
  if (s.together < 1 || s.capMiB < 1 || s.bombMiB < 1 || s.tmdbResults < 1 || s.limitSeconds < 1 || s.listMiB < 0) {
    std::fprintf(stderr, "hostile_answers: the counts and sizes must be positive\n");
    return 2;
  }
  for (const std::string& name : tq::text::split(s.services, ",")) {
    if (std::none_of(std::begin(tq::bench::kServices), std::end(tq::bench::kServices),
                     [&](const auto& entry) { return entry.first == name; })) {
      std::fprintf(stderr, "hostile_answers: -services: no service \"%s\" (%s)\n", name.c_str(), names.c_str());
      return 2;
    }
  }
  for (const std::string& name : tq::text::split(s.kinds, ",")) {
    if (name != "bomb" && name != "endless" && name != "list") {
      std::fprintf(stderr, "hostile_answers: -kinds: no answer \"%s\" (bomb, endless, list)\n", name.c_str());
      return 2;
    }
  }
  return tq::bench::start(s, argv);
}
