// IP addresses and prefixes with the reference library's rules (net.ParseIP,
// IP.String, the Is* predicates and IPNet.Contains). An IPv4 address is held
// in the IPv4-mapped IPv6 form (::ffff:a.b.c.d), so "1.2.3.4" and
// "::ffff:1.2.3.4" are the same value. Plain values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tq {

struct IpAddr {
  std::array<uint8_t, 16> bytes{};

  static IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IpAddr fromV4(const std::array<uint8_t, 4>& b);
  static IpAddr fromV6(const std::array<uint8_t, 16>& b);

  // True for IPv4 and IPv4-mapped addresses: those that to4() gives.
  bool is4() const;
  // The four IPv4 bytes of an IPv4 or IPv4-mapped address, else nothing.
  std::optional<std::array<uint8_t, 4>> to4() const;

  bool operator==(const IpAddr&) const = default;
};

// An address from 4 or 16 raw bytes (a socket address, a compact peer), else nothing.
std::optional<IpAddr> ipFromBytes(std::string_view raw);

// Dotted IPv4 ("1.2.3.4", no leading zeros, exactly four parts) or IPv6 with
// at most one "::" and an optional dotted IPv4 tail. No zone ("%eth0"), no
// brackets, no spaces.
std::optional<IpAddr> parseIp(std::string_view text);

// IPv4 and IPv4-mapped addresses as dotted IPv4; IPv6 in lower case, without
// leading zeros, the first longest run of two or more zero fields as "::",
// and an IPv4 tail written as hexadecimal fields ("::102:304").
std::string ipString(const IpAddr& ip);

bool isUnspecified(const IpAddr& ip);              // 0.0.0.0, ::
bool isLoopback(const IpAddr& ip);                 // 127.0.0.0/8, ::1
bool isPrivate(const IpAddr& ip);                  // 10/8, 172.16/12, 192.168/16, fc00::/7
bool isMulticast(const IpAddr& ip);                // 224.0.0.0/4, ff00::/8
bool isLinkLocalUnicast(const IpAddr& ip);         // 169.254.0.0/16, fe80::/10
bool isLinkLocalMulticast(const IpAddr& ip);       // 224.0.0.0/24, ff02::/16 (any ffx2)
bool isInterfaceLocalMulticast(const IpAddr& ip);  // ff01::/16 (any ffx1); never IPv4
// Not broadcast, unspecified, loopback, multicast or link-local unicast.
// Private and documentation ranges count as global unicast.
bool isGlobalUnicast(const IpAddr& ip);

// A CIDR prefix. addr has its host bits cleared; bits counts within the
// address's family (0..32 when addr.is4(), else 0..128). An IPv4 prefix holds
// only IPv4 (and IPv4-mapped) addresses, an IPv6 prefix only the others.
struct IpPrefix {
  IpAddr addr;
  int bits = 0;

  bool contains(const IpAddr& ip) const;
  bool operator==(const IpPrefix&) const = default;
};

// "10.0.0.0/8", "fc00::/7": an address as parseIp reads it, '/', and a
// decimal length up to the family's size. Host bits may be set; they are cleared.
std::optional<IpPrefix> parsePrefix(std::string_view text);

// "10.0.0.0/8"; the address part as ipString writes it.
std::string prefixString(const IpPrefix& prefix);

}  // namespace tq
