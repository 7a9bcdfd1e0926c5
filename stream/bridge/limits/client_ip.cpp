#include "bridge/limits/client_ip.h"

#include "platform/sys/ip.h"
#include "platform/text/strings.h"
#include "platform/url/hostport.h"

namespace tq::bridge {

std::string clientAddress(std::string_view remoteAddr, const std::string* forwardedFor) {
  std::string host(remoteAddr);
  if (auto hp = url::splitHostPort(remoteAddr)) host = hp->first;
  auto ip = parseIp(host);
  if (!ip || !isLoopback(*ip) || forwardedFor == nullptr) return host;
  std::string_view xff = *forwardedFor;
  size_t comma = xff.rfind(',');
  std::string_view last = comma == std::string_view::npos ? xff : xff.substr(comma + 1);
  std::string trimmed(text::trimSpace(last));
  return trimmed.empty() ? host : trimmed;
}

std::string clientIP(const http::Request& r) {
  if (!r.header.has("X-Forwarded-For")) return clientAddress(r.remoteAddr, nullptr);
  const std::string xff = r.header.get("X-Forwarded-For");
  return clientAddress(r.remoteAddr, &xff);
}

}  // namespace tq::bridge
