// The two relays of a WebSocket once its peer is known. Each returns when
// both directions have ended; the caller then drops the WebSocket.
#pragma once

#include <string>

#include "bridge/limits/budget.h"
#include "bridge/limits/counters.h"
#include "bridge/relay/hello.h"
#include "bridge/relay/socket_handler.h"
#include "platform/core/context.h"
#include "platform/http/websocket.h"

namespace tq::bridge {

struct RelayEnv {
  Counters& cnt;
  Budget& budget;
  RelayTimeouts timeouts;
};

// The ready message, sent once the peer is dialled.
inline constexpr std::string_view kReady = R"({"ok":true})";

void relayTCP(const RelayEnv& env, const ContextPtr& ctx, http::WebSocket& ws, const Target& target);
void relayUDP(const RelayEnv& env, const ContextPtr& ctx, http::WebSocket& ws, const Target& target);

}  // namespace tq::bridge
