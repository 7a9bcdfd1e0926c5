/*
 * Derives a request's client address and puts it into the request's context before the wrapped
 * handler runs and looks up names.
 */
#include "bridge/limits/client_ip.h"

#include "platform/http/resolver.h"

namespace tq::bridge {

std::string clientIP(const http::Request& r) { return clientAddress(r.remoteAddr, r.header); }

http::Handler lookupsForClient(http::Handler h) {
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    r.ctx = http::withLookupClient(r.ctx, clientIP(r));
    h(w, r);
  };
}

}  // namespace tq::bridge
