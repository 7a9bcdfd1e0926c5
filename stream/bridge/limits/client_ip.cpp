#include "bridge/limits/client_ip.h"

namespace tq::bridge {

std::string clientIP(const http::Request& r) {
  if (!r.header.has("X-Forwarded-For")) return clientAddress(r.remoteAddr, nullptr);
  const std::string xff = r.header.get("X-Forwarded-For");
  return clientAddress(r.remoteAddr, &xff);
}

}  // namespace tq::bridge
