// "host:port" splitting and joining as the reference library's net package
// does it: an IPv6 host is written in brackets, the port is whatever follows
// the last colon (not checked to be numeric). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/core/error.h"

namespace tq::url {

// net.SplitHostPort: "host:80" -> ("host", "80"), "[::1]:80" -> ("::1", "80").
// Errors for a missing port, too many colons or misplaced brackets.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

// net.JoinHostPort: brackets around a host that contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace tq::url
