// Soak run on loopback: the real tq-search under a bounded stream of mixed
// requests, with every outside service slow. Distinct searches (polling their
// jobs), plays and page lists of many large archive items, the home screen,
// the browse tree and its rows, from a fixed number of clients, until the
// time or the request budget runs out. Meanwhile the server's
// /proc/PID/status (VmRSS, VmHWM, Threads) and open descriptors are sampled;
// the report gives the peaks, a timeline and the values after a cool-down,
// so growth that never comes back down stands out from load that does.
//
//   soak_run [-seconds 60] [-requests 20000] [-clients 24] [-cooldown 15s] [-mix KIND:SHARE,...]
//            [-binary PATH]
//
// The fakes: a Prowlarr whose searches take -indexer-delay, an archive whose
// searches take -archive-delay and whose item metadata takes -metadata-delay
// and lists -files files, and a TMDB that answers nothing for -tmdb-hang.
// A flood of distinct searches, reporting RSS and the TMDB calls a second:
//   soak_run -mix search:100 -indexer-delay 0 -archive-delay 0 -tmdb-hang 0
// With -flood the clients send only new searches ("zqNNNNNNN film"), each
// answer followed at once by the next and no job ever polled, as one client
// flooding over its kept-alive connections does:
//   soak_run -flood -clients 12 -indexer-delay 0 -archive-delay 0 -tmdb-hang 0
// -archive-fail makes every archive listing fail, so no result is storable
// and the result cache stays empty: what grows then is the job store alone.
// Nothing leaves 127.0.0.1.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/sys/flags.h"
#include "platform/testing/body_limit.h"
#include "platform/testing/fake_server.h"
#include "platform/url/escape.h"
#include "platform/url/query.h"
#include "raw_requests.h"
#include "search_child.h"

namespace tq::soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeServer;

struct settings {
  std::string binary = TQ_SEARCH_BIN;
  int seconds = 60;
  int64_t requests = 20000;
  int clients = 24;
  std::chrono::nanoseconds cooldown = 15s;
  std::chrono::nanoseconds every = 10s;
  std::chrono::nanoseconds indexerDelay = 3s;
  std::chrono::nanoseconds archiveDelay = 1500ms;
  std::chrono::nanoseconds metadataDelay = 1s;
  std::chrono::nanoseconds tmdbHang = 60s;
  int files = 20000;
  int items = 4000;
  bool flood = false;
  bool archiveFail = false;
  // Shares of the request kinds, in the order of kKindNames without the job
  // polls (which follow each search).
  std::string mix = "search:30,play:25,pages:5,discover:10,categories:10,rows:20";
};

// ---- the server's own figures, from /proc ----

using sample = e2e::ProcFigures;

std::string mib(int64_t kib) { return fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024.0); }

// ---- request bookkeeping ----

enum kind { kSearch, kUpdates, kPlay, kPages, kDiscover, kCategories, kRows, kKinds };
constexpr const char* kKindNames[kKinds] = {"search", "updates", "play", "pages", "discover", "categories", "rows"};

struct tally {
  int64_t done = 0, ok = 0, client4xx = 0, server5xx = 0, failed = 0, cut = 0;
  double totalMs = 0, maxMs = 0;
};

class ledger {
 public:
  void add(kind k, int status, bool cut, double ms) {
    std::lock_guard lock(mu_);
    tally& t = tallies_[k];
    if (cut) {
      ++t.cut;
      return;
    }
    ++t.done;
    t.totalMs += ms;
    t.maxMs = std::max(t.maxMs, ms);
    if (status == 0) ++t.failed;
    else if (status >= 500) ++t.server5xx;
    else if (status >= 400) ++t.client4xx;
    else ++t.ok;
  }
  int64_t done() const {
    std::lock_guard lock(mu_);
    int64_t n = 0;
    for (const auto& t : tallies_) n += t.done;
    return n;
  }
  std::vector<tally> all() const {
    std::lock_guard lock(mu_);
    return {tallies_, tallies_ + kKinds};
  }

 private:
  mutable std::mutex mu_;
  tally tallies_[kKinds];
};

// "search:30,play:25" as shares per kind (the job polls take none); false
// when a part names no kind, has no whole number, or every share is 0.
bool parseMix(std::string_view text, std::array<int, kKinds>& shares) {
  shares.fill(0);
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t colon = part.find(':');
    if (colon == std::string_view::npos || colon + 1 == part.size()) return false;
    const std::string_view name = part.substr(0, colon);
    int k = 0;
    while (k < kKinds && (k == kUpdates || name != kKindNames[k])) ++k;
    if (k == kKinds) return false;
    int share = 0;
    for (char c : part.substr(colon + 1)) {
      if (c < '0' || c > '9' || share > 100000) return false;
      share = share * 10 + (c - '0');
    }
    shares[static_cast<size_t>(k)] = share;
  }
  return std::accumulate(shares.begin(), shares.end(), 0) > 0;
}

// ---- the slow fakes ----

// Item metadata with `files` files besides the payload, so that every new
// identifier costs the server a read of about 60 bytes a file.
class archiveFake {
 public:
  archiveFake(const settings& s) : s_(s) {
    std::string list;
    list.reserve(static_cast<size_t>(s.files) * 64);
    for (int i = 0; i < s.files; ++i) {
      list += fmt::format(R"(,{{"name":"disc/track-{:05}.bin","format":"Unknown","size":"{}"}})", i, 100000 + i);
    }
    files_ = std::move(list);
    server_.handle("/advancedsearch.php", [this](http::ResponseWriter& w, http::Request& r) { search(w, r); });
    server_.fallback([this](http::ResponseWriter& w, http::Request& r) { other(w, r); });
  }
  std::string url() const { return server_.url(); }
  int64_t searches() const { return searches_; }
  int64_t metadataReads() const { return metadata_; }
  void forget() { server_.clearRequests(); }

 private:
  void search(http::ResponseWriter& w, http::Request& r) {
    ++searches_;
    const url::Values q = r.query();
    w.header().set("Content-Type", "application/json");
    // Counts for the browse tree answer at once; every listing is slow.
    if (url::firstValue(q, "rows") == "0") {
      (void)w.write(R"({"response":{"numFound":50,"start":0,"docs":[]}})");
      return;
    }
    if (r.ctx->waitFor(s_.archiveDelay)) return;
    if (s_.archiveFail) {
      w.writeHeader(503);
      return;
    }
    std::string docs;
    for (int i = 0; i < 10; ++i) {
      if (i) docs += ",";
      const int id = static_cast<int>((std::hash<std::string>{}(r.url.rawQuery) + i) % s_.items);
      docs += fmt::format(R"({{"identifier":"soak-item-{}","title":"Soak Item {}","mediatype":"software",)"
                          R"("downloads":{},"year":"1990"}})",
                          id, id, 1000 - i);
    }
    (void)w.write(R"({"response":{"numFound":500,"start":0,"docs":[)" + docs + "]}}");
  }

  void other(http::ResponseWriter& w, http::Request& r) {
    const std::string_view path = r.url.path;
    if (!path.starts_with("/metadata/")) {
      w.writeHeader(404);
      return;
    }
    ++metadata_;
    if (r.ctx->waitFor(s_.metadataDelay)) return;
    const std::string id(path.substr(std::string_view("/metadata/").size()));
    w.header().set("Content-Type", "application/json");
    (void)w.write(R"({"metadata":{"identifier":")" + id + R"(","title":"Soak Item )" + id +
                  R"(","emulator":"nes","emulator_ext":"nes","collection":["softwarelibrary"],)"
                  R"("description":"A long-running item."},"files":[)"
                  R"({"name":"game.nes","format":"Unknown","size":"262144"})" +
                  files_ + "]}");
  }

  const settings& s_;
  std::string files_;
  std::atomic<int64_t> searches_{0}, metadata_{0};
  FakeServer server_;
};

class prowlarrFake {
 public:
  prowlarrFake(const settings& s) : s_(s) {
    server_.reply("/api/v1/indexer", 200, R"([{"id":1,"enable":true},{"id":2,"enable":true}])");
    server_.reply("/api/v1/indexerstats", 200,
                  R"({"indexers":[{"indexerId":1,"averageResponseTime":100},{"indexerId":2,"averageResponseTime":9000}]})");
    server_.reply("/api/v1/health", 200, "[]");
    server_.handle("/api/v1/search", [this](http::ResponseWriter& w, http::Request& r) {
      ++searches_;
      if (r.ctx->waitFor(s_.indexerDelay)) return;
      const std::string query = url::firstValue(r.query(), "query");
      std::string out = "[";
      for (int i = 0; i < 20; ++i) {
        if (i) out += ",";
        out += fmt::format(R"({{"guid":"g{}-{}","title":"{}.{}.2001.1080p.WEB.x264-GRP","protocol":"torrent",)"
                           R"("indexer":"Ix","indexerId":1,"size":{},"seeders":{},"infoHash":"{:040x}",)"
                           R"("categories":[{{"id":2000}}]}})",
                           std::hash<std::string>{}(query), i, query, i, 1000000 * (i + 1), 100 - i,
                           std::hash<std::string>{}(query) + static_cast<size_t>(i));
      }
      w.header().set("Content-Type", "application/json");
      (void)w.write(out + "]");
    });
  }
  std::string url() const { return server_.url(); }
  int64_t searches() const { return searches_; }
  void forget() { server_.clearRequests(); }

 private:
  const settings& s_;
  std::atomic<int64_t> searches_{0};
  FakeServer server_;
};

// Every TMDB path hangs: the server must never wait on it in a request.
// With -tmdb-hang 0 it answers at once, finding nothing, so a flood of
// searches shows how many calls a second the server makes.
class tmdbFake {
 public:
  tmdbFake(const settings& s) : s_(s) {
    server_.fallback([this](http::ResponseWriter& w, http::Request& r) {
      count();
      if (s_.tmdbHang <= std::chrono::nanoseconds::zero()) {
        w.header().set("Content-Type", "application/json");
        (void)w.write(R"({"results":[],"genres":[]})");
        return;
      }
      r.ctx->waitFor(s_.tmdbHang);
      w.writeHeader(504);
    });
  }
  std::string url() const { return server_.url(); }
  int64_t calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The most calls that began within one whole second of the run.
  int64_t peakPerSecond() const {
    std::lock_guard lock(mu_);
    return peak_;
  }
  void forget() { server_.clearRequests(); }

 private:
  void count() {
    const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count();
    std::lock_guard lock(mu_);
    ++calls_;
    if (second != second_) {
      second_ = second;
      inSecond_ = 0;
    }
    peak_ = std::max(peak_, ++inSecond_);
  }

  const settings& s_;
  const Clock::time_point started_ = Clock::now();
  mutable std::mutex mu_;
  int64_t calls_ = 0, second_ = -1, inSecond_ = 0, peak_ = 0;
  FakeServer server_;
};

// ---- the clients ----

// Straight to loopback whatever proxy the environment names, and never
// longer than the slowest fake would keep a request.
http::ClientOptions clientOptions() {
  http::ClientOptions o;
  o.timeout = 30s;
  o.proxy = http::ProxyMode::None;
  return o;
}

struct target {
  kind k;
  std::string path;
};

class driver {
 public:
  driver(const settings& s, const std::array<int, kKinds>& shares, std::string base,
         std::vector<std::string> rowPaths)
      : s_(s),
        shares_(shares),
        totalShare_(std::accumulate(shares.begin(), shares.end(), 0)),
        base_(std::move(base)),
        rowPaths_(std::move(rowPaths)),
        stop_(Context::withCancel(Context::background())) {}

  void run() {
    const auto end = Clock::now() + std::chrono::seconds(s_.seconds);
    std::vector<std::thread> clients;
    for (int i = 0; i < s_.clients; ++i) {
      clients.emplace_back([this, i] { client(static_cast<unsigned>(i)); });
    }
    while (Clock::now() < end && issued_.load() < s_.requests) std::this_thread::sleep_for(50ms);
    // Requests still waiting on a slow fake are cut, not counted as answers.
    stopping_ = true;
    stop_->cancel();
    for (auto& t : clients) t.join();
  }

  const ledger& book() const { return book_; }
  int64_t issued() const { return issued_; }

 private:
  bool take() { return !stopping_ && issued_.fetch_add(1) < s_.requests; }

  kind roll(std::mt19937& rng) const {
    int left = static_cast<int>(rng() % static_cast<unsigned>(totalShare_));
    for (int k = 0; k < kKinds; ++k) {
      left -= shares_[k];
      if (left < 0) return static_cast<kind>(k);
    }
    return kCategories;
  }

  target pick(std::mt19937& rng) {
    const kind k = roll(rng);
    const int item = static_cast<int>(rng() % static_cast<unsigned>(s_.items));
    switch (k) {
      case kSearch: {
        int64_t n = queries_.fetch_add(1);
        if (s_.flood) return {kSearch, "/api/search?q=" + url::queryEscape(fmt::format("zq{:07} film", n))};
        // Mostly new queries; one in five repeats a recent one.
        if (rng() % 5 == 0 && n > 10) n -= 1 + static_cast<int64_t>(rng() % 10);
        return {kSearch, "/api/search?q=" + url::queryEscape(fmt::format("soak film {}", n))};
      }
      case kPlay:
        return {kPlay, "/api/play/archive?id=soak-item-" + std::to_string(item)};
      case kPages:
        return {kPages, "/api/pages?id=soak-item-" + std::to_string(item)};
      case kDiscover:
        return {kDiscover, "/api/discover"};
      case kRows:
        if (!rowPaths_.empty()) {
          const std::string& path = rowPaths_[rng() % rowPaths_.size()];
          return {kRows, "/api/rows?path=" + url::queryEscape(path) + "&page=" + std::to_string(1 + rng() % 3)};
        }
        [[fallthrough]];
      default:
        return {kCategories, "/api/categories"};
    }
  }

  // One request; the body when it was answered.
  std::optional<std::string> fetch(http::HttpClient& client, kind k, const std::string& path) {
    const auto start = Clock::now();
    auto resp = client.get(stop_, base_ + path, {}, tq::testing::kTestBodyLimit);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!resp) {
      book_.add(k, 0, stop_->done(), ms);
      return std::nullopt;
    }
    book_.add(k, resp->status, false, ms);
    return std::move(resp->body);
  }

  void client(unsigned seed) {
    std::mt19937 rng(seed * 7919u + 17u);
    http::HttpClient client(clientOptions());
    while (take()) {
      target t = pick(rng);
      auto body = fetch(client, t.k, t.path);
      if (t.k != kSearch || !body || s_.flood) continue;
      // A visitor polls the job a few times, as the page does.
      const std::string job = jobOf(*body);
      for (int poll = 0; poll < 3 && !job.empty() && take(); ++poll) {
        if (stop_->waitFor(400ms)) break;
        auto update = fetch(client, kUpdates, "/api/search/updates?job=" + job);
        if (!update || update->find("\"complete\":true") != std::string::npos) break;
      }
    }
  }

  static std::string jobOf(const std::string& body) {
    const std::string key = "\"job\":\"";
    const size_t at = body.find(key);
    if (at == std::string::npos) return {};
    const size_t end = body.find('"', at + key.size());
    return end == std::string::npos ? std::string() : body.substr(at + key.size(), end - at - key.size());
  }

  const settings& s_;
  const std::array<int, kKinds> shares_;
  const int totalShare_;
  const std::string base_;
  const std::vector<std::string> rowPaths_;
  ContextPtr stop_;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> issued_{0}, queries_{0};
  ledger book_;
};

// The category paths of the browse tree, for the rows requests.
std::vector<std::string> rowPathsOf(const std::string& tree) {
  std::vector<std::string> out;
  const std::string key = "\"path\":\"";
  for (size_t at = tree.find(key); at != std::string::npos; at = tree.find(key, at + 1)) {
    const size_t end = tree.find('"', at + key.size());
    if (end == std::string::npos) break;
    out.push_back(tree.substr(at + key.size(), end - at - key.size()));
  }
  return out;
}

// ---- the sampler ----

class sampler {
 public:
  explicit sampler(pid_t pid) : pid_(pid) {}

  sample take() {
    sample s = e2e::procFigures(pid_);
    std::lock_guard lock(mu_);
    if (s.alive) {
      peak_.rssKiB = std::max(peak_.rssKiB, s.rssKiB);
      peak_.hwmKiB = std::max(peak_.hwmKiB, s.hwmKiB);
      peak_.threads = std::max(peak_.threads, s.threads);
      peak_.fds = std::max(peak_.fds, s.fds);
    } else {
      died_ = true;
    }
    return s;
  }
  sample peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }
  bool died() const {
    std::lock_guard lock(mu_);
    return died_;
  }

 private:
  const pid_t pid_;
  mutable std::mutex mu_;
  sample peak_;
  bool died_ = false;
};

void printRow(double t, int64_t done, const sample& s) {
  std::printf("  %6.0f s %8lld requests  RSS %10s  HWM %10s  threads %4d  fds %4d\n", t,
              static_cast<long long>(done), mib(s.rssKiB).c_str(), mib(s.hwmKiB).c_str(), s.threads, s.fds);
  std::fflush(stdout);
}

int soak(const settings& s) {
  std::array<int, kKinds> shares{};
  if (s.flood) shares[kSearch] = 1;
  else if (!parseMix(s.mix, shares)) {
    std::fprintf(stderr, "soak: -mix %s: want KIND:SHARE,... with kinds search, play, pages, discover, categories, rows\n",
                 s.mix.c_str());
    return 2;
  }
  archiveFake archive(s);
  prowlarrFake prowlarr(s);
  tmdbFake tmdb(s);

  e2e::TempDir dir("tq-soak");
  e2e::Child child;
  const std::string addr = e2e::startSearchProgram(
      s.binary, child, dir,
      {"PROWLARR_API_KEY=soak", "TMDB_API_KEY=soak", "TQ_TMDB_BASE=" + tmdb.url(),
       "TQ_ARCHIVE_BASE=" + archive.url() + "/"},
      {"-prowlarr", prowlarr.url() + "/"});
  if (addr.empty()) {
    std::fprintf(stderr, "soak: %s did not start\n%s", s.binary.c_str(), child.log().c_str());
    return 1;
  }
  const std::string base = "http://" + addr;
  const pid_t pid = child.pid();

  // The browse tree fills from the start-up counts; its paths feed the rows.
  http::HttpClient probe(clientOptions());
  std::vector<std::string> paths;
  for (auto until = Clock::now() + 20s; paths.empty() && Clock::now() < until; std::this_thread::sleep_for(200ms)) {
    if (auto tree = probe.get(Context::background(), base + "/api/categories", {}, tq::testing::kTestBodyLimit); tree && tree->status == 200) {
      paths = rowPathsOf(tree->body);
    }
  }
  std::this_thread::sleep_for(1s);

  sampler watch(pid);
  const sample before = watch.take();
  std::printf("soak: %s (pid %d) on %s, %d s or %lld requests, %d clients, mix %s\n", s.binary.c_str(), pid,
              addr.c_str(), s.seconds, static_cast<long long>(s.requests), s.clients,
              s.flood ? "new searches only, never polled" : s.mix.c_str());
  std::printf("fakes: indexer %lld ms, archive search %lld ms, item metadata %lld ms with %d files, TMDB hangs %lld s; "
              "%d item identifiers, %zu browse paths\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(s.indexerDelay).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(s.archiveDelay).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(s.metadataDelay).count()),
              s.files, static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(s.tmdbHang).count()),
              s.items, paths.size());
  printRow(0, 0, before);

  driver load(s, shares, base, paths);
  std::atomic<bool> running{true};
  const auto started = Clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  std::thread ticker([&] {
    auto next = started + s.every;
    while (running) {
      const sample now = watch.take();
      if (Clock::now() >= next) {
        printRow(seconds(), load.book().done(), now);
        next += s.every;
        archive.forget();
        prowlarr.forget();
        tmdb.forget();
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  load.run();
  const double loadSeconds = seconds();
  const sample atEnd = watch.take();
  printRow(loadSeconds, load.book().done(), atEnd);

  // The cool-down: what stays once nothing asks.
  const auto cooled = Clock::now() + s.cooldown;
  while (Clock::now() < cooled && !watch.died()) std::this_thread::sleep_for(200ms);
  running = false;
  ticker.join();
  const sample after = watch.take();
  printRow(seconds(), load.book().done(), after);

  std::printf("\nrequests in %.1f s: %lld answered, %lld issued\n", loadSeconds,
              static_cast<long long>(load.book().done()), static_cast<long long>(load.issued()));
  std::printf("  %-10s %7s %7s %5s %5s %7s %5s %9s %9s\n", "kind", "done", "2xx/3xx", "4xx", "5xx", "failed", "cut",
              "mean ms", "max ms");
  int64_t failed = 0, errors5xx = 0;
  const auto tallies = load.book().all();
  for (int k = 0; k < kKinds; ++k) {
    const tally& t = tallies[static_cast<size_t>(k)];
    failed += t.failed;
    errors5xx += t.server5xx;
    std::printf("  %-10s %7lld %7lld %5lld %5lld %7lld %5lld %9.0f %9.0f\n", kKindNames[k],
                static_cast<long long>(t.done), static_cast<long long>(t.ok), static_cast<long long>(t.client4xx),
                static_cast<long long>(t.server5xx), static_cast<long long>(t.failed), static_cast<long long>(t.cut),
                t.done ? t.totalMs / static_cast<double>(t.done) : 0.0, t.maxMs);
  }
  std::printf("fakes saw: %lld indexer searches, %lld archive searches, %lld item metadata reads, %lld TMDB calls "
              "(at most %lld in one second)\n",
              static_cast<long long>(prowlarr.searches()), static_cast<long long>(archive.searches()),
              static_cast<long long>(archive.metadataReads()), static_cast<long long>(tmdb.calls()),
              static_cast<long long>(tmdb.peakPerSecond()));
  // The result cache's entries say whether the memory follows the queries.
  std::string cached = "?";
  if (auto health = probe.get(Context::background(), base + "/api/health", {}, tq::testing::kTestBodyLimit); health && health->status == 200) {
    const std::string key = "\"cachedQueries\":";
    if (const size_t at = health->body.find(key); at != std::string::npos) {
      cached = health->body.substr(at + key.size(), health->body.find_first_of(",}", at) - at - key.size());
    }
  }
  std::printf("server: %s entries in the result cache after rest\n", cached.c_str());
  const sample peak = watch.peak();
  std::printf("server: RSS %s at start, peak %s (VmHWM %s), %s at the end of the load, %s after %.0f s of rest\n",
              mib(before.rssKiB).c_str(), mib(peak.rssKiB).c_str(), mib(std::max(peak.hwmKiB, after.hwmKiB)).c_str(),
              mib(atEnd.rssKiB).c_str(), mib(after.rssKiB).c_str(),
              std::chrono::duration<double>(s.cooldown).count());
  std::printf("server: threads %d at start, peak %d, %d at the end of the load, %d after rest\n", before.threads,
              peak.threads, atEnd.threads, after.threads);
  std::printf("server: open descriptors %d at start, peak %d, %d after rest\n", before.fds, peak.fds, after.fds);
  std::printf("errors: %lld transport failures, %lld server errors (5xx)\n", static_cast<long long>(failed),
              static_cast<long long>(errors5xx));
  if (watch.died()) {
    std::fprintf(stderr, "soak: the server exited during the run\n%s", child.log().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tq::soak

int main(int argc, char** argv) {
  tq::soak::settings s;
  tq::FlagSet fs(argv[0]);
  fs.stringVar(&s.binary, "binary", s.binary, "the tq-search `program` to soak");
  fs.intVar(&s.seconds, "seconds", s.seconds, "how long the load runs");
  fs.int64Var(&s.requests, "requests", s.requests, "the most requests sent");
  fs.intVar(&s.clients, "clients", s.clients, "clients sending requests side by side");
  fs.durationVar(&s.cooldown, "cooldown", s.cooldown, "how long the server is watched after the load");
  fs.durationVar(&s.every, "every", s.every, "time between the timeline's rows");
  fs.durationVar(&s.indexerDelay, "indexer-delay", s.indexerDelay, "how long each indexer search takes");
  fs.durationVar(&s.archiveDelay, "archive-delay", s.archiveDelay, "how long each archive listing takes");
  fs.durationVar(&s.metadataDelay, "metadata-delay", s.metadataDelay, "how long each item metadata read takes");
  fs.durationVar(&s.tmdbHang, "tmdb-hang", s.tmdbHang, "how long TMDB keeps every request waiting (0: answers at once)");
  fs.intVar(&s.files, "files", s.files, "files listed by each archive item");
  fs.intVar(&s.items, "items", s.items, "distinct archive items played");
  fs.stringVar(&s.mix, "mix", s.mix, "shares of the request kinds, as `KIND:SHARE,...`");
  fs.boolVar(&s.flood, "flood", s.flood, "only new searches, none repeated and no job polled (-mix is ignored)");
  fs.boolVar(&s.archiveFail, "archive-fail", s.archiveFail, "every archive listing fails, so nothing is cached");
  if (int rc = fs.parse(argc, argv); rc != 0) return rc;
  if (s.seconds < 1 || s.requests < 1 || s.clients < 1 || s.items < 1 || s.files < 0) {
    std::fprintf(stderr, "soak: -seconds, -requests, -clients and -items must be positive\n");
    return 2;
  }
  return tq::soak::soak(s);
}
