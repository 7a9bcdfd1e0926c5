// The link subsystem's outbound address guard: which addresses a pasted link
// may reach (public internet addresses only), the form check of a pasted
// address, host resolution that refuses a host as a whole when any of its
// addresses is not public, and a dialer that checks again at connect time.
//
// This policy belongs to the link routes alone; the addon client and the
// relay bridge keep policies of their own. Everything here is stateless and
// safe from any thread.
//
// The checks take an AddressPolicy so that tests can admit loopback fakes;
// production code always uses linkPolicy(), which nothing can loosen.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/resolver.h"
#include "platform/http/tcp.h"
#include "platform/sys/ip.h"
#include "platform/url/url.h"

namespace tq::search {

// The fixed refusal of every address check: "refusing non-public address".
extern const ErrorKind kBlocked;
const Error& errBlocked();

// The 18 special-purpose prefixes refused besides loopback, private,
// link-local and multicast addresses; built once, read-only.
const std::vector<IpPrefix>& blockedPrefixes();

// True for an address the link routes may reach. IPv4 written in IPv6 form
// (mapped ::ffff:a.b.c.d or compatible ::a.b.c.d) is judged as IPv4.
bool publicRoutable(const IpAddr& ip);

// What the checks below use: the address test and the resolver.
struct AddressPolicy {
  std::function<bool(const IpAddr&)> isPublic;
  http::ResolverPtr resolver;
};
// publicRoutable with the system resolver.
const AddressPolicy& linkPolicy();

// The form check of a pasted address; the error texts are shown to visitors
// ("missing url", "url is too long", "that is not a URL", "only http and https
// links work here", "that URL has no host", "URLs with embedded credentials
// are not accepted", "bad port").
Result<url::Url> parseTargetURL(std::string_view text);

// A pasted address that passed: the URL and every address its host has.
struct linkTarget {
  url::Url URL;
  std::vector<IpAddr> Addrs;
};

// Every address of host (brackets allowed), each one public, in the
// resolver's order; errBlocked when the host is empty, a refused literal, or
// any one address is not public; "could not resolve %q" when the lookup fails
// or finds nothing. The lookup gets 5 seconds on top of ctx.
Result<std::vector<IpAddr>> resolveHostPublic(const ContextPtr& ctx, std::string_view host,
                                              const AddressPolicy& policy = linkPolicy());

// parseTargetURL, then resolveHostPublic on the URL's host name.
Result<linkTarget> resolveTarget(const ContextPtr& ctx, std::string_view text,
                                 const AddressPolicy& policy = linkPolicy());

// Dials "host:port" after resolveHostPublic, trying each judged address with
// 10 seconds per attempt; the last connect error when all fail.
Result<http::TcpStream> dialGuarded(const ContextPtr& ctx, std::string_view hostPort,
                                    const AddressPolicy& policy = linkPolicy());

}  // namespace tq::search
