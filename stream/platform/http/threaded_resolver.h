// A resolver over a blocking lookup function (getaddrinfo for the system
// resolver). The function cannot be stopped, so each call runs on a thread
// of its own and a caller stops waiting when its context ends; the thread
// holds its place until the function returns, however long ago its callers
// gave up. Places are bounded for the whole resolver and for each client
// (withLookupClient in resolver.h), and lookups of one host at once share
// one call: a caller that comes while that host is being looked up waits for
// the same answer, under its own context, and needs no place.
// Safe for concurrent use; a thread still running when the resolver is
// dropped keeps what it needs and gives its place back on its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/http/resolver.h"

namespace tq::http {

// Every address of a host name, or an error of kind kLookup; may block for
// as long as the name servers take.
using BlockingLookup = std::function<Result<std::vector<IpAddr>>(const std::string& host)>;

struct LookupLimits {
  int inFlight = kMaxLookupsInFlight;    // calls running at once in all
  int perClient = kMaxLookupsPerClient;  // of those, started for one client
};

// Answers IP literals (brackets allowed) itself and runs `lookup` for names.
// Under the background context a lookup runs on the caller's thread without
// a place, since that caller waits for it anyway. A call that is still
// running after all its callers left counts for the client that started it.
ResolverPtr threadedResolver(BlockingLookup lookup, LookupLimits limits = {});

}  // namespace tq::http
