/*
 * Decides which addresses an addon may be reached at, in two stages. checkAddonURL judges the text
 * of an address: form, scheme, credentials and port. checkAddonConnect judges the numeric address
 * and port of a connection, which matters because a host name says nothing about where it resolves
 * to. Both share the port table, and their refusals carry the kind kAddonURLError with a sentence
 * for the user, which findAddonURLError can pick out of a longer chain of errors.
 */
#include "search/addon/policy.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "platform/url/idna.h"

namespace tq::search {

// Recognised by its address and not by its text, so there must be just this one object.
const ErrorKind kAddonURLError{"addon address refused"};

Error addonURLError(std::string_view sentence) { return Error(kAddonURLError, std::string(sentence)); }

// Follows the causes from the outside in and returns the first match. The pointer leads into err's
// own chain, so it must not outlive err.
const Error* findAddonURLError(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == &kAddonURLError) return e;
  }
  return nullptr;
}

namespace {

struct deniedPort {
  int port;
  std::string_view service;
};

// Ports that never serve addons, with the service each belongs to.
constexpr std::array<deniedPort, 23> addonDeniedPorts{{
    {22, "SSH"},          {23, "Telnet"},     {25, "SMTP"},   {110, "POP3"},        {135, "RPC"},
    {137, "NetBIOS"},     {138, "NetBIOS"},   {139, "NetBIOS"}, {143, "IMAP"},      {445, "SMB"},
    {465, "SMTPS"},       {587, "SMTP"},      {993, "IMAPS"}, {995, "POP3S"},       {1433, "MSSQL"},
    {3306, "MySQL"},      {3389, "RDP"},      {5432, "PostgreSQL"}, {5900, "VNC"},  {6379, "Redis"},
    {9200, "Elasticsearch"}, {11211, "Memcached"}, {27017, "MongoDB"},
}};

// A prefix that does not parse contains nothing, so a typing error in a literal would silently
// turn its check off.
bool inPrefix(const IpAddr& ip, std::string_view prefix) {
  auto p = parsePrefix(prefix);
  return p && p->contains(ip);
}

}  // namespace

// Some IPv6 forms carry an IPv4 address. Unwrapping them lets the range checks judge the inner
// address, so a private one cannot pass as ordinary IPv6.
IpAddr embeddedIPv4(const IpAddr& ip) {
  if (ip.is4()) return ip;
  const auto& b = ip.bytes;
  auto v4At = [&](size_t at) { return IpAddr::v4(b[at], b[at + 1], b[at + 2], b[at + 3]); };
  // IPv4-compatible ::a.b.c.d; :: and ::1 are IPv6's own unspecified and loopback.
  if (std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; })) {
    const bool ownIPv6 = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1;
    return ownIPv6 ? ip : v4At(12);
  }
  // The well-known NAT64 prefix, with the IPv4 address in the last four bytes.
  if (inPrefix(ip, "64:ff9b::/96")) return v4At(12);
  // 6to4, 2002::/16, holds the IPv4 address right after the prefix: 2002:c0a8:101:: gives
  // 192.168.1.1.
  if (b[0] == 0x20 && b[1] == 0x02) return v4At(2);
  return ip;
}

bool isPrivateAddr(const IpAddr& raw) {
  const IpAddr ip = embeddedIPv4(raw);
  if (isPrivate(ip)) return true;
  return ip.is4() && inPrefix(ip, "100.64.0.0/10");
}

bool isPrivateOrLoopback(const IpAddr& raw) { return isLoopback(embeddedIPv4(raw)) || isPrivateAddr(raw); }

Result<url::Url> addonPolicy::checkAddonURL(std::string_view raw) const {
  auto u = url::parse(text::trimSpace(raw));
  // A host beyond ASCII stands for its IDNA lookup form; one without a form
  // that is a host name (a full-width colon maps to ":") makes no URL.
  if (!u || !url::idnaLookupName(u->hostname())) return fail(addonURLError("That is not a URL."));
  if (u->scheme.empty()) return fail(addonURLError("That address needs to start with http:// or https://."));
  const std::string scheme = text::toLower(u->scheme);
  if (scheme != "http" && scheme != "https") {
    if (scheme == "ipfs" || scheme == "ipns") {
      return fail(addonURLError("IPFS addons are not supported here; use an https:// address."));
    }
    return fail(addonURLError("Only http:// and https:// addresses can be used."));
  }
  if (u->user) {
    return fail(addonURLError("Remove the username and password from the address; addons are not authenticated that way."));
  }
  if (u->hostname().empty()) return fail(addonURLError("That address has no host."));
  const std::string port = u->port();
  // With no port given there is nothing to look up; the defaults 80 and 443 are not in the denied
  // table.
  if (port.empty()) return u;
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // from_chars stops at the first character that is not a digit, so the end test is what rejects
  // "80x". A number such as 70000 parses and fails on the range.
  if (ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) {
    return fail(addonURLError("That address has an invalid port."));
  }
  if (auto st = checkAddonPort(n); !st) return fail(st.error());
  return u;
}

Status checkAddonPort(int port) {
  for (const auto& denied : addonDeniedPorts) {
    if (denied.port == port) {
      return fail(addonURLError(
          fmt::format("Port {} is {}, not a web server. No addon is served there.", port, denied.service)));
    }
  }
  return {};
}

Status addonPolicy::checkAddonConnect(const IpAddr& ip, int port) const {
  // The port is tested again for the actual connection, before the address, so a denied port is
  // refused with its own sentence whatever the address is.
  if (auto st = checkAddonPort(port); !st) return st;
  return checkAddonAddr(ip);
}

Status addonPolicy::checkAddonAddr(const IpAddr& raw) const {
  const IpAddr ip = embeddedIPv4(raw);
  if (isUnspecified(ip)) return fail(addonURLError("That address is not a real destination."));
  if (isMulticast(ip) || isLinkLocalMulticast(ip) || isInterfaceLocalMulticast(ip)) {
    return fail(addonURLError("That address is a multicast group, not a server."));
  }
  // Neither AllowLoopback nor AllowPrivate lifts this refusal or the ones above it.
  if (isLinkLocalUnicast(ip)) return fail(addonURLError("Link-local addresses cannot be used for addons."));
  // Settled before the private test, so AllowLoopback alone decides about loopback and
  // AllowPrivate has no say in it.
  if (isLoopback(ip)) {
    if (AllowLoopback) return {};
    return fail(addonURLError(
        "That address points back at the Vesk.It server itself. Set VESKIT_ADDON_ALLOW_LOOPBACK=1 if the addon "
        "really does run on the same machine."));
  }
  if (isPrivateAddr(ip) && !AllowPrivate) {
    return fail(addonURLError("This instance does not allow addons on private addresses."));
  }
  return {};
}

}  // namespace tq::search
