// Name resolution behind an interface, so that address guards can be tested
// with a scripted resolver. The system resolver asks getaddrinfo(3) for every
// IPv4 and IPv6 address of a host; an IP literal (brackets allowed) answers
// itself.
// Resolvers are safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/sys/ip.h"

namespace tq::http {

// The lookup failed or found nothing: "lookup HOST: no such host", or the
// resolver's own reason.
extern const ErrorKind kLookup;

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every address of host (no brackets, no port) in the resolver's order,
  // never an empty list: nothing found is an error of kind kLookup. Ends
  // early, with the context's error as cause, when ctx ends.
  virtual Result<std::vector<IpAddr>> lookupIp(const ContextPtr& ctx, std::string_view host) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// Most lookups of the system resolver running at once in the process, each on
// a thread of its own. getaddrinfo cannot be stopped, so a lookup outlives a
// caller that gave up on it by as long as the name servers take (a minute
// and more for one that never answers); the bound keeps callers that come
// and go from leaving a thread each behind.
inline constexpr int kMaxLookupsInFlight = 64;

// Most of those places one client holds. A client whose names never answer
// would otherwise hold every place for a minute at a time, and every other
// client's lookups would wait for one until their deadlines.
inline constexpr int kMaxLookupsPerClient = 8;

// Lookups made under the returned context, and under every context made
// from it, count for `client` (the address a request counts for): they hold
// at most kMaxLookupsPerClient places, under clientKey (client_address.h):
// an IPv6 client by its /64, an IPv4-mapped one as its IPv4 address.
// Lookups under a context without a client are bounded for the process only.
ContextPtr withLookupClient(const ContextPtr& parent, std::string client);
// What lookups under ctx count for ("2001:db8:1:2::/64" for any address of
// that prefix), or null.
const std::string* lookupClient(const ContextPtr& ctx);

// The process's system resolver (one shared instance), over getaddrinfo as
// threadedResolver (threaded_resolver.h) runs it: lookups of one name at
// once share one call, a lookup that ctx gives up on finishes in the
// background (its answer is dropped), and a lookup under a context that can
// end waits for a place among the kMaxLookupsInFlight, and for one of its
// client's kMaxLookupsPerClient; when ctx ends first, or no thread can be
// started, it fails with kLookup.
ResolverPtr systemResolver();

}  // namespace tq::http
