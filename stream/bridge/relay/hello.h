// The first message of a relay: which peer to reach, and how.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tq::bridge {

struct Hello {
  std::string proto;  // "udp" selects UDP; anything else TCP
  std::string host;   // an IP address literal
  int64_t port = 0;
};

// The message as a hello object, or nothing when it is not one (not JSON,
// not an object, a member of the wrong type).
std::optional<Hello> parseHello(std::string_view text);

// Why a hello cannot be relayed, as the close reason, or nothing when it can;
// on success `target` is "ip:port" or "[ipv6]:port" (an address that embeds
// IPv4 as IPv4). Nothing is ever resolved.
std::optional<std::string> checkHello(const Hello& h, std::string& target);

}  // namespace tq::bridge
