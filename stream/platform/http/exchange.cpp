#include "platform/http/exchange.h"

#include <atomic>
#include <charconv>
#include <stdexcept>

#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/http/connection.h"
#include "platform/http/wire.h"

namespace tq::http::detail {

namespace {

using Clock = std::chrono::steady_clock;

// A body up to this size, complete when the handler returns, is sent with a
// Content-Length; past it (or once flushed) the response is chunked.
constexpr size_t kBufferBeforeChunking = 2048;
// Once the header is out, body bytes are gathered up to this size per write.
constexpr size_t kWriteBuffer = 4096;
// Unread request body the server reads away so the connection can be reused.
constexpr size_t kMaxPostHandlerRead = 256 << 10;

// What the body reader and the response writer share about the request body.
struct BodyState {
  std::shared_ptr<Connection> conn;
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> finished{false};  // the handler has returned
  // 0: nothing owed, 1: "100 Continue" owed before the first read, 2: sent or
  // no longer allowed (the response header went first).
  std::atomic<int> continueState{0};
  std::optional<SteadyTime> continueDeadline;
};

class ConnBody final : public BodyReader {
 public:
  explicit ConnBody(std::shared_ptr<BodyState> s) : s_(std::move(s)) {}

  Result<size_t> read(char* buf, size_t n) override {
    if (s_->finished) return fail(Error("http: invalid Read on closed Body"));
    if (s_->done) return 0;
    if (s_->failed) return fail(Error("http: request body read failed"));
    if (n == 0) return 0;
    int owed = 1;
    if (s_->continueState.compare_exchange_strong(owed, 2)) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (auto ec = s_->conn->writeAll({net::buffer(kContinue.data(), kContinue.size())}, s_->continueDeadline)) {
        s_->failed = true;
        return fail(Error("http: request body: " + ec.message()));
      }
    }
    auto [ec, got] = s_->conn->readBody(buf, n);
    if (ec) {
      s_->failed = true;
      if (ec == bhttp::error::partial_message || ec == net::error::eof) return fail(Error("unexpected EOF"));
      return fail(Error("http: request body: " + ec.message()));
    }
    if (got == 0) s_->done = true;
    return got;
  }

 private:
  std::shared_ptr<BodyState> s_;
};

class Exchange final : public ResponseWriter, public Flusher, public Hijacker, public StreamingControl {
 public:
  Exchange(std::shared_ptr<Connection> conn, ExchangeParams p, std::shared_ptr<BodyState> body, int64_t requestLength)
      : conn_(std::move(conn)), p_(p), body_(std::move(body)), requestLength_(requestLength) {}

  Headers& header() override { return header_; }

  void writeHeader(int status) override {
    if (hijacked_) {
      logf("http: response.WriteHeader on hijacked connection");
      return;
    }
    if (wroteHeader_) {
      logf("http: superfluous response.WriteHeader call");
      return;
    }
    if (status < 100 || status > 999) throw std::invalid_argument(fmt::format("invalid WriteHeader code {}", status));
    if (status >= 100 && status <= 199 && status != 101) {
      // Informational answers go out at once and do not count as the response.
      std::string block = headerBlock(p_.http11, status, header_);
      send({block});
      return;
    }
    wroteHeader_ = true;
    status_ = status;
    sent_ = header_;
    if (std::string cl = sent_.get("Content-Length"); !cl.empty()) {
      int64_t v = -1;
      auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (ec == std::errc() && ptr == cl.data() + cl.size() && v >= 0) {
        declaredLength_ = v;
      } else {
        logf("http: invalid Content-Length of {:?}", cl);
        sent_.del("Content-Length");
      }
    }
  }

  Status write(std::string_view data) override {
    if (hijacked_) return fail(Error("http: connection has been hijacked"));
    if (err_) return fail(*err_);
    if (!wroteHeader_) writeHeader(200);
    if (data.empty()) return {};
    if (!bodyAllowedForStatus(status_)) {
      return fail(Error("http: request method or response status code does not allow body"));
    }
    written_ += static_cast<int64_t>(data.size());
    if (declaredLength_ != -1 && written_ > declaredLength_) {
      return fail(Error("http: wrote more than the declared Content-Length"));
    }
    if (headerSent_) {
      if (!sendBody_) return {};  // HEAD: the bytes are counted, not sent
      pending_.append(data);
      if (pending_.size() >= kWriteBuffer) return sendPending(false);
      return {};
    }
    pending_.append(data);
    if (pending_.size() > kBufferBeforeChunking) return sendHeader(false);
    return {};
  }

  Status flush() override {
    if (hijacked_) return fail(Error("http: connection has been hijacked"));
    if (err_) return fail(*err_);
    if (!wroteHeader_) writeHeader(200);
    if (!headerSent_) return sendHeader(false);
    return sendPending(false);
  }

  Result<TakenConnection> takeover() override {
    if (hijacked_) return fail(Error("http: connection has been hijacked"));
    if (err_) return fail(*err_);
    // Whatever the handler already answered goes out first, as written.
    if (wroteHeader_) {
      if (!headerSent_) {
        if (auto st = sendHeader(false); !st) return fail(st.error());
      } else if (auto st = sendPending(false); !st) {
        return fail(st.error());
      }
    }
    auto taken = conn_->takeover();
    if (taken) hijacked_ = true;
    return taken;
  }

  void setWriteIdleTimeout(std::chrono::nanoseconds perWrite) override { writeIdle_ = perWrite; }

  // The handler returned: complete the response. Returns whether the
  // connection may serve another request.
  bool finish() {
    if (hijacked_) return false;
    finishing_ = true;
    if (!wroteHeader_) writeHeader(200);
    if (!headerSent_) {
      (void)sendHeader(true);
    } else {
      (void)sendPending(true);
    }
    if (err_ || closeAfter_) return false;
    if (declaredLength_ != -1 && sendBody_ && written_ != declaredLength_) return false;
    return true;
  }

  bool hijacked() const { return hijacked_; }
  // What finish() left to write, and the deadline for writing it.
  std::string takeFinalBytes() { return std::move(finalBytes_); }
  std::optional<SteadyTime> finalDeadline() const { return writeDeadline(); }

 private:
  std::optional<SteadyTime> writeDeadline() const {
    if (writeIdle_) {
      if (writeIdle_->count() <= 0) return std::nullopt;
      return Clock::now() + std::chrono::duration_cast<Clock::duration>(*writeIdle_);
    }
    return p_.writeDeadline;
  }

  Status send(std::initializer_list<std::string_view> pieces) {
    std::vector<net::const_buffer> bufs;
    for (std::string_view s : pieces) {
      if (!s.empty()) bufs.push_back(net::buffer(s.data(), s.size()));
    }
    return sendBuffers(std::move(bufs));
  }

  Status sendBuffers(std::vector<net::const_buffer> bufs) {
    if (err_) return fail(*err_);
    if (bufs.empty()) return {};
    if (finishing_) {
      // The last bytes go out after the worker has moved on.
      for (const auto& b : bufs) finalBytes_.append(static_cast<const char*>(b.data()), b.size());
      return {};
    }
    if (auto ec = conn_->writeAll(std::move(bufs), writeDeadline())) {
      err_ = Error(ec == net::error::timed_out ? "i/o timeout" : "write: " + ec.message());
      return fail(*err_);
    }
    return {};
  }

  // Reads away what the handler left of the request body, so that the next
  // request on the connection can be parsed; too much of it and the
  // connection is closed after this response instead.
  void settleRequestBody() {
    if (requestLength_ == 0 || body_->done || closeAfter_) return;
    if (body_->continueState == 1) {
      // The client is still waiting for permission to send the body.
      closeAfter_ = true;
      return;
    }
    if (body_->failed) {
      closeAfter_ = true;
      return;
    }
    ConnBody reader(body_);
    std::string scratch(16 << 10, '\0');
    size_t total = 0;
    while (total <= kMaxPostHandlerRead) {
      auto n = reader.read(scratch.data(), scratch.size());
      if (!n) {
        closeAfter_ = true;
        return;
      }
      if (*n == 0) return;
      total += *n;
    }
    closeAfter_ = true;
  }

  Status sendHeader(bool handlerDone) {
    settleRequestBody();
    body_->continueState = 2;
    Headers h = sent_;
    const bool allowed = bodyAllowedForStatus(status_);
    bool hasCL = declaredLength_ != -1;
    const bool hasTE = h.has("Transfer-Encoding");
    std::string_view first = pending_;
    if (handlerDone && !hasTE && allowed && !hasCL && (!p_.isHead || !first.empty())) {
      declaredLength_ = static_cast<int64_t>(first.size());
      h.set("Content-Length", std::to_string(first.size()));
      hasCL = true;
    }
    if (allowed) {
      if (!h.has("Content-Type") && h.get("Content-Encoding").empty() && !hasTE && !first.empty()) {
        h.set("Content-Type", detectContentType(first));
      }
    } else {
      if (status_ == 304) h.del("Content-Type");
      h.del("Content-Length");
      h.del("Transfer-Encoding");
      hasCL = false;
    }
    if (!h.has("Date")) h.set("Date", httpDate(std::chrono::system_clock::now()));

    if (p_.isHead || !allowed) {
      sendBody_ = false;
      if (p_.isHead) h.del("Transfer-Encoding");
    } else if (hasCL) {
      h.del("Transfer-Encoding");
    } else if (p_.http11) {
      chunked_ = true;
      h.set("Transfer-Encoding", "chunked");
    } else {
      // An HTTP/1.0 body of unknown length ends with the connection.
      closeAfter_ = true;
    }
    if (p_.wantsClose || headerHasToken(h.get("Connection"), "close")) closeAfter_ = true;
    if (closeAfter_ && p_.http11 && !headerHasToken(h.get("Connection"), "close")) h.set("Connection", "close");

    std::string block = headerBlock(p_.http11, status_, h);
    headerSent_ = true;
    std::vector<net::const_buffer> bufs{net::buffer(block)};
    std::string prefix;
    if (sendBody_ && !pending_.empty()) {
      if (chunked_) {
        prefix = chunkPrefix(pending_.size());
        bufs.push_back(net::buffer(prefix));
        bufs.push_back(net::buffer(pending_));
        bufs.push_back(net::buffer(kCrlf.data(), kCrlf.size()));
      } else {
        bufs.push_back(net::buffer(pending_));
      }
    }
    if (handlerDone && chunked_) bufs.push_back(net::buffer(kLastChunk.data(), kLastChunk.size()));
    auto st = sendBuffers(std::move(bufs));
    pending_.clear();
    return st;
  }

  Status sendPending(bool final) {
    std::vector<net::const_buffer> bufs;
    std::string prefix;
    if (sendBody_ && !pending_.empty()) {
      if (chunked_) {
        prefix = chunkPrefix(pending_.size());
        bufs.push_back(net::buffer(prefix));
        bufs.push_back(net::buffer(pending_));
        bufs.push_back(net::buffer(kCrlf.data(), kCrlf.size()));
      } else {
        bufs.push_back(net::buffer(pending_));
      }
    }
    if (final && chunked_) bufs.push_back(net::buffer(kLastChunk.data(), kLastChunk.size()));
    auto st = sendBuffers(std::move(bufs));
    pending_.clear();
    return st;
  }

  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";

  std::shared_ptr<Connection> conn_;
  const ExchangeParams p_;
  std::shared_ptr<BodyState> body_;
  const int64_t requestLength_;

  Headers header_;  // the handler's
  Headers sent_;    // as it was when the status was chosen
  int status_ = 0;
  bool wroteHeader_ = false;
  bool headerSent_ = false;
  bool sendBody_ = true;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool hijacked_ = false;
  bool finishing_ = false;
  std::string finalBytes_;
  int64_t declaredLength_ = -1;
  int64_t written_ = 0;
  std::string pending_;
  std::optional<Error> err_;
  std::optional<std::chrono::nanoseconds> writeIdle_;
};

}  // namespace

void serveRequest(const std::shared_ptr<Connection>& conn, const Handler& handler, Request req, ExchangeParams params) {
  auto body = std::make_shared<BodyState>();
  body->conn = conn;
  body->continueState = params.expectContinue ? 1 : 0;
  body->continueDeadline = params.writeDeadline;
  body->done = req.contentLength == 0;
  req.body = std::make_shared<ConnBody>(body);
  ContextPtr ctx = req.ctx;
  Exchange ex(conn, params, body, req.contentLength);
  bool keepAlive = false;
  bool crashed = false;
  std::string finalBytes;
  try {
    handler(ex, req);
    ctx->cancel();
    keepAlive = ex.finish();
    finalBytes = ex.takeFinalBytes();
  } catch (const AbortResponse&) {
    crashed = true;  // asked for: cut the connection without a log line
  } catch (...) {
    // The reference library recovers the same way: log, and drop the
    // connection without an answer (a partial one is cut off).
    logf("http: panic serving {}: {}", conn->remoteAddr(), currentExceptionText());
    crashed = true;
  }
  ctx->cancel();
  body->finished = true;
  if (crashed && !ex.hijacked()) {
    conn->abort();
  } else {
    conn->handlerDone(keepAlive, std::move(finalBytes), ex.finalDeadline());
  }
}

}  // namespace tq::http::detail
