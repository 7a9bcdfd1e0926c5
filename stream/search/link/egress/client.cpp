/*
 * Builds the options of HTTP clients that vet where they connect, then wraps them in a client. A
 * redirect passes two steps, the form check in guardedRedirectPolicy and the host check in
 * redirectCheck, while the proxy address decides whether connections are judged here or by the
 * proxy.
 */
#include "search/link/egress/client.h"

namespace tq::search {

namespace {

using namespace std::chrono_literals;

constexpr int kMaxRedirects = 4;

// False sends the caller down the direct branch, so a malformed proxy address still leaves the
// address guard in place.
bool usableProxy(const std::string& address) {
  if (address.empty()) return false;
  auto u = url::parse(address);
  return u && !u->scheme.empty() && !u->hostname().empty();
}

}  // namespace

http::RedirectDecision guardedRedirectPolicy(const url::Url& next, int viaCount, http::ClientRequest&) {
  // A viaCount of 4 is still followed; 5 fails.
  if (viaCount > kMaxRedirects) return {http::RedirectAction::Fail, "too many redirects"};
  if (auto ok = parseTargetURL(next.string()); !ok) return {http::RedirectAction::Fail, ok.error().text()};
  return {http::RedirectAction::Follow, {}};
}

http::ClientOptions guardedClientOptions(std::chrono::nanoseconds timeout, const std::string& proxyAddress,
                                         const AddressPolicy& policy) {
  http::ClientOptions o;
  o.timeout = timeout;
  o.connectTimeout = 10s;
  o.responseHeaderTimeout = 20s;
  o.maxConnectionsPerHost = 4;
  o.http2 = true;
  o.redirect = guardedRedirectPolicy;
  // Captures policy by value, since the options outlive the reference passed in.
  o.redirectCheck = [policy](const ContextPtr& ctx, const url::Url& next) -> Status {
    auto addrs = resolveHostPublic(ctx, next.hostname(), policy);
    if (!addrs) return fail(addrs.error());
    return {};
  };
  if (usableProxy(proxyAddress)) {
    // The proxy judges every connection; reaching it needs no guard.
    o.proxy = http::ProxyMode::Fixed;
    o.proxyUrl = proxyAddress;
  } else {
    o.proxy = http::ProxyMode::None;
    o.addressGuard = [policy](const ContextPtr& ctx, const std::string& host) {
      return resolveHostPublic(ctx, host, policy);
    };
  }
  return o;
}

HttpClientPtr guardedClientVia(std::chrono::nanoseconds timeout, const std::string& proxyAddress,
                               const AddressPolicy& policy) {
  return std::make_unique<http::HttpClient>(guardedClientOptions(timeout, proxyAddress, policy));
}

}  // namespace tq::search
