// Which client a request counts for. Behind the reverse proxy on loopback
// the last X-Forwarded-For element (the one that proxy added) names the
// client; any other peer is taken at its word, so the header cannot be forged
// from outside.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace tq::bridge {

// remoteAddr: "ip:port" or "[v6]:port"; forwardedFor: the header's value,
// present or not.
std::string clientAddress(std::string_view remoteAddr, const std::string* forwardedFor);
std::string clientIP(const http::Request& r);

}  // namespace tq::bridge
