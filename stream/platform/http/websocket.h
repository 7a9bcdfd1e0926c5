// WebSocket connections, server and client side, over the HTTP server's
// handed-over connection. Beast does the framing; callers see whole messages.
//
// A WebSocket allows one reader and one writer at the same time (two
// threads); close() and closeNow() may be called from any thread, also while
// a read or a write is waiting. Compression is never negotiated.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/headers.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/tcp.h"

namespace tq::http {

// The peer ended the connection with a close frame; readClose() tells its code.
extern const ErrorKind kWebSocketClosed;  // "websocket: closed"

enum class MessageType { Text, Binary };

// Close codes used by callers.
namespace closecode {
inline constexpr int kNormal = 1000;
inline constexpr int kUnsupportedData = 1003;
inline constexpr int kNoStatus = 1005;
inline constexpr int kAbnormal = 1006;
inline constexpr int kPolicyViolation = 1008;
inline constexpr int kMessageTooBig = 1009;
}  // namespace closecode

// How WebSocket::pipeTcp carries bytes between the WebSocket and a TCP peer.
struct PipeOptions {
  // Most bytes taken per read from the peer; each read goes out as one
  // binary message.
  size_t readChunk = 32 * 1024;
  // A read from or a write to the peer that waits this long ends its
  // direction as a failure would; 0: no limit.
  std::chrono::nanoseconds idle{0};
  // Told the size of each binary message before it goes to the peer, and
  // of each read from the peer before it goes out. Called on an I/O thread:
  // quick and thread-safe (atomic counters).
  std::function<void(size_t)> up;
  std::function<void(size_t)> down;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Largest message read() accepts; a longer one makes the connection close
  // with 1009 and the read fail. 0: no limit.
  virtual void setReadLimit(size_t bytes) = 0;
  // Reads one whole message into `out` (its capacity is reused). Fails when
  // the context ends (the read is abandoned: no more reads, but close() still
  // sends its frame), the peer closed or the connection broke.
  virtual Result<MessageType> read(const ContextPtr& ctx, std::string& out) = 0;
  // Writes one whole message.
  virtual Status write(MessageType type, std::string_view data) = 0;
  // The closing handshake with a code and a reason (at most 123 bytes); waits
  // a few seconds at most for the peer's answer, then drops the connection.
  virtual Status close(int code, std::string_view reason) = 0;
  // Drops the connection without a close frame. Idempotent.
  virtual void closeNow() = 0;
  // Joins the WebSocket to a TCP peer until both directions have ended, on
  // the WebSocket's own I/O threads (no thread hand-over per message).
  // Client to peer: each binary message is written to the peer, text
  // messages are skipped; the client's close, a failed read or write, or a
  // message over the read limit (closed with 1009) ends it and closes the
  // peer. Peer to client: each read is sent as one binary message; the
  // peer's end of stream, a failure or the idle limit ends it and closes
  // the WebSocket with 1000. The end of ctx drops both at once. The caller
  // may use neither read() nor write() meanwhile. Like an accepted
  // connection, the peer's fails once bytes sent to it stay unacknowledged
  // for the server's keep-alive span.
  virtual void pipeTcp(TcpStream peer, const ContextPtr& ctx, const PipeOptions& opts) = 0;
  // The code and reason of the peer's close frame, once one was read
  // (code kNoStatus when it carried none; 0 before any).
  virtual std::pair<int, std::string> readClose() const = 0;
};
using WebSocketPtr = std::unique_ptr<WebSocket>;

struct AcceptOptions {
  // Host patterns an Origin from another host must match: shell-style, case
  // ignored, "*" matching any run of characters but "/"; a pattern holding
  // "://" is matched against "scheme://host". A request without Origin, or
  // from its own Host, always passes.
  std::vector<std::string> originPatterns;
};

// Whether a request with this Origin header value (empty: none) and Host may
// open a WebSocket under the patterns.
bool originAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& patterns);

// Upgrades the request. On failure the HTTP error has been answered on `w`
// (400/426 for a request that is not a WebSocket handshake, 403 for a
// refused origin, 503 when the WebSocket threads cannot be started) and the
// error says why; the handler just returns. The connection keeps the
// server's keep-alive and also fails once bytes sent to the client stay
// unacknowledged for the keep-alive's span, so a client that vanished with
// data in flight is given up as soon as a silent one.
Result<WebSocketPtr> acceptWebSocket(ResponseWriter& w, Request& r, const AcceptOptions& opts);

// Client side: connects to "ws://host:port/path" with the given extra request
// headers (Origin, ...). For tests and benchmarks.
Result<WebSocketPtr> dialWebSocket(const ContextPtr& ctx, const std::string& url, const Headers& header = {});

}  // namespace tq::http
