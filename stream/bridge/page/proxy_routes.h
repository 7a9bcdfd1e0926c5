// /bridge/iptv, the cross-origin byte proxy, and /bridge/page, the link
// reader. Both hold a slot for the whole request, answer to the byte-proxy
// budget and reach only public hosts, on the first request and every redirect.
#pragma once

#include <chrono>

#include "bridge/fetch/address_policy.h"
#include "bridge/limits/budget.h"
#include "bridge/limits/slots.h"
#include "platform/http/client.h"
#include "platform/http/response_writer.h"

namespace tq::bridge {

struct ProxyDeps {
  Slots& slots;
  Budget& relay;
  Budget& iptv;
  Resolver resolve;
  // The byte proxy drops a client that takes no byte for this long.
  std::chrono::nanoseconds stall = http::kStreamStallLimit;
};

// Follows a redirect to a public host while fewer than four requests of the
// chain have been made; otherwise the redirect answer itself is the result.
// The host is looked up under ctx, the client's request.
http::RedirectDecision iptvCheckRedirect(const ContextPtr& ctx, const Resolver& resolve, const url::Url& next,
                                         int viaCount);

// Every answer of the byte proxy, refusals included, carries the
// relayed-bytes guard (http::guardRelayedAnswer); an origin answer without a
// Content-Type goes out as application/octet-stream.
http::Handler iptvHandler(ProxyDeps deps);
http::Handler pageHandler(ProxyDeps deps);

}  // namespace tq::bridge
