// The small pieces every link route shares: the coded JSON error answer, the
// cross-origin headers that let players fetch byte ranges, the client address
// the per-client limits count, and the redaction of links in log lines.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "search/link/resolve_error.h"

namespace tq::search {

// Content-Type application/json, the status, then
// {"code","error","extractor","upstream"} and a line feed.
void writeLinkError(http::ResponseWriter& w, int status, const resolveError& e);

// Access-Control-Allow-Origin "*", Allow-Headers "Range" and Expose-Headers
// "Content-Length, Content-Range, Accept-Ranges", each replacing an earlier
// value (inside publicCORS this replaces its Allow-Headers).
void setLinkCORS(http::ResponseWriter& w);

// The host of the connection's remote address. Only when that peer is a
// loopback address (the reverse proxy in front of the server) does the last
// element of the last X-Forwarded-For line, trimmed, take its place; any
// other peer cannot choose the address it is counted under.
std::string linkClientIP(const http::Request& r);

// "https://x/y?secret" -> "https://x/y?…": a query may carry tokens, so log
// lines never show it.
std::string redactURL(std::string_view text);

}  // namespace tq::search
