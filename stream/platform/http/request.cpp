/*
 * Gives handlers lookups over a request's path values, query, cookies and body, and fills url and
 * host from the raw target. The query lookups parse url.rawQuery, so they depend on
 * parseRequestTarget having run.
 */
#include "platform/http/request.h"

#include <algorithm>

#include "platform/http/cookie.h"
#include "platform/http/exchange.h"

namespace tq::http {

std::string Request::pathValue(std::string_view name) const {
  auto it = pathValues.find(std::string(name));
  return it == pathValues.end() ? "" : it->second;
}

url::Values Request::query() const { return url::parseQuery(url.rawQuery); }

std::string Request::queryValue(std::string_view key) const { return url::firstValue(query(), key); }

std::optional<std::string> Request::cookie(std::string_view name) const { return readCookie(header, name); }

Result<std::string> Request::readBody(size_t limit) {
  std::string out;
  if (!body) return out;
  char buf[16 << 10];
  while (out.size() < limit) {
    // Asking for at most the remaining allowance leaves excess bytes in the stream. A longer body
    // returns as a success cut to `limit` bytes.
    auto n = body->read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

namespace detail {

Status parseRequestTarget(Request& req) {
  // A CONNECT target is an authority ("host:port"), not a path.
  if (req.method == "CONNECT" && !req.target.empty() && req.target[0] != '/') {
    req.url = url::Url{};
    req.url.host = req.target;
    req.host = req.target;
    return {};
  }
  auto u = url::parseRequestUri(req.target);
  if (!u) return fail(u.error());
  req.url = std::move(*u);
  // A host in the target overrides the one already stored; a plain path leaves it alone.
  if (!req.url.host.empty()) req.host = req.url.host;
  return {};
}

}  // namespace detail

}  // namespace tq::http
