#include "platform/http/exchange.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/http/connection.h"
#include "platform/http/wire.h"

namespace tq::http::detail {

namespace {

// A body up to this size, complete when the handler returns, is sent with a
// Content-Length; past it (or once flushed) the response is chunked.
constexpr size_t kBufferBeforeChunking = 2048;
// Once the framing is decided, body bytes are gathered into chunks of about
// this size.
constexpr size_t kWriteBuffer = 4096;
// Output is kept until this much has gathered (or the handler flushes or
// returns), so a small answer leaves in one write after the handler; a piece
// this large is written at once.
constexpr size_t kSendAt = 16 << 10;
// Unread request body the server reads away so the connection can be
// reused; a larger or unknown rest is not waited for: the connection closes
// after the answer instead.
constexpr size_t kMaxPostHandlerRead = 256 << 10;

// What the body reader and the response writer share about the request
// body. Both are used by the handler's thread only.
struct BodyState {
  std::shared_ptr<Connection> conn;
  int64_t length = 0;              // declared; -1 when chunked
  // What was read early, until the handler has taken it all: then it goes,
  // with its share of the server's budget for early bodies.
  std::shared_ptr<const EarlyBody> early;
  size_t earlyBytes = 0;
  size_t earlyTaken = 0;           // of them, by the handler
  uint64_t readFromWire = 0;       // body bytes read after the early ones
  bool done = false;               // the handler has read it to its end
  bool wireDone = false;           // nothing of it is left on the wire
  bool failed = false;
  bool readingAway = false;        // the connection is reading the rest away
  bool finished = false;           // the handler has returned
  // A read failed for the client's sake (408, 400 or 431): when the handler
  // has answered nothing yet, the server answers that instead.
  int faultStatus = 0;
  // 0: nothing owed, 1: "100 Continue" owed before the first read, 2: sent or
  // no longer allowed (the response header went first).
  int continueState = 0;
  std::optional<SteadyTime> continueDeadline;

  // Body bytes still on the wire, when that is known.
  std::optional<uint64_t> restOnWire() const {
    if (wireDone) return 0;
    if (length < 0) return std::nullopt;
    const uint64_t off = earlyBytes + readFromWire;
    return static_cast<uint64_t>(length) - std::min<uint64_t>(off, static_cast<uint64_t>(length));
  }
};

class ConnBody final : public BodyReader {
 public:
  explicit ConnBody(std::shared_ptr<BodyState> s) : s_(std::move(s)) {}

  Result<size_t> read(char* buf, size_t n) override {
    if (s_->finished || s_->readingAway) return fail(Error("http: invalid Read on closed Body"));
    if (s_->done) return 0;
    if (s_->failed) return fail(Error("http: request body read failed"));
    if (n == 0) return 0;
    if (const EarlyBody* early = s_->early.get(); early && s_->earlyTaken < early->bytes.size()) {
      const size_t k = std::min(n, early->bytes.size() - s_->earlyTaken);
      std::memcpy(buf, early->bytes.data() + s_->earlyTaken, k);
      s_->earlyTaken += k;
      if (s_->earlyTaken == early->bytes.size()) s_->early.reset();
      return k;
    }
    if (s_->wireDone) {
      s_->done = true;
      return 0;
    }
    if (s_->continueState == 1) {
      s_->continueState = 2;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (auto ec = s_->conn->writeAll({net::buffer(kContinue.data(), kContinue.size())}, s_->continueDeadline)) {
        s_->failed = true;
        return fail(Error("http: request body: " + ec.message()));
      }
    }
    BodyChunk c = s_->conn->readBody(buf, n);
    if (c.ec) {
      s_->failed = true;
      if (c.ec == net::error::timed_out) {
        s_->faultStatus = 408;
        return fail(Error("http: request body: i/o timeout"));
      }
      if (c.ec == bhttp::error::bad_chunk) {
        s_->faultStatus = 400;
        return fail(Error("http: request body: malformed chunked encoding"));
      }
      if (c.ec == bhttp::error::header_limit) {
        s_->faultStatus = 431;
        return fail(Error("http: request body: trailer too large"));
      }
      if (c.ec == bhttp::error::partial_message || c.ec == net::error::eof) return fail(Error("unexpected EOF"));
      return fail(Error("http: request body: " + c.ec.message()));
    }
    s_->readFromWire += c.got;
    s_->wireDone = c.end;
    if (c.got == 0) s_->done = true;
    return c.got;
  }

 private:
  std::shared_ptr<BodyState> s_;
};

class Exchange final : public ResponseWriter,
                       public Flusher,
                       public Hijacker,
                       public StreamingControl,
                       public SharedBodyWriter {
 public:
  Exchange(std::shared_ptr<Connection> conn, ExchangeParams p, std::shared_ptr<BodyState> body, int64_t requestLength)
      : conn_(std::move(conn)), p_(p), body_(std::move(body)), requestLength_(requestLength) {}

  Headers& header() override {
    // The sent header is the handler's until it asks for its header again
    // (rare): only then is a copy needed.
    if (lent_) {
      header_ = sent_;
      lent_ = false;
    }
    return header_;
  }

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
      (void)send({net::buffer(block)});
      return;
    }
    wroteHeader_ = true;
    status_ = status;
    sent_ = std::move(header_);
    header_ = Headers();
    lent_ = true;
    if (std::string cl = sent_.get("Content-Length"); !cl.empty()) {
      int64_t v = -1;
      auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (ec == std::errc() && ptr == cl.data() + cl.size() && v >= 0) {
        declaredLength_ = v;
      } else {
        logf("http: invalid Content-Length of {:?}", cl);
        changes_.drop.push_back("Content-Length");
      }
    }
  }

  Status write(std::string_view data) override { return writeBytes(data, nullptr); }

  Status writeShared(SharedBytes data) override {
    if (!data) return {};
    return writeBytes(*data, &data);
  }

  Status writeBytes(std::string_view data, const SharedBytes* shared) {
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
    if (!headerReady_) {
      // Until the body outgrows this buffer it may still get a Content-Length.
      if (pending_.size() + data.size() <= kBufferBeforeChunking) {
        pending_.append(data);
        return {};
      }
      prepareHeader(false, data);
    }
    if (!sendBody_) return {};  // HEAD: the bytes are counted, not sent
    if (data.size() >= kSendAt) {
      // A large piece goes out from the handler's own memory, without a copy.
      frame(std::exchange(pending_, {}));
      std::string prefix = chunked_ ? chunkPrefix(data.size()) : std::string();
      if (shared && (finishing_ || p_.onIoThread)) {
        // Written after the handler: held, not copied.
        (void)send({net::buffer(out_), net::buffer(prefix)});
        out_.clear();
        keepShared(*shared);
        if (chunked_) (void)send({net::buffer(kCrlf.data(), kCrlf.size())});
        return {};
      }
      if (shared) {
        // Handed over by ownership: the connection holds these bytes until
        // the client has taken them, and this thread goes on.
        out_ += prefix;
        if (auto st = sendOut(); !st) return st;
        if (auto st = sendOwned(*shared); !st) return st;
        // The chunk's end goes out with what follows (the next chunk, or the
        // last one once the handler is done): sent now, behind bytes the
        // client has not taken, it would need write-behind storage of this
        // connection's own for two bytes, where the answer itself needs none.
        if (chunked_) out_ += kCrlf;
        return {};
      }
      std::vector<net::const_buffer> bufs{net::buffer(out_), net::buffer(prefix), net::buffer(data.data(), data.size())};
      if (chunked_) bufs.push_back(net::buffer(kCrlf.data(), kCrlf.size()));
      auto st = send(std::move(bufs));
      out_.clear();
      return st;
    }
    pending_.append(data);
    if (pending_.size() >= kWriteBuffer) frame(std::exchange(pending_, {}));
    if (out_.size() >= kSendAt) return sendOut();
    return {};
  }

  Status flush() override {
    if (hijacked_) return fail(Error("http: connection has been hijacked"));
    if (err_) return fail(*err_);
    if (!wroteHeader_) writeHeader(200);
    return sendAll(false);
  }

  Result<TakenConnection> takeover() override {
    if (hijacked_) return fail(Error("http: connection has been hijacked"));
    if (err_) return fail(*err_);
    if (p_.onIoThread) return fail(Error("http: connection cannot be taken over here"));
    // Whatever the handler already answered goes out first, as written.
    if (wroteHeader_) {
      if (auto st = sendAll(false); !st) return fail(st.error());
    }
    if (auto ec = conn_->waitWrittenOut()) return fail(failWrite(ec).error());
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
    if (body_->faultStatus != 0) return answerBodyFault();
    if (!wroteHeader_) writeHeader(200);
    (void)sendAll(true);
    if (err_ || closeAfter_) return false;
    if (declaredLength_ != -1 && sendBody_ && written_ != declaredLength_) return false;
    return true;
  }

  bool hijacked() const { return hijacked_; }
  // The answer must be cut off, not completed (see answerBodyFault).
  bool cut() const { return cut_; }
  // What finish() left to write, and the limit on writing it: a stream's
  // idle counts from when the connection gets to these bytes, which may be
  // long after the handler returned.
  FinalPieces takeFinalBytes() {
    flushFinalTail();
    return std::move(final_);
  }
  WriteLimit finalLimit() const { return writeLimit(); }

 private:
  Status sendable() {
    if (err_) return fail(*err_);
    if (body_->faultStatus != 0) {
      // The handler's answer no longer goes out (see answerBodyFault).
      err_ = Error("http: request body failed");
      return fail(*err_);
    }
    return {};
  }

  // Every byte for the wire passes here, in order. While the handler runs on
  // a worker they are handed to the connection, which writes them behind
  // it (the handler waits only while the connection's write-behind buffer
  // is full); once it has returned, or
  // when it runs on the I/O thread (which must not wait for itself), they
  // are kept for the connection to write after it.
  Status send(std::vector<net::const_buffer> bufs) {
    if (auto st = sendable(); !st) return st;
    std::erase_if(bufs, [](const net::const_buffer& b) { return b.size() == 0; });
    if (bufs.empty()) return {};
    if (finishing_ || p_.onIoThread) {
      for (const auto& b : bufs) finalTail_.append(static_cast<const char*>(b.data()), b.size());
      return {};
    }
    handedOver_ = true;
    if (auto ec = conn_->handOver(bufs, writeLimit())) return failWrite(ec);
    return {};
  }

  // Owned bytes while the handler runs on a worker: held by the connection
  // without a copy (see WriteBehind).
  Status sendOwned(const SharedBytes& bytes) {
    if (auto st = sendable(); !st) return st;
    handedOver_ = true;
    if (auto ec = conn_->handOverOwned(bytes, writeLimit())) return failWrite(ec);
    return {};
  }

  // A read of the body failed for the client's sake (it stalled, or framed
  // the body wrongly). When nothing of the handler's answer has reached the
  // client, the server's own answer takes its place and the connection
  // closes; otherwise the answer is cut off.
  bool answerBodyFault() {
    if (handedOver_) {
      cut_ = true;
      return false;
    }
    const std::string status = fmt::format("{} {}", body_->faultStatus, statusText(body_->faultStatus));
    final_.clear();
    finalTail_ = bareAnswer(status, status);
    return false;
  }

  Status failWrite(const ErrorCode& ec) {
    err_ = Error(ec == net::error::timed_out ? "i/o timeout" : "write: " + ec.message());
    return fail(*err_);
  }

  WriteLimit writeLimit() const {
    if (writeIdle_) {
      if (writeIdle_->count() <= 0) return {};
      return WriteLimit{.at = std::nullopt, .idle = *writeIdle_};
    }
    return WriteLimit{.at = p_.writeDeadline, .idle = {}};
  }

  void flushFinalTail() {
    if (finalTail_.empty()) return;
    final_.push_back(shareBytes(std::move(finalTail_)));
    finalTail_.clear();
  }

  void keepShared(const SharedBytes& bytes) {
    flushFinalTail();
    final_.push_back(bytes);
  }

  Status sendOut() {
    auto st = send({net::buffer(out_)});
    out_.clear();
    return st;
  }

  // The header if it has not been decided yet, what is pending of the body
  // and, when `final`, the last chunk: all of it sent now.
  Status sendAll(bool final) {
    if (!headerReady_) prepareHeader(final);
    frame(std::exchange(pending_, {}));
    if (final && chunked_) out_ += kLastChunk;
    return sendOut();
  }

  // Body bytes into the output, framed as the header decided.
  void frame(std::string bytes) {
    if (!sendBody_ || bytes.empty()) return;
    if (chunked_) {
      out_ += chunkPrefix(bytes.size());
      out_ += bytes;
      out_ += kCrlf;
    } else if (out_.empty()) {
      out_ = std::move(bytes);
    } else {
      out_ += bytes;
    }
  }

  // Reads away what the handler left of the request body, so that the next
  // request on the connection can be parsed; too much of it and the
  // connection is closed after this response instead.
  void settleRequestBody() {
    if (requestLength_ == 0 || body_->wireDone || body_->readingAway || closeAfter_) return;
    // The client still waiting for leave to send the body, a failed body, or
    // a rest too large or of unknown size: no more of it is read.
    const std::optional<uint64_t> rest = body_->restOnWire();
    if (body_->continueState == 1 || body_->failed || !rest || *rest > kMaxPostHandlerRead) {
      closeAfter_ = true;
      return;
    }
    // The connection reads it away on its I/O side while the answer goes
    // out, so no thread waits for the client, and neither side's writes wait
    // for the other's reads.
    body_->readingAway = true;
    conn_->discardBody();
  }

  // Decides the framing and puts the status line and header into the
  // output. `handlerDone`: the body written so far is the whole body;
  // `more`: body bytes being written that follow the pending ones.
  void prepareHeader(bool handlerDone, std::string_view more = {}) {
    settleRequestBody();
    body_->continueState = 2;
    // The handler's header stays as it was sent; what the server adds or
    // leaves out goes into changes_.
    const Headers& h = sent_;
    HeaderChanges& c = changes_;
    auto drop = [&c](std::string_view name) {
      c.set.del(name);
      c.drop.push_back(name);
    };
    const bool allowed = bodyAllowedForStatus(status_);
    bool hasCL = declaredLength_ != -1;
    const bool hasTE = c.has("Transfer-Encoding", h);
    // The start of the body, for sniffing its type (512 bytes are enough).
    std::string_view first = pending_;
    std::string joined;
    if (first.size() < kSniffLen && !more.empty()) {
      joined = pending_;
      joined.append(more.substr(0, std::min(more.size(), kSniffLen - pending_.size())));
      first = joined;
    }
    if (handlerDone && !hasTE && allowed && !hasCL && (!p_.isHead || !first.empty())) {
      declaredLength_ = static_cast<int64_t>(first.size());
      c.set.set("Content-Length", std::to_string(first.size()));
      hasCL = true;
    }
    if (allowed) {
      if (!c.has("Content-Type", h) && c.get("Content-Encoding", h).empty() && !hasTE && !first.empty()) {
        c.set.set("Content-Type", detectContentType(first));
      }
    } else {
      if (status_ == 304) drop("Content-Type");
      drop("Content-Length");
      drop("Transfer-Encoding");
      hasCL = false;
    }
    if (!c.has("Date", h)) c.set.set("Date", httpDate(std::chrono::system_clock::now()));

    if (p_.isHead || !allowed) {
      sendBody_ = false;
      if (p_.isHead) drop("Transfer-Encoding");
    } else if (hasCL) {
      drop("Transfer-Encoding");
    } else if (p_.http11) {
      chunked_ = true;
      c.set.set("Transfer-Encoding", "chunked");
    } else {
      // An HTTP/1.0 body of unknown length ends with the connection.
      closeAfter_ = true;
    }
    const std::string connection = c.get("Connection", h);
    if (p_.wantsClose || headerHasToken(connection, "close")) closeAfter_ = true;
    if (closeAfter_ && p_.http11 && !headerHasToken(connection, "close")) c.set.set("Connection", "close");

    out_ += headerBlock(p_.http11, status_, h, c);
    headerReady_ = true;
  }

  static constexpr size_t kSniffLen = 512;
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";

  std::shared_ptr<Connection> conn_;
  const ExchangeParams p_;
  std::shared_ptr<BodyState> body_;
  const int64_t requestLength_;

  Headers header_;  // the handler's
  Headers sent_;    // as it was when the status was chosen
  bool lent_ = false;  // header_ is empty: sent_ holds what the handler set
  HeaderChanges changes_;  // the server's changes to sent_ on the wire
  int status_ = 0;
  bool wroteHeader_ = false;
  bool headerReady_ = false;  // the header is decided and in the output
  bool sendBody_ = true;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool hijacked_ = false;
  bool finishing_ = false;
  bool handedOver_ = false;  // some of the answer has gone to the connection
  bool cut_ = false;
  FinalPieces final_;       // kept for the connection to write
  std::string finalTail_;   // copied bytes after the last of them
  int64_t declaredLength_ = -1;
  int64_t written_ = 0;
  std::string pending_;  // body bytes not yet framed
  std::string out_;      // framed bytes not yet sent
  std::optional<Error> err_;
  std::optional<std::chrono::nanoseconds> writeIdle_;
};

}  // namespace

namespace {

// Runs `handler` with a fresh exchange and completes the response. Returns
// nullopt when the handler returned false: nothing is finished, the
// context is left running.
std::optional<ExchangeOutcome> exchangeWith(const std::shared_ptr<Connection>& conn,
                                            const std::function<bool(ResponseWriter&, Request&)>& handler,
                                            Request& req, ExchangeParams params) {
  auto body = std::make_shared<BodyState>();
  body->conn = conn;
  body->continueState = params.expectContinue ? 1 : 0;
  body->continueDeadline = params.writeDeadline;
  body->length = req.contentLength;
  body->done = req.contentLength == 0;
  body->wireDone = body->done || (params.early && params.early->whole);
  body->earlyBytes = params.early ? params.early->bytes.size() : 0;
  // The body state holds the only reference, so the bytes go as soon as
  // the handler has taken them.
  body->early = std::move(params.early);
  req.body = std::make_shared<ConnBody>(body);
  req.writeDeadline = params.writeDeadline;
  ContextPtr ctx = req.ctx;
  Exchange ex(conn, params, body, req.contentLength);
  ExchangeOutcome out;
  try {
    if (!handler(ex, req)) {
      body->finished = true;
      req.body.reset();
      return std::nullopt;
    }
    ctx->cancel();
    out.keepAlive = ex.finish();
    out.crashed = ex.cut();
    out.finalBytes = ex.takeFinalBytes();
  } catch (const AbortResponse&) {
    out.crashed = true;  // asked for: cut the connection without a log line
  } catch (...) {
    // The reference library recovers the same way: log, and drop the
    // connection without an answer (a partial one is cut off).
    logf("http: panic serving {}: {}", conn->remoteAddr(), currentExceptionText());
    out.crashed = true;
  }
  ctx->cancel();
  body->finished = true;
  body->early.reset();  // the request has ended
  out.hijacked = ex.hijacked();
  out.finalLimit = ex.finalLimit();
  return out;
}

}  // namespace

ExchangeOutcome runExchange(const std::shared_ptr<Connection>& conn, const Handler& handler, Request req,
                            ExchangeParams params) {
  auto always = [&handler](ResponseWriter& w, Request& r) {
    handler(w, r);
    return true;
  };
  return *exchangeWith(conn, always, req, std::move(params));
}

std::optional<ExchangeOutcome> attemptExchange(const std::shared_ptr<Connection>& conn, const Attempt& attempt,
                                               Request& req, const ExchangeParams& params) {
  return exchangeWith(conn, attempt, req, params);
}

void serveRequest(const std::shared_ptr<Connection>& conn, const Handler& handler, Request req, ExchangeParams params) {
  ExchangeOutcome out = runExchange(conn, handler, std::move(req), std::move(params));
  if (out.crashed && !out.hijacked) {
    conn->abort();
  } else {
    conn->handlerDone(out.keepAlive, std::move(out.finalBytes), out.finalLimit);
  }
}

}  // namespace tq::http::detail
