// Media relay throughput: one file (256 MiB by default) fetched whole, four
// ways, round after round in turn:
//   nginx     nginx serving the file itself (the origin of the others)
//   proxy     nginx as a reverse proxy in front of it (proxy_pass, nginx's
//             default buffering): the same work as the relays below
//   relay     the link media route's direct relay, as tq-search runs it:
//             token, gate, the guarded client through the in-process egress
//             proxy (absolute-form forwarding for http), copied to the player
//   bridge    tq-bridge's byte proxy (/bridge/iptv), when its binary is there
// and, when flags name them, the media route of real tq-search binaries
// (the link resolved once through a fake yt-dlp whose page has the file as
// its one format, then the media address fetched whole) and another
// tq-bridge build's byte proxy, so that two builds are measured side by side:
//   tq-search        -search BINARY
//   other tq-search  -other BINARY
//   other bridge     -other-bridge BINARY
// Prints the median rate of each, the relays' ratios to the proxy and to
// nginx itself, and the CPU seconds per GiB each used (the origin's share
// counted apart).
//
// The guards relay only to public addresses, so the program first enters a
// network namespace of its own (root needed) where the origin listens on
// 192.88.99.1; nothing leaves the machine. The servers (both nginx, the
// relays, the bridges) run on BENCH_SERVER_CPUS (default the last two CPUs),
// the fetching client on BENCH_CLIENT_CPUS (the two before them).
//   media_relay_bench [-search BINARY] [-other BINARY] [-other-bridge BINARY] [MiB [rounds [tq-bridge binary]]]
//   (default 256 MiB, 5 rounds)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pinned_runs.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/http/tcp.h"
#include "platform/json/value.h"
#include "platform/sys/flags.h"
#include "platform/sys/process.h"
#include "platform/url/escape.h"
#include "search/link/egress/proxy.h"
#include "search/link/media_route.h"
#include "search_child.h"

namespace {

using namespace std::chrono_literals;
using namespace tq;
using SteadyClock = std::chrono::steady_clock;
using bench::cpuSeconds;
using bench::median;
using bench::nginxConf;
using bench::pin;
using bench::spawnPinned;
using bench::stop;

constexpr const char* kOriginIp = "192.88.99.1";

bool enterNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up") == 0 && std::system("ip addr add 192.88.99.1/32 dev lo") == 0;
}

uint16_t freePort(const IpAddr& ip) {
  auto l = http::TcpListener::listen(ip, 0);
  if (!l) return 0;
  std::string a = l->address();
  return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

bool waitFor(const std::string& url) {
  http::ClientOptions o;
  o.proxy = http::ProxyMode::None;
  http::HttpClient probe(o);
  for (int i = 0; i < 200; ++i) {
    http::ClientRequest req{"GET", url, {}, {}};
    req.header.set("Range", "bytes=0-0");  // the first byte is enough
    auto r = probe.send(Context::withTimeout(Context::background(), 2s), req, 4096);
    if (r && (r->status == 200 || r->status == 206)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The relay server: the media route and the egress proxy in this process,
// as tq-search runs them. Serves until killed; writes its address to `out`.
[[noreturn]] void serveRelay(int out, const std::string& key) {
  auto egress = search::newEgressProxy();
  if (!egress) ::_exit(3);
  search::mediaDeps deps;
  deps.signer = std::make_shared<search::mediaSigner>(key);
  deps.gate = std::make_shared<search::streamGate>(24);
  deps.mux.ffmpeg = std::nullopt;
  deps.mux.policy = search::linkPolicy();
  deps.egressURL = "http://" + (*egress)->proxy->addr();
  deps.mux.egressURL = deps.egressURL;
  deps.clientIP = [](const http::Request& r) { return r.remoteAddr; };
  deps.setCORS = [](http::ResponseWriter&) {};
  deps.redact = [](std::string_view s) { return std::string(s); };
  http::ServerOptions so;
  so.addr = "127.0.0.1:0";
  so.handler = search::handleMedia(deps);
  http::Server server(so);
  if (!server.listen()) ::_exit(4);
  std::string addr = server.boundAddress() + "\n";
  if (::write(out, addr.data(), addr.size()) < 0) ::_exit(5);
  ::close(out);
  (void)server.serve();
  ::_exit(0);
}

struct Way {
  std::string name;
  std::string url;
  pid_t server = -1;  // whose CPU is the way's own (the origin's is counted apart)
  std::vector<double> rates, cpuPerGiB, originCpuPerGiB;
};

// A real tq-search whose yt-dlp is a script in `dir` that gives every page
// `formatURL` as its one format, of `size` bytes.
struct searchRelay {
  explicit searchRelay(std::string name) : name(std::move(name)) {}
  std::string name;
  std::unique_ptr<e2e::TempDir> dir = std::make_unique<e2e::TempDir>("tq-media-bench-search");
  std::unique_ptr<e2e::Child> child = std::make_unique<e2e::Child>();
  std::string addr;  // where it listens, once started

  bool start(const std::string& binary, const std::string& formatURL, size_t size) {
    const std::string ytdlp = dir->path() + "/fake-yt-dlp";
    std::ofstream(ytdlp) << fmt::format(R"SH(#!/bin/sh
case " $* " in *" --version "*) echo 2026.01.01; exit 0;; esac
for last; do :; done
echo '{{"id":"v","title":"Bench","extractor":"generic","duration":10,"webpage_url":"'"$last"'","formats":[{{"format_id":"f","ext":"mp4","url":"{}","vcodec":"avc1.4d401f","acodec":"mp4a.40.2","width":640,"height":360,"protocol":"http","filesize":{}}}]}}'
)SH",
                                        formatURL, size);
    ::chmod(ytdlp.c_str(), 0755);
    addr = e2e::startSearchProgram(binary, *child, *dir, {"LINK_YTDLP_RUNS="}, {"-ytdlp", ytdlp});
    if (addr.empty()) {
      std::fprintf(stderr, "media_relay_bench: %s did not start:\n%s\n", binary.c_str(), child->log().c_str());
    }
    return !addr.empty();
  }

  // The media address of the page's one format, resolved once; "" when the
  // resolve failed (standard error says how).
  std::string mediaURL(const std::string& page) const {
    http::ClientOptions o;
    o.proxy = http::ProxyMode::None;
    http::HttpClient client(o);
    auto r = client.send(Context::withTimeout(Context::background(), 30s),
                         http::ClientRequest{"GET", "http://" + addr + "/api/link/resolve?u=" + url::queryEscape(page),
                                             {}, {}},
                         1 << 20);
    std::string media;
    if (r && r->status == 200) {
      if (auto v = json::parseWhole(r->body)) {
        const json::Value* formats = v->find("formats");
        const json::Value* m =
            formats != nullptr && !formats->items().empty() ? formats->items().front().find("media") : nullptr;
        if (m != nullptr && m->isString()) media = m->str();
      }
    }
    if (media.empty()) {
      std::fprintf(stderr, "media_relay_bench: %s resolved %s as %d %s\n%s\n", name.c_str(), page.c_str(),
                   r ? r->status : 0, r ? r->body.c_str() : r.error().text().c_str(), child->log().c_str());
      return "";
    }
    return "http://" + addr + media;
  }
};

// Fetches url to its end; the bytes it got.
size_t fetch(http::HttpClient& client, const std::string& url) {
  size_t got = 0;
  auto r = client.stream(
      Context::background(), http::ClientRequest{"GET", url, {}, {}},
      [](const http::ClientResponse& h) { return h.status == 200; },
      [&](std::string_view d) {
        got += d.size();
        return true;
      });
  return r ? got : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string searchBin, otherSearchBin, otherBridgeBin;
  FlagSet fs(argv[0]);
  fs.stringVar(&searchBin, "search", "", "also relay through the media route of this tq-search `binary`");
  fs.stringVar(&otherSearchBin, "other", "", "and through another tq-search `binary`'s (a build of an older commit)");
  fs.stringVar(&otherBridgeBin, "other-bridge", "", "also through another tq-bridge `binary`'s byte proxy");
  if (int rc = fs.parse(argc, argv); rc != 0) return rc;
  const std::vector<std::string> args = fs.args();
  const size_t mib = args.size() > 0 ? std::strtoul(args[0].c_str(), nullptr, 10) : 256;
  const size_t total = mib << 20;
  const int rounds = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 5;
  const std::string bridgeBin = args.size() > 2 ? args[2] :
#ifdef TQ_BRIDGE_BIN
                                         TQ_BRIDGE_BIN;
#else
                                         "";
#endif
  const bench::BenchCpus cpus = bench::BenchCpus::chosen();
  const std::string& serverCpus = cpus.servers;
  const std::string& clientCpus = cpus.load;
  if (!enterNamespace()) {
    std::fprintf(stderr, "media_relay_bench: cannot create a network namespace (run as root)\n");
    return 1;
  }
  auto nginx = sys::lookPath("nginx", "/usr/sbin:/usr/bin:/sbin");
  if (!nginx) {
    std::fprintf(stderr, "media_relay_bench: nginx is missing (scripts/test-peers)\n");
    return 1;
  }

  char tmpl[] = "/tmp/tq-media-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/tmp");
  {
    std::ofstream f(dir + "/clip.mp4", std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131);
    for (size_t n = 0; n < total; n += chunk.size()) f << chunk;
  }
  // The workers may run as another user.
  for (const auto& p : {dir, dir + "/tmp", dir + "/clip.mp4"}) ::chmod(p.c_str(), 0777);

  const uint16_t originPort = freePort(*parseIp(kOriginIp));
  const uint16_t proxyPort = freePort(IpAddr::v4(127, 0, 0, 1));
  const std::string originBase = fmt::format("http://{}:{}", kOriginIp, originPort);
  std::ofstream(dir + "/origin.conf") << nginxConf(
      dir, "origin", fmt::format("server {{ listen {}:{}; root {}; }}", kOriginIp, originPort, dir));
  std::ofstream(dir + "/proxy.conf") << nginxConf(
      dir, "proxy",
      fmt::format("server {{ listen 127.0.0.1:{}; location / {{ proxy_pass {}; }} }}", proxyPort, originBase));
  pid_t origin = spawnPinned({*nginx, "-c", dir + "/origin.conf", "-p", dir}, serverCpus);
  pid_t proxy = spawnPinned({*nginx, "-c", dir + "/proxy.conf", "-p", dir}, serverCpus);

  const std::string key(32, 'k');
  search::mediaToken t;
  t.URL = originBase + "/clip.mp4";
  t.Expires = 4'000'000'000;
  const std::string token = search::mediaSigner(key).signToken(t);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return 1;
  pid_t relay = ::fork();
  if (relay == 0) {
    ::close(pipeFds[0]);
    pin(0, serverCpus);
    serveRelay(pipeFds[1], key);
  }
  ::close(pipeFds[1]);
  std::string relayAddr;
  for (char c; ::read(pipeFds[0], &c, 1) == 1 && c != '\n';) relayAddr += c;
  ::close(pipeFds[0]);

  pid_t bridge = -1, otherBridge = -1;
  const uint16_t bridgePort = freePort(IpAddr::v4(127, 0, 0, 1));
  if (!bridgeBin.empty() && ::access(bridgeBin.c_str(), X_OK) == 0) {
    bridge = spawnPinned({bridgeBin, "-addr", fmt::format("127.0.0.1:{}", bridgePort), "-state", dir + "/budget.json"},
                         serverCpus);
  }
  const uint16_t otherBridgePort = freePort(IpAddr::v4(127, 0, 0, 1));
  if (!otherBridgeBin.empty()) {
    otherBridge = spawnPinned({otherBridgeBin, "-addr", fmt::format("127.0.0.1:{}", otherBridgePort), "-state",
                               dir + "/other-budget.json"},
                              serverCpus);
  }
  // The tq-search children take this thread's CPU set.
  pin(0, serverCpus);
  std::vector<searchRelay> searches;
  int status = 0;
  for (const auto& [name, binary] : {std::pair{"tq-search", searchBin}, std::pair{"other tq-search", otherSearchBin}}) {
    if (binary.empty()) continue;
    searches.emplace_back(name);
    if (!searches.back().start(binary, originBase + "/clip.mp4", total)) status = 1;
  }
  pin(0, clientCpus);

  std::vector<Way> ways;
  ways.push_back({"nginx", originBase + "/clip.mp4", origin, {}, {}, {}});
  ways.push_back({"proxy", fmt::format("http://127.0.0.1:{}/clip.mp4", proxyPort), proxy, {}, {}, {}});
  ways.push_back({"relay", "http://" + relayAddr + "/api/link/media?t=" + token, relay, {}, {}, {}});
  if (bridge > 0) {
    ways.push_back({"bridge", fmt::format("http://127.0.0.1:{}/bridge/iptv?u={}/clip.mp4", bridgePort, originBase),
                    bridge, {}, {}, {}});
  }
  if (otherBridge > 0) {
    ways.push_back({"other bridge",
                    fmt::format("http://127.0.0.1:{}/bridge/iptv?u={}/clip.mp4", otherBridgePort, originBase),
                    otherBridge, {}, {}, {}});
  }
  auto health = [](uint16_t port) { return fmt::format("http://127.0.0.1:{}/bridge/health", port); };
  for (auto& w : ways) {
    const std::string probe = w.name == "bridge"         ? health(bridgePort)
                              : w.name == "other bridge" ? health(otherBridgePort)
                                                         : w.url;
    if (!waitFor(probe)) {
      std::fprintf(stderr, "media_relay_bench: %s did not answer at %s\n", w.name.c_str(), w.url.c_str());
      status = 1;
    }
  }
  for (const searchRelay& srv : searches) {
    if (status != 0) break;
    const std::string media = srv.mediaURL(originBase + "/watch/bench");
    if (media.empty()) {
      status = 1;
      break;
    }
    ways.push_back({srv.name, media, srv.child->pid(), {}, {}, {}});
  }

  http::ClientOptions o;
  o.proxy = http::ProxyMode::None;
  o.receiveBuffer = 256 << 10;
  http::HttpClient client(o);
  const double gib = static_cast<double>(total) / (1 << 30);
  // The ways take turns, and the first of each round moves on by one, so
  // that a burst of other load on a shared machine hits them all alike.
  for (int round = 0; round < rounds && status == 0; ++round) {
    for (size_t k = 0; k < ways.size(); ++k) {
      Way& w = ways[(k + static_cast<size_t>(round)) % ways.size()];
      const double own0 = w.server == origin ? 0 : cpuSeconds(w.server), origin0 = cpuSeconds(origin);
      auto start = SteadyClock::now();
      size_t got = fetch(client, w.url);
      double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
      if (got != total) {
        std::fprintf(stderr, "media_relay_bench: %s came back with %zu of %zu bytes\n", w.name.c_str(), got, total);
        status = 1;
        break;
      }
      const double originCpu = cpuSeconds(origin) - origin0;
      w.rates.push_back(static_cast<double>(mib) / secs);
      w.cpuPerGiB.push_back(w.server == origin ? originCpu / gib : (cpuSeconds(w.server) - own0) / gib);
      w.originCpuPerGiB.push_back(originCpu / gib);
    }
  }
  searches.clear();
  for (pid_t p : {otherBridge, bridge, relay, proxy, origin}) stop(p);
  std::filesystem::remove_all(dir);
  if (status != 0) return status;

  std::printf("media relay, %zu MiB fetched whole, median of %d alternating rounds; servers on CPUs %s, client on %s\n",
              mib, rounds, serverCpus.empty() ? "(not pinned)" : serverCpus.c_str(),
              clientCpus.empty() ? "(not pinned)" : clientCpus.c_str());
  int width = 7;
  for (const auto& w : ways) width = std::max(width, static_cast<int>(w.name.size()));
  std::printf("  %-*s %10s   %-34s %s\n", width, "way", "MiB/s", "rounds", "CPU s/GiB: own + origin");
  for (const auto& w : ways) {
    std::string each;
    for (double r : w.rates) each += fmt::format("{:.0f} ", r);
    if (w.server == origin) {
      std::printf("  %-*s %10.1f   %-34s %.2f\n", width, w.name.c_str(), median(w.rates), each.c_str(),
                  median(w.cpuPerGiB));
    } else {
      std::printf("  %-*s %10.1f   %-34s %.2f + %.2f = %.2f\n", width, w.name.c_str(), median(w.rates), each.c_str(),
                  median(w.cpuPerGiB), median(w.originCpuPerGiB), median(w.cpuPerGiB) + median(w.originCpuPerGiB));
    }
  }
  const double direct = median(ways[0].rates), viaProxy = median(ways[1].rates);
  for (size_t k = 2; k < ways.size(); ++k) {
    const double r = median(ways[k].rates);
    std::printf("  %s / nginx proxy  %.2f    %s / nginx itself  %.2f\n", ways[k].name.c_str(), r / viaProxy,
                ways[k].name.c_str(), r / direct);
  }
  return 0;
}
