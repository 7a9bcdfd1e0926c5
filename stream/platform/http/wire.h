// Small pieces of the HTTP/1.1 wire format the server writes: the Date
// header's text, the status line and header block, chunk framing, and the
// content-type sniffing the reference library applies to untyped bodies.
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/headers.h"

namespace tq::http {

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);

// The content type of a body from its first 512 bytes, as the reference
// library's DetectContentType decides it ("application/octet-stream" when
// nothing matches).
std::string detectContentType(std::string_view data);

// "HTTP/1.1 404 Not Found\r\n" then the header lines, sorted by name (values
// of one name in order), then "\r\n". Line breaks inside values become
// spaces and names that are not tokens are dropped, so a value can never
// start a header of its own.
std::string headerBlock(bool http11, int status, const Headers& header);

// What the server changes in a handler's header as it sends it: lines that
// replace every line of their name, and names left out. The handler's own
// header stays as it was.
struct HeaderChanges {
  Headers set;
  std::vector<std::string_view> drop;  // canonical names
  bool has(std::string_view name, const Headers& header) const;
  std::string get(std::string_view name, const Headers& header) const;
};
std::string headerBlock(bool http11, int status, const Headers& header, const HeaderChanges& changes);

// The server's own answer to a request no handler answers (one it cannot
// read): "HTTP/1.1 " and the status line's rest ("400 Bad Request"), a
// plain-text type, Connection: close, then the body; it ends with the
// connection.
std::string bareAnswer(std::string_view status, std::string_view body);

// The framing line before a chunk of n bytes ("1a\r\n").
std::string chunkPrefix(size_t n);

// True for statuses that may carry a body (not 1xx, 204, 304).
bool bodyAllowedForStatus(int status);

// True when a comma-separated header value holds the token (any case).
bool headerHasToken(std::string_view value, std::string_view token);

}  // namespace tq::http
