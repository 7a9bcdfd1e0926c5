/*
 * Converts bytes to and from lowercase hex and unpadded URL-safe base64. Encoding cannot fail on
 * any input, while decoding returns an error naming the bad byte or its position. Both base64
 * directions rest on one alphabet string, from which the decode table is computed at compile time,
 * so the two cannot drift apart. Hex decoding takes either letter case.
 */
#include "platform/sys/encoding.h"

#include <array>
#include <cstdint>

namespace tq {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::array<int8_t, 256> makeDecodeMap() {
  std::array<int8_t, 256> m{};
  // The fill must be -1, since 0 is the value of 'A'; other characters, '=' padding included, are
  // thereby rejected.
  for (auto& v : m) v = -1;
  for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(kUrlAlphabet[i])] = static_cast<int8_t>(i);
  return m;
}
constexpr std::array<int8_t, 256> kDecodeMap = makeDecodeMap();

}  // namespace

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable is unsigned because a negative char would shift to a negative index. 0xaf
  // gives "af".
  for (unsigned char c : bytes) {
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 0x0f]);
  }
  return out;
}

Result<std::string> hexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // Like the reference, a bad digit is reported before an odd length.
  size_t i = 0;
  // Writing i + 1 < size avoids the wraparound that size - 1 would have on empty text. "abc"
  // decodes one pair and leaves 'c' for the odd-length check below.
  for (; i + 1 < text.size(); i += 2) {
    const int hi = hexValue(static_cast<unsigned char>(text[i]));
    const int lo = hexValue(static_cast<unsigned char>(text[i + 1]));
    if (hi < 0 || lo < 0) {
      const unsigned char bad = static_cast<unsigned char>(hi < 0 ? text[i] : text[i + 1]);
      return fail(Error(fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned>(bad))));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (i < text.size()) {
    if (hexValue(static_cast<unsigned char>(text[i])) < 0) {
      return fail(Error(fmt::format("encoding/hex: invalid byte: U+{:04X}",
                                    static_cast<unsigned>(static_cast<unsigned char>(text[i])))));
    }
    return fail(Error("encoding/hex: odd length hex string"));
  }
  return out;
}

std::string base64UrlEncode(std::string_view bytes) {
  std::string out;
  // This is 4n/3 rounded up, the exact unpadded length: 1, 2 and 3 bytes give 2, 3 and 4
  // characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    out.push_back(kUrlAlphabet[v >> 18 & 0x3f]);
    out.push_back(kUrlAlphabet[v >> 12 & 0x3f]);
    out.push_back(kUrlAlphabet[v >> 6 & 0x3f]);
    out.push_back(kUrlAlphabet[v & 0x3f]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Leftover bytes sit at the top of the 24-bit group with zeros below, so the same shifts work.
    // A lone 0xff gives 63 and 48, written "_w".
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out.push_back(kUrlAlphabet[v >> 18 & 0x3f]);
    out.push_back(kUrlAlphabet[v >> 12 & 0x3f]);
    if (rest == 2) out.push_back(kUrlAlphabet[v >> 6 & 0x3f]);
  }
  return out;
}

Result<std::string> base64UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int have = 0;  // characters in the current group of four
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Line breaks are skipped without counting towards a group, but i still counts them, so error
    // positions refer to the original text.
    if (c == '\r' || c == '\n') continue;
    const int8_t v = kDecodeMap[c];
    if (v < 0) return fail(Error(fmt::format("illegal base64 data at input byte {}", i)));
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      // Four characters make 24 bits, and each cast keeps the low 8 bits of its shifted value.
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  // A lone character cannot carry a byte; two or three carry one or two, and
  // their unused low bits are ignored.
  if (have == 1) return fail(Error(fmt::format("illegal base64 data at input byte {}", text.size())));
  // Two characters hold 12 bits, so 4 are dropped: "_w" is 0xff0 and gives back 0xff. Three hold
  // 18 bits, of which 2 are dropped.
  if (have == 2) {
    out.push_back(static_cast<char>(acc >> 4));
  } else if (have == 3) {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

}  // namespace tq
