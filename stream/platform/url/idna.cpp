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

}  // namespace

std::optional<std::string> idnaLookupName(std::string_view host) {
  const bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return std::string(host);
  const std::string name(host);
  if (name.find('\0') != std::string::npos) return std::nullopt;
  // Non-transitional processing first, transitional when that disallows the
  // name: libcurl's order, so the name looked up is the one libcurl would use.
  int rc = IDN2_OK;
  if (auto mapped = lookup(name, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL, &rc)) return mapped;
  if (rc != IDN2_DISALLOWED) return std::nullopt;
  return lookup(name, IDN2_TRANSITIONAL, &rc);
}

}  // namespace tq::url
