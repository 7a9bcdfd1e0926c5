#include "search/link/link_reply.h"

#include "platform/json/writer.h"
#include "platform/sys/ip.h"
#include "platform/text/strings.h"
#include "platform/url/hostport.h"

namespace tq::search {

void writeLinkError(http::ResponseWriter& w, int status, const resolveError& e) {
  json::JsonWriter jw;
  jw.value(e);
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

std::string linkClientIP(const http::Request& r) {
  std::string host = r.remoteAddr;
  if (auto hp = url::splitHostPort(r.remoteAddr)) host = hp->first;
  auto ip = parseIp(host);
  if (!ip || !isLoopback(*ip) || !r.header.has("X-Forwarded-For")) return host;
  // The proxy appends its peer to the last line it received.
  std::vector<std::string> lines = r.header.values("X-Forwarded-For");
  std::string_view xff = lines.back();
  size_t comma = xff.rfind(',');
  std::string_view last = comma == std::string_view::npos ? xff : xff.substr(comma + 1);
  last = text::trimSpace(last);
  return last.empty() ? host : std::string(last);
}

std::string redactURL(std::string_view text) {
  size_t q = text.find('?');
  if (q == std::string_view::npos || q == 0) return std::string(text);
  return std::string(text.substr(0, q)) + "?\u2026";
}

}  // namespace tq::search
