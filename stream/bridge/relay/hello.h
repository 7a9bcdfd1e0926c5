// The first message of a relay: which peer to reach, and how.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sys/ip.h"

namespace tq::bridge {

struct Hello {
  std::string proto;  // "udp" selects UDP; anything else TCP
  std::string host;   // an IP address literal
  int64_t port = 0;
};

// The message as a hello object, or nothing when it is not one (not JSON,
// not an object, a member of the wrong type).
std::optional<Hello> parseHello(std::string_view text);

// The peer a hello names. An IPv6 address that embeds IPv4 (::ffff:a.b.c.d)
// is kept as the IPv4 address.
struct Target {
  IpAddr ip;
  uint16_t port = 0;
  // "ip:port", or "[ipv6]:port".
  std::string text() const;
};

// Why a hello cannot be relayed, as the close reason, or nothing when it can
// (then `target` is set). Nothing is ever resolved.
std::optional<std::string> checkHello(const Hello& h, Target& target);

}  // namespace tq::bridge
