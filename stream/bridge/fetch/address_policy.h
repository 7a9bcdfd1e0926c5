// The bridge's outbound address policy: only public unicast addresses may be
// reached, by the relays and by every outbound HTTP request.
// Pure functions apart from the resolver; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/sys/ip.h"

namespace tq::bridge {

// False for loopback, unspecified, multicast, link-local and private
// addresses, and for IPv4 in 0.0.0.0/8 and 100.64.0.0/10. An IPv6 address
// that carries an IPv4 address (mapped, compatible, NAT64 64:ff9b::/96, 6to4
// 2002::/16) is judged by that IPv4 address, since that is where it leads.
bool publicUnicast(const std::optional<IpAddr>& ip);

// How names become addresses; the system resolver by default, a table in
// tests. A lookup ends when ctx does (the request's context, with its
// deadline), failing; a late answer is dropped.
using Resolver = std::function<Result<std::vector<IpAddr>>(const ContextPtr& ctx, const std::string& host)>;
Resolver systemResolver();

// True only when the host resolves under ctx and every address it yields is
// public; a lookup that ctx ends first counts as not resolving.
bool resolvesPublic(const ContextPtr& ctx, const std::string& host, const Resolver& resolve);

}  // namespace tq::bridge
