// Internal to the server: one accepted TCP connection. Its socket, parser
// and timers live on the connection's strand; the handler's worker thread
// reaches them only through the calls below. Response bytes are handed
// over without waiting (handOver); the others post their work to the
// strand and wait for the answer.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/core/context.h"
#include "platform/http/exchange.h"
#include "platform/http/headers.h"
#include "platform/http/queued_tail.h"
#include "platform/http/request_framing.h"
#include "platform/http/server.h"
#include "platform/http/worker_pool.h"
#include "platform/http/write_behind.h"

namespace tq::http::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

class Connection;

// A request header parser that keeps the header in our own Headers (Beast's
// field container refuses values over 64 KiB, by throwing). It is given the
// header only: the connection decodes the body itself (request_framing.h).
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string method, target;
  int version = 11;
  Headers header;

 private:
  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v, ErrorCode&) override {
    method = std::string(m);
    target = std::string(t);
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, ErrorCode& ec) override { ec = bhttp::error::bad_version; }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, ErrorCode&) override {
    header.add(std::string_view(name), std::string_view(value));
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  size_t on_body_impl(beast::string_view body, ErrorCode&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, ErrorCode&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, ErrorCode&) override { return body.size(); }
  void on_finish_impl(ErrorCode&) override {}
};

// What one read of a request body gave the handler.
struct BodyChunk {
  ErrorCode ec;      // timed_out, bad_chunk or header_limit when the client is at fault
  size_t got = 0;
  bool end = false;  // the body has been read to its end
};

// What the connections of one server share. The server keeps it alive until
// every connection has been destroyed.
struct ServerCore {
  explicit ServerCore(ServerOptions o)
      : opts(std::move(o)),
        earlyBodies(std::make_shared<ByteBudget>(opts.earlyBodyBudget)),
        heldAnswers(std::make_shared<HeldAnswers>(opts.heldAnswerBudget)) {}
  const ServerOptions opts;
  WorkerPool pool{64, kHandlerIdleLinger};
  // What the bodies read before their handlers ran hold, in all.
  const std::shared_ptr<ByteBudget> earlyBodies;
  // What finished answers hold unsent for their clients, in all.
  const std::shared_ptr<HeldAnswers> heldAnswers;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> conns;
  std::unordered_set<uint64_t> takenOver;  // ids of conns handed to their handler
  uint64_t nextId = 1;
  bool closed = false;
  // Shutting down: connections close after their answer instead of waiting
  // for another request.
  std::atomic<bool> draining{false};
  // The most bytes one response has held in its write-behind buffer.
  std::atomic<size_t> writeBehindPeak{0};
};

// Blocks a worker thread until the strand hands it a value.
template <class T>
class Waiter {
 public:
  void set(T v) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      value_ = std::move(v);
    }
    cv_.notify_one();
  }
  T wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Registers itself with the core; the socket's executor must run one
  // handler at a time (a strand, or a context with one thread).
  Connection(ServerCore* core, tcp::socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts reading the first request. Any thread.
  void start();
  // Closes the socket (unless handed over). Any thread.
  void closeFromServer();
  // Closes the socket when no request is in progress on it: it waits for
  // another request, or is new, silent and older than a few seconds. A
  // request still waiting for a handler thread is answered busy instead.
  // Any thread.
  void closeIfIdle();
  // Answers the request busy now when it still waits for a handler thread.
  // `written` runs on the I/O thread once that answer is written or has
  // failed, or at once when there was nothing to answer. Any thread.
  void answerIfWaiting(std::function<void()> written);

  // --- worker side ---
  // Hand response bytes over and return without waiting for the client
  // (see WriteBehind): lent bytes are copied, owned ones held as they are.
  ErrorCode handOver(const std::vector<net::const_buffer>& pieces, WriteLimit limit) {
    return writeBehind_.handOver(pieces, limit);
  }
  ErrorCode handOverOwned(SharedBytes bytes, WriteLimit limit) {
    return writeBehind_.handOverOwned(std::move(bytes), limit);
  }
  // Blocks until everything handed over has been written, or has failed.
  ErrorCode waitWrittenOut() { return writeBehind_.waitWrittenOut(); }
  // --- the rest block until the strand has done them ---
  // Writes every piece, or fails (the deadline passed, the client is gone).
  ErrorCode writeAll(std::vector<net::const_buffer> pieces, std::optional<SteadyTime> deadline);
  // Reads up to n bytes of the current request's body (at least one, unless
  // it is at its end or fails). A read that waits longer than the server's
  // body idle for a byte fails with timed_out.
  BodyChunk readBody(char* buf, size_t n);
  // Starts reading away the rest of the body on the I/O side, while the
  // answer goes out, so that the next request can be read; the connection
  // waits for it after the answer, and closes instead if it fails. Returns
  // at once.
  void discardBody();
  // Hands over the socket and the bytes read past the request header.
  Result<TakenConnection> takeover();
  // The handler has returned: writes the rest of its response (without
  // waiting), then serves the next request or closes.
  void handlerDone(bool keepAlive, FinalPieces lastBytes, WriteLimit limit);
  // The handler failed or gave up: reset the connection at once, so the
  // client cannot take what it got for a whole answer.
  void abort();

  const std::string& remoteAddr() const { return remote_; }
  uint64_t id() const { return registration_.id; }

 private:
  // Declared first so that it is destroyed last, after every Asio member:
  // the server may tear down the I/O context once the last one is gone.
  struct Registration {
    explicit Registration(ServerCore* core);
    ~Registration();
    ServerCore* core;
    uint64_t id;
  };

  void startHeaderRead(SteadyTime started);
  void readHeader();
  void onHeader(ErrorCode ec);
  void dispatch(Request req, ExchangeParams params);
  void readEarlyBody(Request req, ExchangeParams params);
  void readEarlyStep();
  void awaitEarlyBytes();
  void dispatchEarly();
  void earlyBodyFailed(const ErrorCode& ec);
  void readBodyBytes(char* out, size_t room, std::function<void(ErrorCode, size_t)> done);
  void armBodyTimer();
  size_t readPiece();
  void grewInto(size_t asked, size_t got);
  void disarmBodyTimer();
  void discardStep();
  void afterDiscard();
  void waitForThread(uint64_t task, const ExchangeParams& params);
  bool answerBusy();
  void busyAnswered();
  void waitForNextRequest();
  void afterResponse(bool keepAlive);
  void startWatch();
  void peerGone();
  void readBodyStep(char* buf, size_t n, std::function<void(BodyChunk)> done);
  void replyAndClose(std::string statusAndReason, std::string body = {});
  void lingerClose();
  void drain();
  void closeSocket();
  void finishResponse(bool keepAlive, FinalPieces bytes, WriteLimit limit);
  void completeResponse(bool keepAlive, FinalPieces bytes, WriteLimit limit);
  void armReadTimer(SteadyTime at);
  void startReadTimer(SteadyTime at);
  void cancelReadTimer();
  void stopTimers();
  void writeBroken();

  Registration registration_;
  ServerCore* const core_;
  tcp::socket socket_;
  WriteBehind writeBehind_;  // the answer side
  QueuedTail queuedTail_;    // the end of an answer still in the kernel, while kept alive
  net::steady_timer readTimer_;   // header, idle and linger limits
  net::steady_timer waitTimer_;   // the request's wait for a handler thread
  net::steady_timer bodyTimer_;   // the idle limit of the body read in flight
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::optional<BodyDecoder> decoder_;  // the current request's body
  size_t headerBytes_ = 0;              // of the current request
  std::string remote_;
  SteadyTime acceptedAt_;
  std::string errorReply_;
  std::unique_ptr<char[]> scratch_;  // for draining a closing connection
  ContextPtr ctx_;  // the running request's context

  uint64_t readTimerGen_ = 0;
  std::optional<SteadyTime> readDeadline_;  // the header, idle or linger limit in force
  bool readTimerArmed_ = false;
  SteadyTime readTimerAt_;
  uint64_t watchGen_ = 0;
  uint64_t bodyTimerGen_ = 0;
  bool bodyTimedOut_ = false;
  // No read of the current request's body waits past this (its write
  // deadline, or the server's body limit), nor an early read past its own.
  std::optional<SteadyTime> bodyDeadline_;
  // How much one socket read asks room for: it starts small and doubles
  // while reads fill it, so a connection holds a large buffer only while a
  // request needs one.
  size_t readPiece_ = 0;
  // A small body being read before its request is dispatched, with that
  // request. On the heap and only while it is read: an idle connection
  // does not carry a request's worth of room for it.
  struct EarlyRead {
    Request req;
    ExchangeParams params;
    std::shared_ptr<EarlyBody> body;
    size_t most = 0;      // what the body may hold
    SteadyTime deadline;  // no early read waits past it
  };
  std::unique_ptr<EarlyRead> early_;
  // The rest of a body being read away; the answer, once written, waits
  // for it with whether the connection may then be kept.
  bool discarding_ = false;
  std::optional<bool> afterDiscard_;
  bool closed_ = false;
  bool hijacked_ = false;
  bool inHandler_ = false;
  bool responding_ = false;  // a request is being answered: from its header until its answer is written
  bool bodyDone_ = false;
  bool bodyFailed_ = false;
  bool watching_ = false;
  bool peerGone_ = false;
  bool firstRequest_ = true;
  bool awaitingRequest_ = false;  // kept alive, waiting for the next request
  // While the request's task waits in the pool for a thread (none could be
  // started): its number there, and what its busy answer needs to know.
  uint64_t waitingTask_ = 0;
  ExchangeParams waitingParams_;
  std::vector<std::function<void()>> busyWritten_;  // see answerIfWaiting
};

}  // namespace tq::http::detail
