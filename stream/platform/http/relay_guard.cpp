/*
 * Sets two browser-restricting headers on a relayed answer and substitutes a generic type when the
 * origin's is blank after trimming.
 */
#include "platform/http/relay_guard.h"

namespace tq::http {

void guardRelayedAnswer(ResponseWriter& w) {
  Headers& h = w.header();
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Content-Security-Policy", "sandbox");
}

std::string relayedTypeOrOpaque(std::string_view originType) {
  if (trimOws(originType).empty()) return "application/octet-stream";
  return std::string(originType);
}

}  // namespace tq::http
