/*
 * Admits a WebSocket client, reads its hello and hands the socket to the TCP or UDP relay,
 * returning only once that relay has ended. Refusals before the upgrade are plain HTTP answers;
 * later ones are WebSocket close codes. Guards on the stack give back the slot, the context and
 * the active count on every return path.
 */
#include "bridge/relay/socket_handler.h"

#include <memory>
#include <thread>

#include "bridge/limits/client_ip.h"
#include "bridge/relay/hello.h"
#include "bridge/relay/relay.h"
#include "platform/http/request.h"
#include "platform/http/websocket.h"

namespace tq::bridge {

namespace {

constexpr size_t kReadLimit = 1 << 20;

void handleSocket(const RelayDeps& d, http::ResponseWriter& w, http::Request& r) {
  const std::string client = clientIP(r);
  if (d.budget.spent()) {
    d.cnt.refused.fetch_add(1);
    http::plainError(w, "relay budget exhausted; use webseed/webrtc", 503);
    return;
  }
  // Held until the function returns, so a slot covers the whole relay and not just the handshake.
  SlotGuard slot(d.slots, client);
  if (!slot.held()) {
    d.cnt.refused.fetch_add(1);
    http::plainError(w, "too many concurrent relays", 429);
    return;
  }
  // Browsers always send an Origin; a request without one is a script that
  // would otherwise pass the allow-list unchecked.
  if (r.header.get("Origin").empty()) {
    http::plainError(w, "missing Origin", 403);
    return;
  }
  auto ws = http::acceptWebSocket(w, r, http::AcceptOptions{d.originPatterns});
  if (!ws) return;
  http::WebSocket& sock = **ws;
  // 1 << 20 is 1,048,576 bytes; the limit stays on the socket, so it bounds relayed messages as
  // well as the hello.
  sock.setReadLimit(kReadLimit);
  auto ctx = Context::withCancel(r.ctx);
  struct CancelOnReturn {
    ContextPtr c;
    ~CancelOnReturn() { c->cancel(); }
  } cancel{ctx};

  std::string first;
  // The timeout context covers this read alone; the relay later runs under ctx, which the hello
  // limit does not end.
  auto type = sock.read(Context::withTimeout(ctx, d.timeouts.hello), first);
  if (!type || *type != http::MessageType::Text) {
    (void)sock.close(http::closecode::kUnsupportedData, "expected hello");
    return;
  }
  auto hello = parseHello(first);
  if (!hello) {
    (void)sock.close(http::closecode::kUnsupportedData, "bad hello");
    return;
  }
  Target target;
  if (auto why = checkHello(*hello, target)) {
    (void)sock.close(http::closecode::kPolicyViolation, *why);
    return;
  }
  // Counted before the relay dials, so a peer that cannot be reached counts too.
  d.cnt.dialed.fetch_add(1);
  d.cnt.active.fetch_add(1);
  struct ActiveOnReturn {
    Counters& c;
    ~ActiveOnReturn() { c.active.fetch_sub(1); }
  } active{d.cnt};
  RelayEnv env{d.cnt, d.budget, d.timeouts};
  if (hello->proto == "udp") {
    relayUDP(env, ctx, sock, target);
  } else {
    relayTCP(env, ctx, sock, target);
  }
}  // the WebSocket is dropped here unless it was closed already

}  // namespace

http::Handler socketHandler(RelayDeps deps) {
  // Copies of the handler share this one RelayDeps, whose referenced slots, counters and budget
  // must outlive them.
  auto d = std::make_shared<RelayDeps>(std::move(deps));
  return [d](http::ResponseWriter& w, http::Request& r) { handleSocket(*d, w, r); };
}

}  // namespace tq::bridge
