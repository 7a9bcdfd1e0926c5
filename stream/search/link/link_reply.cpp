/*
 * Builds the answers and log text the link routes have in common. The header helpers change the
 * writer's headers in place, so they have to run before the status is written.
 */
#include "search/link/link_reply.h"

#include "platform/http/client_address.h"
#include "platform/json/writer.h"

namespace tq::search {

void writeLinkError(http::ResponseWriter& w, int status, const resolveError& e) {
  json::JsonWriter jw;
  jw.value(e);
  // The body is encoded in full before the status goes out.
  std::string body = jw.take();
  body.push_back('\n');
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  (void)w.write(body);
}

void setLinkCORS(http::ResponseWriter& w) {
  http::Headers& h = w.header();
  h.set("Access-Control-Allow-Origin", "*");
  h.set("Access-Control-Allow-Headers", "Range");
  h.set("Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges");
}

std::string linkClientIP(const http::Request& r) { return http::clientAddress(r.remoteAddr, r.header); }

std::string redactURL(std::string_view text) {
  size_t q = text.find('?');
  if (q == std::string_view::npos || q == 0) return std::string(text);
  // The mark is added even when the query is empty, so "a?" also ends in an ellipsis.
  return std::string(text.substr(0, q)) + "?\u2026";
}

}  // namespace tq::search
