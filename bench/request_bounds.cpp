// What clients that misuse request framing cost the real tq-search and
// tq-bridge, on loopback: the memory a chunk-size line or a trailer that
// never ends takes (the client keeps sending until the server closes), and
// the threads hundreds of clients take while they declare bodies they never
// send or hold small bodies half sent. For tq-search, signed in as its
// owner, also what slow clients cost on the answer side and while they send:
// clients that never read a large answer (the owner's library list),
// bodies sent one byte a segment after hundreds of kept-alive connections
// each sent a 64 KiB one, a large body dripped slowly (how long until it
// is answered or closed), and idle kept-alive connections (RSS). Each
// program's VmRSS, its peak and its Threads come from /proc; a table of the
// figures goes to standard output.
//
//   request_bounds [-clients 300] [-endless-mib 64] [-readers 100] [-drip-ms 2000]
//                  [-drip-seconds 60] [-kept 600] [-slow-ms 9000] [-idle 2000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "platform/sys/flags.h"
#include "raw_requests.h"
#include "search_child.h"
#include "owner_requests.h"
#include "bench_report.h"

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
  int readers = 100;       // clients that never read the library list
  int dripMs = 2000;       // between the bytes of a body sent one byte a segment
  int dripSeconds = 60;    // how long those clients are watched
  int kept = 600;          // kept-alive connections that each sent a 64 KiB body first
  int slowMs = 9000;       // between the bytes of the slow 100,000-byte bodies
  int idle = 2000;         // idle kept-alive connections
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

// ---- tq-search signed in as its owner ----

constexpr const char* kSecret = "request-bounds-session-secret";

std::string ownerCookie() {
  return "Cookie: veskit_session=" + e2e::sessionToken(kSecret, "alice", "owner-sub") + "\r\n";
}

std::string libraryPost(size_t length) {
  return "POST /api/v1/library HTTP/1.1\r\nHost: x\r\n" + ownerCookie() +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

void setInt(int fd, int level, int name, int value) { (void)::setsockopt(fd, level, name, &value, sizeof value); }

// Clients with a 4 KiB receive buffer that ask for the owner's library list
// (about 2.5 MiB) and read nothing, until the server has settled.
row silentReaders(const target& t, const settings& s) {
  for (int i = 0; i < 40; ++i) {
    RawConn c(t.port);
    (void)c.send(libraryPost(63000) + e2e::libraryItem(i, 63000));
    (void)answerOf(c);
  }
  RawConn probe(t.port);
  (void)probe.send("GET /api/v1/library HTTP/1.1\r\nHost: x\r\n" + ownerCookie() + "\r\n");
  const size_t answer = answerOf(probe).body.size();
  const int rest = restThreads(t);
  const int64_t before = procFigures(t.pid).rssKiB;
  sampler watch(t.pid);
  std::vector<RawConn> conns;
  conns.reserve(static_cast<size_t>(s.readers));
  for (int i = 0; i < s.readers; ++i) {
    conns.emplace_back(t.port);
    setInt(conns.back().fd(), SOL_SOCKET, SO_RCVBUF, 4 << 10);
    (void)conns.back().send("GET /api/v1/library HTTP/1.1\r\nHost: x\r\n" + ownerCookie() + "\r\n");
  }
  std::this_thread::sleep_for(5s);  // every answer is as far as it gets
  const e2e::ProcFigures held = procFigures(t.pid);
  watch.end();
  const double perClient = static_cast<double>(held.rssKiB - before) / 1024.0 / s.readers;
  return row{t.name, fmt::format("{} silent readers of a {:.2f} MiB library list", s.readers, answer / 1048576.0),
             "-",
             fmt::format("threads {} at rest, peak {}, {} held; RSS peak {}, {} held ({:.2f} MiB a client)", rest,
                         watch.peakThreads(), held.threads, mib(watch.peakRssKiB() - before), mib(held.rssKiB - before),
                         perClient)};
}

// Kept-alive connections that each sent a 64 KiB body, then clients sending
// 1 KiB library bodies one byte a segment: the threads while they send.
row drippedAfterKept(const target& t, const settings& s) {
  std::vector<RawConn> kept;
  kept.reserve(static_cast<size_t>(s.kept));
  for (int i = 0; i < s.kept; ++i) {
    kept.emplace_back(t.port);
    (void)kept.back().send(libraryPost(65536) + e2e::libraryItem(100000 + i, 65536));
  }
  std::vector<int> statuses;
  for (auto& c : kept) statuses.push_back(answerOf(c).status);
  const int rest = restThreads(t);
  sampler watch(t.pid);
  std::vector<RawConn> conns;
  conns.reserve(static_cast<size_t>(s.clients));
  for (int i = 0; i < s.clients; ++i) {
    conns.emplace_back(t.port);
    setInt(conns.back().fd(), IPPROTO_TCP, TCP_NODELAY, 1);
    (void)conns.back().send(libraryPost(1024));
  }
  const std::string item = e2e::libraryItem(1, 1024);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(s.dripSeconds);
  for (size_t at = 0; at < item.size() && std::chrono::steady_clock::now() < end; ++at) {
    for (auto& c : conns) (void)c.send(std::string_view(item).substr(at, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(s.dripMs));
  }
  watch.end();
  return row{t.name,
             fmt::format("{} bodies one byte every {} ms for {} s, after {} kept-alive 64 KiB bodies", s.clients,
                         s.dripMs, s.dripSeconds, s.kept),
             tally(statuses), fmt::format("threads {} at rest, peak {} while they send", rest, watch.peakThreads())};
}

// Ten owner requests declaring a 100,000-byte body, sent one byte a segment
// slowly: how long until each is answered or closed.
row slowLargeBodies(const target& t, const settings& s) {
  std::vector<RawConn> conns;
  for (int i = 0; i < 10; ++i) {
    conns.emplace_back(t.port);
    setInt(conns.back().fd(), IPPROTO_TCP, TCP_NODELAY, 1);
    (void)conns.back().send(libraryPost(100000));
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<bool> ended(conns.size(), false);
  std::vector<int> statuses(conns.size(), 0);
  double longest = 0;
  for (size_t left = conns.size(); left > 0 && std::chrono::steady_clock::now() - start < 600s;) {
    for (size_t i = 0; i < conns.size(); ++i) {
      if (ended[i]) continue;
      pollfd p{conns[i].fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 || !conns[i].send("x")) {
        ended[i] = true;
        --left;
        const RawResponse r = answerOf(conns[i], 1000);
        statuses[i] = r.status;
        longest = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(s.slowMs));
  }
  return row{t.name, fmt::format("10 bodies of 100,000 bytes, one byte every {} ms", s.slowMs), tally(statuses),
             fmt::format("all answered or closed after {:.0f} s", longest)};
}

// Idle kept-alive connections after one answer each.
row idleConnections(const target& t, const settings& s) {
  (void)restThreads(t);
  const int64_t before = procFigures(t.pid).rssKiB;
  std::vector<RawConn> conns;
  conns.reserve(static_cast<size_t>(s.idle));
  for (int i = 0; i < s.idle; ++i) {
    conns.emplace_back(t.port);
    (void)conns.back().send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
    (void)answerOf(conns.back());
  }
  std::this_thread::sleep_for(1s);
  const int64_t after = procFigures(t.pid).rssKiB;
  return row{t.name, fmt::format("{} idle kept-alive connections", s.idle), "-",
             fmt::format("RSS {} ({:.1f} KiB a connection)", mib(after - before),
                         static_cast<double>(after - before) / s.idle)};
}

void measureSlowClients(const settings& s, std::vector<row>& rows) {
  e2e::TempDir dir("tq-request-bounds");
  e2e::Child search;
  const std::string addr =
      e2e::startSearch(search, dir,
                       {"SSO_BASE=http://127.0.0.1:9", "SSO_CLIENT_ID=request-bounds", "SSO_CLIENT_SECRET=secret",
                        std::string("SESSION_SECRET=") + kSecret, "AUTH_SCOPE=all", "VESKIT_OWNER_SUB=owner-sub",
                        "VESKIT_OWNER_EMAIL="});
  if (addr.empty()) {
    std::fprintf(stderr, "request_bounds: tq-search did not start:\n%s\n", search.log().c_str());
    return;
  }
  const target t{"tq-search", search.pid(), static_cast<uint16_t>(std::stoi(addr.substr(addr.find(':') + 1))),
                 "/api/health"};
  rows.push_back(idleConnections(t, s));
  rows.push_back(silentReaders(t, s));
  rows.push_back(slowLargeBodies(t, s));
  rows.push_back(drippedAfterKept(t, s));
}

int run(const settings& s) {
  const int files = 2 * (s.clients + s.kept + s.idle + s.readers) + 64;
  if (!e2e::raiseOpenFiles(static_cast<rlim_t>(files))) {
    std::fprintf(stderr, "request_bounds: cannot open %d files at once\n", files);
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
  measureSlowClients(s, rows);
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
  fs.intVar(&s.readers, "readers", s.readers, "clients that never read the owner's library list");
  fs.intVar(&s.dripMs, "drip-ms", s.dripMs, "milliseconds between the bytes of bodies sent one byte a segment");
  fs.intVar(&s.dripSeconds, "drip-seconds", s.dripSeconds, "seconds those bodies are sent and watched");
  fs.intVar(&s.kept, "kept", s.kept, "kept-alive connections that each sent a 64 KiB body before");
  fs.intVar(&s.slowMs, "slow-ms", s.slowMs, "milliseconds between the bytes of the slow 100,000-byte bodies");
  fs.intVar(&s.idle, "idle", s.idle, "idle kept-alive connections");
  if (int rc = fs.parse(argc, argv); rc != 0) return rc;
  if (s.clients < 1 || s.endlessMiB < 1 || s.readers < 1 || s.dripMs < 1 || s.dripSeconds < 1 || s.kept < 0 ||
      s.slowMs < 1 || s.idle < 1) {
    std::fprintf(stderr, "request_bounds: the counts and times must be positive\n");
    return 2;
  }
  return tq::bench::run(s);
}
