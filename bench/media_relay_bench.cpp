// Bytes per second of the link media route's direct relay (token opened, gate
// passed, the file fetched through the guarded client and copied to the
// player) against nginx serving the same file on loopback. The "ratio"
// counter is relayed speed over nginx's own; 1.0 means the relay costs
// nothing. nginx is both the origin of the relay and the direct yardstick.
// The guard is told to admit 127.0.0.1 here, as in the tests; nothing else
// changes.
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/sys/process.h"
#include "search/link/media_route.h"

namespace {

using namespace std::chrono_literals;
using namespace tq;

constexpr size_t kBytes = 128u << 20;

struct nginxOrigin {
  std::string dir, base;
  pid_t pid = -1;

  bool start() {
    auto bin = sys::lookPath("nginx", "/usr/sbin:/usr/bin:/sbin");
    if (!bin) return false;
    char tmpl[] = "/tmp/tq-media-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    dir = tmpl;
    {
      std::ofstream f(dir + "/clip.mp4", std::ios::binary);
      std::string chunk(1 << 20, '\0');
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131);
      for (size_t n = 0; n < kBytes; n += chunk.size()) f << chunk;
    }
    const int port = 18000 + static_cast<int>(::getpid() % 2000);
    base = fmt::format("http://127.0.0.1:{}", port);
    std::ofstream(dir + "/nginx.conf") << fmt::format(
        "daemon off; worker_processes 1; pid {0}/nginx.pid; error_log {0}/error.log;\n"
        "events {{ worker_connections 64; }}\n"
        "http {{ access_log off; sendfile on; types {{ video/mp4 mp4; }}\n"
        "  client_body_temp_path {0}; proxy_temp_path {0}; fastcgi_temp_path {0}; uwsgi_temp_path {0};"
        " scgi_temp_path {0};\n"
        "  server {{ listen 127.0.0.1:{1}; root {0}; }} }}\n",
        dir, port);
    pid = ::fork();
    if (pid == 0) {
      ::execl(bin->c_str(), "nginx", "-c", (dir + "/nginx.conf").c_str(), "-p", dir.c_str(), nullptr);
      ::_exit(127);
    }
    http::HttpClient probe;
    for (int i = 0; i < 100; ++i) {
      auto r = probe.send(Context::background(), http::ClientRequest{"HEAD", base + "/clip.mp4", {}, {}});
      if (r && r->status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  ~nginxOrigin() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

http::ClientOptions directOptions() {
  http::ClientOptions o;
  o.proxy = http::ProxyMode::None;
  return o;
}

// Fetches url to its end, dropping the bytes; the seconds it took.
double fetch(http::HttpClient& client, const std::string& url, size_t& got) {
  got = 0;
  auto t0 = std::chrono::steady_clock::now();
  (void)client.stream(
      Context::background(), http::ClientRequest{"GET", url, {}, {}}, [](const http::ClientResponse&) { return true; },
      [&](std::string_view d) {
        got += d.size();
        return true;
      });
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_MediaRelayVsNginx(benchmark::State& state) {
  nginxOrigin origin;
  if (!origin.start()) {
    state.SkipWithError("nginx is not installed or did not start");
    return;
  }
  search::mediaDeps deps;
  deps.signer = std::make_shared<search::mediaSigner>(std::string(32, 'k'));
  deps.gate = std::make_shared<search::streamGate>(24);
  deps.mux.ffmpeg = std::nullopt;
  deps.mux.policy.isPublic = [](const IpAddr& ip) { return ip == IpAddr::v4(127, 0, 0, 1) || search::publicRoutable(ip); };
  deps.mux.policy.resolver = search::linkPolicy().resolver;
  deps.clientIP = [](const http::Request& r) { return r.remoteAddr; };
  deps.setCORS = [](http::ResponseWriter&) {};
  deps.redact = [](std::string_view s) { return std::string(s); };
  search::mediaToken t;
  t.URL = origin.base + "/clip.mp4";
  t.Expires = 4'000'000'000;
  const std::string token = deps.signer->signToken(t);

  http::ServerOptions so;
  so.addr = "127.0.0.1:0";
  so.handler = search::handleMedia(deps);
  http::Server server(so);
  if (!server.listen()) {
    state.SkipWithError("cannot listen");
    return;
  }
  std::thread serving([&] { (void)server.serve(); });
  const std::string relayURL = "http://" + server.boundAddress() + "/api/link/media?t=" + token;

  http::HttpClient client(directOptions());
  double direct = 0, relayed = 0;
  for (auto _ : state) {
    size_t a = 0, b = 0;
    direct += fetch(client, origin.base + "/clip.mp4", a);
    relayed += fetch(client, relayURL, b);
    if (a != kBytes || b != kBytes) {
      state.SkipWithError("a transfer came back short");
      break;
    }
  }
  server.close();
  serving.join();
  const double mib = static_cast<double>(state.iterations() * (kBytes >> 20));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  state.counters["nginx_MiB_s"] = mib / direct;
  state.counters["relay_MiB_s"] = mib / relayed;
  state.counters["ratio"] = direct / relayed;
}
BENCHMARK(BM_MediaRelayVsNginx)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
