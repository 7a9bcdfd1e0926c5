/*
 * Tries the host as an address literal first and asks getaddrinfo only when that fails, so a
 * literal costs no lookup; failures come back as errors starting with "lookup".
 */
#include "platform/sys/resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

namespace tq {

Result<std::vector<IpAddr>> lookupHost(std::string_view host) {
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (auto ip = parseIp(h)) return std::vector<IpAddr>{*ip};
  if (h.empty()) return fail(Error("lookup: empty host"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With no socket type set, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) return fail(Error("lookup " + h + ": " + ::gai_strerror(rc)));
  std::vector<IpAddr> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    std::optional<IpAddr> ip;
    if (p->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      ip = ipFromBytes(std::string_view(reinterpret_cast<const char*>(&sa->sin_addr), 4));
    } else if (p->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      ip = ipFromBytes(std::string_view(reinterpret_cast<const char*>(&sa->sin6_addr), 16));
    }
    // An entry of another family leaves ip unset and is skipped. The linear search keeps the first
    // occurrence, so the resolver's order survives.
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return fail(Error("lookup " + h + ": no addresses"));
  return out;
}

}  // namespace tq
