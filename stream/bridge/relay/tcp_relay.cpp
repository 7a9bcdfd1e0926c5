#include "bridge/relay/relay.h"
#include "platform/http/tcp.h"

namespace tq::bridge {

void relayTCP(const RelayEnv& env, const ContextPtr& ctx, http::WebSocket& ws, const Target& target) {
  auto peer = http::dialTcp(ctx, {target.ip}, target.port, env.timeouts.dial);
  if (!peer) {
    ws.closeNow();  // the browser sees 1006 without a reason
    return;
  }
  // The stream sends small writes at once (no coalescing): interactive
  // packets are not delayed.
  (void)ws.write(http::MessageType::Text, kReady);
  // Each direction charges what it carries as it passes; the peer's end, a
  // failure or 120 seconds of silence closes the client with 1000, the
  // client's end closes the peer.
  http::PipeOptions o;
  o.readChunk = 32 * 1024;
  o.idle = env.timeouts.tcpIdle;
  o.up = [&env](size_t n) {
    env.cnt.bytesUp.fetch_add(static_cast<int64_t>(n));
    env.budget.charge(static_cast<int64_t>(n));
  };
  o.down = [&env](size_t n) {
    env.cnt.bytesDown.fetch_add(static_cast<int64_t>(n));
    env.budget.charge(static_cast<int64_t>(n));
  };
  ws.pipeTcp(std::move(*peer), ctx, o);
}

}  // namespace tq::bridge
