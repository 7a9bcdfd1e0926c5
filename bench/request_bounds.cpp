// What clients that misuse request framing cost the real tq-search and
// tq-bridge, on loopback: the memory a chunk-size line or a trailer that
// never ends takes (the client keeps sending until the server closes), and
// the threads hundreds of clients take while they declare bodies they never
// send or hold small bodies half sent. Each program's VmRSS, its peak and
// its Threads come from /proc; a table of the figures goes to standard
// output.
//
//   request_bounds [-clients 300] [-endless-mib 64]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/sys/flags.h"
#include "raw_requests.h"
#include "search_child.h"

namespace tq::bench {
namespace {

using namespace std::chrono_literals;
using e2e::answerOf;
using e2e::procFigures;
using http::testclient::RawConn;
using http::testclient::RawResponse;

struct settings {
  int clients = 300;
  int endlessMiB = 64;
};

// A program under measurement.
struct target {
  std::string name;
  pid_t pid = -1;
  uint16_t port = 0;
  std::string health;  // its health route, which answers any method
};

// Samples the program's threads and RSS every millisecond while it lives.
class sampler {
 public:
  explicit sampler(pid_t pid) : pid_(pid), thread_([this] {
    while (!stop_) {
      const e2e::ProcFigures f = procFigures(pid_);
      peakThreads_ = std::max(peakThreads_.load(), f.threads);
      peakRss_ = std::max(peakRss_.load(), f.rssKiB);
      std::this_thread::sleep_for(1ms);
    }
  }) {}
  ~sampler() { end(); }
  void end() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int peakThreads() const { return peakThreads_; }
  int64_t peakRssKiB() const { return peakRss_; }

 private:
  const pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<int> peakThreads_{0};
  std::atomic<int64_t> peakRss_{0};
  std::thread thread_;
};

struct row {
  std::string program, what, answer, figure;
};

std::string mib(int64_t kib) { return fmt::format("{:+.1f} MiB", static_cast<double>(kib) / 1024.0); }

std::string post(const target& t, std::string_view lines) {
  return "POST " + t.health + " HTTP/1.1\r\nHost: x\r\n" + std::string(lines) + "\r\n";
}

int restThreads(const target& t) {
  RawConn c(t.port);
  (void)c.send("GET " + t.health + " HTTP/1.1\r\nHost: x\r\n\r\n");
  (void)answerOf(c);
  return procFigures(t.pid).threads;
}

// One client sending `start` and then `mib` MiB of `filler` without a line
// end, until done or the server closes: the answer, and how far the
// server's RSS rose above where it stood.
row endless(const target& t, const settings& s, const char* what, const std::string& start, char filler) {
  const int64_t before = procFigures(t.pid).rssKiB;
  const bool peakReset = e2e::resetPeakRss(t.pid);
  sampler watch(t.pid);
  RawConn conn(t.port);
  e2e::Streamer sending(conn.fd(), post(t, "Transfer-Encoding: chunked\r\n") + start,
                        static_cast<size_t>(s.endlessMiB) << 20, filler, "", /*untilAnswered=*/false);
  const RawResponse r = answerOf(conn);
  (void)conn.closedByPeer(60000);
  sending.finish();
  watch.end();
  int64_t peak = watch.peakRssKiB();
  if (peakReset) peak = std::max(peak, procFigures(t.pid).hwmKiB);
  return row{t.name, fmt::format("{} MiB of {}", s.endlessMiB, what), std::to_string(r.status),
             fmt::format("RSS {} (client sent {:.1f} MiB)", mib(peak - before),
                         static_cast<double>(sending.sent()) / (1 << 20))};
}

std::string tally(const std::vector<int>& statuses) {
  std::vector<std::pair<int, int>> counts;
  for (int st : statuses) {
    auto it = std::find_if(counts.begin(), counts.end(), [st](const auto& c) { return c.first == st; });
    if (it == counts.end()) {
      counts.emplace_back(st, 1);
    } else {
      ++it->second;
    }
  }
  std::string out;
  for (const auto& [st, n] : counts) out += fmt::format("{}{}x{}", out.empty() ? "" : " ", n, st);
  return out;
}

// Clients that each declare a body of a million bytes and send none of it.
row declared(const target& t, const settings& s) {
  const int rest = restThreads(t);
  sampler watch(t.pid);
  std::vector<RawConn> conns;
  conns.reserve(static_cast<size_t>(s.clients));
  for (int i = 0; i < s.clients; ++i) {
    conns.emplace_back(t.port);
    (void)conns.back().send(post(t, "Content-Length: 1000000\r\n"));
  }
  std::vector<int> statuses;
  for (auto& c : conns) statuses.push_back(answerOf(c).status);
  watch.end();
  return row{t.name, fmt::format("{} declared 1,000,000-byte bodies", s.clients), tally(statuses),
             fmt::format("threads {} at rest, peak {}", rest, watch.peakThreads())};
}

// Clients that each send half of a 1 KiB body and wait; the figure is the
// peak while all of them are waiting, once the server has read what they sent.
row halfSent(const target& t, const settings& s) {
  const int rest = restThreads(t);
  const std::string body(1024, 'h');
  std::vector<RawConn> conns;
  conns.reserve(static_cast<size_t>(s.clients));
  sampler watch(t.pid);
  for (int i = 0; i < s.clients; ++i) {
    conns.emplace_back(t.port);
    (void)conns.back().send(post(t, "Content-Length: 1024\r\n") + body.substr(0, 512));
  }
  bool allRead = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; !allRead && std::chrono::steady_clock::now() < end;) {
    allRead = e2e::drainedConnections(t.port) >= s.clients;
    if (!allRead) std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(200ms);  // a few more samples while they wait
  watch.end();
  for (auto& c : conns) (void)c.send(body.substr(512));
  std::vector<int> statuses;
  for (auto& c : conns) statuses.push_back(answerOf(c).status);
  return row{t.name, fmt::format("{} half-sent 1 KiB bodies", s.clients), tally(statuses),
             fmt::format("threads {} at rest, peak {} while held{}", rest, watch.peakThreads(),
                         allRead ? "" : " (not all read)")};
}

void measure(const target& t, const settings& s, std::vector<row>& rows) {
  rows.push_back(endless(t, s, "chunk extension", "1;", 'e'));
  rows.push_back(endless(t, s, "trailer", "1\r\nx\r\n0\r\nX-T: ", 't'));
  rows.push_back(declared(t, s));
  rows.push_back(halfSent(t, s));
}

int run(const settings& s) {
  if (!e2e::raiseOpenFiles(static_cast<rlim_t>(4 * s.clients + 64))) {
    std::fprintf(stderr, "request_bounds: cannot open %d files at once\n", 4 * s.clients + 64);
    return 1;
  }
  std::vector<row> rows;
  {
    e2e::TempDir dir("tq-request-bounds");
    e2e::Child search;
    const std::string addr = e2e::startSearch(search, dir);
    if (addr.empty()) {
      std::fprintf(stderr, "request_bounds: tq-search did not start:\n%s\n", search.log().c_str());
      return 1;
    }
    measure(target{"tq-search", search.pid(), static_cast<uint16_t>(std::stoi(addr.substr(addr.find(':') + 1))),
                   "/api/health"},
            s, rows);
  }
  {
    e2e::TempDir dir("tq-request-bounds");
    e2e::Child bridge;
    const int port = e2e::startOnFreePort(
        bridge,
        [&](int p) {
          return std::vector<std::string>{TQ_BRIDGE_BIN, "-addr", "127.0.0.1:" + std::to_string(p), "-state",
                                          dir.path() + "/state/budget.json"};
        },
        {}, dir.path() + "/bridge.log");
    if (port == 0) {
      std::fprintf(stderr, "request_bounds: tq-bridge did not start:\n%s\n", bridge.log().c_str());
      return 1;
    }
    measure(target{"tq-bridge", bridge.pid(), static_cast<uint16_t>(port), "/bridge/health"}, s, rows);
  }

  size_t w[3] = {7, 4, 6};
  for (const row& r : rows) {
    w[0] = std::max(w[0], r.program.size());
    w[1] = std::max(w[1], r.what.size());
    w[2] = std::max(w[2], r.answer.size());
  }
  std::printf("%s\n", fmt::format("{:<{}}  {:<{}}  {:<{}}  {}", "program", w[0], "case", w[1], "answer", w[2],
                                  "figure")
                          .c_str());
  for (const row& r : rows) {
    std::printf("%s\n",
                fmt::format("{:<{}}  {:<{}}  {:<{}}  {}", r.program, w[0], r.what, w[1], r.answer, w[2], r.figure)
                    .c_str());
  }
  return 0;
}

}  // namespace
}  // namespace tq::bench

int main(int argc, char** argv) {
  tq::bench::settings s;
  tq::FlagSet fs(argv[0]);
  fs.intVar(&s.clients, "clients", s.clients, "clients side by side in the thread cases");
  fs.intVar(&s.endlessMiB, "endless-mib", s.endlessMiB, "MiB sent without a line end in the memory cases");
  if (int rc = fs.parse(argc, argv); rc != 0) return rc;
  if (s.clients < 1 || s.endlessMiB < 1) {
    std::fprintf(stderr, "request_bounds: -clients and -endless-mib must be positive\n");
    return 2;
  }
  return tq::bench::run(s);
}
