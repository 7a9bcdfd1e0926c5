#include <array>
#include <thread>

#include "bridge/relay/relay.h"
#include "platform/http/udp.h"

namespace tq::bridge {

namespace {
constexpr size_t kDatagram = 2048;  // the rest of a longer datagram is lost
}

void relayUDP(const RelayEnv& env, const ContextPtr& ctx, http::WebSocket& ws, const Target& target) {
  auto peer = http::dialUdp(ctx, target.ip, target.port);
  if (!peer) {
    ws.closeNow();
    return;
  }
  http::UdpSocket& conn = *peer;
  const ContextPtr& none = Context::background();  // deadlines and close() end the waits
  (void)ws.write(http::MessageType::Text, kReady);

  // Peer to client: each datagram as its 2-byte big-endian length and its bytes.
  std::thread down([&] {
    std::array<char, 2 + kDatagram> buf;
    for (;;) {
      conn.setReadDeadline(std::chrono::steady_clock::now() + env.timeouts.udpIdle);
      auto n = conn.read(none, buf.data() + 2, kDatagram);
      if (!n) break;
      if (*n == 0) continue;
      env.cnt.bytesDown.fetch_add(static_cast<int64_t>(*n));
      env.budget.charge(static_cast<int64_t>(*n));
      buf[0] = static_cast<char>(*n >> 8);
      buf[1] = static_cast<char>(*n & 0xff);
      if (!ws.write(http::MessageType::Binary, std::string_view(buf.data(), *n + 2))) break;
    }
  });

  std::string msg;
  for (;;) {
    auto type = ws.read(ctx, msg);
    if (!type) break;
    if (*type != http::MessageType::Binary) continue;
    env.cnt.bytesUp.fetch_add(static_cast<int64_t>(msg.size()));
    env.budget.charge(static_cast<int64_t>(msg.size()));
    if (!conn.write(none, msg)) break;
  }
  conn.close();
  down.join();
}

}  // namespace tq::bridge
