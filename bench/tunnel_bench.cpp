// Bytes per second through the egress tunnel's relay (the two-way copy a
// CONNECT tunnel runs between client and upstream) against a direct loopback
// connection moving the same bytes. The "ratio" counter is relayed speed over
// direct speed; 1.0 means the relay costs nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/http/tcp.h"

namespace {

using namespace std::chrono_literals;
using tq::Context;
using tq::http::TcpStream;

constexpr size_t kBytes = 256u << 20;

std::pair<TcpStream, TcpStream> tcpPair() {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 1);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  auto c = tq::http::dialTcp(Context::background(), {tq::IpAddr::v4(127, 0, 0, 1)}, ntohs(a.sin_port), 2s);
  TcpStream s(::accept4(l, nullptr, nullptr, SOCK_CLOEXEC));
  ::close(l);
  return {std::move(*c), std::move(s)};
}

// Sends kBytes from `from` and reads them at `to`; the time taken.
std::chrono::duration<double> move(TcpStream& from, TcpStream& to) {
  static const std::string chunk(1 << 20, 'x');
  auto t0 = std::chrono::steady_clock::now();
  auto sender = std::async(std::launch::async, [&] {
    for (size_t sent = 0; sent < kBytes; sent += chunk.size()) (void)from.writeAll(Context::background(), chunk);
  });
  std::string buf(1 << 20, '\0');
  size_t got = 0;
  while (got < kBytes) {
    auto n = to.read(Context::background(), buf.data(), buf.size());
    if (!n || *n == 0) break;
    got += *n;
  }
  sender.get();
  return std::chrono::steady_clock::now() - t0;
}

void BM_TunnelVsDirect(benchmark::State& state) {
  double direct = 0, relayed = 0;
  for (auto _ : state) {
    {
      auto [a, b] = tcpPair();
      direct += move(a, b).count();
    }
    {
      auto [client, inA] = tcpPair();
      auto [inB, server] = tcpPair();
      auto relay = std::async(std::launch::async, [&, &x = inA, &y = inB] {
        return tq::http::copyBoth(Context::background(), x, y, {.idle = 120s, .capPerDirection = 0});
      });
      relayed += move(client, server).count();
      client.closeWrite();
      server.closeWrite();
      relay.get();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  state.counters["direct_MiB_s"] = state.iterations() * (kBytes >> 20) / direct;
  state.counters["tunnel_MiB_s"] = state.iterations() * (kBytes >> 20) / relayed;
  state.counters["ratio"] = direct / relayed;
}
BENCHMARK(BM_TunnelVsDirect)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
