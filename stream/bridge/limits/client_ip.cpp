#include "bridge/limits/client_ip.h"

#include "platform/http/resolver.h"

namespace tq::bridge {

std::string clientIP(const http::Request& r) {
  if (!r.header.has("X-Forwarded-For")) return clientAddress(r.remoteAddr, nullptr);
  const std::string xff = r.header.get("X-Forwarded-For");
  return clientAddress(r.remoteAddr, &xff);
}

http::Handler lookupsForClient(http::Handler h) {
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    r.ctx = http::withLookupClient(r.ctx, clientIP(r));
    h(w, r);
  };
}

}  // namespace tq::bridge
