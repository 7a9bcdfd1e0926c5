// Internal to the server: the answer side of one connection, the bytes of
// its answers on their way to the socket. A handler's thread hands bytes
// over and goes on, so a client's pace is never a thread's:
//  - lent bytes (valid only during the call) are copied into a ring of at
//    most kWriteBehindBytes per connection; the thread waits only while
//    that ring is full;
//  - owned bytes (moved in, or shared with a stored rendering) are held as
//    they are, once, without a copy, and the thread returns at once. What
//    they hold unsent counts against one bound for the whole server
//    (ServerOptions::heldAnswerBudget), a block shared by several
//    connections once; past it they are lent instead, and the thread waits
//    as for lent bytes.
// The connection's strand writes everything out in order, each byte under
// the limit it was handed over with: an absolute deadline, or an idle limit
// that moves whenever the socket takes a byte; bytes with neither are held
// to the server's stall limit as an idle. A write that fails or misses its
// limit breaks the connection (the owner's `broken` hook closes it).
//
// Thread-safety: handOver, handOverOwned and waitWrittenOut are for the
// handler's thread (one at a time); every other call runs on the
// connection's strand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "platform/http/byte_ring.h"
#include "platform/http/exchange.h"
#include "platform/http/held_answers.h"

namespace tq::http::detail {

class WriteBehind {
 public:
  using ErrorCode = boost::system::error_code;
  using Socket = boost::asio::ip::tcp::socket;

  // `held`: the server-wide bound on owned bytes held unsent; `stall`: how
  // long a write with no limit of its own may go without the socket taking
  // a byte (0: forever); `peak`: where the most bytes the ring has held is
  // noted.
  WriteBehind(Socket& socket, std::shared_ptr<HeldAnswers> held, std::chrono::nanoseconds stall,
              std::atomic<size_t>* peak);
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // REQUIRES: before any other call. `owner` keeps this object alive while
  // its operations are in flight; `broken` runs on the strand when a write
  // failed or missed its limit, and must close the connection.
  void bind(std::weak_ptr<void> owner, std::function<void()> broken);

  // --- the handler's thread ---
  // Lent bytes: what the socket takes at once goes straight in, the rest
  // into the ring. Blocks only while the ring is full. Fails once a write
  // has failed, the limit has passed or the connection is closed.
  ErrorCode handOver(const std::vector<boost::asio::const_buffer>& pieces, WriteLimit limit);
  // Owned bytes: held until written, without a copy, and returns at once;
  // when the server-wide bound cannot take what is left unsent, as
  // handOver (the caller's reference keeps the bytes valid meanwhile).
  ErrorCode handOverOwned(SharedBytes bytes, WriteLimit limit);
  // Blocks until everything handed over has been written, or has failed.
  ErrorCode waitWrittenOut();

  // --- the strand ---
  // Writes `pieces` now (the caller keeps them valid until `done`), under
  // `limit`. REQUIRES: nothing handed over is waiting (see whenWrittenOut).
  void write(std::vector<boost::asio::const_buffer> pieces, WriteLimit limit, std::function<void(ErrorCode)> done);
  // Runs `then` once nothing handed over is waiting or being written: now,
  // or when the last of it is out (or has failed).
  void whenWrittenOut(std::function<void()> then);
  // Takes no more bytes: waiting threads wake with `why`, held bytes are
  // dropped (once no write of them is in flight) and the write limit stops.
  void close(ErrorCode why);
  // The ring's storage is given back between answers.
  void releaseRing();
  // A write missed its limit.
  bool timedOut() const { return timedOut_; }

 private:
  // One stretch of what waits, in order, and the limit it was handed over
  // with: `ring` bytes of the ring, or an owned piece from `off` on.
  struct Segment {
    size_t ring = 0;
    WriteLimit limit;
    SharedBytes owned;
    size_t off = 0;
    HeldAnswers::Hold hold;  // after `owned`: it ends while the block is still alive
  };

  ErrorCode fail(std::unique_lock<std::mutex>& lock, ErrorCode ec, bool timedOut);
  // REQUIRES: the lock. Starts the strand writing what waits.
  void startPumping();
  void pump();
  void startTimer(SteadyTime at);
  void stopTimer();

  Socket& socket_;
  const int fd_;
  const std::shared_ptr<HeldAnswers> held_;
  const std::chrono::nanoseconds stall_;
  std::atomic<size_t>* const peak_;
  std::weak_ptr<void> owner_;
  std::function<void()> broken_;

  // Shared with the handler's thread, under mu_. The handler's thread may
  // write to the descriptor itself only under the lock and while open_, so
  // the socket cannot be closed (and its number reused) under it.
  std::mutex mu_;
  std::condition_variable cv_;
  ByteRing ring_;
  // A list, not a deque: an empty deque still holds a block of its own, and
  // most connections wait idle with nothing queued.
  std::list<Segment> queue_;
  size_t inFlight_ = 0;   // bytes of the front segment the strand is writing
  bool pumping_ = false;  // the strand owns the writing: the queue is not empty or a write is due
  bool open_ = true;
  ErrorCode err_;

  // The strand's own.
  std::vector<std::function<void()>> whenOut_;
  boost::asio::steady_timer timer_;  // the deadline of the write in flight
  uint64_t timerGen_ = 0;
  bool timerArmed_ = false;
  SteadyTime timerAt_;
  std::optional<SteadyTime> deadline_;  // that of the write in flight
  bool timedOut_ = false;
  bool stopped_ = false;
};

}  // namespace tq::http::detail
