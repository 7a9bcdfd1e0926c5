/*
 * Decides which addresses the bridge may connect to. An IPv6 address is first reduced to the IPv4
 * address it embeds, if there is one, and then judged by the IPv4 rules; otherwise the IPv6
 * classes apply. Host names go through a Resolver, and one refused address refuses the whole host.
 */
#include "bridge/fetch/address_policy.h"

#include <algorithm>

#include "platform/core/context.h"
#include "platform/http/resolver.h"

namespace tq::bridge {

namespace {

// The IPv4 address an IPv6 address leads to, when it embeds one.
std::optional<std::array<uint8_t, 4>> embeddedV4(const IpAddr& ip) {
  if (auto v4 = ip.to4()) return v4;
  const auto& b = ip.bytes;
  auto tail = [&](size_t at) { return std::array<uint8_t, 4>{b[at], b[at + 1], b[at + 2], b[at + 3]}; };
  const bool zero96 = std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; });
  if (zero96) {
    // IPv4-compatible ::a.b.c.d; :: and ::1 are IPv6's own and judged as such.
    const bool smallTail = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1;
    if (!smallTail) return tail(12);
    return std::nullopt;
  }
  static constexpr uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  // The last four bytes carry the address: 64:ff9b::a00:1 ends in 0a 00 00 01, which is 10.0.0.1.
  if (std::equal(b.begin(), b.begin() + 12, kNat64)) return tail(12);
  // Here the address follows the prefix directly: 2002:c0a8:101::1 gives c0 a8 01 01, which is
  // 192.168.1.1.
  if (b[0] == 0x20 && b[1] == 0x02) return tail(2);  // 6to4
  return std::nullopt;
}

bool publicV4(const std::array<uint8_t, 4>& a) {
  IpAddr ip = IpAddr::fromV4(a);
  if (isLoopback(ip) || isUnspecified(ip) || isMulticast(ip) || isLinkLocalUnicast(ip) || isPrivate(ip)) return false;
  if (a[0] == 0) return false;                          // 0.0.0.0/8
  // The mask keeps the top two bits of the second byte, so 64 to 127 match and 128 does not.
  if (a[0] == 100 && (a[1] & 0xc0) == 64) return false;  // 100.64.0.0/10, shared address space
  return true;
}

}  // namespace

bool publicUnicast(const std::optional<IpAddr>& ip) {
  if (!ip) return false;
  if (auto v4 = embeddedV4(*ip)) return publicV4(*v4);
  const IpAddr& a = *ip;
  return !(isLoopback(a) || isUnspecified(a) || isMulticast(a) || isInterfaceLocalMulticast(a) ||
           isLinkLocalMulticast(a) || isLinkLocalUnicast(a) || isPrivate(a));
}

Resolver systemResolver() {
  return [](const ContextPtr& ctx, const std::string& host) { return http::systemResolver()->lookupIp(ctx, host); };
}

bool resolvesPublic(const ContextPtr& ctx, const std::string& host, const Resolver& resolve) {
  if (host.empty()) return false;
  auto ips = resolve(ctx, host);
  // The empty list needs its own check, because all_of is true for an empty range.
  if (!ips || ips->empty()) return false;
  return std::all_of(ips->begin(), ips->end(), [](const IpAddr& ip) { return publicUnicast(ip); });
}

}  // namespace tq::bridge
