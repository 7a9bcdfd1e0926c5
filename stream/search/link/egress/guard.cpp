/*
 * Decides which hosts link traffic may reach, and dials only those. parseTargetURL checks the form
 * of a pasted address, resolveHostPublic turns a host into addresses and refuses them all if one
 * fails the policy, and resolveTarget chains the two. dialGuarded resolves and judges afresh at
 * connect time, then dials the judged addresses rather than the name, so no second lookup can slip
 * in between check and connect.
 */
#include "search/link/egress/guard.h"

#include <algorithm>
#include <cctype>

#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "platform/url/hostport.h"

namespace tq::search {

const ErrorKind kBlocked{"refusing non-public address"};

const Error& errBlocked() {
  static const Error e(kBlocked, "refusing non-public address");
  return e;
}

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxTargetBytes = 2048;
constexpr auto kLookupLimit = 5s;
constexpr auto kConnectLimit = 10s;

// ::a.b.c.d, the deprecated IPv4-compatible form: the first 96 bits are zero
// and the address is not :: or ::1 (which are IPv6's own).
std::optional<IpAddr> compatibleV4(const IpAddr& ip) {
  for (int i = 0; i < 12; ++i) {
    if (ip.bytes[i] != 0) return std::nullopt;
  }
  bool low = std::all_of(ip.bytes.begin() + 12, ip.bytes.begin() + 15, [](uint8_t b) { return b == 0; });
  if (low && ip.bytes[15] <= 1) return std::nullopt;
  return IpAddr::v4(ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]);
}

}  // namespace

const std::vector<IpPrefix>& blockedPrefixes() {
  static const std::vector<IpPrefix> table = [] {
    const char* texts[] = {"0.0.0.0/8",       "100.64.0.0/10",  "192.0.0.0/24", "192.0.2.0/24",  "198.18.0.0/15",
                           "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4",  "::/128",        "64:ff9b::/96",
                           "64:ff9b:1::/48",  "100::/64",       "2001::/32",    "2001:db8::/32", "2002::/16",
                           "fc00::/7",        "fe80::/10",      "ff00::/8"};
    std::vector<IpPrefix> out;
    // The result is dereferenced without a test, so each text in the list must be a valid prefix.
    for (const char* t : texts) out.push_back(*parsePrefix(t));
    return out;
  }();
  return table;
}

bool publicRoutable(const IpAddr& in) {
  IpAddr ip = in;
  if (auto v4 = compatibleV4(ip)) ip = *v4;
  if (ip == IpAddr{}) return false;  // the zero value: no address at all
  if (isLoopback(ip) || isUnspecified(ip) || isMulticast(ip) || isLinkLocalUnicast(ip) || isLinkLocalMulticast(ip) ||
      isInterfaceLocalMulticast(ip) || isPrivate(ip)) {
    return false;
  }
  // IpPrefix::contains compares within one family only, as the table wants.
  for (const IpPrefix& p : blockedPrefixes()) {
    if (p.contains(ip)) return false;
  }
  return true;
}

const AddressPolicy& linkPolicy() {
  static const AddressPolicy policy{publicRoutable, http::systemResolver()};
  return policy;
}

Result<url::Url> parseTargetURL(std::string_view textIn) {
  std::string_view text = text::trimSpace(textIn);
  if (text.empty()) return fail(Error("missing url"));
  // Measured after trimming, so surrounding white space does not count towards the limit.
  if (text.size() > kMaxTargetBytes) return fail(Error("url is too long"));
  auto u = url::parse(text);
  if (!u) return fail(Error("that is not a URL"));
  std::string scheme = u->scheme;
  // Lowers a local copy for the comparison; the returned URL keeps the scheme as parsed. The
  // unsigned char parameter matters because std::tolower is undefined for negative values.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return fail(Error("only http and https links work here"));
  if (u->hostname().empty()) return fail(Error("that URL has no host"));
  if (u->user) return fail(Error("URLs with embedded credentials are not accepted"));
  if (std::string port = u->port(); !port.empty()) {
    // Five digits at most keep std::stoi from overflowing, and the digit test shuts out signs and
    // blanks. Failing either gives n = 0, which the range test refuses along with "0" and "65536".
    // An absent or empty port skips this block and is accepted.
    bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    int n = digits ? std::stoi(port) : 0;
    if (n < 1 || n > 65535) return fail(Error("bad port"));
  }
  return u;
}

Result<std::vector<IpAddr>> resolveHostPublic(const ContextPtr& ctx, std::string_view hostIn,
                                              const AddressPolicy& policy) {
  std::string_view host = hostIn;
  // Lets "[::1]" reach parseIp as "::1"; "[]" becomes empty and is refused next.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return fail(errBlocked());
  // A literal is judged directly and never reaches the resolver.
  if (auto ip = parseIp(host)) {
    if (!policy.isPublic(*ip)) return fail(errBlocked());
    return std::vector<IpAddr>{*ip};
  }
  auto lookupCtx = Context::withTimeout(ctx, kLookupLimit);
  auto addrs = policy.resolver->lookupIp(lookupCtx, host);
  if (!addrs || addrs->empty()) {
    // A lookup that succeeds with an empty list has no error of its own, so one is made up to
    // serve as the cause.
    Error why = addrs ? Error("no addresses") : addrs.error();
    return fail(Error(fmt::format("could not resolve {}", text::goQuote(host)), why));
  }
  // One address that is not public refuses the host: a name must not be
  // usable through its public answers while it also points inward.
  for (const IpAddr& ip : *addrs) {
    if (!policy.isPublic(ip)) return fail(errBlocked());
  }
  return std::move(*addrs);
}

Result<linkTarget> resolveTarget(const ContextPtr& ctx, std::string_view text, const AddressPolicy& policy) {
  auto u = parseTargetURL(text);
  if (!u) return fail(u.error());
  auto addrs = resolveHostPublic(ctx, u->hostname(), policy);
  if (!addrs) return fail(addrs.error());
  return linkTarget{std::move(*u), std::move(*addrs)};
}

Result<http::TcpStream> dialGuarded(const ContextPtr& ctx, std::string_view hostPort, const AddressPolicy& policy) {
  auto split = url::splitHostPort(hostPort);
  if (!split) return fail(split.error());
  const std::string& portText = split->second;
  // The same port rule as in parseTargetURL, except that an empty port is refused too. A service
  // name such as "http" gives port 0 and fails before any lookup.
  bool digits = !portText.empty() && portText.size() <= 5 &&
                std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; });
  int port = digits ? std::stoi(portText) : 0;
  if (port < 1 || port > 65535) return fail(Error(fmt::format("dial tcp {}: invalid port", hostPort)));
  auto addrs = resolveHostPublic(ctx, split->first, policy);
  if (!addrs) return fail(addrs.error());
  // Passes on the very list that was judged, not the host name.
  return http::dialTcp(ctx, *addrs, static_cast<uint16_t>(port), kConnectLimit);
}

}  // namespace tq::search
