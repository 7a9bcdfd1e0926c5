// What many clients, or the many addresses of one holder, can make the real
// tq-search and tq-bridge hold or spend at once, measured from outside: the
// yt-dlp processes alive at once when resolves and media streams from a mix
// of clients all want one; the RSS 24 resolves of a 6 MiB yt-dlp output by 3
// clients add (over its rest, at the peak and after), how many answers are
// whole and the answer alone, and how long they take; the link probes and
// the bridge fetch slots one IPv6 /64 holds when each request comes from an
// address of its own; and the identity-provider calls unknown bearer tokens
// on the channel routes cost. Clients are named by X-Forwarded-For from
// loopback, which both programs honour from there alone.
//
// yt-dlp is a small script that notes its start, waits until the bench lets
// it go and prints a page description (or a few media bytes); the processes
// alive at once are counted from /proc. The bridge refuses private origins,
// so the whole run happens inside a network namespace of its own (root
// needed), with lo up and the public-looking 192.88.99.1 (the bridge's
// origin) and 192.88.99.2 (the media host, which refuses every direct fetch,
// so a stream falls back to yt-dlp) on it; nothing leaves the namespace.
// A table of the figures, each beside its bar, goes to standard output.
//
// The programs are those built beside this one, or the builds -search and
// -bridge name (another commit's, say).
//
//   client_bounds [-search BINARY] [-bridge BINARY] [-clients 16] [-resolves 6] [-streams 24] [-big-mib 6]
//                 [-big-resolves 24] [-big-clients 3] [-addresses 120] [-tokens 20000] [-connections 12]
//                 [-only ytdlp|memory|probes|slots|bearer]
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench_report.h"
#include "proc_watch.h"
#include "read_burst.h"
#include "platform/http/server.h"
#include "platform/json/value.h"
#include "platform/sys/flags.h"
#include "platform/testing/fake_server.h"
#include "platform/url/escape.h"
#include "public_origin.h"
#include "raw_requests.h"
#include "search_child.h"

namespace tq::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::procFigures;
using http::testclient::RawConn;
using http::testclient::RawResponse;

constexpr const char* kOriginIp = "192.88.99.1";  // the bridge's origin
constexpr const char* kMediaIp = "192.88.99.2";   // the media host of the resolved formats
constexpr int kYtdlpBar = 8;

struct settings {
  std::string search = TQ_SEARCH_BIN;  // the programs measured
  std::string bridge = TQ_BRIDGE_BIN;
  int clients = 16;      // resolving clients in the yt-dlp mix, half IPv4, half IPv6 /64s
  int resolves = 6;      // resolves each of them sends at once (within its allowance of 8)
  int streams = 24;      // media requests in the mix, 3 a client (the stream gate's share)
  int bigMiB = 6;        // size of the yt-dlp output in the memory case
  int bigResolves = 24;  // resolves of it (8 a client: each within its allowance at once)
  int bigClients = 3;    // by this many clients
  int addresses = 120;   // addresses of one /64
  int tokens = 20000;    // unknown bearer tokens
  int connections = 12;  // kept-alive connections sending them
  std::string only;      // one case by name, or "" for all
};

struct row {
  std::string program, what, answer, figure, bar;
};

bool enterNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return std::system(fmt::format("ip link set lo up && ip addr add {}/32 dev lo && ip addr add {}/32 dev lo",
                                 kOriginIp, kMediaIp)
                         .c_str()) == 0;
}

// An answer; none, at once, on a connection that never opened (the server is gone).
RawResponse answerOf(RawConn& c, int waitMs = 60000, int restWaitMs = 10000) {
  return c.ok() ? e2e::answerOf(c, waitMs, restWaitMs) : RawResponse{};
}

// Whether a bar is met; `gone` is the note of a server that exited, whose
// figures then measure nothing.
std::string verdict(bool met, const std::string& gone = "") {
  if (!gone.empty()) return "not measured";
  return met ? "met" : "NOT MET";
}

uint16_t portOf(const std::string& addr) { return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))); }

std::string get(std::string_view target, std::string_view client, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: {}\r\n{}\r\n", target, client, extra);
}

std::string resolveOf(const std::string& link) { return "/api/link/resolve?u=" + url::queryEscape(link); }

// ---- the fake yt-dlp ----

// A file of /proc, or "" once its process has gone (a read then fails).
std::string readProc(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// A script in `dir` that answers --version at once; any other run appends
// "start" to its log, waits until the bench lets it go, prints its answer
// (answer.json when there is one, else a one-format page of the address it
// was given, whose format lives at the media host) or, for a stream, a few
// bytes, and appends "end".
class fakeYtdlp {
 public:
  explicit fakeYtdlp(const e2e::TempDir& dir) : dir_(dir.path()), path_(dir.path() + "/fake-yt-dlp") {
    std::ofstream(path_) << fmt::format(R"SH(#!/bin/sh
d='{0}'
for last; do :; done
case " $* " in *" --version "*) echo 2026.01.01; exit 0;; esac
echo start >> "$d/log"
while [ ! -e "$d/go" ]; do sleep 0.01; done
case " $* " in
  *" --dump-single-json "*)
    if [ -e "$d/answer.json" ]; then cat "$d/answer.json"
    else echo '{{"id":"v","title":"Held","extractor":"generic","duration":10,"webpage_url":"'"$last"'","formats":[{{"format_id":"f","ext":"mp4","url":"http://{1}/clip.mp4","vcodec":"avc1.4d401f","acodec":"mp4a.40.2","width":640,"height":360,"protocol":"http","filesize":1000}}]}}'
    fi;;
  *) echo media-bytes;;
esac
echo end >> "$d/log"
)SH",
                                        dir_, kMediaIp);
    ::chmod(path_.c_str(), 0755);
    release();
  }
  const std::string& path() const { return path_; }
  void hold() { std::remove((dir_ + "/go").c_str()); }
  void release() { std::ofstream(dir_ + "/go") << ""; }
  void answerWith(const std::string& json) { std::ofstream(dir_ + "/answer.json") << json; }
  // Runs started so far (the version runs not counted).
  int starts() const {
    std::ifstream log(dir_ + "/log");
    std::string line;
    int n = 0;
    while (std::getline(log, line)) n += line == "start";
    return n;
  }
  // This script's processes alive now: children of `parent` running it.
  int alive(pid_t parent) const {
    int n = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return -1;
    while (dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const std::string base = std::string("/proc/") + e->d_name;
      const std::string text = readProc(base + "/stat");
      // "PID (COMM) STATE PPID ...": COMM may hold spaces, so read after its ')'.
      const size_t close = text.rfind(')');
      if (close == std::string::npos || close + 4 > text.size()) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent || state == 'Z') {
        continue;
      }
      const std::string args = readProc(base + "/cmdline");
      // "/bin/sh\0SCRIPT\0...": the kernel runs the script through its interpreter.
      const size_t first = args.find('\0');
      if (first != std::string::npos && args.compare(first + 1, path_.size() + 1, path_ + '\0') == 0) ++n;
    }
    ::closedir(proc);
    return n;
  }

 private:
  std::string dir_, path_;
};

// The most runs of the fake alive at once, sampled every 2 ms.
class runWatch {
 public:
  runWatch(const fakeYtdlp& fake, pid_t server) : thread_([this, &fake, server] {
    while (!stop_) {
      peak_ = std::max(peak_.load(), fake.alive(server));
      std::this_thread::sleep_for(2ms);
    }
  }) {}
  ~runWatch() { end(); }
  void end() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int peak() const { return peak_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  std::thread thread_;
};

// Waits until the fake has started at least `least` runs and no new one has
// started for `quiet`, or `limit` has passed; the starts then.
int settledStarts(const fakeYtdlp& fake, int least, std::chrono::milliseconds quiet, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  int seen = fake.starts();
  auto since = Clock::now();
  while (Clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    const int now = fake.starts();
    if (now != seen) {
      seen = now;
      since = Clock::now();
    } else if (seen >= least && Clock::now() - since >= quiet) {
      break;
    }
  }
  return seen;
}

// The media host: every direct fetch is refused, as a host that wants its own
// page's cookies does, so the media route falls back to yt-dlp.
void refuseFetch(http::ResponseWriter& w, http::Request&) {
  w.writeHeader(403);
  (void)w.write("forbidden\n");
}

// The tq-search `binary` as a child.
struct searchServer {
  explicit searchServer(std::string binary) : binary(std::move(binary)) {}
  std::string binary;
  e2e::TempDir dir{"tq-client-bounds"};
  e2e::Child child;
  std::string addr;
  // With yt-dlp played by `ytdlp` and its process bound at its default.
  bool start(const std::string& ytdlp, const std::vector<std::string>& env = {}) {
    std::vector<std::string> vars = {"LINK_YTDLP_RUNS="};
    vars.insert(vars.end(), env.begin(), env.end());
    addr = e2e::startSearchProgram(binary, child, dir, vars, {"-ytdlp", ytdlp});
    if (addr.empty()) std::fprintf(stderr, "client_bounds: tq-search did not start:\n%s\n", child.log().c_str());
    return !addr.empty();
  }
  uint16_t port() const { return portOf(addr); }
  pid_t pid() const { return child.pid(); }
  // "" while the server runs; else a note for the figures, its log shown.
  std::string gone() const {
    if (procFigures(pid()).alive) return "";
    std::fprintf(stderr, "client_bounds: tq-search exited during the run:\n%s\n", child.log().c_str());
    return " (tq-search EXITED during the run)";
  }
};

// The media address of the first format of a resolve answer, or "".
std::string firstMedia(const std::string& body) {
  auto v = json::parseWhole(body);
  if (!v) return "";
  const json::Value* formats = v->find("formats");
  if (formats == nullptr || formats->items().empty()) return "";
  const json::Value* media = formats->items().front().find("media");
  return media != nullptr && media->isString() ? media->str() : "";
}

// Resolves from a mix of IPv4 clients and IPv6 /64s, each within its
// allowance, and media streams that fall back to yt-dlp, all sent while
// every yt-dlp run is held: the most processes alive at once.
void ytdlpMix(const settings& s, std::vector<row>& rows) {
  e2e::PublicOrigin host(std::string(kMediaIp) + ":80", refuseFetch);
  searchServer srv(s.search);
  e2e::TempDir fakeDir("tq-client-bounds-ytdlp");
  fakeYtdlp fake(fakeDir);
  if (!host.ok() || !srv.start(fake.path())) return;

  // A media address to stream, from one resolve while the fake answers at once.
  RawConn first(srv.port());
  (void)first.send(get(resolveOf(fmt::format("http://{}/watch/first", kMediaIp)), "192.0.2.200"));
  const RawResponse answer = answerOf(first);
  const std::string media = firstMedia(answer.body);
  if (answer.status != 200 || media.empty()) {
    std::fprintf(stderr, "client_bounds: the first resolve gave %d: %s\n%s\n", answer.status, answer.body.c_str(),
                 srv.child.log().c_str());
    return;
  }
  const int before = fake.starts();

  fake.hold();
  runWatch watch(fake, srv.pid());
  std::vector<RawConn> resolves, streams;
  for (int c = 0; c < s.clients; ++c) {
    const std::string client = c % 2 == 0 ? fmt::format("198.51.100.{}", c + 1) : fmt::format("2001:db8:{:x}::1", c);
    for (int k = 0; k < s.resolves; ++k) {
      resolves.emplace_back(srv.port());
      (void)resolves.back().send(get(resolveOf(fmt::format("http://{}/watch/{}-{}", kMediaIp, c, k)), client));
    }
  }
  for (int i = 0; i < s.streams; ++i) {
    streams.emplace_back(srv.port());
    (void)streams.back().send(get(media, fmt::format("203.0.113.{}", i / 3 + 1)));
  }
  const int wanted = static_cast<int>(resolves.size() + streams.size());
  const int startedHeld = settledStarts(fake, std::min(wanted, kYtdlpBar), 3000ms, 60s) - before;
  const int heldPeak = watch.peak();
  fake.release();
  std::vector<int> resolveStatuses, streamStatuses;
  for (auto& c : resolves) resolveStatuses.push_back(answerOf(c).status);
  for (auto& c : streams) streamStatuses.push_back(answerOf(c).status);
  watch.end();
  const std::string gone = srv.gone();
  rows.push_back(row{
      "tq-search",
      fmt::format("{} resolves from {} clients (IPv4 and /64s) and {} media streams via yt-dlp, all at once",
                  resolves.size(), s.clients, streams.size()),
      "resolves " + tally(resolveStatuses) + "; streams " + tally(streamStatuses),
      fmt::format("peak {} yt-dlp alive at once ({} while held, {} started while held, {} runs in all){}",
                  watch.peak(), heldPeak, startedHeld, fake.starts() - before, gone),
      fmt::format("<= {} at once: {}", kYtdlpBar, verdict(watch.peak() <= kYtdlpBar, gone))});
}

// ---- the memory of large link answers ----

// A yt-dlp page description of at least `mib` MiB: formats as a video site
// gives them, each with a long signed address and the headers to fetch it
// with, silent pictures and sound tracks alternating (so they are paired).
std::string bigDescription(int mib) {
  const std::string sig(1200, 'S');
  std::string out =
      R"({"id":"big","title":"A large page","extractor":"youtube","duration":600,)"
      R"("webpage_url":"https://www.youtube.com/watch?v=big","formats":[)";
  const size_t want = static_cast<size_t>(mib) << 20;
  for (int i = 0; out.size() < want; ++i) {
    if (i) out += ",";
    const bool audio = i % 2 == 1;
    out += fmt::format(
        R"({{"format_id":"{}-{}","ext":"{}","url":"https://{}/videoplayback?expire=1999999999&ei=abc{}&ip=192.88.99.9)"
        R"(&id=o-big&itag={}&source=youtube&requiressl=yes&mime={}&sig={}&n={}",)"
        R"("width":{},"height":{},"fps":30,"vcodec":"{}","acodec":"{}","filesize":{},"tbr":{},"protocol":"https",)"
        R"("format_note":"{}","http_headers":{{"User-Agent":"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 )"
        R"((KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36","Accept":"text/html,application/xhtml+xml,)"
        R"(application/xml;q=0.9,*/*;q=0.8","Accept-Language":"en-us,en;q=0.5","Sec-Fetch-Mode":"navigate",)"
        R"("Referer":"https://www.youtube.com/watch?v=big"}}}})",
        audio ? 140 : 137, i, audio ? "m4a" : "mp4", kMediaIp, i, audio ? 140 : 137,
        audio ? "audio%2Fmp4" : "video%2Fmp4", sig, i, audio ? 0 : 1920, audio ? 0 : 1080,
        audio ? "none" : "avc1.640028", audio ? "mp4a.40.2" : "none", 100000000 + i, audio ? 129 : 4000,
        audio ? "medium" : "1080p");
  }
  return out + "]}";
}

// A resolve answer without what differs from one resolve of the page to
// the next: the page asked for (its source) and the tokens of its signed
// media addresses (they carry their expiry and that page).
std::string resolveShape(std::string body) {
  auto blank = [&body](std::string_view mark, size_t at) {
    at += mark.size();
    body.erase(at, body.find('"', at) - at);
    return at;
  };
  constexpr std::string_view source = "\"source\":\"", media = "/api/link/media?t=";
  if (const size_t at = body.find(source); at != std::string::npos) blank(source, at);
  for (size_t at = body.find(media); at != std::string::npos; at = body.find(media, at)) at = blank(media, at);
  return body;
}

// The resolve of the large description at page `n`, from `address`.
std::string bigResolve(const std::string& n, const std::string& address) {
  // A literal address: the namespace has no name server.
  return get(resolveOf(fmt::format("https://{}/watch?v=big{}", kMediaIp, n)), address);
}

// `resolves` distinct resolves of the large description by `clients`
// clients side by side, each client sending all of its resolves at once or
// one after another, and a refused one again once its Retry-After has
// passed; every answer read as it comes, on a thread of its own, and judged
// against a resolve made alone before (by its shape: source and media
// tokens aside). The RSS at
// rest, its growth at the peak and after, and the wall time.
void largeAnswers(const settings& s, bool atOnce, std::vector<row>& rows) {
  searchServer srv(s.search);
  e2e::TempDir fakeDir("tq-client-bounds-big");
  fakeYtdlp fake(fakeDir);
  const std::string description = bigDescription(s.bigMiB);
  fake.answerWith(description);
  if (!srv.start(fake.path())) return;
  std::string alone;
  {
    RawConn probe(srv.port());
    (void)probe.send(bigResolve("alone", "192.0.2.250"));
    alone = resolveShape(answerOf(probe, 120000, 120000).body);
  }
  std::this_thread::sleep_for(1s);
  procWatch watch(srv.pid());

  std::mutex mu;
  answerCounts answers;
  size_t largest = 0;
  int refused = 0;
  std::string first;  // the first answer that was not a page, for the log
  std::atomic<int> next{0};
  auto client = [&](int c, int count) {
    const std::string address = fmt::format("198.51.100.{}", 100 + c);
    for (int left = count; left > 0;) {
      const int batchSize = atOnce ? left : 1;
      std::vector<std::thread> batch;
      std::atomic<int> limited{0};
      for (int k = 0; k < batchSize; ++k) {
        batch.emplace_back([&, k] {
          RawConn conn(srv.port());
          (void)conn.send(bigResolve(std::to_string(next++), address));
          // A loaded server may pause long within an answer: it is still whole.
          const RawResponse r = answerOf(conn, 120000, 120000);
          const bool same = r.status == 200 && r.complete && resolveShape(r.body) == alone;
          std::lock_guard lock(mu);
          if (r.status != 200 && r.status != 429 && first.empty()) first = r.body;
          if (r.status == 429) {
            ++limited;
            ++refused;
            return;
          }
          answers.add(r, same);
          largest = std::max(largest, r.body.size());
        });
        (void)k;
      }
      for (auto& t : batch) t.join();
      left -= batchSize - limited;
      if (limited > 0) std::this_thread::sleep_for(21s);  // the answer's Retry-After is 20 s
    }
  };
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < s.bigClients; ++c) {
    const int count = s.bigResolves / s.bigClients + (c < s.bigResolves % s.bigClients ? 1 : 0);
    clients.emplace_back(client, c, count);
  }
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(3s);
  const int64_t after = procFigures(srv.pid()).rssKiB;
  watch.end();
  if (!first.empty()) std::fprintf(stderr, "client_bounds: a large resolve answered %s\n", first.c_str());
  const double grown = static_cast<double>(watch.peakRssKiB() - watch.restRssKiB()) / 1024.0;
  const std::string gone = srv.gone();
  rows.push_back(row{
      "tq-search",
      fmt::format("{} resolves of a {:.1f} MiB yt-dlp output by {} client{}, {} ({} refused first, sent again later)",
                  answers.total(), static_cast<double>(description.size()) / 1048576.0, s.bigClients,
                  s.bigClients == 1 ? "" : "s",
                  atOnce ? "each sending all at once" : "each one after another", refused),
      answers.text(),
      fmt::format("{} (answers up to {:.1f} MiB); all read after {:.1f} s{}",
                  memoryText(watch.restRssKiB(), watch.peakRssKiB(), after, 3),
                  static_cast<double>(largest) / 1048576.0, seconds, gone),
      fmt::format("<= 256 MiB growth: {}", verdict(grown <= 256.0, gone))});
}

void largeAnswers(const settings& s, std::vector<row>& rows) {
  largeAnswers(s, false, rows);
  largeAnswers(s, true, rows);
}

// ---- one /64 ----

// One resolve from each of `addresses` addresses of one /64, every yt-dlp
// run held: how many the server lets in (the rest are refused at once) and
// how many probes run.
void linkProbesOf64(const settings& s, std::vector<row>& rows) {
  searchServer srv(s.search);
  e2e::TempDir fakeDir("tq-client-bounds-64");
  fakeYtdlp fake(fakeDir);
  if (!srv.start(fake.path())) return;
  fake.hold();
  runWatch watch(fake, srv.pid());
  std::vector<RawConn> conns;
  for (int i = 0; i < s.addresses; ++i) {
    conns.emplace_back(srv.port());
    (void)conns.back().send(
        get(resolveOf(fmt::format("http://{}/watch/v64-{}", kMediaIp, i)), fmt::format("3fff:0:0:64::{:x}", i + 1)));
  }
  // Refusals come at once; what was let in waits for its run.
  std::vector<int> statuses(conns.size(), 0);
  for (size_t i = 0; i < conns.size(); ++i) {
    pollfd p{conns[i].fd(), POLLIN, 0};
    if (::poll(&p, 1, i == 0 ? 2000 : 200) > 0) statuses[i] = answerOf(conns[i]).status;
  }
  const int started = settledStarts(fake, 1, 3000ms, 30s);
  const int held = watch.peak();
  const int admitted = static_cast<int>(std::count(statuses.begin(), statuses.end(), 0));
  fake.release();
  for (size_t i = 0; i < conns.size(); ++i) {
    if (statuses[i] == 0) statuses[i] = answerOf(conns[i]).status;
  }
  watch.end();
  const std::string gone = srv.gone();
  rows.push_back(row{"tq-search",
                     fmt::format("{} resolves, one from each of {} addresses of one /64, yt-dlp held", s.addresses,
                                 s.addresses),
                     tally(statuses),
                     fmt::format("{} let in ({} probes started, peak {} alive at once){}", admitted, started, held,
                                 gone),
                     fmt::format("<= 8 probes: {}", verdict(admitted <= 8 && started <= 8, gone))});
}

// An origin at the public-looking address that keeps every request waiting
// until it is let go: the most it held at once.
class holdingOrigin {
 public:
  holdingOrigin() : server_(std::string(kOriginIp) + ":0", [this](http::ResponseWriter& w, http::Request& r) {
    {
      std::unique_lock lock(mu_);
      peak_ = std::max(peak_, ++held_);
      while (!released_ && !r.ctx->done()) cv_.wait_for(lock, 20ms);
      --held_;
    }
    w.header().set("Content-Type", "text/plain");
    (void)w.write("held\n");
  }) {}
  ~holdingOrigin() { release(); }
  bool ok() const { return server_.ok(); }
  std::string url(std::string_view path) const { return server_.url(path); }
  int held() const {
    std::lock_guard lock(mu_);
    return held_;
  }
  int peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0, peak_ = 0;
  bool released_ = false;
  e2e::PublicOrigin server_;  // last: it ends, and waits for its handlers, first
};

// One byte-proxy fetch from each of `addresses` addresses of one /64, each
// held by the origin: the slots the /64 holds at once.
void bridgeSlotsOf64(const settings& s, std::vector<row>& rows) {
  holdingOrigin origin;
  if (!origin.ok()) {
    std::fprintf(stderr, "client_bounds: no origin at %s\n", kOriginIp);
    return;
  }
  e2e::TempDir dir("tq-client-bounds-bridge");
  e2e::Child bridge;
  const int port = e2e::startOnFreePort(
      bridge,
      [&](int p) {
        return std::vector<std::string>{s.bridge, "-addr", "127.0.0.1:" + std::to_string(p), "-state",
                                        dir.path() + "/state/budget.json"};
      },
      {}, dir.path() + "/bridge.log");
  if (port == 0) {
    std::fprintf(stderr, "client_bounds: tq-bridge did not start:\n%s\n", bridge.log().c_str());
    return;
  }
  std::vector<RawConn> conns;
  for (int i = 0; i < s.addresses; ++i) {
    conns.emplace_back(static_cast<uint16_t>(port));
    (void)conns.back().send(get("/bridge/iptv?u=" + url::queryEscape(origin.url(fmt::format("/hold/{}", i))),
                                fmt::format("3fff:0:0:64::{:x}", i + 1)));
  }
  std::vector<int> statuses(conns.size(), 0);
  for (size_t i = 0; i < conns.size(); ++i) {
    pollfd p{conns[i].fd(), POLLIN, 0};
    if (::poll(&p, 1, i == 0 ? 2000 : 200) > 0) statuses[i] = answerOf(conns[i]).status;
  }
  // Until the origin holds every fetch the bridge let through.
  const int letThrough = static_cast<int>(std::count(statuses.begin(), statuses.end(), 0));
  for (auto end = Clock::now() + 30s; origin.held() < letThrough && Clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(1s);
  const int held = origin.peak();
  origin.release();
  for (size_t i = 0; i < conns.size(); ++i) {
    if (statuses[i] == 0) statuses[i] = answerOf(conns[i]).status;
  }
  std::string gone;
  if (!procFigures(bridge.pid()).alive) {
    std::fprintf(stderr, "client_bounds: tq-bridge exited during the run:\n%s\n", bridge.log().c_str());
    gone = " (tq-bridge EXITED during the run)";
  }
  rows.push_back(row{"tq-bridge",
                     fmt::format("{} byte-proxy fetches, one from each of {} addresses of one /64, origin holding",
                                 s.addresses, s.addresses),
                     tally(statuses), fmt::format("{} slots held at once (fetches the origin held){}", held, gone),
                     fmt::format("<= 40 slots: {}", verdict(held <= 40, gone))});
}

// ---- unknown bearer tokens ----

// `tokens` requests, each with a random bearer token the identity provider
// does not know, over `connections` kept-alive connections, cycling through
// `paths`: the calls the identity provider saw.
row unknownTokens(const settings& s, const searchServer& srv, const std::atomic<int64_t>& calls,
                  const std::vector<std::string>& paths, const std::string& what) {
  const int64_t before = calls;
  std::mutex mu;
  std::vector<int> statuses;
  std::atomic<int> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int c = 0; c < s.connections; ++c) {
    senders.emplace_back([&, c] {
      std::mt19937_64 rng(std::random_device{}() + static_cast<uint64_t>(c));
      std::vector<int> mine;
      auto conn = std::make_unique<RawConn>(srv.port());
      for (int n = next++; n < s.tokens; n = next++) {
        const std::string token = fmt::format("{:016x}{:016x}", rng(), rng());
        const std::string request =
            fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n",
                        paths[static_cast<size_t>(n) % paths.size()], token);
        RawResponse r;
        if (conn->send(request)) r = answerOf(*conn);
        if (r.status == 0 || r.header.get("Connection") == "close") conn = std::make_unique<RawConn>(srv.port());
        mine.push_back(r.status);
      }
      std::lock_guard lock(mu);
      statuses.insert(statuses.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : senders) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t made = calls - before;
  const std::string gone = srv.gone();
  return row{"tq-search", fmt::format("{} unknown bearer tokens on {}, {} connections", s.tokens, what, s.connections),
             tally(statuses),
             fmt::format("{} identity-provider calls in {:.1f} s ({:.2f} a request){}", made, seconds,
                         static_cast<double>(made) / s.tokens, gone),
             fmt::format("<= {}: {}", s.tokens, verdict(made <= s.tokens, gone))};
}

void bearerTokens(const settings& s, std::vector<row>& rows) {
  testing::FakeServer idp;
  std::atomic<int64_t> calls{0};
  idp.fallback([&calls](http::ResponseWriter& w, http::Request&) {
    ++calls;  // userinfo, or any other call the server makes
    w.header().set("Content-Type", "application/json");
    w.writeHeader(401);
    (void)w.write(R"({"error":"invalid_token"})");
  });
  searchServer srv(s.search);
  if (!srv.start("/bin/false",
                 {"SSO_BASE=" + idp.url(), "SSO_APP_SLUG=tq", "SSO_CLIENT_ID=client-bounds", "SSO_CLIENT_SECRET=secret",
                  "SESSION_SECRET=client-bounds-secret", "AUTH_SCOPE=tv", "VESKIT_OWNER_SUB=owner-sub",
                  "VESKIT_OWNER_EMAIL=", "LINEAR_STATE_DIR=" + srv.dir.path() + "/state/linear"})) {
    return;
  }
  idp.clearRequests();
  rows.push_back(unknownTokens(s, srv, calls, {"/api/v1/linear/channels"}, "/api/v1/linear/channels"));
  idp.clearRequests();
  rows.push_back(unknownTokens(s, srv, calls,
                               {"/api/v1/linear/channels", "/api/v1/linear/guide", "/api/v1/linear/now",
                                "/api/v1/linear/stream?id=nostalgia-cartoons", "/api/v1/linear/preview"},
                               "the five channel routes in turn"));
}

void print(const std::vector<row>& rows) {
  std::vector<std::vector<std::string>> cells;
  for (const row& r : rows) cells.push_back({r.program, r.what, r.answer, r.figure, r.bar});
  printTable({"program", "case", "answers", "measured", "bar"}, cells);
}

int run(const settings& s) {
  const int files = 4 * (s.clients * s.resolves + s.streams + s.addresses + s.connections) + 256;
  if (!e2e::raiseOpenFiles(static_cast<rlim_t>(files))) {
    std::fprintf(stderr, "client_bounds: cannot open %d files at once\n", files);
    return 1;
  }
  struct measurement {
    const char* name;
    void (*measure)(const settings&, std::vector<row>&);
    size_t rows;
  };
  const measurement all[] = {{"ytdlp", ytdlpMix, 1},
                             {"memory", largeAnswers, 2},
                             {"probes", linkProbesOf64, 1},
                             {"slots", bridgeSlotsOf64, 1},
                             {"bearer", bearerTokens, 2}};
  std::vector<row> rows;
  size_t want = 0;
  for (const measurement& m : all) {
    if (!s.only.empty() && s.only != m.name) continue;
    m.measure(s, rows);
    want += m.rows;
  }
  if (want == 0) {
    std::fprintf(stderr, "client_bounds: -only %s: want ytdlp, memory, probes, slots or bearer\n", s.only.c_str());
    return 2;
  }
  print(rows);
  return rows.size() == want ? 0 : 1;
}

}  // namespace
}  // namespace tq::bench

int main(int argc, char** argv) {
  tq::bench::settings s;
  tq::FlagSet fs(argv[0]);
  fs.stringVar(&s.search, "search", s.search, "the tq-search `binary` measured (another build's, say)");
  fs.stringVar(&s.bridge, "bridge", s.bridge, "the tq-bridge `binary` measured");
  fs.intVar(&s.clients, "clients", s.clients, "resolving clients in the yt-dlp mix");
  fs.intVar(&s.resolves, "resolves", s.resolves, "resolves each of them sends at once (at most 8)");
  fs.intVar(&s.streams, "streams", s.streams, "media streams in the yt-dlp mix, 3 a client");
  fs.intVar(&s.bigMiB, "big-mib", s.bigMiB, "MiB of yt-dlp output in the memory case");
  fs.intVar(&s.bigResolves, "big-resolves", s.bigResolves, "resolves of that output");
  fs.intVar(&s.bigClients, "big-clients", s.bigClients, "clients sending them");
  fs.intVar(&s.addresses, "addresses", s.addresses, "addresses of one /64");
  fs.intVar(&s.tokens, "tokens", s.tokens, "unknown bearer tokens on the channel routes");
  fs.intVar(&s.connections, "connections", s.connections, "kept-alive connections sending them");
  fs.stringVar(&s.only, "only", s.only, "one case: ytdlp, memory, probes, slots or bearer (default all)");
  if (int rc = fs.parse(argc, argv); rc != 0) return rc;
  if (s.clients < 1 || s.resolves < 1 || s.resolves > 8 || s.streams < 0 || s.bigMiB < 1 || s.bigResolves < 1 ||
      s.bigClients < 1 || s.addresses < 1 || s.tokens < 1 || s.connections < 1) {
    std::fprintf(stderr, "client_bounds: the counts must be positive, -resolves at most 8\n");
    return 2;
  }
  // Before any thread exists: unshare needs a process of one thread.
  if (!tq::bench::enterNamespace()) {
    std::fprintf(stderr, "client_bounds: cannot make a network namespace of its own (run as root)\n");
    return 1;
  }
  return tq::bench::run(s);
}
