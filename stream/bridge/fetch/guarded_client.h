// Outbound HTTP for the bridge's routes: every connection, first or
// redirected, goes only to addresses that passed publicUnicast (the host is
// resolved once, every address must pass, and the connection is pinned to
// them), never through a proxy.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "bridge/fetch/address_policy.h"
#include "platform/http/client.h"

namespace tq::bridge {

// The kernel's receive buffer of every fetch's connection: a transfer whose
// client has stalled leaves at most about this much of the origin's bytes
// unread in it, where the kernel would otherwise grow it to megabytes.
inline constexpr size_t kOriginReceiveBuffer = 256 << 10;

// A client with that guard, the given overall time-out (0: none), redirect
// policy and check before a followed redirect (may be empty). Every lookup
// runs under the request's context.
std::unique_ptr<http::HttpClient> guardedClient(const Resolver& resolve, std::chrono::nanoseconds timeout,
                                                http::RedirectPolicy redirect, http::RedirectCheck check = {});

}  // namespace tq::bridge
