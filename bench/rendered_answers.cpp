// Large search answers of the real tq-search under load, against nginx
// serving the same bytes: a cache-hit /api/search of 2,400 cards (about
// 2.4 MiB), each request with a filter value of its own that every card
// passes, so every answer is rendered; the stored answer sent as it is (no
// filter value); and a rendered answer just over 1 MiB against one just
// under it. With -other, the same for another tq-search binary in the same
// run. The ways take turns round after round (the first of each round moves
// on by one), so that a burst of other load on a shared machine hits them
// alike. Each round of a way is 64 keep-alive connections (a thread each)
// asking one answer after another; after a warm-up, the answers completed
// and the server's CPU (from /proc) are counted over a window of a few
// seconds. Prints for each way the median answers a second and server CPU
// milliseconds an answer, with every round's rate.
//
// The servers run on BENCH_SERVER_CPUS (default the last two CPUs), the load
// on BENCH_CLIENT_CPUS (the two before them). Needs nginx
// (scripts/test-peers).
//   rendered_answers [-other BINARY] [-rounds 4] [-seconds 8]   (-h lists the knobs)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_report.h"
#include "large_search.h"
#include "pinned_runs.h"
#include "platform/sys/flags.h"
#include "platform/sys/process.h"
#include "search_child.h"

namespace tq::bench {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;

struct settings {
  std::string search = TQ_SEARCH_BIN;
  std::string other;  // another tq-search build, measured alongside
  int cards = 2400;
  int rounds = 4;
  int seconds = 8;      // the window counted in each round of a way
  int warmSeconds = 3;  // before it, the load already running
  int connections = 64;
  bool edge = true;  // the rows either side of 1 MiB
};

// One tq-search child searching one set of fakes, its result cache filled.
struct searchServer {
  std::string program;  // "this" or "other"
  std::unique_ptr<e2e::TempDir> dir;
  std::unique_ptr<e2e::Child> child;
  uint16_t port = 0;
};

std::optional<searchServer> startServer(const std::string& program, const std::string& binary,
                                        const searchFakes& fakes) {
  searchServer s{program, std::make_unique<e2e::TempDir>("tq-rendered-answers"), std::make_unique<e2e::Child>(), 0};
  const std::string addr = e2e::startSearchProgram(binary, *s.child, *s.dir, fakes.env(), fakes.args());
  if (addr.empty()) {
    std::fprintf(stderr, "rendered_answers: %s did not start:\n%s\n", binary.c_str(), s.child->log().c_str());
    return std::nullopt;
  }
  s.port = static_cast<uint16_t>(std::stoi(addr.substr(addr.find(':') + 1)));
  if (!fillResultCache(s.port)) {
    std::fprintf(stderr, "rendered_answers: %s never answered \"%s\" from its result cache\n", binary.c_str(),
                 kSearchQuery);
    return std::nullopt;
  }
  return s;
}

// A rendered answer's size: filter values this far down are never asked by
// the load.
size_t renderedSize(uint16_t port) { return answerSize(port, searchGet(-2'000'000'000)); }

// What the load asks for.
struct way {
  way(std::string program, std::string answer, pid_t pid, uint16_t port, std::string path, bool ownFilter)
      : program(std::move(program)), answer(std::move(answer)), pid(pid), port(port), path(std::move(path)),
        ownFilter(ownFilter) {}
  std::string program;  // "this", "other" or "nginx"
  std::string answer;   // what it answers, for the table
  pid_t pid = -1;       // whose CPU counts
  uint16_t port = 0;
  std::string path;        // with a filter value of its own appended, when ownFilter
  bool ownFilter = false;  // each request with a filter value of its own
  std::vector<double> rates, cpuMs, answerMiB;
  long failures = 0;  // answers that were not a whole 200, all rounds
};

// One keep-alive connection of the load, reading answers whole: a
// Content-Length body or chunks, as tq-search and nginx send them.
class loadConn {
 public:
  explicit loadConn(uint16_t port) : port_(port) {}
  ~loadConn() { close(); }
  loadConn(const loadConn&) = delete;
  loadConn& operator=(const loadConn&) = delete;

  // Sends `path` and reads the answer: its body's bytes, or -1 when it
  // failed (not a 200, or the connection broke; the next ask reconnects).
  long ask(const std::string& path) {
    if (fd_ < 0 && !connect()) return -1;
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return fail();
    std::optional<std::string> status = line();
    if (!status || status->compare(0, 12, "HTTP/1.1 200") != 0) return fail();
    long length = -1;
    bool chunked = false;
    for (;;) {
      std::optional<std::string> h = line();
      if (!h) return fail();
      if (h->empty()) break;
      std::string lower = *h;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.rfind("content-length:", 0) == 0) length = std::atol(lower.c_str() + 15);
      if (lower.rfind("transfer-encoding:", 0) == 0 && lower.find("chunked") != std::string::npos) chunked = true;
    }
    if (!chunked) return length >= 0 && skip(static_cast<size_t>(length)) ? length : fail();
    long body = 0;
    for (;;) {
      std::optional<std::string> size = line();
      if (!size) return fail();
      const long n = std::strtol(size->c_str(), nullptr, 16);
      if (n == 0) return line() ? body : fail();  // the empty trailer
      if (!skip(static_cast<size_t>(n)) || !line()) return fail();
      body += n;
    }
  }
  // Ends the connection under a blocked ask, from another thread.
  void cut() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  bool connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    close();
    return false;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    at_ = end_ = 0;
  }
  long fail() {
    close();
    return -1;
  }
  bool more() {
    if (at_ == end_) at_ = end_ = 0;
    if (end_ == sizeof buf_) {
      std::memmove(buf_, buf_ + at_, end_ - at_);
      end_ -= at_;
      at_ = 0;
    }
    const ssize_t n = ::recv(fd_, buf_ + end_, sizeof buf_ - end_, 0);
    if (n <= 0) return false;
    end_ += static_cast<size_t>(n);
    return true;
  }
  std::optional<std::string> line() {
    for (;;) {
      const char* start = buf_ + at_;
      if (const void* nl = std::memchr(start, '\n', end_ - at_)) {
        const size_t len = static_cast<const char*>(nl) - start;
        std::string out(start, len > 0 && start[len - 1] == '\r' ? len - 1 : len);
        at_ += len + 1;
        return out;
      }
      if (!more()) return std::nullopt;
    }
  }
  bool skip(size_t n) {
    for (;;) {
      const size_t have = std::min(n, end_ - at_);
      at_ += have;
      n -= have;
      if (n == 0) return true;
      if (!more()) return false;
    }
  }

  const uint16_t port_;
  int fd_ = -1;
  char buf_[256 << 10];
  size_t at_ = 0, end_ = 0;
};

// What one run of the load saw within its window.
struct loadRun {
  double answers = 0, bytes = 0, cpuSeconds = 0;
  long failures = 0;
};

// `connections` connections, each on a thread of its own asking one answer
// after another, for `warm` and then `window`: the answers completed and the
// server's CPU within the window only, so that neither the first answers
// (all started at once) nor those cut at the end weigh on the figures. A
// way with filter values of its own asks minSeeders=-(next), each value
// once in the whole run.
loadRun runLoad(const settings& s, const way& w, std::chrono::nanoseconds warm, std::chrono::nanoseconds window,
                std::atomic<long>& next) {
  const auto start = SteadyClock::now();
  const auto from = start + warm, to = from + window;
  std::atomic<bool> stop{false};
  std::atomic<long> answers{0}, bytes{0}, failures{0};
  std::vector<std::unique_ptr<loadConn>> conns;
  for (int i = 0; i < s.connections; ++i) conns.push_back(std::make_unique<loadConn>(w.port));
  std::vector<std::thread> threads;
  for (auto& c : conns) {
    threads.emplace_back([&, conn = c.get()] {
      while (!stop.load()) {
        const long got = conn->ask(w.ownFilter ? w.path + std::to_string(next.fetch_add(1)) : w.path);
        const auto now = SteadyClock::now();
        if (now < from || now > to || stop.load()) continue;
        if (got < 0) {
          failures.fetch_add(1);
        } else {
          answers.fetch_add(1);
          bytes.fetch_add(got);
        }
      }
    });
  }
  std::this_thread::sleep_until(from);
  const double cpu0 = cpuSeconds(w.pid);
  std::this_thread::sleep_until(to);
  const double cpu1 = cpuSeconds(w.pid);
  stop = true;
  for (auto& c : conns) c->cut();
  for (auto& t : threads) t.join();
  return {static_cast<double>(answers.load()), static_cast<double>(bytes.load()), cpu1 - cpu0, failures.load()};
}

// Waits until the process's CPU stands still (answers abandoned when the
// load stopped have ended), for at most five seconds.
void settle(pid_t pid) {
  double last = cpuSeconds(pid);
  for (auto end = SteadyClock::now() + 5s; SteadyClock::now() < end;) {
    std::this_thread::sleep_for(200ms);
    const double now = cpuSeconds(pid);
    if (now == last) return;
    last = now;
  }
}

// An answer near `target` bytes: as many cards as make it up, found from the
// size of the last try. The server is left running.
std::optional<searchServer> serverNear(const std::string& binary, double target, double perCard, bool over,
                                       std::vector<std::unique_ptr<searchFakes>>& fakes, size_t& size) {
  int cards = static_cast<int>(std::lround(target / perCard));
  for (int attempt = 0; attempt < 5; ++attempt) {
    fakes.push_back(std::make_unique<searchFakes>(cards));
    std::optional<searchServer> s = startServer("this", binary, *fakes.back());
    if (!s) return std::nullopt;
    size = renderedSize(s->port);
    const bool sideOk = over ? size > static_cast<size_t>(kMiB) : size < static_cast<size_t>(kMiB);
    if (sideOk && std::abs(static_cast<double>(size) - target) < target * 0.003) return s;
    cards = std::max(1, static_cast<int>(std::lround(cards * target / static_cast<double>(size))));
    s.reset();
    fakes.pop_back();
  }
  return std::nullopt;
}

int run(const settings& s) {
  const Result<std::string> nginxBin = sys::lookPath("nginx", "/usr/sbin:/usr/bin:/sbin");
  if (!nginxBin) {
    std::fprintf(stderr, "rendered_answers: nginx is missing (scripts/test-peers)\n");
    return 1;
  }
  const BenchCpus cpus = BenchCpus::chosen();
  // The children take the CPU set of the thread that starts them.
  pin(0, cpus.servers);
  e2e::TempDir dir("tq-rendered-answers");
  std::filesystem::create_directories(dir.path() + "/tmp");

  std::vector<std::unique_ptr<searchFakes>> fakes;
  fakes.push_back(std::make_unique<searchFakes>(s.cards));
  std::vector<std::pair<std::string, std::string>> programs = {{"this", s.search}};
  if (!s.other.empty()) programs.emplace_back("other", s.other);
  std::vector<searchServer> servers;
  std::vector<way> ways;
  size_t answer = 0;
  const std::string filtered = searchPath(0).substr(0, searchPath(0).size() - 1) + "-";  // ...&minSeeders=-
  for (const auto& [program, binary] : programs) {
    std::optional<searchServer> srv = startServer(program, binary, *fakes.front());
    if (!srv) return 1;
    const size_t size = renderedSize(srv->port);
    if (answer == 0) answer = size;
    ways.emplace_back(program, fmt::format("rendered {:.2f} MiB", size / kMiB), srv->child->pid(), srv->port,
                      filtered, true);
    ways.emplace_back(program, "stored, as it is", srv->child->pid(), srv->port, searchPath(0), false);
    servers.push_back(std::move(*srv));
  }

  // nginx serving the rendered answer's bytes as a file.
  {
    http::testclient::RawConn probe(servers.front().port);
    (void)probe.send(searchGet(-2'000'000'000));
    (void)dir.write("answer.json", e2e::answerOf(probe).body);
  }
  for (const auto& p : {dir.path(), dir.path() + "/tmp", dir.path() + "/answer.json"}) {
    std::filesystem::permissions(p, std::filesystem::perms::all);  // the workers may run as another user
  }
  const uint16_t nginxPort = testing::freePort();
  std::ofstream(dir.path() + "/nginx.conf") << nginxConf(
      dir.path(), "nginx", fmt::format("server {{ listen 127.0.0.1:{}; root {}; }}", nginxPort, dir.path()),
      "application/json json;");
  const pid_t nginx = spawnPinned({*nginxBin, "-c", dir.path() + "/nginx.conf", "-p", dir.path()}, cpus.servers);
  bool nginxUp = false;
  for (auto end = SteadyClock::now() + 20s; !nginxUp && SteadyClock::now() < end;) {
    http::testclient::RawConn c(nginxPort);
    (void)c.send("GET /answer.json HTTP/1.1\r\nHost: x\r\n\r\n");
    nginxUp = e2e::answerOf(c, 1000).body.size() == answer;
    if (!nginxUp) std::this_thread::sleep_for(100ms);
  }
  if (!nginxUp) {
    std::fprintf(stderr, "rendered_answers: nginx did not serve the answer\n");
    stop(nginx);
    return 1;
  }
  ways.insert(ways.begin(),
              way("nginx", fmt::format("the same {:.2f} MiB", answer / kMiB), nginx, nginxPort, "/answer.json", false));

  // Either side of 1 MiB, with as many cards as make up 1.01 and 0.99 MiB.
  std::vector<std::pair<size_t, size_t>> edgeSizes;  // {over, under} for each program
  if (s.edge) {
    const double perCard = static_cast<double>(answer) / s.cards;
    for (const auto& [program, binary] : programs) {
      size_t over = 0, under = 0;
      std::optional<searchServer> hi = serverNear(binary, 1.01 * kMiB, perCard, true, fakes, over);
      std::optional<searchServer> lo = serverNear(binary, 0.99 * kMiB, perCard, false, fakes, under);
      if (!hi || !lo) {
        std::fprintf(stderr, "rendered_answers: no answer of about 1.01 or 0.99 MiB came from %s\n", binary.c_str());
        stop(nginx);
        return 1;
      }
      for (auto& [srv, size] : {std::pair{&*hi, over}, std::pair{&*lo, under}}) {
        srv->program = program;
        ways.emplace_back(program, fmt::format("rendered {:.3f} MiB", size / kMiB), srv->child->pid(), srv->port,
                          filtered, true);
        servers.push_back(std::move(*srv));
      }
      edgeSizes.emplace_back(over, under);
    }
  }

  // The load's threads take this thread's CPU set.
  pin(0, cpus.load);
  std::atomic<long> next{1000};  // the next filter value's magnitude
  for (const way& w : ways) {    // a short warm-up each: thread pools, caches, page faults
    (void)runLoad(s, w, 1s, 1s, next);
    settle(w.pid);
  }
  for (int round = 0; round < s.rounds; ++round) {
    for (size_t k = 0; k < ways.size(); ++k) {
      way& w = ways[(k + static_cast<size_t>(round)) % ways.size()];
      const loadRun r = runLoad(s, w, std::chrono::seconds(s.warmSeconds), std::chrono::seconds(s.seconds), next);
      settle(w.pid);
      if (r.answers == 0) {
        std::fprintf(stderr, "rendered_answers: %s (%s) answered nothing in %d s\n", w.program.c_str(),
                     w.answer.c_str(), s.seconds);
        stop(nginx);
        return 1;
      }
      w.rates.push_back(r.answers / s.seconds);
      w.cpuMs.push_back(r.cpuSeconds * 1000 / r.answers);
      w.answerMiB.push_back(r.bytes / r.answers / kMiB);
      w.failures += r.failures;
    }
  }
  stop(nginx);

  std::printf("rendered answers: %d cards, %d connections, %d s counted after %d s a round, median of %d alternating "
              "rounds; %s\n",
              s.cards, s.connections, s.seconds, s.warmSeconds, s.rounds, cpus.describe().c_str());
  std::printf("  this: %s\n", s.search.c_str());
  if (!s.other.empty()) std::printf("  other: %s\n", s.other.c_str());
  const double nginxRate = median(ways.front().rates);
  std::vector<std::vector<std::string>> rows;
  for (const way& w : ways) {
    std::string each;
    for (double r : w.rates) each += fmt::format("{}{:.1f}", each.empty() ? "" : " ", r);
    rows.push_back({w.program, w.answer, fmt::format("{:.1f}", median(w.rates)), each,
                    fmt::format("{:.2f}", median(w.cpuMs)), fmt::format("{:.2f}", median(w.rates) / nginxRate),
                    fmt::format("{:.3f}", median(w.answerMiB)), std::to_string(w.failures)});
  }
  printTable({"program", "answer", "answers/s", "rounds", "CPU ms/answer", "vs nginx", "MiB/answer", "failed"}, rows);
  // Just over 1 MiB against just under: what the answer's last 2% costs.
  for (size_t p = 0; p < edgeSizes.size(); ++p) {
    const size_t first = ways.size() - 2 * (edgeSizes.size() - p);
    const way& over = ways[first];
    const way& under = ways[first + 1];
    std::printf("  %s: %.3f MiB against %.3f MiB: %.2fx the CPU an answer, %.2fx the answers a second\n",
                programs[p].first.c_str(), edgeSizes[p].first / kMiB, edgeSizes[p].second / kMiB,
                median(over.cpuMs) / median(under.cpuMs), median(over.rates) / median(under.rates));
  }
  return 0;
}

}  // namespace
}  // namespace tq::bench

int main(int argc, char** argv) {
  tq::bench::settings s;
  tq::FlagSet fs(argv[0]);
  fs.stringVar(&s.search, "search", s.search, "the tq-search `binary` measured");
  fs.stringVar(&s.other, "other", s.other, "another tq-search `binary` measured alongside (a build of an older commit)");
  fs.intVar(&s.cards, "cards", s.cards, "indexer results behind the large answer");
  fs.intVar(&s.rounds, "rounds", s.rounds, "alternating rounds");
  fs.intVar(&s.seconds, "seconds", s.seconds, "seconds counted for each way in a round");
  fs.intVar(&s.warmSeconds, "warm", s.warmSeconds, "seconds of load before each round's window");
  fs.intVar(&s.connections, "connections", s.connections, "keep-alive connections of the load, a thread each");
  fs.boolVar(&s.edge, "edge", s.edge, "also answers of 1.01 and 0.99 MiB");
  if (int rc = fs.parse(argc, argv); rc != 0) return rc;
  if (s.cards < 1 || s.rounds < 1 || s.seconds < 1 || s.warmSeconds < 0 || s.connections < 1) {
    std::fprintf(stderr, "rendered_answers: the counts must be positive\n");
    return 2;
  }
  return tq::bench::run(s);
}
