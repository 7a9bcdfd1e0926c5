// Internal to the server: one request/response exchange as its handler's
// worker thread runs it. The ResponseWriter given to the handler lives here.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/http/byte_budget.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace tq::http::detail {

class Connection;

// What an exchange leaves for the connection to write: its own bytes and
// shared ones, in order.
using FinalPieces = std::vector<SharedBytes>;

// How long bytes handed over may take to reach the socket: until `at`, or,
// when `idle` is positive, until that long has passed without the socket
// taking a byte of them; with neither, no limit.
struct WriteLimit {
  std::optional<SteadyTime> at;
  std::chrono::nanoseconds idle{0};
  bool operator==(const WriteLimit&) const = default;
};

// Body bytes the connection read before the handler ran: all of a small
// body, or the first bytes of one that turned out larger. They hold their
// share of the server's budget for such bodies until they are dropped.
struct EarlyBody {
  std::string bytes;
  bool whole = false;  // bytes is the whole body
  ByteBudget::Lease lease;
};

struct ExchangeParams {
  bool http11 = true;
  bool isHead = false;
  bool wantsClose = false;      // the client asked to close after this response
  bool expectContinue = false;  // the client waits for "100 Continue" before the body
  std::optional<SteadyTime> writeDeadline;
  // The handler runs on the connection's I/O thread: nothing it writes may
  // wait for that thread, so the whole answer is written after it returns.
  bool onIoThread = false;
  std::shared_ptr<const EarlyBody> early;  // null: nothing of the body has been read
};

// How an exchange ended, for the connection to act on.
struct ExchangeOutcome {
  bool crashed = false;   // cut the connection without an answer
  bool hijacked = false;  // the handler took the connection over
  bool keepAlive = false;
  FinalPieces finalBytes;  // still to write, in order
  WriteLimit finalLimit;
};

// Fills req.url (and req.host for an absolute target) from req.target.
Status parseRequestTarget(Request& req);

// Runs the handler for one request on the calling thread and completes the
// response, up to the bytes left for the connection to write.
ExchangeOutcome runExchange(const std::shared_ptr<Connection>& conn, const Handler& handler, Request req,
                            ExchangeParams params);

// Tries `attempt` for the request on the calling (I/O) thread. nullopt when
// it declined: the request is left for a worker, its context still running,
// and whatever the attempt set on its writer is dropped.
std::optional<ExchangeOutcome> attemptExchange(const std::shared_ptr<Connection>& conn, const Attempt& attempt,
                                               Request& req, const ExchangeParams& params);

// runExchange on a worker thread, then tells the connection what to do next.
void serveRequest(const std::shared_ptr<Connection>& conn, const Handler& handler, Request req, ExchangeParams params);

}  // namespace tq::http::detail
