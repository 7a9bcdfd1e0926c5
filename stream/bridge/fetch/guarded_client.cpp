/*
 * Builds the HTTP client used for outbound fetches, with the address policy installed as its
 * guard. The guard does the lookup itself and returns the very addresses it checked, so no second
 * lookup can give a different answer.
 */
#include "bridge/fetch/guarded_client.h"

#include <algorithm>

namespace tq::bridge {

std::unique_ptr<http::HttpClient> guardedClient(const Resolver& resolve, std::chrono::nanoseconds timeout,
                                                http::RedirectPolicy redirect, http::RedirectCheck check) {
  http::ClientOptions o;
  o.timeout = timeout;
  o.proxy = http::ProxyMode::None;
  o.redirect = std::move(redirect);
  o.redirectCheck = std::move(check);
  o.socketReceiveBuffer = kOriginReceiveBuffer;
  // The resolver is captured by copy because the guard lives on in the client after this call
  // returns.
  o.addressGuard = [resolve](const ContextPtr& ctx, const std::string& host) -> Result<std::vector<IpAddr>> {
    auto ips = resolve(ctx, host);
    if (!ips) return fail(ips.error());
    if (ips->empty() || !std::all_of(ips->begin(), ips->end(), [](const IpAddr& ip) { return publicUnicast(ip); })) {
      return fail(Error("refusing non-public address of " + host));
    }
    return ips;
  };
  return std::make_unique<http::HttpClient>(std::move(o));
}

}  // namespace tq::bridge
