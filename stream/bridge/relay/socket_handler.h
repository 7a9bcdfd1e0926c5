// /bridge/socket: one WebSocket per peer connection. The first message names
// the peer; the bridge dials it and carries bytes both ways, TCP as a stream
// of binary messages, UDP as one message per datagram.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "bridge/limits/budget.h"
#include "bridge/limits/counters.h"
#include "bridge/limits/slots.h"
#include "platform/http/response_writer.h"

namespace tq::bridge {

struct RelayTimeouts {
  std::chrono::nanoseconds hello = std::chrono::seconds(15);
  std::chrono::nanoseconds dial = std::chrono::seconds(10);
  std::chrono::nanoseconds tcpIdle = std::chrono::seconds(120);  // per read and per write
  std::chrono::nanoseconds udpIdle = std::chrono::seconds(15);   // peer silence that ends the replies
};

struct RelayDeps {
  Slots& slots;
  Counters& cnt;
  Budget& budget;
  std::vector<std::string> originPatterns;  // the web client's host and "localhost:*"
  RelayTimeouts timeouts;
};

http::Handler socketHandler(RelayDeps deps);

}  // namespace tq::bridge
