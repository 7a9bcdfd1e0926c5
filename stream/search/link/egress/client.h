// The guarded HTTP client of the link subsystem. Without a proxy it connects
// only to addresses the link guard accepts, judged again at connect time and
// for every redirect; with the egress proxy it goes through the proxy, which
// judges every connection itself. Either way each redirect target passes the
// form check and the host check before it is followed, and at most four
// redirects are followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/http/client.h"
#include "search/link/egress/guard.h"

namespace tq::search {

using HttpClientPtr = std::unique_ptr<http::HttpClient>;

// The receive buffer of clients that relay files (the media route, the
// proxy's forwarding and tunnels): each read from the host and each write on
// to the player moves up to this much, not libcurl's 16 KiB; and their
// sockets' own buffers are this size, so a stream whose player has stalled
// leaves no more than that unread in each, where the kernel would grow them
// to megabytes.
inline constexpr size_t kRelayReceiveBuffer = 256 << 10;

// The redirect rules of guarded clients: the fifth redirect of one request
// fails with "too many redirects"; a target that fails parseTargetURL or
// resolveHostPublic ends the request with that error.
http::RedirectDecision guardedRedirectPolicy(const url::Url& next, int viaCount, http::ClientRequest& nextRequest);

// A new client on every call. timeout 0: no overall limit. proxyAddress
// empty (or not parseable as a URL with a host): direct, through the guard;
// otherwise every request goes through that proxy. 10 seconds to connect (TLS
// included), 20 seconds for the response header, 4 idle connections per
// host, HTTP/2 tried over TLS.
HttpClientPtr guardedClientVia(std::chrono::nanoseconds timeout, const std::string& proxyAddress,
                               const AddressPolicy& policy = linkPolicy());

// The same with further options changed by the caller (the proxy's own
// upstream client sets its redirect policy and limits this way).
http::ClientOptions guardedClientOptions(std::chrono::nanoseconds timeout, const std::string& proxyAddress,
                                         const AddressPolicy& policy = linkPolicy());

}  // namespace tq::search
