/*
 * Works out which address a request came from, and shortens an address to a key for grouping
 * clients. X-Forwarded-For counts only when the peer is loopback, as a local proxy would be.
 */
#include "platform/http/client_address.h"

#include <algorithm>
#include <vector>

#include "platform/sys/ip.h"
#include "platform/text/strings.h"
#include "platform/url/hostport.h"

namespace tq::http {

std::string clientAddress(std::string_view remoteAddr, const Headers& header) {
  std::string host(remoteAddr);
  if (auto hp = url::splitHostPort(remoteAddr)) host = hp->first;
  auto ip = parseIp(host);
  if (!ip || !isLoopback(*ip) || !header.has("X-Forwarded-For")) return host;
  const std::vector<std::string> lines = header.values("X-Forwarded-For");
  // The last entry of the last line is used: "a, b" gives b.
  std::string_view xff = lines.back();
  size_t comma = xff.rfind(',');
  std::string_view last = comma == std::string_view::npos ? xff : xff.substr(comma + 1);
  std::string trimmed(text::trimSpace(last));
  return trimmed.empty() ? host : trimmed;
}

std::string clientKey(std::string_view address) {
  auto ip = parseIp(address);
  if (!ip) return std::string(address);
  if (ip->is4()) return ipString(*ip);
  // IPv6 keeps its first 64 bits: 2001:db8:1:2:3::4 becomes 2001:db8:1:2::/64.
  std::fill(ip->bytes.begin() + 8, ip->bytes.end(), 0);
  return prefixString(IpPrefix{*ip, 64});
}

}  // namespace tq::http
