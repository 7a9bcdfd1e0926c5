// Which client a request counts for. Behind a reverse proxy on loopback the
// last element of X-Forwarded-For (the one that proxy added) names the
// client; any other peer is taken at its word, so the header cannot be forged
// from outside.
#pragma once

#include <string>
#include <string_view>

namespace tq::http {

// remoteAddr: "ip:port" or "[v6]:port"; forwardedFor: the X-Forwarded-For
// line to read, or null when the request has none.
std::string clientAddress(std::string_view remoteAddr, const std::string* forwardedFor);

}  // namespace tq::http
