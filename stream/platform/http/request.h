// An incoming HTTP request as a handler sees it. The server fills it; the
// handler reads it on its own worker thread. Not synchronised.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/headers.h"
#include "platform/url/query.h"
#include "platform/url/url.h"

namespace tq::http {

// The request body as a stream. read() returns 0 at the end of the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

struct Request {
  std::string method;      // "GET", "POST", ...
  std::string target;      // the request target exactly as received
  url::Url url;            // the parsed target (path, rawQuery)
  std::string proto = "HTTP/1.1";
  Headers header;          // without Host, which the server moves into `host`
  std::string host;        // the Host header (or the target's host)
  std::string remoteAddr;  // "ip:port" or "[v6]:port"
  int64_t contentLength = -1;  // -1 when unknown (chunked)
  ContextPtr ctx = Context::background();  // ends when the client goes away or the handler returns
  // No write of the answer succeeds past this (the server's write time-out,
  // counted from the request's header); nothing when there is no such limit.
  // A streaming handler's per-write limit takes its place.
  std::optional<SteadyTime> writeDeadline;
  std::map<std::string, std::string> pathValues;  // wildcard values of the matched pattern
  std::shared_ptr<BodyReader> body;  // never null for server requests (empty body reads 0)

  // The wildcard value of the matched route pattern, or "".
  std::string pathValue(std::string_view name) const;
  // The parsed query of the target (parsed on each call; keep the result).
  url::Values query() const;
  // First value of a query key, or "".
  std::string queryValue(std::string_view key) const;
  // The first cookie of this name, with surrounding quotes removed.
  std::optional<std::string> cookie(std::string_view name) const;
  // Reads the body up to `limit` bytes; bytes beyond the limit are left unread.
  Result<std::string> readBody(size_t limit);
};

}  // namespace tq::http
