/*
 * Parses, prints and classifies IP addresses and prefixes. Every address is held as 16 bytes, with
 * IPv4 in the last four behind the mapped prefix ::ffff:0:0/96, so the family is read from the
 * bytes and a mapped address written as IPv6 counts as IPv4. The text parsers consume a
 * string_view from the front and refuse anything left over. The classifiers look for the IPv4 form
 * first and fall back to the IPv6 ranges. parsePrefix clears the host bits and counts the length
 * in the family's own bits, which contains and prefixString rely on.
 */
#include "platform/sys/ip.h"

#include <cstring>

namespace tq {

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr int kBig = 0xFFFFFF;  // any part at or above this is too long to matter

// Leading decimal digits: (value, count); count 0 means none. Values are capped at kBig.
bool decimalPrefix(std::string_view s, int& n, size_t& count) {
  n = 0;
  count = 0;
  while (count < s.size() && s[count] >= '0' && s[count] <= '9') {
    n = n * 10 + (s[count] - '0');
    ++count;
    // Checked after each digit, so n is below kBig before the next multiplication and cannot
    // overflow an int.
    if (n >= kBig) return false;
  }
  return count > 0;
}

// The same contract as decimalPrefix, for hex digits of either case. It stops at the first other
// character and leaves the caller to judge it.
bool hexPrefix(std::string_view s, int& n, size_t& count) {
  n = 0;
  count = 0;
  while (count < s.size()) {
    const char c = s[count];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      break;
    }
    n = n * 16 + d;
    ++count;
    if (n >= kBig) return false;
  }
  return count > 0;
}

// Takes exactly four parts of 0 to 255 and the whole text: "1.2.3" runs out at the fourth part,
// and "1.2.3.4.5" leaves ".5" over.
std::optional<std::array<uint8_t, 4>> parseV4(std::string_view s) {
  std::array<uint8_t, 4> p{};
  for (int i = 0; i < 4; ++i) {
    if (s.empty()) return std::nullopt;
    if (i > 0) {
      if (s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    int n;
    size_t c;
    if (!decimalPrefix(s, n, c) || n > 0xff) return std::nullopt;
    if (c > 1 && s[0] == '0') return std::nullopt;  // leading zeros could mean octal elsewhere
    s.remove_prefix(c);
    p[static_cast<size_t>(i)] = static_cast<uint8_t>(n);
  }
  if (!s.empty()) return std::nullopt;
  return p;
}

// Fields are packed from the left as they are read, and `ellipsis` remembers where "::" stood; the
// gap is opened at the end. For "1::2", the fields fill bytes 0 to 3 with ellipsis 2, then bytes 2
// and 3 move to 14 and 15 and bytes 2 to 13 become zero.
std::optional<std::array<uint8_t, 16>> parseV6(std::string_view s) {
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte index where "::" stands
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  int i = 0;
  while (i < 16) {
    int n;
    size_t c;
    if (!hexPrefix(s, n, c) || n > 0xffff) return std::nullopt;
    if (c < s.size() && s[c] == '.') {
      // A dotted IPv4 tail fills the last four bytes (before "::" expansion).
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      // s has not been advanced past the digits hexPrefix read, so the first part is read again
      // here as decimal.
      auto v4 = parseV4(s);
      if (!v4) return std::nullopt;
      std::memcpy(ip.data() + i, v4->data(), 4);
      s = {};
      i += 4;
      break;
    }
    ip[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> 8);
    ip[static_cast<size_t>(i + 1)] = static_cast<uint8_t>(n);
    i += 2;
    s.remove_prefix(c);
    if (s.empty()) break;
    // Refuses a lone trailing ':' as in "1:", which also guarantees a character to look at after
    // the colon is removed.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      // A second "::" would leave the length of both gaps undecided.
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text remains when eight fields are full and more follows, such as a ninth field.
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    const int n = 16 - i;
    // Copies from the last byte down, since source and target may overlap.
    for (int j = i - 1; j >= ellipsis; --j) ip[static_cast<size_t>(j + n)] = ip[static_cast<size_t>(j)];
    for (int j = ellipsis + n - 1; j >= ellipsis; --j) ip[static_cast<size_t>(j)] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one zero field
  }
  return ip;
}

// Writes no leading zeros, but the last digit is written regardless: 0x0db8 gives "db8" and 0
// gives "0".
void appendHexField(std::string& out, unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (v >> shift) & 0xf;
    if (d != 0 || started || shift == 0) {
      out.push_back(kDigits[d]);
      started = true;
    }
  }
}

// True when the first `bits` bits of a and b agree.
bool samePrefix(const uint8_t* a, const uint8_t* b, int bits) {
  int full = bits / 8;
  if (std::memcmp(a, b, static_cast<size_t>(full)) != 0) return false;
  const int rest = bits % 8;
  // Also keeps a full-length prefix from reading one byte past the address: 128 bits leave nothing
  // after 16 whole bytes.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

}  // namespace

IpAddr IpAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return fromV4({a, b, c, d}); }

IpAddr IpAddr::fromV4(const std::array<uint8_t, 4>& b) {
  IpAddr ip;
  std::memcpy(ip.bytes.data(), kV4InV6Prefix.data(), 12);
  std::memcpy(ip.bytes.data() + 12, b.data(), 4);
  return ip;
}

IpAddr IpAddr::fromV6(const std::array<uint8_t, 16>& b) {
  IpAddr ip;
  ip.bytes = b;
  return ip;
}

bool IpAddr::is4() const { return std::memcmp(bytes.data(), kV4InV6Prefix.data(), 12) == 0; }

std::optional<std::array<uint8_t, 4>> IpAddr::to4() const {
  if (!is4()) return std::nullopt;
  return std::array<uint8_t, 4>{bytes[12], bytes[13], bytes[14], bytes[15]};
}

// The length alone decides: 4 or 16 raw bytes in network order, anything else, empty included,
// gives none.
std::optional<IpAddr> ipFromBytes(std::string_view raw) {
  if (raw.size() == 4) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), raw.data(), 4);
    return IpAddr::fromV4(b);
  }
  if (raw.size() == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), raw.data(), 16);
    return IpAddr::fromV6(b);
  }
  return std::nullopt;
}

std::optional<IpAddr> parseIp(std::string_view text) {
  // The first '.' or ':' decides the family, as in the reference.
  for (char c : text) {
    if (c == '.') {
      auto v4 = parseV4(text);
      if (!v4) return std::nullopt;
      return IpAddr::fromV4(*v4);
    }
    if (c == ':') {
      auto v6 = parseV6(text);
      if (!v6) return std::nullopt;
      return IpAddr::fromV6(*v6);
    }
  }
  return std::nullopt;
}

std::string ipString(const IpAddr& ip) {
  const auto& p = ip.bytes;
  std::string out;
  if (auto v4 = ip.to4()) {
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0) out.push_back('.');
      out += std::to_string((*v4)[i]);
    }
    return out;
  }
  // The first longest run of zero fields; runs of one field stay written.
  int e0 = -1, e1 = -1;
  for (int i = 0; i < 16; i += 2) {
    int j = i;
    while (j < 16 && p[static_cast<size_t>(j)] == 0 && p[static_cast<size_t>(j + 1)] == 0) j += 2;
    // The strict comparison keeps the first of equally long runs. Jumping to j skips only a field
    // known to be non-zero, or ends the scan.
    if (j > i && j - i > e1 - e0) {
      e0 = i;
      e1 = j;
      i = j;
    }
  }
  if (e1 - e0 <= 2) e0 = e1 = -1;
  for (int i = 0; i < 16; i += 2) {
    // The field after the run follows "::" directly, without another colon: for 2001:db8::1 the
    // run is bytes 4 to 13 and i jumps to 14. A run reaching the end leaves nothing to write.
    if (i == e0) {
      out += "::";
      i = e1;
      if (i >= 16) break;
    } else if (i > 0) {
      out.push_back(':');
    }
    appendHexField(out, static_cast<unsigned>(p[static_cast<size_t>(i)]) << 8 | p[static_cast<size_t>(i + 1)]);
  }
  return out;
}

bool isUnspecified(const IpAddr& ip) {
  static const IpAddr kZero4 = IpAddr::v4(0, 0, 0, 0);
  return ip == kZero4 || ip == IpAddr{};
}

bool isLoopback(const IpAddr& ip) {
  if (auto v4 = ip.to4()) return (*v4)[0] == 127;
  IpAddr one;
  one.bytes[15] = 1;
  return ip == one;
}

bool isPrivate(const IpAddr& ip) {
  if (auto v4 = ip.to4()) {
    const auto& b = *v4;
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // Ignoring the lowest bit accepts both 0xfc and 0xfd, the range fc00::/7.
  return (ip.bytes[0] & 0xfe) == 0xfc;
}

bool isMulticast(const IpAddr& ip) {
  if (auto v4 = ip.to4()) return ((*v4)[0] & 0xf0) == 0xe0;
  return ip.bytes[0] == 0xff;
}

bool isLinkLocalUnicast(const IpAddr& ip) {
  if (auto v4 = ip.to4()) return (*v4)[0] == 169 && (*v4)[1] == 254;
  return ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

// In IPv6 the low half of the second byte is the scope; the flag bits above it are ignored, so
// ff12:: matches as ff02:: does.
bool isLinkLocalMulticast(const IpAddr& ip) {
  if (auto v4 = ip.to4()) return (*v4)[0] == 224 && (*v4)[1] == 0 && (*v4)[2] == 0;
  return ip.bytes[0] == 0xff && (ip.bytes[1] & 0x0f) == 0x02;
}

bool isInterfaceLocalMulticast(const IpAddr& ip) {
  return !ip.is4() && ip.bytes[0] == 0xff && (ip.bytes[1] & 0x0f) == 0x01;
}

bool isGlobalUnicast(const IpAddr& ip) {
  static const IpAddr kBroadcast = IpAddr::v4(255, 255, 255, 255);
  return ip != kBroadcast && !isUnspecified(ip) && !isLoopback(ip) && !isMulticast(ip) &&
         !isLinkLocalUnicast(ip);
}

// An IPv4 prefix never holds an IPv6 address, nor the reverse, even at length 0. `bits` must lie
// within the family's size, since samePrefix does not check it.
bool IpPrefix::contains(const IpAddr& ip) const {
  if (addr.is4() != ip.is4()) return false;
  if (addr.is4()) return samePrefix(addr.bytes.data() + 12, ip.bytes.data() + 12, bits);
  return samePrefix(addr.bytes.data(), ip.bytes.data(), bits);
}

std::optional<IpPrefix> parsePrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addrText = text.substr(0, slash);
  const std::string_view bitsText = text.substr(slash + 1);

  IpAddr addr;
  int size;  // the family's size in bits, as the text was written
  if (auto v4 = parseV4(addrText)) {
    addr = IpAddr::fromV4(*v4);
    size = 32;
  } else if (auto v6 = parseV6(addrText)) {
    addr = IpAddr::fromV6(*v6);
    size = 128;
  } else {
    return std::nullopt;
  }
  int bits;
  size_t count;
  // The whole length must be digits: "", "+8" and "24x" are refused, as is 33 for IPv4.
  if (!decimalPrefix(bitsText, bits, count) || count != bitsText.size() || bits > size) return std::nullopt;

  // Clear the host bits over the 16-byte form.
  const int bits16 = size == 32 ? bits + 96 : bits;
  for (int i = 0; i < 16; ++i) {
    const int keep = std::max(0, std::min(8, bits16 - i * 8));
    addr.bytes[static_cast<size_t>(i)] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  // A mapped IPv4 base written in IPv6 form acts as an IPv4 prefix.
  if (addr.is4()) return IpPrefix{addr, bits16 - 96};
  return IpPrefix{addr, bits16};
}

std::string prefixString(const IpPrefix& prefix) {
  return ipString(prefix.addr) + "/" + std::to_string(prefix.bits);
}

}  // namespace tq
