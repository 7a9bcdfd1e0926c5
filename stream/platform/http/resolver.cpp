/*
 * Looks up a host with the blocking getaddrinfo call and turns its result list into distinct
 * addresses, in the order received. The lookup function itself knows nothing of contexts or
 * limits; systemResolver passes it to threadedResolver, which runs it. Separately, a context can
 * carry the key its lookups count for, put through clientKey once when it is stored, so
 * lookupClient returns the finished key.
 */
#include "platform/http/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/http/client_address.h"
#include "platform/http/threaded_resolver.h"

namespace tq::http {

const ErrorKind kLookup{"lookup failed"};

namespace {

Result<std::vector<IpAddr>> getaddrinfoLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list each address once for every type it supports.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc == EAI_BADFLAGS || (rc == EAI_NONAME && res == nullptr)) {
    // AI_ADDRCONFIG hides every answer on a host whose only interface is
    // loopback; ask again without it.
    hints.ai_flags = 0;
    rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  }
  if (rc != 0) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    return fail(Error(kLookup, fmt::format("lookup {}: {}", host, why)));
  }
  std::vector<IpAddr> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::optional<IpAddr> ip;
    if (ai->ai_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip = ipFromBytes(std::string_view(reinterpret_cast<const char*>(&a->sin_addr), 4));
    } else if (ai->ai_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip = ipFromBytes(std::string_view(reinterpret_cast<const char*>(a->sin6_addr.s6_addr), 16));
    }
    // ip stays empty for other address families, so those entries are skipped. The linear search
    // keeps the first of any duplicates and leaves the order alone.
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return fail(Error(kLookup, fmt::format("lookup {}: no such host", host)));
  return out;
}

const ContextKey<std::string> kLookupClientKey;

}  // namespace

ContextPtr withLookupClient(const ContextPtr& parent, std::string client) {
  return Context::withValue(parent, kLookupClientKey, clientKey(client));
}

const std::string* lookupClient(const ContextPtr& ctx) { return ctx->value(kLookupClientKey); }

ResolverPtr systemResolver() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static ResolverPtr instance = threadedResolver(getaddrinfoLookup);
  return instance;
}

}  // namespace tq::http
