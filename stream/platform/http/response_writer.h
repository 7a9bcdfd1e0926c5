// ResponseWriter: how a handler answers, with the reference library's
// semantics. Headers may change until the first write() or writeHeader();
// write() without a status implies 200; a small complete body gets a
// Content-Length, a flushed or larger one is sent chunked. Flushing and taking
// over the connection are optional capabilities (test with dynamic_cast), so
// that wrappers such as a private writer can decline to offer them.
// A ResponseWriter is used by one handler thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/shared_bytes.h"
#include "platform/http/headers.h"

namespace tq::http {

struct Request;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response headers; changes after the header is sent have no effect.
  virtual Headers& header() = 0;
  // Sends the status line and headers. Later calls are ignored (and logged).
  virtual void writeHeader(int status) = 0;
  // Writes body bytes, sending the header (status 200) first if needed. HEAD
  // responses and 204/304 drop the bytes. Fails once the client is gone or a
  // write deadline has passed.
  virtual Status write(std::string_view data) = 0;
};

// Optional: send what has been written so far now.
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual Status flush() = 0;
};

// A raw connection handed over by the server (for proxy tunnels). Owns the
// socket; the server no longer touches it.
struct TakenConnection {
  int fd = -1;           // a connected, blocking TCP socket
  std::string buffered;  // bytes the server had read past the request header
  TakenConnection() = default;
  TakenConnection(const TakenConnection&) = delete;
  TakenConnection& operator=(const TakenConnection&) = delete;
  TakenConnection(TakenConnection&& o) noexcept : fd(o.fd), buffered(std::move(o.buffered)) { o.fd = -1; }
  TakenConnection& operator=(TakenConnection&& o) noexcept;
  ~TakenConnection();
};

// Optional: take over the client's connection. After success the writer must
// not be used again.
class Hijacker {
 public:
  virtual ~Hijacker() = default;
  virtual Result<TakenConnection> takeover() = 0;
};

// Optional: a streaming handler replaces the response's write deadline with a
// limit on how long one write may take, so long streams are not cut while
// they keep moving. A limit of zero (or less) means none.
class StreamingControl {
 public:
  virtual ~StreamingControl() = default;
  virtual void setWriteIdleTimeout(std::chrono::nanoseconds perWrite) = 0;
};

// The limit the streaming routes set: a client that takes no byte for this
// long is dropped, and the route's thread, origin fetch and slot come free.
// Long enough for a paused player.
inline constexpr std::chrono::minutes kStreamStallLimit{5};

// Optional: write bytes that are owned rather than lent: moved in, or shared
// with a stored answer. The server holds them, without a copy, until the
// client has taken them, so the handler need not wait for a slow client;
// the bytes must not change afterwards.
class SharedBodyWriter {
 public:
  virtual ~SharedBodyWriter() = default;
  virtual Status writeShared(SharedBytes data) = 0;
};

// Writes owned bytes through w's SharedBodyWriter, or as a plain write when
// it offers none.
Status writeShared(ResponseWriter& w, SharedBytes data);

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A try at answering a request on the server's I/O thread, for routes that
// can often answer from memory: true when it answered without blocking;
// false, having written nothing, when answering would block (an outside
// call, a wait), and the request then goes to a worker and the route's
// Handler as usual. What it set on the writer before declining is dropped.
using Attempt = std::function<bool(ResponseWriter&, Request&)>;

// Thrown by abortResponse(); the server catches it quietly.
struct AbortResponse {};

// Ends the handler at once and resets the connection without completing the
// response (no final chunk, no orderly close), so the client sees a broken
// transfer rather than a complete but short one, also when the answer has no
// length and would otherwise end with the connection (HTTP/1.0). Every route
// that gives up mid-body ends this way. Objects on the handler's stack are
// destroyed as the exception passes.
[[noreturn]] inline void abortResponse() { throw AbortResponse{}; }

// The plain-text error answer: Content-Type text/plain; charset=utf-8,
// X-Content-Type-Options nosniff, Content-Length removed, body text + "\n".
void plainError(ResponseWriter& w, std::string_view text, int status);

// The server's answer to a request it has no room for now (no handler
// thread, no place to build the answer in): 503 "server busy" with
// Retry-After: 5 and Connection: close, so the client tries again shortly,
// on a new connection.
void writeBusy(ResponseWriter& w);

// The reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view statusText(int status);

}  // namespace tq::http
