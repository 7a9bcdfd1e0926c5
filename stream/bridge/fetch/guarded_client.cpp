#include "bridge/fetch/guarded_client.h"

namespace tq::bridge {

bool allowDial(const IpAddr& ip) { return publicUnicast(ip); }

std::unique_ptr<http::HttpClient> guardedClient(std::chrono::nanoseconds timeout, http::RedirectPolicy redirect) {
  http::ClientOptions o;
  o.timeout = timeout;
  o.proxy = http::ProxyMode::None;
  o.redirect = std::move(redirect);
  o.allowAddress = &allowDial;
  return std::make_unique<http::HttpClient>(std::move(o));
}

}  // namespace tq::bridge
