// Host name resolution through the system resolver.
// Safe from any thread (getaddrinfo is).
#pragma once

#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/sys/ip.h"

namespace tq {

// Every address of the host, each once, in the resolver's order; an address
// literal (brackets allowed) stands for itself. Fails when the name does not
// resolve or yields nothing.
Result<std::vector<IpAddr>> lookupHost(std::string_view host);

}  // namespace tq
