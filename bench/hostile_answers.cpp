// What hostile answers of the outside services cost the real tq-search, on
// loopback: for each service and each kind of answer, the server's RSS at
// rest, its peak while it reads the answer (sampled from /proc every
// millisecond, and from VmHWM where the kernel lets this process reset it)
// and what it holds 3 s after, the route's answer and the wall time to it,
// for one request and for four at once. Each service is a fake HTTP server
// of this program; the kinds of answer are
//   bomb     Content-Encoding: gzip, some 2 MiB that inflate to 2 GiB of
//            blanks (one deflated MiB of blanks repeated, made at start)
//   endless  200 without a length, blanks until the client hangs up
//   list     the list the route reads, of the smallest elements it takes
//            ({}), just under the client's limit (or, for TMDB, whose
//            client has none, a million of them)
// and the services (one row each):
//   addon     an addon's stream answer, /api/addons/stream (limit 4 MiB)
//   tmdb      TMDB's discover page of a genre row, /api/rows?key=tmdb:movie:N
//   radarr    Radarr's lookup, /api/arr/search (limit 64 MiB before its own
//             lookup limit; the list is 64 MiB, as the issue found it)
//   radarr-library  Radarr's films held, /api/arr/library (limit 64 MiB)
//   prowlarr  Prowlarr's search, /api/search and its job followed to the end
//             through /api/search/updates (limit 64 MiB)
// Every case has a tq-search of its own, signed in as its owner, with only
// that service pointed at its fake; each request asks for something else
// (another addon item, genre or query), so no answer comes from a cache.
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
//   hostile_answers [-search BINARY] [-services addon,tmdb,radarr,radarr-library,prowlarr]
//                   [-kinds bomb,endless,list]
//                   [-together 4] [-cap-mib 3072] [-bomb-mib 2048] [-tmdb-results 1000000] [-limit 60]
#include <signal.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench_report.h"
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
  std::string services = "addon,tmdb,radarr,radarr-library,prowlarr";
  std::string kinds = "bomb,endless,list";
  int together = 4;            // requests at once in the second case of a row
  int capMiB = 3072;           // growth past which the server is killed
  // What the bomb inflates to: at 2 GiB it is 2 MiB, under the addon's
  // limit, so that only its inflated bytes can pass that.
  int bombMiB = 2048;
  int tmdbResults = 1000000;   // empty results in TMDB's list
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

// The fake of a service: a FakeServer whose routes answer what the service
// answers at rest, and whose route under test answers with the hostile
// answer of the moment (what it answers at rest while none is set).
class hostileFake {
 public:
  hostileFake(const std::string& bomb, std::shared_ptr<const std::string> list)
      : bomb_(bomb), list_(std::move(list)) {}

  testing::FakeServer& server() { return fake_; }
  void set(hostile k) { mode_ = k; }
  size_t listSize() const { return list_->size(); }

  // Answers `r` with the answer of the moment, or `calm` when none is set.
  void answer(http::ResponseWriter& w, http::Request& r, std::string_view calm) {
    w.header().set("Content-Type", "application/json");
    switch (mode_.load()) {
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
  std::atomic<hostile> mode_{hostile::none};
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
  std::vector<std::string> env, args;  // of the tq-search that reads it
  // Makes a fresh server ready to ask: false, with a note on standard
  // error, when it did not get ready.
  std::function<bool(uint16_t port)> prepare = [](uint16_t) { return true; };
  std::function<std::string(int n)> request;  // the case's request n
  bool followJob = false;  // the answer names a search job, followed to its end
};

service addonService(const std::string& bomb) {
  service s;
  s.name = "addon";
  s.title = "an addon's stream answer (/api/addons/stream)";
  s.fake = std::make_unique<hostileFake>(
      bomb, std::make_shared<const std::string>(emptyElements(R"({"streams":[)", "]}", (4u << 20) - 64)));
  s.listText = fmt::format("{:.2f} MiB of empty streams", inMiB(s.fake->listSize()));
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
service tmdbService(const std::string& bomb, int results, int rows) {
  service s;
  s.name = "tmdb";
  s.title = "TMDB's discover page (/api/rows?key=tmdb:movie:N)";
  s.fake = std::make_unique<hostileFake>(
      bomb, std::make_shared<const std::string>(emptyElementsCounted(
                R"({"results":[)", fmt::format(R"(],"total_results":{},"total_pages":1}})", results), results)));
  s.listText = fmt::format("{} empty results, {:.2f} MiB", results, inMiB(s.fake->listSize()));
  hostileFake& fake = *s.fake;
  std::string genres = R"({"genres":[{"id":28,"name":"Action"})";
  for (int i = 0; i < rows; ++i) genres += fmt::format(R"(,{{"id":{},"name":"Bench {}"}})", kBenchGenre + i, i);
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

service radarrService(const std::string& bomb, std::shared_ptr<const std::string> list) {
  service s;
  s.name = "radarr";
  s.title = "Radarr's lookup (/api/arr/search)";
  s.fake = std::make_unique<hostileFake>(bomb, std::move(list));
  s.listText = fmt::format("{:.2f} MiB of empty films", inMiB(s.fake->listSize()));
  hostileFake& fake = *s.fake;
  fake.server().reply("/api/v3/system/status", 200, R"({"appName":"Radarr","version":"5.0.0"})");
  fake.server().reply("/api/v3/queue", 200, R"({"records":[]})");
  fake.server().handle("/api/v3/movie/lookup",
                       [&fake](http::ResponseWriter& w, http::Request& r) { fake.answer(w, r, "[]"); });
  answerTheRest(fake.server(), "[]");
  s.env = {"RADARR_URL=" + fake.server().url(), "RADARR_API_KEY=bench"};
  s.request = [](int n) { return ownerRequest("GET", fmt::format("/api/arr/search?q=hostile{}", n)); };
  return s;
}

service radarrLibraryService(const std::string& bomb, std::shared_ptr<const std::string> list) {
  service s;
  s.name = "radarr-library";
  s.title = "Radarr's films held (/api/arr/library)";
  s.fake = std::make_unique<hostileFake>(bomb, std::move(list));
  s.listText = fmt::format("{:.2f} MiB of empty films", inMiB(s.fake->listSize()));
  hostileFake& fake = *s.fake;
  fake.server().reply("/api/v3/system/status", 200, R"({"appName":"Radarr","version":"5.0.0"})");
  fake.server().reply("/api/v3/queue", 200, R"({"records":[]})");
  fake.server().handle("/api/v3/movie", [&fake](http::ResponseWriter& w, http::Request& r) { fake.answer(w, r, "[]"); });
  answerTheRest(fake.server(), "[]");
  s.env = {"RADARR_URL=" + fake.server().url(), "RADARR_API_KEY=bench"};
  s.request = [](int) { return ownerRequest("GET", "/api/arr/library"); };
  return s;
}

service prowlarrService(const std::string& bomb, std::shared_ptr<const std::string> list) {
  service s;
  s.name = "prowlarr";
  s.title = "Prowlarr's search (/api/search to its job's end)";
  s.fake = std::make_unique<hostileFake>(bomb, std::move(list));
  s.listText = fmt::format("{:.2f} MiB of empty releases", inMiB(s.fake->listSize()));
  hostileFake& fake = *s.fake;
  fake.server().reply("/api/v1/indexer", 200, R"([{"id":1,"enable":true}])");
  fake.server().reply("/api/v1/indexerstats", 200, R"({"indexers":[]})");
  fake.server().handle("/api/v1/search",
                       [&fake](http::ResponseWriter& w, http::Request& r) { fake.answer(w, r, "[]"); });
  answerTheRest(fake.server(), "[]");
  s.env = {"PROWLARR_API_KEY=bench"};
  s.args = {"-prowlarr", fake.server().url()};
  s.request = [](int n) { return ownerRequest("GET", fmt::format("/api/search?q=hostile{}", n)); };
  s.followJob = true;
  return s;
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
};

std::string startOf(const std::string& body) {
  std::string out = body.substr(0, 160);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A search answer's job followed through /api/search/updates until it is
// complete or `end` has passed.
answered followedJob(uint16_t port, RawResponse first, Clock::time_point end) {
  answered out{first.status, false, 0, startOf(first.body)};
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
  }
  return out;
}

struct caseFigures {
  int64_t restKiB = 0, peakKiB = 0, heldKiB = -1;
  std::vector<answered> answers;
  std::string stopped;  // why the server was killed, or ""
  double stoppedAfter = 0;
  bool ended = false;   // the server ended by itself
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
      answered a{r.status, r.complete, 0, startOf(r.body)};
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
    std::fprintf(stderr, "hostile_answers:   first answer %d %s\n", a.status, a.start.c_str());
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
  // Radarr and Prowlarr read lists of one limit: one body serves both.
  std::shared_ptr<const std::string> managerList;
  if (listed(s.services, "radarr") || listed(s.services, "radarr-library") || listed(s.services, "prowlarr")) {
    managerList = std::make_shared<const std::string>(emptyElements("[", "]", (64u << 20) - 64));
  }
  std::vector<service> services;
  if (listed(s.services, "addon")) services.push_back(addonService(bomb));
  if (listed(s.services, "tmdb")) services.push_back(tmdbService(bomb, s.tmdbResults, s.together));
  if (listed(s.services, "radarr")) services.push_back(radarrService(bomb, managerList));
  if (listed(s.services, "radarr-library")) services.push_back(radarrLibraryService(bomb, managerList));
  if (listed(s.services, "prowlarr")) services.push_back(prowlarrService(bomb, managerList));

  std::vector<row> rows;
  size_t want = 0;
  for (service& svc : services) {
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

}  // namespace
}  // namespace tq::bench

int main(int argc, char** argv) {
  tq::bench::settings s;
  tq::FlagSet fs(argv[0]);
  fs.stringVar(&s.search, "search", s.search, "the tq-search `binary` measured (another build's, say)");
  fs.stringVar(&s.services, "services", s.services, "the services to play, of addon, tmdb, radarr, radarr-library and prowlarr");
  fs.stringVar(&s.kinds, "kinds", s.kinds, "the hostile answers to give, of bomb, endless and list");
  fs.intVar(&s.together, "together", s.together, "requests at once in a row's second case");
  fs.intVar(&s.capMiB, "cap-mib", s.capMiB, "MiB of growth past which the server is killed");
  fs.intVar(&s.bombMiB, "bomb-mib", s.bombMiB, "MiB the gzip bomb inflates to");
  fs.intVar(&s.tmdbResults, "tmdb-results", s.tmdbResults, "empty results in TMDB's list");
  fs.intVar(&s.limitSeconds, "limit", s.limitSeconds, "seconds a case's answers may take before the server is killed");
  if (int rc = fs.parse(argc, argv); rc != 0) return rc;
  if (s.together < 1 || s.capMiB < 1 || s.bombMiB < 1 || s.tmdbResults < 1 || s.limitSeconds < 1) {
    std::fprintf(stderr, "hostile_answers: the counts and sizes must be positive\n");
    return 2;
  }
  for (const std::string& name : tq::text::split(s.services, ",")) {
    if (name != "addon" && name != "tmdb" && name != "radarr" && name != "radarr-library" && name != "prowlarr") {
      std::fprintf(stderr,
                   "hostile_answers: -services: no service \"%s\" (addon, tmdb, radarr, radarr-library, prowlarr)\n",
                   name.c_str());
      return 2;
    }
  }
  for (const std::string& name : tq::text::split(s.kinds, ",")) {
    if (name != "bomb" && name != "endless" && name != "list") {
      std::fprintf(stderr, "hostile_answers: -kinds: no answer \"%s\" (bomb, endless, list)\n", name.c_str());
      return 2;
    }
  }
  return tq::bench::run(s);
}
