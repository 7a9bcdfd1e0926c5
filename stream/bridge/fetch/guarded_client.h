// Outbound HTTP for the bridge's routes: every connection, first or
// redirected, goes only to an address that passes publicUnicast (checked on
// the address actually dialled), never through a proxy.
#pragma once

#include <chrono>
#include <memory>

#include "bridge/fetch/address_policy.h"
#include "platform/http/client.h"

namespace tq::bridge {

// A client with that guard, the given overall time-out (0: none) and
// redirect policy.
std::unique_ptr<http::HttpClient> guardedClient(std::chrono::nanoseconds timeout, http::RedirectPolicy redirect);

// The connection guard itself, for clients built elsewhere (tests).
bool allowDial(const IpAddr& ip);

}  // namespace tq::bridge
