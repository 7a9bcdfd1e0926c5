// What clients that misuse request framing cost the real tq-search and
// tq-bridge, on loopback: the memory a chunk-size line or a trailer that
// never ends takes (the client keeps sending until the server closes), and
// the threads hundreds of clients take while they declare bodies they never
// send or hold small bodies half sent. For tq-search, signed in as its
// owner, also what slow clients cost on the answer side and while they send:
// clients that never read a large answer (the owner's library list and the
// owner's 2 MiB firmware file), bodies sent one byte a segment after
// hundreds of kept-alive connections each sent a 64 KiB one, a large body
// dripped slowly (how long until it is answered or closed), and idle
// kept-alive connections (RSS). For a tq-search without sign-in, whose fake
// indexer fills the result cache with one large answer, clients that never
// read that answer, each asking with filter values of its own so that every
// one is a request of its own. The silent readers are watched until every
// answer has begun; besides threads and RSS they report the RSS left once
// they close and the most of an answer the kernel holds in one of the
// server's send queues (on loopback it takes nearly all of these answers).
//
// Bursts of clients that do read: the large search answer (each client with
// filter values of its own, so every answer is rendered), the owner's
// library list, and the owner's guide of 100 channels over fourteen days
// over the archive's two channel collections and fake Jellyfin and Plex
// libraries (some 21,000 items), first alone on a server of its own, then
// 20 at once as the first guides of another server (they fill its
// schedules) and 20 warm ones. Each client has a connection and a thread of
// its own and all send at one moment; each burst reports the server's RSS
// at rest, its peak and what it holds 3 s after, how many answers were whole
// and identical to the answer alone (a guide's but for its serverNow), how
// many were busy (503) or failed, the wall time, and for the guides the
// library pages each media server served.
//
// Each program's VmRSS, its peak (also from VmHWM, reset where the kernel
// lets this process) and its Threads come from /proc; a table of the figures
// goes to standard output.
//
// With -iptv, also stalled readers of tq-bridge's /bridge/iptv fetching an
// endless file: how long until the bridge drops them (holds their
// connections no more, by /proc/net/tcp; a reset does not reach every
// client whose window is shut, so how many were told is counted apart),
// whether their slots
// come back (as many new fetches as every client address may hold are
// answered), and the most of the origin's file that waits unread in any of
// the bridge's origin sockets (their receive queues, beside the origin's own
// send queues). The bridge refuses loopback origins, so that row runs in a
// child of this program inside network and mount namespaces of its own,
// with the origin at the public-looking 192.88.99.1 on `lo`; it needs root
// (unshare), waits out the bridge's 5-minute stall limit, and nothing leaves
// the namespace. Only that row:
//   taskset -c 2-7 request_bounds -rows '' -iptv
//
// The programs are those built beside this one, or the builds -search and
// -bridge name (another commit's, say).
//
//   request_bounds [-rows framing,slow,search,firmware,search-burst,library-burst,guides] [-iptv]
//                  [-search BINARY] [-bridge BINARY]
//                  [-clients 300] [-endless-mib 64] [-readers 100] [-search-readers 150]
//                  [-search-results 2640] [-firmware-readers 100] [-search-burst 150]
//                  [-library-burst 100] [-guides 20] [-drip-ms 2000] [-drip-seconds 60] [-kept 600]
//                  [-slow-ms 9000] [-idle 2000] [-iptv-readers 300]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "netns_support.h"
#include "platform/core/context.h"
#include "platform/http/tcp.h"
#include "platform/sys/flags.h"
#include "platform/sys/ip.h"
#include "platform/testing/fake_server.h"
#include "platform/url/escape.h"
#include "raw_requests.h"
#include "search_child.h"
#include "owner_requests.h"
#include "bench_report.h"
#include "channel_sources.h"
#include "proc_watch.h"
#include "read_burst.h"
#include "large_search.h"

namespace tq::bench {
namespace {

using namespace std::chrono_literals;
using e2e::answerOf;
using e2e::procFigures;
using http::testclient::RawConn;
using http::testclient::RawResponse;

// The groups of rows, as -rows names them.
constexpr std::string_view kGroups[] = {"framing", "slow", "search", "firmware", "search-burst", "library-burst",
                                        "guides"};

// The comma list's entries.
std::vector<std::string> entriesOf(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string e; std::getline(in, e, ',');) out.push_back(e);
  return out;
}

struct settings {
  std::string search = TQ_SEARCH_BIN;  // the programs measured
  std::string bridge = TQ_BRIDGE_BIN;
  std::string rows = "framing,slow,search,firmware,search-burst,library-burst,guides";
  bool iptv = false;       // also the stalled /bridge/iptv readers (root, over 5 minutes)
  int clients = 300;
  int endlessMiB = 64;
  int readers = 100;       // clients that never read the library list
  int searchReaders = 150;     // clients that never read the large search answer
  int searchResults = 2640;    // indexer results behind that answer
  int firmwareReaders = 100;   // clients that never read the firmware file
  int searchBurst = 150;       // clients that read the large search answer, all at once
  int libraryBurst = 100;      // clients that read the library list, all at once
  int guides = 20;             // owner guides of every bench channel, all at once
  int iptvReaders = 300;       // stalled readers of /bridge/iptv
  int dripMs = 2000;       // between the bytes of a body sent one byte a segment
  int dripSeconds = 60;    // how long those clients are watched
  int kept = 600;          // kept-alive connections that each sent a 64 KiB body first
  int slowMs = 9000;       // between the bytes of the slow 100,000-byte bodies
  int idle = 2000;         // idle kept-alive connections

  bool runs(std::string_view group) const {
    const std::vector<std::string> groups = entriesOf(rows);
    return std::find(groups.begin(), groups.end(), group) != groups.end();
  }
};

// A program under measurement.
struct target {
  std::string name;
  pid_t pid = -1;
  uint16_t port = 0;
  std::string health;  // its health route, which answers any method
};

// The tq-search `binary` started as the end-to-end tests start theirs
// (`env` and `args` as for e2e::startSearchProgram), or none when it did not
// come up (what it logged goes to standard error).
std::optional<target> startedSearch(const std::string& binary, e2e::Child& search, const e2e::TempDir& dir,
                                    const std::vector<std::string>& env = {},
                                    const std::vector<std::string>& args = {}) {
  const std::string addr = e2e::startSearchProgram(binary, search, dir, env, args);
  if (addr.empty()) {
    std::fprintf(stderr, "request_bounds: tq-search did not start:\n%s\n", search.log().c_str());
    return std::nullopt;
  }
  return target{"tq-search", search.pid(), static_cast<uint16_t>(std::stoi(addr.substr(addr.find(':') + 1))),
                "/api/health"};
}

// The tq-bridge `binary` on a free loopback port with its state in `dir`, or
// none as above.
std::optional<target> startedBridge(const std::string& binary, e2e::Child& bridge, const e2e::TempDir& dir) {
  const int port = e2e::startOnFreePort(
      bridge,
      [&](int p) {
        return std::vector<std::string>{binary, "-addr", "127.0.0.1:" + std::to_string(p), "-state",
                                        dir.path() + "/state/budget.json"};
      },
      {}, dir.path() + "/bridge.log");
  if (port == 0) {
    std::fprintf(stderr, "request_bounds: tq-bridge did not start:\n%s\n", bridge.log().c_str());
    return std::nullopt;
  }
  return target{"tq-bridge", bridge.pid(), static_cast<uint16_t>(port), "/bridge/health"};
}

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
  procWatch watch(t.pid);
  RawConn conn(t.port);
  e2e::Streamer sending(conn.fd(), post(t, "Transfer-Encoding: chunked\r\n") + start,
                        static_cast<size_t>(s.endlessMiB) << 20, filler, "", /*untilAnswered=*/false);
  const RawResponse r = answerOf(conn);
  (void)conn.closedByPeer(60000);
  sending.finish();
  watch.end();
  return row{t.name, fmt::format("{} MiB of {}", s.endlessMiB, what), std::to_string(r.status),
             fmt::format("RSS {} (client sent {:.1f} MiB)", mib(watch.peakRssKiB() - watch.restRssKiB()),
                         static_cast<double>(sending.sent()) / (1 << 20))};
}

// Clients that each declare a body of a million bytes and send none of it.
row declared(const target& t, const settings& s) {
  const int rest = restThreads(t);
  procWatch watch(t.pid);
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
  procWatch watch(t.pid);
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

// `count` clients with a 4 KiB receive buffer that each send `request(i)`
// and read nothing, until the server has settled (every client has the
// start of its answer waiting, and idle handler threads have ended): its
// threads at rest, at their peak and held, and how far its RSS rose at its
// peak and held.
row silentReaders(const target& t, int count, const std::string& what,
                  const std::function<std::string(int)>& request) {
  const int rest = restThreads(t);
  const int64_t before = procFigures(t.pid).rssKiB;
  procWatch watch(t.pid);
  std::vector<RawConn> conns;
  conns.reserve(static_cast<size_t>(count));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    conns.emplace_back(t.port);
    setInt(conns.back().fd(), SOL_SOCKET, SO_RCVBUF, 4 << 10);
    (void)conns.back().send(request(i));
  }
  int begun = 0;
  for (const auto end = start + 120s; std::chrono::steady_clock::now() < end;) {
    begun = 0;
    for (auto& c : conns) {
      pollfd p{c.fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) ++begun;
    }
    if (begun == count) break;
    std::this_thread::sleep_for(10ms);
  }
  const double answering = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(5s);  // every answer is as far as it gets, idle handler threads end
  const e2e::ProcFigures held = procFigures(t.pid);
  watch.end();
  // What of the answers the kernel holds instead, in the server's send queues.
  unsigned long queued = 0;
  for (const e2e::TcpSocket& q : e2e::tcpSockets()) {
    if (q.localPort == t.port && q.state == 0x01) queued = std::max(queued, q.txQueue);
  }
  // Then what stays once they are gone: memory the server no longer holds
  // for anyone but has not given back.
  conns.clear();
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    const std::vector<e2e::TcpSocket> sockets = e2e::tcpSockets();
    if (std::none_of(sockets.begin(), sockets.end(), [&](const e2e::TcpSocket& q) {
          return q.localPort == t.port && q.state == 0x01;
        })) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(1s);
  const int64_t gone = procFigures(t.pid).rssKiB;
  const double perClient = static_cast<double>(held.rssKiB - before) / 1024.0 / count;
  return row{t.name, fmt::format("{} silent readers of {}", count, what),
             !held.alive     ? "server gone"
             : begun == count ? "-"
                              : fmt::format("{} of {} begun", begun, count),
             fmt::format("threads {} at rest, peak {}, {} held; RSS peak {}, {} held ({:.2f} MiB a client), {} "
                         "after they close; every answer begun after {:.1f} s; at most {:.2f} MiB in a send queue",
                         rest, watch.peakThreads(), held.threads, mib(watch.peakRssKiB() - before),
                         mib(held.rssKiB - before), perClient, mib(gone - before), answering,
                         static_cast<double>(queued) / 1048576.0)};
}

std::string ownerGet(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + ownerCookie() + "\r\n";
}

// The answer to `request` made alone, read whole by a client that reads.
RawResponse answerAlone(const target& t, const std::string& request) {
  RawConn probe(t.port);
  (void)probe.send(request);
  return answerOf(probe);
}

std::string inMiB(size_t bytes) { return fmt::format("{:.2f} MiB", static_cast<double>(bytes) / 1048576.0); }

// `count` clients that send `request(i)` at once and read their answers
// whole, each judged by `same`: the row of their figures.
row readersRow(const target& t, int count, const std::string& what, const std::function<std::string(int)>& request,
               const std::function<bool(const std::string&)>& same) {
  const burstFigures f = readBurst(t.pid, t.port, count, request, same);
  return row{t.name, fmt::format("{} clients reading {} at once", count, what), f.answers.text(), f.figure()};
}

// The owner's library list, about 2.5 MiB once fillLibrary has stored its
// 40 items of 63,000 bytes.
std::string libraryList() { return ownerGet("/api/v1/library"); }

void fillLibrary(const target& t) {
  for (int i = 0; i < 40; ++i) {
    RawConn c(t.port);
    (void)c.send(libraryPost(63000) + e2e::libraryItem(i, 63000));
    (void)answerOf(c);
  }
}

row silentLibraryReaders(const target& t, const settings& s) {
  fillLibrary(t);
  const std::string list = libraryList();
  return silentReaders(t, s.readers, "a " + inMiB(answerSize(t.port, list)) + " library list",
                       [&](int) { return list; });
}

// The owner's firmware file in the firmware directory: 2 MiB, the most a
// firmware file may be.
constexpr const char* kFirmwarePath = "/api/play/bios/disk/amiga/kick40068.A1200";

void putFirmware(const e2e::TempDir& dir) {
  std::filesystem::create_directories(dir.path() + "/bios/amiga");
  std::string bytes(2u << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  (void)dir.write("bios/amiga/kick40068.A1200", bytes);
}

row silentFirmwareReaders(const target& t, const settings& s) {
  const std::string request = ownerGet(kFirmwarePath);
  // The directory is indexed on a thread of its own after start-up.
  size_t answer = 0;
  for (auto end = std::chrono::steady_clock::now() + 30s; answer == 0 && std::chrono::steady_clock::now() < end;) {
    RawConn probe(t.port);
    (void)probe.send(request);
    const RawResponse r = answerOf(probe);
    if (r.status == 200) answer = r.body.size();
    else std::this_thread::sleep_for(100ms);
  }
  return silentReaders(t, s.firmwareReaders, fmt::format("a {:.2f} MiB firmware file", answer / 1048576.0),
                       [&](int) { return request; });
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
  procWatch watch(t.pid);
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

// A server that ended during its rows: what it logged.
void reportExit(const e2e::Child& server) {
  if (procFigures(server.pid()).alive) return;
  std::fprintf(stderr, "request_bounds: the server (pid %d) ended during the run:\n%s\n", server.pid(),
               server.log().c_str());
}

// The sign-in settings under which ownerCookie() names the owner, and `more`.
std::vector<std::string> ownerEnv(const std::vector<std::string>& more = {}) {
  std::vector<std::string> env = e2e::ownerSignIn(kSecret);
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

void measureSlowClients(const settings& s, std::vector<row>& rows) {
  e2e::TempDir dir("tq-request-bounds");
  putFirmware(dir);
  e2e::Child search;
  const std::optional<target> started =
      startedSearch(s.search, search, dir, ownerEnv({"VESKIT_BIOS_DIR=" + dir.path() + "/bios"}));
  if (!started) return;
  const target& t = *started;
  if (s.runs("firmware")) rows.push_back(silentFirmwareReaders(t, s));
  if (!s.runs("slow")) return reportExit(search);
  rows.push_back(idleConnections(t, s));
  rows.push_back(silentLibraryReaders(t, s));
  rows.push_back(slowLargeBodies(t, s));
  rows.push_back(drippedAfterKept(t, s));
  reportExit(search);
}

// Clients that read the owner's library list, all at once, each answer
// judged against the list read alone.
void measureLibraryBurst(const settings& s, std::vector<row>& rows) {
  e2e::TempDir dir("tq-request-bounds");
  e2e::Child search;
  const std::optional<target> started = startedSearch(s.search, search, dir, ownerEnv());
  if (!started) return;
  const target& t = *started;
  fillLibrary(t);
  const std::string list = libraryList();
  const std::string alone = answerAlone(t, list).body;
  rows.push_back(readersRow(t, s.libraryBurst, "a " + inMiB(alone.size()) + " library list",
                            [&](int) { return list; }, [&](const std::string& body) { return body == alone; }));
  reportExit(search);
}

// ---- tq-search without sign-in, its result cache holding a large answer ----

// tq-search without sign-in over the search fakes, its result cache holding
// the large answer.
struct cachedSearch {
  explicit cachedSearch(int results) : fakes(results) {}
  // The tq-search `binary`; false when it did not come up or the answer
  // never came from the cache (standard error says which).
  bool start(const std::string& binary) {
    t = startedSearch(binary, child, dir, fakes.env(), fakes.args());
    if (!t) return false;
    if (fillResultCache(t->port)) return true;
    std::fprintf(stderr, "request_bounds: the search for \"%s\" never came from the result cache\n", kSearchQuery);
    return false;
  }

  searchFakes fakes;
  e2e::TempDir dir{"tq-request-bounds"};
  e2e::Child child;
  std::optional<target> t;
};

// Every filter value below lets every source through (a lower limit of
// seeders at or below 0), and no two clients, nor the probe, share one: each
// answer is rendered on its own, and each must be the probe's bytes.
constexpr int kProbeSeeders = -1000000;
std::string clientSearch(int i) { return searchGet(-1 - i); }

void measureSearch(const settings& s, std::vector<row>& rows) {
  cachedSearch srv(s.searchResults);
  if (!srv.start(s.search)) return;
  const size_t answer = answerSize(srv.t->port, searchGet(kProbeSeeders));
  rows.push_back(silentReaders(*srv.t, s.searchReaders,
                               "a " + inMiB(answer) + " search answer, each its own filter values", clientSearch));
  reportExit(srv.child);
}

void measureSearchBurst(const settings& s, std::vector<row>& rows) {
  cachedSearch srv(s.searchResults);
  if (!srv.start(s.search)) return;
  const std::string alone = answerAlone(*srv.t, searchGet(kProbeSeeders)).body;
  rows.push_back(readersRow(*srv.t, s.searchBurst,
                            "a " + inMiB(alone.size()) + " search answer (each its own filter values)", clientSearch,
                            [&](const std::string& body) { return body == alone; }));
  reportExit(srv.child);
}

// ---- owner guides of channels over the archive, Jellyfin and Plex ----

constexpr int kGuideChannels = 100;

// The owner's guide of every bench channel from five hours before `t0` to
// fourteen days after it. For an hour from t0 every guide of that span is
// the same but for its serverNow: nothing in it is pruned yet (that waits
// six hours), and each schedule's first fill, at t0 or later, already
// reaches past its end (fourteen days of guide ahead), so what later
// extensions add starts after it. Schedules start at local midnight, so a
// run across midnight in the channels' zone compares different schedules.
std::string guideGet(int64_t t0) {
  std::string ids;
  for (int i = 0; i < kGuideChannels; ++i) ids += (i ? "," : "") + channelSources::channelId(i);
  return ownerGet(fmt::format("/api/v1/linear/guide?channels={}&from={}&to={}&tz={}", ids, t0 - 5 * 3600,
                              t0 + 14 * 86400, channelSources::kZone));
}

// A guide answer without the digits of its serverNow, which the clock moves.
std::string withoutServerNow(std::string body) {
  constexpr std::string_view key = "\"serverNow\":";
  if (const size_t at = body.rfind(key); at != std::string::npos) {
    const size_t from = at + key.size();
    size_t to = from;
    while (to < body.size() && body[to] >= '0' && body[to] <= '9') ++to;
    body.erase(from, to - from);
  }
  return body;
}

// tq-search signed in as its owner over `sources`, with its linear state in
// `dir`, the bench channels defined and both archive catalogues whole;
// none when any of that failed (standard error says what).
std::optional<target> startedGuideServer(const std::string& binary, e2e::Child& search, const e2e::TempDir& dir,
                                         const channelSources& sources) {
  std::vector<std::string> env = sources.env();
  env.push_back("LINEAR_STATE_DIR=" + dir.path() + "/linear");
  std::optional<target> t = startedSearch(binary, search, dir, ownerEnv(env));
  if (!t) return t;
  for (const std::string& line : channelSources::archiveBuilt()) {
    if (!search.waitForLog(line, 120s)) {
      std::fprintf(stderr, "request_bounds: no \"%s\" in the log:\n%s\n", line.c_str(), search.log().c_str());
      return std::nullopt;
    }
  }
  for (const std::string& def : channelSources::channels(kGuideChannels)) {
    const RawResponse r = answerAlone(*t, "POST /api/v1/linear/channels HTTP/1.1\r\nHost: x\r\n" + ownerCookie() +
                                              "Content-Type: application/json\r\nContent-Length: " +
                                              std::to_string(def.size()) + "\r\n\r\n" + def);
    if (r.status != 200) {
      std::fprintf(stderr, "request_bounds: a channel was refused (%d %s): %s\n", r.status, r.body.c_str(),
                   def.c_str());
      return std::nullopt;
    }
  }
  return t;
}

// The library pages each media server served during `run`.
std::string pagesDuring(const channelSources& sources, const std::function<void()>& run) {
  const int jellyfin = sources.jellyfinPages(), plex = sources.plexPages();
  run();
  return fmt::format("Jellyfin served {} library pages, Plex {}", sources.jellyfinPages() - jellyfin,
                     sources.plexPages() - plex);
}

// One first guide alone, on a server of its own, gives the answer every
// guide must give and the pages one guide reads; then a server of its own
// answers `guides` first guides at once (they fill the schedules) and, once
// those are read, as many warm ones.
void measureGuides(const settings& s, std::vector<row>& rows) {
  const channelSources sources;
  const int64_t t0 = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string request = guideGet(t0);
  const std::string guide = fmt::format("the owner's guide of {} channels over {} library items", kGuideChannels,
                                        sources.items());
  std::string alone;
  {
    e2e::TempDir dir("tq-request-bounds");
    e2e::Child search;
    const std::optional<target> t = startedGuideServer(s.search, search, dir, sources);
    if (!t) return;
    burstFigures f;
    const std::string pages = pagesDuring(sources, [&] {
      f = readBurst(t->pid, t->port, 1, [&](int) { return request; }, [&](const std::string& body) {
        alone = withoutServerNow(body);
        return true;
      });
    });
    rows.push_back(row{t->name, fmt::format("{} ({}), alone and the first", guide, inMiB(alone.size())),
                       f.answers.identical == 1 ? "whole" : f.answers.text(), f.figure(pages)});
    reportExit(search);
    if (f.answers.identical != 1) return;
  }
  e2e::TempDir dir("tq-request-bounds");
  e2e::Child search;
  const std::optional<target> t = startedGuideServer(s.search, search, dir, sources);
  if (!t) return;
  const auto same = [&](const std::string& body) { return withoutServerNow(body) == alone; };
  for (const char* when : {"the first (they fill the schedules)", "warm"}) {
    burstFigures f;
    const std::string pages =
        pagesDuring(sources, [&] { f = readBurst(t->pid, t->port, s.guides, [&](int) { return request; }, same); });
    rows.push_back(row{t->name, fmt::format("{} clients reading {} at once, {}", s.guides, guide, when),
                       f.answers.text(), f.figure(pages)});
  }
  reportExit(search);
}

// ---- tq-bridge's /bridge/iptv, inside namespaces of its own ----

// Set in the child that runs the stalled readers inside the namespaces.
constexpr const char* kIptvInside = "TQ_REQUEST_BOUNDS_IPTV_INSIDE";
constexpr const char* kOriginIp = "192.88.99.1";
constexpr int kPerClientSlots = 40;  // the bridge's default -per-ip

// An origin at the public-looking address that answers each connection's
// request with a 1 GiB body and writes it for as long as the connection
// takes bytes, each connection on a thread of its own.
class endlessOrigin {
 public:
  endlessOrigin() {
    auto l = http::TcpListener::listen(*parseIp(kOriginIp), 0);
    if (!l) return;
    listener_ = std::move(*l);
    listening_ = true;
    accepting_ = std::thread([this] {
      for (;;) {
        auto c = listener_.accept(Context::background());
        if (!c) return;
        auto conn = std::make_shared<http::TcpStream>(std::move(*c));
        std::lock_guard lock(mu_);
        conns_.push_back(conn);
        writers_.emplace_back([this, conn] { serve(*conn); });
      }
    });
  }
  ~endlessOrigin() {
    listener_.close();
    if (accepting_.joinable()) accepting_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->close();
    for (auto& w : writers_) w.join();
  }
  endlessOrigin(const endlessOrigin&) = delete;
  endlessOrigin& operator=(const endlessOrigin&) = delete;

  bool ok() const { return listening_; }
  uint16_t port() const { return listener_.port(); }
  std::string url() const { return fmt::format("http://{}:{}/endless", kOriginIp, port()); }
  // Answers under way, and those whose write failed (the fetch went away).
  int sending() const { return sending_; }
  int ended() const { return ended_; }

 private:
  void serve(http::TcpStream& conn) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = conn.read(Context::background(), buf, sizeof buf);
      if (!n || *n == 0) return;
      head.append(buf, *n);
    }
    ++sending_;
    if (conn.writeAll(Context::background(), "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                              "Content-Length: 1073741824\r\n\r\n")) {
      while (conn.writeAll(Context::background(), piece_)) {
      }
    }
    ++ended_;
  }

  const std::string piece_ = std::string(64 << 10, 'b');
  http::TcpListener listener_;
  bool listening_ = false;
  std::thread accepting_;
  std::mutex mu_;  // guards conns_ and writers_
  std::vector<std::shared_ptr<http::TcpStream>> conns_;
  std::vector<std::thread> writers_;
  std::atomic<int> sending_{0}, ended_{0};
};

// The client addresses the readers are counted under (behind a loopback
// proxy the bridge takes the client from X-Forwarded-For): as many readers
// on each as one client may hold slots.
std::string iptvGet(const endlessOrigin& origin, int client) {
  return fmt::format("GET /bridge/iptv?u={} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 198.51.100.{}\r\n\r\n",
                     origin.url(), 1 + client / kPerClientSlots);
}

// The status of an answer whose head came within `waitMs`, its body left
// unread; 0 when none came.
int headStatus(RawConn& c, int waitMs) {
  while (c.buffered().find("\r\n\r\n") == std::string::npos) {
    if (!c.fill(waitMs)) return 0;
  }
  return c.readResponse(/*noBody=*/true).status;
}

// Readers with a 4 KiB receive buffer that fetch an endless file through
// /bridge/iptv and read nothing: when the bridge drops each (counted from
// its request), its threads, the most of the origin's bytes waiting in the
// bridge's origin sockets and in the origin's own, and then whether as many
// new fetches as each client address may hold are answered.
std::vector<row> stalledIptvReaders(const target& t, const settings& s, const endlessOrigin& origin) {
  using clock = std::chrono::steady_clock;
  const int rest = restThreads(t);
  procWatch watch(t.pid);
  std::vector<RawConn> conns;
  std::vector<clock::time_point> sent;
  conns.reserve(static_cast<size_t>(s.iptvReaders));
  for (int i = 0; i < s.iptvReaders; ++i) {
    conns.emplace_back(t.port);
    setInt(conns.back().fd(), SOL_SOCKET, SO_RCVBUF, 4 << 10);
    (void)conns.back().send(iptvGet(origin, i));
    sent.push_back(clock::now());
  }
  for (auto end = clock::now() + 120s; origin.sending() < s.iptvReaders && clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  const int underWay = origin.sending();

  // A reader is dropped once the bridge holds its connection no more (a
  // reset the client may not even take in: with its window shut, some are
  // never accepted); told, once the client sees the connection end.
  std::vector<unsigned> clientPorts;
  for (auto& c : conns) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    (void)::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    clientPorts.push_back(ntohs(a.sin_port));
  }
  auto told = [&](size_t i) {
    pollfd p{conns[i].fd(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  };
  unsigned long fetchUnread = 0, originUnsent = 0, clientUnsent = 0;
  std::vector<double> droppedAfter(conns.size(), -1);
  size_t open = conns.size();
  for (const auto end = clock::now() + 420s; open > 0 && clock::now() < end;) {
    std::vector<unsigned> held;
    for (const e2e::TcpSocket& q : e2e::tcpSockets()) {
      if (q.state != 0x01) continue;
      if (q.remotePort == origin.port()) fetchUnread = std::max(fetchUnread, q.rxQueue);
      if (q.localPort == origin.port()) originUnsent = std::max(originUnsent, q.txQueue);
      if (q.localPort == t.port) clientUnsent = std::max(clientUnsent, q.txQueue);
      if (q.localPort == t.port && q.inode != 0) held.push_back(q.remotePort);
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      if (droppedAfter[i] >= 0) continue;
      if (std::find(held.begin(), held.end(), clientPorts[i]) == held.end() || told(i)) {
        droppedAfter[i] = std::chrono::duration<double>(clock::now() - sent[i]).count();
        --open;
      }
    }
    if (open > 0) std::this_thread::sleep_for(1s);
  }
  std::this_thread::sleep_for(1s);
  int toldCount = 0;
  for (size_t i = 0; i < conns.size(); ++i) toldCount += told(i) ? 1 : 0;
  const double first = *std::min_element(droppedAfter.begin(), droppedAfter.end(), [](double a, double b) {
    return (a < 0 ? 1e9 : a) < (b < 0 ? 1e9 : b);
  });
  const double last = *std::max_element(droppedAfter.begin(), droppedAfter.end());
  conns.clear();
  for (auto end = clock::now() + 30s; origin.ended() < underWay && clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  const int fetchesEnded = origin.ended();
  std::this_thread::sleep_for(5s);  // idle handler threads end
  const int after = procFigures(t.pid).threads;
  watch.end();

  // Every slot of every address the readers used, taken again.
  const int addresses = (s.iptvReaders + kPerClientSlots - 1) / kPerClientSlots;
  std::vector<RawConn> again;
  again.reserve(static_cast<size_t>(addresses * kPerClientSlots));
  for (int i = 0; i < addresses * kPerClientSlots; ++i) {
    again.emplace_back(t.port);
    (void)again.back().send(iptvGet(origin, i));
  }
  std::vector<int> statuses;
  for (auto& c : again) statuses.push_back(headStatus(c, 30000));
  again.clear();

  std::vector<row> out;
  out.push_back(row{t.name, fmt::format("{} stalled /bridge/iptv readers of an endless file", s.iptvReaders), "-",
                    fmt::format("{} fetches under way; dropped after {:.0f} to {:.0f} s from the request{}, {} "
                                "of them told; {} origin fetches ended; threads {} at rest, peak {}, {} after",
                                underWay, first, last,
                                open == 0 ? std::string() : fmt::format(" ({} still held after 420 s)", open),
                                toldCount, fetchesEnded, rest, watch.peakThreads(), after)});
  auto inMiB = [](unsigned long bytes) { return static_cast<double>(bytes) / 1048576.0; };
  out.push_back(row{t.name, "  the origin's bytes waiting while they stall", "-",
                    fmt::format("at most {:.2f} MiB unread in a bridge's origin socket; at most {:.2f} MiB in the "
                                "origin's send queue, {:.2f} MiB in the bridge's to a client",
                                inMiB(fetchUnread), inMiB(originUnsent), inMiB(clientUnsent))});
  out.push_back(row{t.name,
                    fmt::format("  then {} fetches at once from the same {} client addresses", statuses.size(),
                                addresses),
                    tally(statuses), "-"});
  return out;
}

// Inside the namespaces: the real tq-bridge and the origin at the
// public-looking address; the rows go to standard output one a line, their
// fields parted by tabs.
int runIptvInside(const settings& s) {
  e2e::TempDir dir("tq-request-bounds");
  if (!e2e::publicLoopback(dir, "")) {
    std::fprintf(stderr, "request_bounds: cannot set up lo inside the namespaces\n");
    return 1;
  }
  if (!e2e::raiseOpenFiles(static_cast<rlim_t>(6 * s.iptvReaders + 256))) {
    std::fprintf(stderr, "request_bounds: cannot open enough files at once\n");
    return 1;
  }
  endlessOrigin origin;
  if (!origin.ok()) {
    std::fprintf(stderr, "request_bounds: the origin cannot listen on %s\n", kOriginIp);
    return 1;
  }
  e2e::Child bridge;
  const std::optional<target> started = startedBridge(s.bridge, bridge, dir);
  if (!started) return 1;
  for (const row& r : stalledIptvReaders(*started, s, origin)) {
    std::printf("row\t%s\t%s\t%s\t%s\n", r.program.c_str(), r.what.c_str(), r.answer.c_str(), r.figure.c_str());
  }
  return 0;
}

// The stalled readers, run by this program again inside network and mount
// namespaces of its own.
void measureIptv(const settings& s, std::vector<row>& rows) {
  const e2e::insideRun run =
      e2e::runSelfInsideNamespaces(kIptvInside, fmt::format("-iptv-readers {} -bridge '{}'", s.iptvReaders, s.bridge));
  std::stringstream lines(run.output);
  bool any = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("row\t")) {
      std::fprintf(stderr, "%s\n", line.c_str());
      continue;
    }
    std::stringstream fields(line.substr(4));
    row r;
    std::getline(fields, r.program, '\t');
    std::getline(fields, r.what, '\t');
    std::getline(fields, r.answer, '\t');
    std::getline(fields, r.figure);
    rows.push_back(std::move(r));
    any = true;
  }
  if (run.rc != 0 || !any) {
    std::fprintf(stderr, "request_bounds: the stalled /bridge/iptv readers did not run (exit %d; root and unshare "
                         "are needed)\n", run.rc);
  }
}

int run(const settings& s) {
  const int files = 2 * (s.clients + s.kept + s.idle + s.readers + s.searchReaders + s.firmwareReaders +
                          s.searchBurst + s.libraryBurst + s.guides) + 64;
  if (!e2e::raiseOpenFiles(static_cast<rlim_t>(files))) {
    std::fprintf(stderr, "request_bounds: cannot open %d files at once\n", files);
    return 1;
  }
  std::vector<row> rows;
  if (s.runs("framing")) {
    e2e::TempDir dir("tq-request-bounds");
    e2e::Child search;
    const std::optional<target> started = startedSearch(s.search, search, dir);
    if (!started) return 1;
    measure(*started, s, rows);
  }
  if (s.runs("slow") || s.runs("firmware")) measureSlowClients(s, rows);
  if (s.runs("search")) measureSearch(s, rows);
  if (s.runs("search-burst")) measureSearchBurst(s, rows);
  if (s.runs("library-burst")) measureLibraryBurst(s, rows);
  if (s.runs("guides")) measureGuides(s, rows);
  if (s.runs("framing")) {
    e2e::TempDir dir("tq-request-bounds");
    e2e::Child bridge;
    const std::optional<target> started = startedBridge(s.bridge, bridge, dir);
    if (!started) return 1;
    measure(*started, s, rows);
  }
  if (s.iptv) measureIptv(s, rows);

  std::vector<std::vector<std::string>> cells;
  for (const row& r : rows) cells.push_back({r.program, r.what, r.answer, r.figure});
  printTable({"program", "case", "answer", "figure"}, cells);
  return 0;
}

}  // namespace
}  // namespace tq::bench

int main(int argc, char** argv) {
  tq::bench::settings s;
  tq::FlagSet fs(argv[0]);
  fs.stringVar(&s.search, "search", s.search, "the tq-search `binary` measured (another build's, say)");
  fs.stringVar(&s.bridge, "bridge", s.bridge, "the tq-bridge `binary` measured");
  fs.stringVar(&s.rows, "rows", s.rows,
               "the groups of rows to run, of framing, slow, search, firmware, search-burst, library-burst and guides");
  fs.boolVar(&s.iptv, "iptv", s.iptv,
             "also the stalled /bridge/iptv readers, in namespaces of their own (root; over 5 minutes)");
  fs.intVar(&s.clients, "clients", s.clients, "clients side by side in the thread cases");
  fs.intVar(&s.endlessMiB, "endless-mib", s.endlessMiB, "MiB sent without a line end in the memory cases");
  fs.intVar(&s.readers, "readers", s.readers, "clients that never read the owner's library list");
  fs.intVar(&s.searchReaders, "search-readers", s.searchReaders, "clients that never read the large search answer");
  fs.intVar(&s.searchResults, "search-results", s.searchResults, "indexer results behind the large search answer");
  fs.intVar(&s.firmwareReaders, "firmware-readers", s.firmwareReaders, "clients that never read the firmware file");
  fs.intVar(&s.searchBurst, "search-burst", s.searchBurst, "clients that read the large search answer at once");
  fs.intVar(&s.libraryBurst, "library-burst", s.libraryBurst, "clients that read the library list at once");
  fs.intVar(&s.guides, "guides", s.guides, "owner guides of the bench channels read at once");
  fs.intVar(&s.dripMs, "drip-ms", s.dripMs, "milliseconds between the bytes of bodies sent one byte a segment");
  fs.intVar(&s.dripSeconds, "drip-seconds", s.dripSeconds, "seconds those bodies are sent and watched");
  fs.intVar(&s.kept, "kept", s.kept, "kept-alive connections that each sent a 64 KiB body before");
  fs.intVar(&s.slowMs, "slow-ms", s.slowMs, "milliseconds between the bytes of the slow 100,000-byte bodies");
  fs.intVar(&s.idle, "idle", s.idle, "idle kept-alive connections");
  fs.intVar(&s.iptvReaders, "iptv-readers", s.iptvReaders, "stalled readers of /bridge/iptv");
  if (int rc = fs.parse(argc, argv); rc != 0) return rc;
  if (s.clients < 1 || s.endlessMiB < 1 || s.readers < 1 || s.searchReaders < 1 || s.searchResults < 1 ||
      s.firmwareReaders < 1 || s.searchBurst < 1 || s.libraryBurst < 1 || s.guides < 1 || s.dripMs < 1 ||
      s.dripSeconds < 1 || s.kept < 0 || s.slowMs < 1 || s.idle < 1 || s.iptvReaders < 1) {
    std::fprintf(stderr, "request_bounds: the counts and times must be positive\n");
    return 2;
  }
  for (const std::string& g : tq::bench::entriesOf(s.rows)) {
    if (std::find(std::begin(tq::bench::kGroups), std::end(tq::bench::kGroups), g) == std::end(tq::bench::kGroups)) {
      std::fprintf(stderr,
                   "request_bounds: -rows: no group \"%s\" (framing, slow, search, firmware, search-burst, "
                   "library-burst, guides)\n",
                   g.c_str());
      return 2;
    }
  }
  if (std::getenv(tq::bench::kIptvInside) != nullptr) return tq::bench::runIptvInside(s);
  return tq::bench::run(s);
}
