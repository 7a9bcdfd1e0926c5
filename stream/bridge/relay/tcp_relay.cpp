#include <array>
#include <thread>

#include "bridge/relay/relay.h"
#include "platform/http/netconn.h"

namespace tq::bridge {

void relayTCP(const RelayEnv& env, const ContextPtr& ctx, http::WebSocket& ws, const std::string& target) {
  auto peer = http::dialNet(ctx, http::NetProto::Tcp, target, env.timeouts.dial);
  if (!peer) {
    ws.closeNow();  // the browser sees 1006 without a reason
    return;
  }
  http::NetConn& conn = **peer;
  (void)conn.setNoDelay(true);  // small interactive packets go out at once
  (void)ws.write(http::MessageType::Text, kReady);

  // Peer to client: the only writer of the WebSocket.
  std::thread down([&] {
    std::array<char, 32 * 1024> buf;
    for (;;) {
      conn.setReadDeadline(std::chrono::steady_clock::now() + env.timeouts.tcpIdle);
      auto n = conn.read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      env.cnt.bytesDown.fetch_add(static_cast<int64_t>(*n));
      env.budget.charge(static_cast<int64_t>(*n));
      if (!ws.write(http::MessageType::Binary, std::string_view(buf.data(), *n))) break;
    }
    (void)ws.close(http::closecode::kNormal, "");
  });

  // Client to peer, on this thread: the only reader of the WebSocket.
  std::string msg;
  for (;;) {
    auto type = ws.read(ctx, msg);
    if (!type) break;
    if (*type != http::MessageType::Binary) continue;
    env.cnt.bytesUp.fetch_add(static_cast<int64_t>(msg.size()));
    env.budget.charge(static_cast<int64_t>(msg.size()));
    conn.setWriteDeadline(std::chrono::steady_clock::now() + env.timeouts.tcpIdle);
    if (!conn.write(msg)) break;
  }
  conn.close();
  down.join();
}

}  // namespace tq::bridge
