// The HTTP/1.1 server: a few I/O threads accept connections and read request
// headers; each request's handler then runs on a worker thread of its own,
// because handlers block on outside calls (only handlers known never to
// block run on the I/O thread itself). Beast and Asio stay behind this
// interface.
//
// listen(), boundAddress(), close() and shutdown() are safe to call from any thread;
// serve() is called once, on a thread that it then blocks.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/response_writer.h"

namespace tq::http {

// serve() ended because close() was called.
extern const ErrorKind kServerClosed;  // "http: Server closed"

// What one response may hold of bytes its handler has written and the
// client has not taken yet. A write or flush hands its bytes over and goes
// on; the handler is held back only while this much is waiting, so a slow
// client never makes the server keep more than this per response.
inline constexpr size_t kWriteBehindBytes = 512 << 10;

// What finished answers may hold, in all, of owned bytes (SharedBodyWriter)
// their clients have not taken yet: their handlers' threads return at once.
// A rendering shared by many clients counts once, until the last of them
// has taken it. Past it, a new large answer waits on its thread for its
// client, under its write limit, as lent bytes do.
inline constexpr size_t kHeldAnswerBudget = size_t{512} << 20;

// How long a handler thread with no request waits for one before it ends:
// threads that a burst of requests started do not stay once their answers
// have been handed over, and a steady load keeps reusing warm ones.
inline constexpr std::chrono::seconds kHandlerIdleLinger{2};

// How long a request waits for a handler thread when none is free and none
// can be started (EAGAIN under a task or pids limit). Then the server answers
// it itself, without a handler: 503 "server busy" with Retry-After: 5 and
// Connection: close. A thread that comes free sooner serves it as usual.
inline constexpr std::chrono::seconds kHandlerThreadWait{10};

// A request body of at most this many bytes (declared, or arriving in
// chunks) is read on the I/O side before a handler thread is taken, as the
// header is: a client sending it slowly holds no thread. A larger one is
// read by its handler.
inline constexpr size_t kEarlyBodyBytes = 64 << 10;
// What such early bodies may hold of memory, in all, at one time. Past it a
// body is left to its handler's reads, as a larger one is.
inline constexpr size_t kEarlyBodyBudget = 32 << 20;
// How long any read of a request body, before or by its handler or after
// it, may go without a byte: then the request ends, answered 408 with
// Connection: close when nothing has been answered yet, and cut otherwise.
// No body read waits past the request's write deadline either.
inline constexpr std::chrono::seconds kBodyReadIdle{10};
// How long reading a body before its handler runs may take in all: then
// 408, as above.
inline constexpr std::chrono::seconds kEarlyBodyTimeout{60};

// How long a client may go unheard before its connection is given up, as
// TCP keep-alive finds it: the first probe after 15 seconds of silence, then
// one every 15 seconds, and 9 of them unanswered.
inline constexpr std::chrono::seconds kUnheardSpan{150};

struct ServerOptions {
  std::string addr;  // "host:port", ":port" (every interface), port 0 picks a free one
  Handler handler;
  // Limit on reading a request's header, from the moment the request starts
  // (the connection is accepted, or its first byte arrives on a kept-alive
  // connection). 0: none.
  std::chrono::nanoseconds readHeaderTimeout{0};
  // An absolute deadline for writing a response, counted from the moment its
  // header has been read; any write after it fails. A streaming handler may
  // replace it with a per-write limit (StreamingControl). 0: none.
  std::chrono::nanoseconds writeTimeout{0};
  // How long a kept-alive connection may wait for its next request. 0: forever.
  std::chrono::nanoseconds idleTimeout{std::chrono::seconds(120)};
  // How long a write with no limit of its own (a streaming answer that set
  // none, or any answer when there is no write time-out) may wait for a
  // client that takes none of its bytes (its receive window stays shut, or
  // it vanished): then the connection ends and its writes fail. So no
  // answer, however it is written, waits on a stalled client past the rule
  // of the streaming routes. Each byte the client takes starts it again, so
  // a player's pauses never add up. The programs keep kStreamStallLimit;
  // tests shorten it. 0: none.
  std::chrono::nanoseconds stallLimit{kStreamStallLimit};
  // Whether a kept-alive connection whose client vanished with the end of
  // its last answer still unacknowledged is given up after keep-alive's
  // span, as a silent one is, rather than after the kernel's
  // retransmissions (about 15 minutes). While the end of the answer waits
  // in the kernel, the server itself tells a client that vanished (unheard
  // for the span, its probes unanswered) from one that keeps its window shut
  // (a paused player, held to the stall limit as a write is); once every
  // byte is acknowledged, TCP_USER_TIMEOUT at the span, taken off when the
  // next request comes, so that an answer being written is judged by the
  // stall limit alone. For a server with no idle limit, whose kept-alive
  // connections nothing else ends once their answer is written.
  bool unackedLikeSilent = false;
  // The span of that rule; the programs keep kUnheardSpan, tests shorten it.
  std::chrono::nanoseconds unheardSpan{kUnheardSpan};
  size_t maxHeaderBytes = 1 << 20;
  // Threads doing socket I/O (handlers run elsewhere).
  int ioThreads = 2;
  // Tried first on the I/O thread that read a request (body-less, already
  // parsed): when it answers, no worker is involved; when it declines, the
  // request goes to a worker and `handler`. See Router::ioThreadAttempt.
  // Empty: every request goes to a worker.
  Attempt onIoThread;
  // See kHandlerThreadWait; the programs keep it, tests shorten it.
  std::chrono::nanoseconds handlerThreadWait{kHandlerThreadWait};
  // See kBodyReadIdle and kEarlyBodyBudget; the programs keep them, tests
  // shorten them.
  std::chrono::nanoseconds bodyReadIdle{kBodyReadIdle};
  size_t earlyBodyBudget = kEarlyBodyBudget;
  // See kEarlyBodyTimeout and kHeldAnswerBudget; the programs keep them,
  // tests shorten them.
  std::chrono::nanoseconds earlyBodyTimeout{kEarlyBodyTimeout};
  size_t heldAnswerBudget = kHeldAnswerBudget;
  // For a server without a write time-out: the most time any read of a
  // request's body may take, counted from when its header was read (as the
  // write deadline bounds it where there is one). 0: none.
  std::chrono::nanoseconds bodyReadTimeout{0};
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Closes the server and waits until every connection is released. Running
  // handlers see their context cancelled and their writes fail; the wait
  // lasts until they return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. After it, boundAddress() gives the real port.
  Status listen();
  // "ip:port" or "[ip]:port" of the listener; "" before listen().
  std::string boundAddress() const;
  // Accepts and serves connections until close() (fails with kServerClosed)
  // or a listener failure. Calls listen() first if that has not been done.
  Status serve();
  Status listenAndServe();
  // Stops accepting and closes every connection (hijacked ones excepted);
  // a request still waiting for a handler thread goes with its connection.
  // Idempotent.
  void close();
  // Ends serving gracefully: stops accepting (serve() returns kServerClosed
  // at once), closes the connections waiting for a request, and lets the
  // requests in progress finish, each connection closing once its answer is
  // written. Returns when no connection is left but the taken-over ones,
  // which it never waits for; fails with the context's error when the
  // context ends first, leaving the remaining connections open (close()
  // ends them). A connection that has not sent its first request yet is
  // waited for during its first 5 seconds. A request still waiting for a
  // handler thread is answered busy (as after kHandlerThreadWait) at once.
  Status shutdown(const ContextPtr& ctx);
  // Answers every request still waiting for a handler thread busy now, as
  // shutdown() does, and returns once those answers are written or have
  // failed, or when ctx ends first. Serving goes on.
  void answerWaiting(const ContextPtr& ctx);

  // The most bytes any one response has held for its client so far; never
  // more than kWriteBehindBytes.
  size_t writeBehindPeak() const;
  // Owned answer bytes held now for clients that have not taken them, in
  // all (a shared rendering once); never more than
  // ServerOptions::heldAnswerBudget.
  size_t heldAnswerBytes() const;
  // Threads of the handler pool alive now (for tests and diagnostics).
  size_t handlerThreads() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tq::http
