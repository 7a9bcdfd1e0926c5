// Which client a request counts for. Behind a reverse proxy on loopback the
// last element of the last X-Forwarded-For line (the one that proxy appended)
// names the client; any other peer is taken at its word, so the header cannot
// be forged from outside. A proxy that adds a line of its own after the
// client's is read the same way, so the lines the client sent never count.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/headers.h"

namespace tq::http {

// remoteAddr: "ip:port" or "[v6]:port"; header: the request's header lines.
std::string clientAddress(std::string_view remoteAddr, const Headers& header);

// What a per-client limit counts a client address under: an IPv6 address by
// its /64 ("2001:db8:1:2::/64"), the least one ordinary allocation hands out,
// so the many addresses of one holder count as one client; an IPv4-mapped
// address as its IPv4 address; anything else as it is. A key is its own key.
std::string clientKey(std::string_view address);

}  // namespace tq::http
