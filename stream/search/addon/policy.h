// The addon client's address policy. The owner can point the client at any
// address, so every addon URL is checked before a request (scheme, no
// credentials, a host, a port that is not a known non-web service) and every
// address it resolves to is judged again when a connection is opened
// (no unspecified, multicast or link-local destinations; loopback and private
// addresses only when the instance allows them). Every refusal is one plain
// sentence for the person who typed the address.
//
// This policy is the addon client's own; the link egress and the relay bridge
// judge addresses by rules of their own. Values and pure functions; safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/sys/ip.h"
#include "platform/url/url.h"

namespace tq::search {

// A refusal or transport failure of the addon client: its text is the sentence.
extern const ErrorKind kAddonURLError;
Error addonURLError(std::string_view sentence);
// The sentence of the addonURLError inside err (looking through wrapping), if any.
const Error* findAddonURLError(const Error& err);

struct addonPolicy {
  bool AllowLoopback = false;
  bool AllowPrivate = true;

  // The URL, parsed, or the sentence that says what is wrong with it. Host
  // names and IP literals are not judged here but when connecting.
  Result<url::Url> checkAddonURL(std::string_view raw) const;
  // Whether an address may be connected to. An IPv4 address carried in an
  // IPv6 form (mapped, compatible, NAT64 or 6to4) is judged as that IPv4
  // address, so a private or loopback address cannot be reached in disguise.
  Status checkAddonAddr(const IpAddr& ip) const;
  // Whether a new connection may be opened to this address and port: the
  // port is judged as in the URL check, then the address. The URL check
  // judges the text; this judges what is connected to, however the URL was
  // rewritten on the way (a mapped host name, a redirect).
  Status checkAddonConnect(const IpAddr& ip, int port) const;
};

// Refuses a port of the table of ports that never serve addons, with the
// sentence naming its service.
Status checkAddonPort(int port);

// 10/8, 172.16/12, 192.168/16, 100.64/10 (shared address space), fc00::/7,
// judging an embedded IPv4 address as itself.
bool isPrivateAddr(const IpAddr& ip);
// Loopback or private, judging an embedded IPv4 address as itself: the
// addresses the private budget counts.
bool isPrivateOrLoopback(const IpAddr& ip);

// The IPv4 address an IPv6 address carries (mapped ::ffff:a.b.c.d, compatible
// ::a.b.c.d, NAT64 64:ff9b::/96, 6to4 2002::/16), as a plain IPv4 value; an
// IPv4 address as itself; otherwise the address unchanged.
IpAddr embeddedIPv4(const IpAddr& ip);

}  // namespace tq::search
