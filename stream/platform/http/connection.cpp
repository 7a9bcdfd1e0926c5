#include "platform/http/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <fcntl.h>

#include <chrono>

#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/http/exchange.h"
#include "platform/http/socket_io.h"
#include "platform/http/wire.h"

namespace tq::http::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Lingering after the last response lets the client read it before the
// socket is closed; closing with unread input would send a reset instead.
constexpr auto kLinger = std::chrono::milliseconds(500);

static_assert(kUnheardSpan == kKeepAliveLimit, "the server gives a client up when keep-alive would");

// While the server shuts down, how long a new connection that has sent
// nothing yet is still given to send its first request.
constexpr auto kNewConnectionGrace = std::chrono::seconds(5);

// The reference library allows its header limit plus 4 KiB of slack. A
// chunked body's trailer counts against the same limit.
size_t headerLimit(const ServerOptions& o) { return std::min<size_t>(o.maxHeaderBytes + 4096, UINT32_MAX); }

// A socket read asks for room for this much at first, and for up to
// kMostReadPiece once reads keep filling what they asked for.
constexpr size_t kFirstReadPiece = 4 << 10;
constexpr size_t kMostReadPiece = 64 << 10;

ErrorCode faultCode(BodyFault f) {
  return f == BodyFault::trailerTooLarge ? bhttp::error::header_limit : bhttp::error::bad_chunk;
}

bool isParseError(const ErrorCode& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category();
}

std::string formatRemote(const tcp::socket& s) {
  ErrorCode ec;
  tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return "";
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

Connection::Registration::Registration(ServerCore* c) : core(c) {
  std::lock_guard<std::mutex> lock(core->mu);
  id = core->nextId++;
  core->conns.emplace(id, std::weak_ptr<Connection>());
}

Connection::Registration::~Registration() {
  std::lock_guard<std::mutex> lock(core->mu);
  core->conns.erase(id);
  core->takenOver.erase(id);
  // Notified under the lock: the server may free the core as soon as it sees
  // the map empty.
  core->cv.notify_all();
}

Connection::Connection(ServerCore* core, tcp::socket socket)
    : registration_(core),
      core_(core),
      socket_(std::move(socket)),
      writeBehind_(socket_, core->heldAnswers, core->opts.stallLimit, &core->writeBehindPeak),
      queuedTail_(socket_, core->opts.unheardSpan, core->opts.stallLimit),
      readTimer_(socket_.get_executor()),
      waitTimer_(socket_.get_executor()),
      bodyTimer_(socket_.get_executor()),
      // The read buffer never holds more than a whole header: past it the
      // header is refused, and a body is decoded as it arrives.
      buffer_(headerLimit(core->opts)),
      remote_(formatRemote(socket_)),
      acceptedAt_(Clock::now()) {}

Connection::~Connection() {
  for (auto& written : busyWritten_) written();
}

void Connection::start() {
  // As the reference server does: a response written in pieces (headers and
  // body, or the last chunk) must not wait on Nagle's algorithm for the
  // client's delayed acknowledgement.
  ErrorCode ec;
  socket_.set_option(tcp::no_delay(true), ec);
  writeBehind_.bind(weak_from_this(), [this] { writeBroken(); });
  queuedTail_.bind(weak_from_this(), [this] {
    // What is left of the answer cannot be delivered: it goes with the
    // connection, at once, rather than stay with the kernel to be probed.
    ErrorCode ec;
    socket_.set_option(net::socket_base::linger(true, 0), ec);
    closeSocket();
  });
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->startHeaderRead(self->acceptedAt_); });
}

void Connection::closeFromServer() {
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->closeSocket(); });
}

void Connection::closeIfIdle() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->closed_ || self->hijacked_) return;
    // No thread is going to take it before the server is gone.
    if (self->answerBusy()) return;
    bool idle = self->awaitingRequest_;
    if (!idle && self->firstRequest_ && !self->inHandler_) {
      // A new connection may be about to send its first request; one that
      // has said nothing for a while is not going to.
      const bool silent = self->buffer_.size() == 0 && !(self->parser_ && self->parser_->got_some());
      idle = silent && Clock::now() - self->acceptedAt_ >= kNewConnectionGrace;
    }
    if (idle) self->closeSocket();
  });
}

void Connection::answerIfWaiting(std::function<void()> written) {
  net::post(socket_.get_executor(), [self = shared_from_this(), written = std::move(written)]() mutable {
    if (self->waitingTask_ == 0 || self->closed_) return written();
    self->busyWritten_.push_back(std::move(written));
    if (!self->answerBusy()) self->busyAnswered();
  });
}

// ---- waiting for a handler thread ----

void Connection::waitForThread(uint64_t task, const ExchangeParams& params) {
  waitingTask_ = task;
  waitingParams_ = params;
  waitTimer_.expires_after(std::chrono::duration_cast<Clock::duration>(core_->opts.handlerThreadWait));
  waitTimer_.async_wait([self = shared_from_this(), task](ErrorCode ec) {
    if (ec || self->waitingTask_ != task) return;
    self->answerBusy();
  });
}

// Takes the request's task back from the pool and answers in the
// handler's place, here on the I/O thread. False when there is no such task
// or a thread has taken it meanwhile (the handler then answers as usual).
bool Connection::answerBusy() {
  const uint64_t task = std::exchange(waitingTask_, 0);
  if (task == 0) return false;
  waitTimer_.cancel();
  if (closed_ || !core_->pool.withdraw(task)) return false;
  inHandler_ = false;
  ++watchGen_;  // the watch's end, whenever it comes, is ignored
  // The answer needs nothing of the request but its method and version. A
  // body the client may still be sending is left unread: the connection
  // closes after the answer.
  Request req;
  req.method = waitingParams_.isHead ? "HEAD" : "GET";
  req.contentLength = 0;
  req.remoteAddr = remote_;
  req.ctx = ctx_;
  ExchangeParams params = waitingParams_;
  params.onIoThread = true;
  params.expectContinue = false;
  // The server's own answer to a request that no handler thread took in time.
  const Attempt busy = [](ResponseWriter& w, Request&) {
    writeBusy(w);
    return true;
  };
  std::optional<ExchangeOutcome> out = attemptExchange(shared_from_this(), busy, req, params);
  finishResponse(false, std::move(out->finalBytes), out->finalLimit);
  return true;
}

void Connection::busyAnswered() {
  for (auto& written : std::exchange(busyWritten_, {})) written();
}

// ---- reading requests ----

// The read and write limits change with every request, but their timers
// are not re-armed each time: a timer that fires before the limit now in
// force re-arms itself for it, and one that finds no limit stops. Only a
// limit earlier than the armed time moves a timer.
void Connection::armReadTimer(SteadyTime at) {
  readDeadline_ = at;
  if (readTimerArmed_ && readTimerAt_ <= at) return;
  startReadTimer(at);
}

void Connection::startReadTimer(SteadyTime at) {
  uint64_t gen = ++readTimerGen_;
  readTimerArmed_ = true;
  readTimerAt_ = at;
  readTimer_.expires_at(at);
  readTimer_.async_wait([self = shared_from_this(), gen](ErrorCode ec) {
    if (gen != self->readTimerGen_) return;
    self->readTimerArmed_ = false;
    if (ec || self->closed_ || !self->readDeadline_) return;
    if (Clock::now() < *self->readDeadline_) return self->startReadTimer(*self->readDeadline_);
    self->closeSocket();
  });
}

void Connection::cancelReadTimer() { readDeadline_.reset(); }

void Connection::stopTimers() {
  readDeadline_.reset();
  ++readTimerGen_;
  readTimerArmed_ = false;
  readTimer_.cancel();
  waitTimer_.cancel();
  disarmBodyTimer();
  queuedTail_.stop();
}

void Connection::startHeaderRead(SteadyTime started) {
  if (closed_) return;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(headerLimit(core_->opts)));
  // The parser sees the header only; the body has no limit of the server's
  // own (each handler limits itself).
  parser_->body_limit(boost::none);
  decoder_.reset();
  headerBytes_ = 0;
  bodyDone_ = false;
  bodyFailed_ = false;
  peerGone_ = false;
  if (core_->opts.readHeaderTimeout.count() > 0) {
    armReadTimer(started + std::chrono::duration_cast<Clock::duration>(core_->opts.readHeaderTimeout));
  }
  readHeader();
}

// Gives the parser what is buffered, and reads more until the header is
// whole. What the parser takes (the start line and whole fields, as they
// come) is checked for folded lines on its way out of the buffer; a fold
// never spans two takes, as the parser takes a field only with the byte
// after its line end.
void Connection::readHeader() {
  if (closed_) return;
  if (buffer_.size() > 0) {
    ErrorCode ec;
    const size_t used = parser_->put(buffer_.data(), ec);
    const std::string_view taken(static_cast<const char*>(buffer_.data().data()), used);
    const bool folded = hasObsFold(taken);
    buffer_.consume(used);
    headerBytes_ += used;
    if (folded) {
      cancelReadTimer();
      return replyAndClose("400 Bad Request: obsolete line folding");
    }
    if (ec && ec != bhttp::error::need_more) return onHeader(ec);
    if (parser_->is_header_done()) return onHeader({});
  }
  const size_t room = buffer_.max_size() - buffer_.size();
  if (room == 0) return onHeader(bhttp::error::header_limit);
  const size_t asked = std::min(room, readPiece());
  socket_.async_read_some(buffer_.prepare(asked),
                          [self = shared_from_this(), asked](ErrorCode ec, size_t n) {
                            self->buffer_.commit(n);
                            self->grewInto(asked, n);
                            if (self->closed_) return;
                            if (ec == net::error::eof) {
                              return self->onHeader(self->parser_->got_some() || self->buffer_.size() > 0
                                                        ? bhttp::error::partial_message
                                                        : bhttp::error::end_of_stream);
                            }
                            if (ec) return self->onHeader(ec);
                            self->readHeader();
                          });
}

void Connection::onHeader(ErrorCode ec) {
  cancelReadTimer();
  if (closed_) return;
  if (ec) {
    if (ec == bhttp::error::header_limit) return replyAndClose("431 Request Header Fields Too Large");
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || !isParseError(ec)) {
      return closeSocket();  // the client went away, or the time-out closed it
    }
    return replyAndClose("400 Bad Request");
  }
  RequestParser& msg = *parser_;
  if (msg.version != 10 && msg.version != 11) return replyAndClose("505 HTTP Version Not Supported");
  const bool http11 = msg.version == 11;

  Request req;
  req.method = std::move(msg.method);
  req.target = std::move(msg.target);
  req.proto = http11 ? "HTTP/1.1" : "HTTP/1.0";
  req.header = std::move(msg.header);
  std::vector<std::string> hosts = req.header.values("Host");
  if (hosts.size() > 1) return replyAndClose("400 Bad Request: too many Host headers");
  if (http11 && hosts.empty()) return replyAndClose("400 Bad Request: missing required Host header");
  if (auto st = parseRequestTarget(req); !st) return replyAndClose("400 Bad Request: malformed request target");
  if (req.host.empty() && !hosts.empty()) req.host = hosts[0];
  req.header.del("Host");

  ExchangeParams params;
  params.http11 = http11;
  params.isHead = req.method == "HEAD";
  const std::string connection = req.header.get("Connection");
  params.wantsClose = http11 ? headerHasToken(connection, "close") : !headerHasToken(connection, "keep-alive");
  // Keep-alive for HTTP/1.0 clients is not offered: they are rare, and each
  // answer then simply ends with the connection.
  if (!http11) params.wantsClose = true;
  if (std::string expect = req.header.get("Expect"); !expect.empty()) {
    if (!headerHasToken(expect, "100-continue") || !http11) return replyAndClose("417 Expectation Failed");
    params.expectContinue = true;
  }
  const boost::optional<std::uint64_t> declared = parser_->content_length();
  auto framing = requestFraming(req.header, http11, declared ? std::optional<uint64_t>(*declared) : std::nullopt);
  if (!framing) return replyAndClose(std::move(framing.error().status), std::move(framing.error().body));
  if (framing->chunked) {
    req.contentLength = -1;
    decoder_ = BodyDecoder::chunked(headerLimit(core_->opts) - std::min(headerBytes_, headerLimit(core_->opts)));
  } else {
    req.contentLength = static_cast<int64_t>(framing->length);
    decoder_ = BodyDecoder::ofLength(framing->length);
  }
  params.expectContinue = params.expectContinue && req.contentLength != 0;
  req.remoteAddr = remote_;
  if (core_->opts.writeTimeout.count() > 0) {
    params.writeDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(core_->opts.writeTimeout);
  }
  bodyDeadline_ = params.writeDeadline;
  if (core_->opts.bodyReadTimeout.count() > 0) {
    const SteadyTime limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(core_->opts.bodyReadTimeout);
    bodyDeadline_ = bodyDeadline_ ? std::min(*bodyDeadline_, limit) : limit;
  }
  ctx_ = Context::withCancel(Context::background());
  req.ctx = ctx_;

  firstRequest_ = false;
  inHandler_ = true;
  responding_ = true;
  bodyDone_ = decoder_->done();
  if (!bodyDone_) return readEarlyBody(std::move(req), params);
  dispatch(std::move(req), params);
}

// The request goes to its handler: on this thread when it can answer
// without blocking, otherwise on a worker.
void Connection::dispatch(Request req, ExchangeParams params) {
  // A request that can be answered without blocking is answered right here:
  // handing it to a worker and back would cost more than answering it.
  if (bodyDone_ && req.contentLength == 0 && !params.expectContinue && core_->opts.onIoThread) {
    params.onIoThread = true;
    std::optional<ExchangeOutcome> out = attemptExchange(shared_from_this(), core_->opts.onIoThread, req, params);
    params.onIoThread = false;
    if (out) {
      inHandler_ = false;
      if (out->crashed) return closeSocket();
      return completeResponse(out->keepAlive, std::move(out->finalBytes), out->finalLimit);
    }
  }
  if (bodyDone_) startWatch();
  // The task alone holds what was read of the body: a connection kept
  // alive after it keeps nothing of it.
  std::shared_ptr<const EarlyBody> early = std::move(params.early);
  const uint64_t waiting = core_->pool.run(
      [self = shared_from_this(), req = std::move(req), params, early = std::move(early)]() mutable {
        params.early = std::move(early);
        serveRequest(self, self->core_->opts.handler, std::move(req), std::move(params));
      });
  // It waits in the pool's queue (for the thread started for it, which may
  // take an older task instead, or for one that comes free), for a while.
  if (waiting != 0) waitForThread(waiting, params);
}

// ---- bodies ----

// A small body is read here, on the I/O side, before its request takes a
// thread; so is the start of a chunked one, until it proves larger. What it
// holds is taken from the server's budget for such bodies as it arrives, a
// piece at a time; once that is spent, or for a larger declared body, the
// handler reads the rest itself.
void Connection::readEarlyBody(Request req, ExchangeParams params) {
  const bool chunked = req.contentLength < 0;
  if (!chunked && static_cast<uint64_t>(req.contentLength) > kEarlyBodyBytes) return dispatch(std::move(req), params);
  // One byte past the limit tells a chunked body that is larger.
  const size_t most = chunked ? kEarlyBodyBytes + 1 : static_cast<size_t>(req.contentLength);
  early_ = std::make_unique<EarlyRead>(EarlyRead{
      .req = std::move(req),
      .params = params,
      .body = std::make_shared<EarlyBody>(),
      .most = most,
      .deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(core_->opts.earlyBodyTimeout),
  });
  if (!params.expectContinue) return readEarlyStep();
  // The client waits for leave to send the body; it is given now, since the
  // body is read now.
  early_->params.expectContinue = false;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  writeBehind_.write({net::buffer(kContinue.data(), kContinue.size())},
                     WriteLimit{.at = params.writeDeadline, .idle = {}}, [self = shared_from_this()](ErrorCode ec) {
                       if (!ec) self->readEarlyStep();  // a failed write has closed the connection
                     });
}

void Connection::readEarlyStep() {
  const size_t filled = early_->body->bytes.size();
  if (bodyDone_ || filled == early_->most) return dispatchEarly();
  // Nothing of the body waits to be decoded: the next bytes are awaited
  // before any of the budget is taken for them.
  if (buffer_.size() == 0) return awaitEarlyBytes();
  // The budget is taken for what came (or a piece of it), and what the
  // decoding did not fill is given back: the body holds what it has,
  // however it is cut into segments.
  constexpr size_t kPiece = 4 << 10;
  const size_t want = std::min({kPiece, early_->most - filled, buffer_.size()});
  std::optional<ByteBudget::Lease> more = core_->earlyBodies->take(want);
  if (!more) return dispatchEarly();
  EarlyBody& body = *early_->body;
  body.lease.join(std::move(*more));
  body.bytes.resize(filled + want);
  readBodyBytes(body.bytes.data() + filled, want, [self = shared_from_this(), filled](ErrorCode ec, size_t got) {
    if (ec) return self->earlyBodyFailed(ec);
    EarlyBody& body = *self->early_->body;
    body.bytes.resize(filled + got);
    body.lease.giveBack(body.lease.size() - body.bytes.size());
    self->readEarlyStep();
  });
}

void Connection::awaitEarlyBytes() {
  const size_t space = std::min(readPiece(), buffer_.max_size() - buffer_.size());
  armBodyTimer();
  socket_.async_read_some(buffer_.prepare(space), [self = shared_from_this(), space](ErrorCode ec, size_t n) {
    self->disarmBodyTimer();
    self->buffer_.commit(n);
    self->grewInto(space, n);
    if (self->closed_ || self->hijacked_) return;
    if (self->bodyTimedOut_) return self->earlyBodyFailed(net::error::timed_out);
    if (ec) return self->earlyBodyFailed(ec == net::error::eof ? bhttp::error::partial_message : ec);
    self->readEarlyStep();
  });
}

void Connection::dispatchEarly() {
  const std::unique_ptr<EarlyRead> read = std::move(early_);
  read->body->whole = bodyDone_;
  ExchangeParams params = read->params;
  params.early = std::move(read->body);
  dispatch(std::move(read->req), std::move(params));
}

// No handler has seen the request: the server answers for it.
void Connection::earlyBodyFailed(const ErrorCode& ec) {
  early_.reset();
  responding_ = false;
  inHandler_ = false;
  if (ec == net::error::timed_out) return replyAndClose("408 Request Timeout");
  if (ec == bhttp::error::header_limit) return replyAndClose("431 Request Header Fields Too Large");
  if (ec == bhttp::error::bad_chunk) return replyAndClose("400 Bad Request");
  closeSocket();  // the client went away
}

// Reads body bytes into out (at most room; counted only when out is null):
// from what is buffered first, then from the socket, until some body bytes
// came, the body ended or it failed. Each wait on the socket is bounded by
// the body idle; a client at fault fails it with timed_out, bad_chunk or
// header_limit.
void Connection::readBodyBytes(char* out, size_t room, std::function<void(ErrorCode, size_t)> done) {
  if (buffer_.size() > 0) {
    const auto in = buffer_.data();
    const BodyDecoder::Step step =
        decoder_->decode(std::string_view(static_cast<const char*>(in.data()), in.size()), out, room);
    buffer_.consume(step.used);
    if (decoder_->fault() != BodyFault::none) return done(faultCode(decoder_->fault()), step.produced);
    if (decoder_->done()) bodyDone_ = true;
    if (bodyDone_ || step.produced > 0) return done({}, step.produced);
  }
  // Everything buffered was framing: the decoder keeps what it needs of it,
  // so the buffer is empty and a piece of the body fits.
  const size_t space = std::min(readPiece(), buffer_.max_size() - buffer_.size());
  armBodyTimer();
  socket_.async_read_some(buffer_.prepare(space), [self = shared_from_this(), out, room, space,
                                                   done = std::move(done)](ErrorCode ec, size_t n) mutable {
    self->disarmBodyTimer();
    self->buffer_.commit(n);
    self->grewInto(space, n);
    if (self->closed_ || self->hijacked_) return done(net::error::not_connected, 0);
    if (self->bodyTimedOut_) return done(net::error::timed_out, 0);
    if (ec == net::error::eof) return done(bhttp::error::partial_message, 0);
    if (ec) return done(ec, 0);
    self->readBodyBytes(out, room, std::move(done));
  });
}

size_t Connection::readPiece() {
  if (readPiece_ == 0) readPiece_ = kFirstReadPiece;
  return readPiece_;
}

// A read that filled all the room it asked for asks for more next time.
void Connection::grewInto(size_t asked, size_t got) {
  if (got == asked) readPiece_ = std::min(kMostReadPiece, std::max(readPiece_, asked) * 2);
}

// A body read that waits the body idle for a byte gives up, and so does
// one still waiting at the request's body deadline (or, early, at the
// early read's): the timer cancels the socket's operations, and the read
// ends with timed_out.
void Connection::armBodyTimer() {
  bodyTimedOut_ = false;
  const uint64_t gen = ++bodyTimerGen_;
  SteadyTime at = Clock::now() + std::chrono::duration_cast<Clock::duration>(core_->opts.bodyReadIdle);
  if (bodyDeadline_) at = std::min(at, *bodyDeadline_);
  if (early_) at = std::min(at, early_->deadline);
  bodyTimer_.expires_at(at);
  bodyTimer_.async_wait([self = shared_from_this(), gen](ErrorCode ec) {
    if (ec || gen != self->bodyTimerGen_ || self->closed_) return;
    self->bodyTimedOut_ = true;
    ErrorCode ignored;
    self->socket_.cancel(ignored);
  });
}

void Connection::disarmBodyTimer() {
  ++bodyTimerGen_;
  bodyTimer_.cancel();
}

void Connection::waitForNextRequest() {
  if (closed_) return;
  parser_.reset();
  if (buffer_.size() > 0) {  // the client already sent (part of) the next request
    startHeaderRead(Clock::now());
    return;
  }
  // An idle connection keeps no read buffer, and starts small again.
  buffer_.shrink_to_fit();
  readPiece_ = kFirstReadPiece;
  if (core_->opts.idleTimeout.count() > 0) {
    armReadTimer(Clock::now() + std::chrono::duration_cast<Clock::duration>(core_->opts.idleTimeout));
  }
  // The bytes of the answer the client may not have acknowledged yet are
  // given up with the client, should it have vanished, at keep-alive's
  // span; a client that keeps its window shut on them is held to the stall
  // limit instead (see ServerOptions::unackedLikeSilent).
  const bool unackedLimited = core_->opts.unackedLikeSilent;
  if (unackedLimited) queuedTail_.watch();
  // Waiting without a buffer costs an idle connection nothing but its socket.
  awaitingRequest_ = true;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), unackedLimited](ErrorCode ec) {
    self->awaitingRequest_ = false;
    self->cancelReadTimer();
    if (self->closed_) return;
    if (ec) return self->closeSocket();
    if (unackedLimited) {
      self->queuedTail_.stop();
      detail::clearUnackedLimit(self->socket_.native_handle());
    }
    self->startHeaderRead(Clock::now());
  });
}

// While the handler runs, the connection watches for the client hanging up,
// so that the request's context ends with it. Bytes that arrive instead are
// the start of the next request: they are kept, and the watch ends.
void Connection::startWatch() {
  if (watching_ || closed_ || hijacked_ || !inHandler_) return;
  watching_ = true;
  uint64_t gen = ++watchGen_;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen](ErrorCode ec) {
    if (gen != self->watchGen_) return;
    self->watching_ = false;
    if (!self->inHandler_ || self->closed_ || self->hijacked_) return;
    if (ec) {
      if (ec != net::error::operation_aborted) self->peerGone();
      return;
    }
    ErrorCode aec;
    size_t avail = self->socket_.available(aec);
    if (!aec && avail == 0) {
      // The reactor can report a socket readable when nothing is there (a
      // stale readiness from the bytes the header read took): only a peek
      // that sees the end of the stream means the client went away.
      char probe;
      ssize_t got = ::recv(self->socket_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        self->startWatch();
        return;
      }
      if (got <= 0) {
        self->peerGone();
        return;
      }
      avail = static_cast<size_t>(got);
    }
    if (aec) {
      self->peerGone();
      return;
    }
    // What the buffer has no room for stays in the socket.
    avail = std::min(avail, self->buffer_.max_size() - self->buffer_.size());
    if (avail == 0) return;
    auto space = self->buffer_.prepare(avail);
    size_t n = self->socket_.read_some(space, aec);
    self->buffer_.commit(n);
    if (aec) self->peerGone();
  });
}

void Connection::peerGone() {
  peerGone_ = true;
  if (ctx_) ctx_->cancel();
}

// ---- worker-side operations ----

ErrorCode Connection::writeAll(std::vector<net::const_buffer> pieces, std::optional<SteadyTime> deadline) {
  auto w = std::make_shared<Waiter<ErrorCode>>();
  net::post(socket_.get_executor(), [self = shared_from_this(), pieces = std::move(pieces), deadline, w]() mutable {
    self->writeBehind_.write(std::move(pieces), WriteLimit{.at = deadline, .idle = {}},
                             [w](ErrorCode ec) { w->set(ec); });
  });
  return w->wait();
}

// A write failed or missed its limit: the connection is unusable.
void Connection::writeBroken() {
  if (ctx_) ctx_->cancel();
  closeSocket();
}

BodyChunk Connection::readBody(char* buf, size_t n) {
  auto w = std::make_shared<Waiter<BodyChunk>>();
  net::post(socket_.get_executor(), [self = shared_from_this(), buf, n, w] {
    self->readBodyStep(buf, n, [w](BodyChunk c) { w->set(c); });
  });
  return w->wait();
}

void Connection::readBodyStep(char* buf, size_t n, std::function<void(BodyChunk)> done) {
  if (hijacked_ || !decoder_) return done(BodyChunk{.ec = net::error::not_connected, .got = 0, .end = false});
  if (bodyDone_) return done(BodyChunk{.ec = {}, .got = 0, .end = true});
  if (closed_ || bodyFailed_ || discarding_) return done(BodyChunk{.ec = net::error::not_connected, .got = 0, .end = false});
  readBodyBytes(buf, n, [self = shared_from_this(), done = std::move(done)](ErrorCode ec, size_t got) {
    if (ec) {
      self->bodyFailed_ = true;
      return done(BodyChunk{.ec = ec, .got = got, .end = false});
    }
    if (self->bodyDone_) self->startWatch();
    done(BodyChunk{.ec = {}, .got = got, .end = self->bodyDone_});
  });
}

void Connection::discardBody() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->discarding_) return;
    self->discarding_ = true;
    self->discardStep();
  });
}

void Connection::discardStep() {
  if (closed_ || hijacked_ || bodyDone_ || bodyFailed_) return afterDiscard();
  readBodyBytes(nullptr, SIZE_MAX, [self = shared_from_this()](ErrorCode ec, size_t) {
    if (ec) {
      self->bodyFailed_ = true;
      if (ec != net::error::timed_out) self->peerGone();
    }
    self->discardStep();
  });
}

// The body has been read away, or that failed: an answer waiting for it
// goes on; a handler still running is watched again.
void Connection::afterDiscard() {
  discarding_ = false;
  if (bodyDone_) startWatch();
  if (auto keepAlive = std::exchange(afterDiscard_, std::nullopt)) afterResponse(*keepAlive);
}

Result<TakenConnection> Connection::takeover() {
  auto w = std::make_shared<Waiter<Result<TakenConnection>>>();
  net::post(socket_.get_executor(), [self = shared_from_this(), w] {
    if (self->closed_ || self->hijacked_) {
      w->set(fail(Error("http: connection is closed")));
      return;
    }
    self->hijacked_ = true;
    {
      std::lock_guard<std::mutex> lock(self->core_->mu);
      self->core_->takenOver.insert(self->id());
    }
    ++self->watchGen_;
    self->stopTimers();
    self->writeBehind_.close(net::error::not_connected);
    TakenConnection taken;
    taken.buffered = beast::buffers_to_string(self->buffer_.data());
    self->buffer_.consume(self->buffer_.size());
    ErrorCode ec;
    int fd = self->socket_.release(ec);
    if (ec) {
      w->set(fail(Error("http: take over: " + ec.message())));
      return;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    taken.fd = fd;
    w->set(std::move(taken));
  });
  return w->wait();
}

void Connection::handlerDone(bool keepAlive, FinalPieces lastBytes, WriteLimit limit) {
  net::post(socket_.get_executor(), [self = shared_from_this(), keepAlive, bytes = std::move(lastBytes), limit]() mutable {
    self->inHandler_ = false;
    // A thread took the task after all; the wait is over.
    self->waitingTask_ = 0;
    self->waitTimer_.cancel();
    ++self->watchGen_;  // the watch's end, whenever it comes, is ignored
    // The rest of the answer goes after what the handler handed over.
    self->writeBehind_.whenWrittenOut([self, keepAlive, bytes = std::move(bytes), limit]() mutable {
      self->finishResponse(keepAlive, std::move(bytes), limit);
    });
  });
}

void Connection::finishResponse(bool keepAlive, FinalPieces bytes, WriteLimit limit) {
  // Cancelling the watch cancels every operation on the socket, so only
  // now, with no write of the handler's bytes in flight.
  if (watching_) {
    watching_ = false;
    ErrorCode ec;
    socket_.cancel(ec);
  }
  completeResponse(keepAlive, std::move(bytes), limit);
}

void Connection::completeResponse(bool keepAlive, FinalPieces bytes, WriteLimit limit) {
  if (hijacked_ || closed_) return;
  std::vector<net::const_buffer> bufs;
  bufs.reserve(bytes.size());
  for (const auto& b : bytes) {
    if (!b->empty()) bufs.push_back(net::buffer(b->data(), b->size()));
  }
  if (bufs.empty()) return afterResponse(keepAlive);
  // The pieces live in the completion handler until the write is done.
  auto held = std::make_shared<FinalPieces>(std::move(bytes));
  writeBehind_.write(std::move(bufs), limit, [self = shared_from_this(), keepAlive, held](ErrorCode ec) {
    self->afterResponse(keepAlive && !ec);
  });
}

void Connection::afterResponse(bool keepAlive) {
  responding_ = false;
  ctx_.reset();
  busyAnswered();
  writeBehind_.releaseRing();  // a kept-alive connection holds no buffer between answers
  if (hijacked_ || closed_) return;
  if (discarding_) {
    afterDiscard_ = keepAlive;  // the rest of the body first
    return;
  }
  if (!keepAlive || peerGone_ || !bodyDone_ || bodyFailed_ || writeBehind_.timedOut() || core_->draining) {
    return lingerClose();
  }
  waitForNextRequest();
}

void Connection::abort() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    self->inHandler_ = false;
    self->closeSocket();
  });
}

// ---- closing ----

void Connection::replyAndClose(std::string statusAndReason, std::string body) {
  // The same bare answer the reference library gives to requests it cannot
  // parse: no handler sees them.
  errorReply_ = bareAnswer(statusAndReason, body.empty() ? statusAndReason : body);
  armReadTimer(Clock::now() + std::chrono::seconds(5));
  net::async_write(socket_, net::buffer(errorReply_), [self = shared_from_this()](ErrorCode ec, size_t) {
    if (ec) return self->closeSocket();
    self->lingerClose();
  });
}

void Connection::lingerClose() {
  if (closed_) return;
  ErrorCode ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return closeSocket();
  armReadTimer(Clock::now() + kLinger);
  drain();
}

void Connection::drain() {
  constexpr size_t kScratch = 4096;
  if (!scratch_) scratch_ = std::make_unique<char[]>(kScratch);
  socket_.async_read_some(net::buffer(scratch_.get(), kScratch), [self = shared_from_this()](ErrorCode ec, size_t) {
    if (self->closed_) return;
    if (ec) return self->closeSocket();
    self->drain();
  });
}

// A connection closed before its answer is complete (the handler aborted or
// crashed, a write failed or missed its deadline, the server shut down) is
// reset rather than closed in order. An orderly close would let an answer
// that has no length of its own, as every answer to HTTP/1.0 (which is what
// a reverse proxy speaks to its upstream by default), pass for a whole one.
void Connection::closeSocket() {
  if (closed_ || hijacked_) return;
  closed_ = true;
  stopTimers();
  if (ctx_) ctx_->cancel();
  // A task still waiting for a thread would serve a closed connection, and
  // keeps it alive until then.
  (void)core_->pool.withdraw(std::exchange(waitingTask_, 0));
  busyAnswered();
  writeBehind_.close(net::error::not_connected);  // no write of the handler's is under way past this
  ErrorCode ec;
  if (responding_) {
    // A zero linger makes close() send a reset and drop unsent bytes.
    socket_.set_option(net::socket_base::linger(true, 0), ec);
  } else {
    socket_.shutdown(tcp::socket::shutdown_both, ec);
  }
  socket_.close(ec);
}

}  // namespace tq::http::detail
