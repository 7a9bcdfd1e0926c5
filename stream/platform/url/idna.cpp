#include "platform/url/idna.h"

#include <idn2.h>

#include <algorithm>
#include <memory>

namespace tq::url {

namespace {

std::optional<std::string> lookup(const std::string& name, int flags, int* rc) {
  uint8_t* out = nullptr;
  *rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(name.c_str()), &out, flags);
  std::unique_ptr<uint8_t, decltype(&idn2_free)> owned(out, &idn2_free);
  if (*rc != IDN2_OK || out == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out));
}

// libidn2 without the STD3 rules maps some code points onto ASCII
// punctuation; with them it drops those code points instead, which names a
// different host. Neither is the host that was typed, so only a result made
// of host name characters is taken. "_" is one of them: no URL delimiter, and
// the same name in ASCII is accepted and looked up.
bool isHostName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::optional<std::string> hostNameOnly(std::optional<std::string> mapped) {
  if (mapped && !isHostName(*mapped)) return std::nullopt;
  return mapped;
}

}  // namespace

std::optional<std::string> idnaLookupName(std::string_view host) {
  const bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return std::string(host);
  const std::string name(host);
  if (name.find('\0') != std::string::npos) return std::nullopt;
  // Non-transitional processing first, transitional when that disallows the
  // name: libcurl's order, so the name looked up is the one libcurl would use.
  int rc = IDN2_OK;
  if (auto mapped = lookup(name, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL, &rc)) return hostNameOnly(std::move(mapped));
  if (rc != IDN2_DISALLOWED) return std::nullopt;
  return hostNameOnly(lookup(name, IDN2_TRANSITIONAL, &rc));
}

}  // namespace tq::url
