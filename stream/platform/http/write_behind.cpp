#include "platform/http/write_behind.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>

#include "platform/http/server.h"

namespace tq::http::detail {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Sends what the socket takes now, without blocking, from pieces[i] at off
// on; both move past what was sent. An error other than a full socket.
WriteBehind::ErrorCode sendNow(int fd, const std::vector<net::const_buffer>& pieces, size_t& i, size_t& off) {
  auto settle = [&] {
    while (i < pieces.size() && off >= pieces[i].size()) {
      ++i;
      off = 0;
    }
  };
  settle();
  while (i < pieces.size()) {
    constexpr size_t kMaxIov = 16;
    iovec iov[kMaxIov];
    size_t n = 0;
    for (size_t j = i; j < pieces.size() && n < kMaxIov; ++j) {
      const char* p = static_cast<const char*>(pieces[j].data());
      size_t len = pieces[j].size();
      if (j == i) {
        p += off;
        len -= off;
      }
      if (len > 0) iov[n++] = iovec{const_cast<char*>(p), len};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return WriteBehind::ErrorCode(errno, boost::system::system_category());
    }
    for (auto left = static_cast<size_t>(sent); left > 0;) {
      const size_t take = std::min(left, pieces[i].size() - off);
      off += take;
      left -= take;
      settle();
    }
  }
  return {};
}

}  // namespace

WriteBehind::WriteBehind(Socket& socket, std::shared_ptr<HeldAnswers> held, std::chrono::nanoseconds stall,
                         std::atomic<size_t>* peak)
    : socket_(socket),
      fd_(socket.native_handle()),
      held_(std::move(held)),
      stall_(stall),
      peak_(peak),
      ring_(kWriteBehindBytes),
      timer_(socket.get_executor()) {}

void WriteBehind::bind(std::weak_ptr<void> owner, std::function<void()> broken) {
  owner_ = std::move(owner);
  broken_ = std::move(broken);
}

// ---- the handler's thread ----

WriteBehind::ErrorCode WriteBehind::handOver(const std::vector<net::const_buffer>& pieces, WriteLimit limit) {
  std::unique_lock<std::mutex> lock(mu_);
  if (err_) return err_;
  if (!open_) return net::error::not_connected;
  if (limit.at && *limit.at <= Clock::now()) return fail(lock, net::error::timed_out, true);
  size_t i = 0, off = 0;  // the next byte to place: pieces[i] at off
  // Nothing is waiting (the queue is empty whenever the strand is not
  // writing): what the socket takes now goes into it from here, with no
  // thread in between.
  if (!pumping_) {
    if (ErrorCode ec = sendNow(fd_, pieces, i, off)) return fail(lock, ec, false);
  }
  // The rest waits in the ring for the strand; a full ring holds the
  // handler back until the client has taken some.
  while (i < pieces.size()) {
    if (off >= pieces[i].size()) {
      ++i;
      off = 0;
      continue;
    }
    if (ring_.room() == 0) {
      cv_.wait(lock, [&] { return err_ || !open_ || ring_.room() > 0; });
      if (err_) return err_;
      if (!open_) return net::error::not_connected;
      continue;
    }
    const size_t n =
        ring_.push(std::string_view(static_cast<const char*>(pieces[i].data()) + off, pieces[i].size() - off));
    off += n;
    // Bytes handed over under another limit than the last ones wait in a
    // segment of their own, so each is written under its own.
    if (queue_.empty() || queue_.back().owned || queue_.back().limit != limit) {
      queue_.push_back(Segment{.ring = 0, .limit = limit});
    }
    queue_.back().ring += n;
    const size_t ringHeld = ring_.size();
    size_t seen = peak_->load(std::memory_order_relaxed);
    while (ringHeld > seen && !peak_->compare_exchange_weak(seen, ringHeld)) {
    }
    startPumping();
  }
  return {};
}

WriteBehind::ErrorCode WriteBehind::handOverOwned(SharedBytes bytes, WriteLimit limit) {
  if (!bytes || bytes->empty()) return {};
  std::unique_lock<std::mutex> lock(mu_);
  if (err_) return err_;
  if (!open_) return net::error::not_connected;
  if (limit.at && *limit.at <= Clock::now()) return fail(lock, net::error::timed_out, true);
  const std::vector<net::const_buffer> whole{net::buffer(bytes->data(), bytes->size())};
  size_t i = 0, off = 0;
  if (!pumping_) {
    if (ErrorCode ec = sendNow(fd_, whole, i, off)) return fail(lock, ec, false);
    if (i == whole.size()) return {};
  }
  std::optional<HeldAnswers::Hold> hold = held_->hold(*bytes, bytes->size() - off);
  if (!hold) {
    // The server holds all it may for clients that are slow: this answer
    // waits on its thread, under its limit, as a stream's bytes do.
    lock.unlock();
    return handOver({net::buffer(bytes->data() + off, bytes->size() - off)}, limit);
  }
  queue_.push_back(Segment{.ring = 0, .limit = limit, .owned = std::move(bytes), .off = off, .hold = std::move(*hold)});
  startPumping();
  return {};
}

WriteBehind::ErrorCode WriteBehind::waitWrittenOut() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return err_ || !open_ || !pumping_; });
  if (err_) return err_;
  return open_ ? ErrorCode() : ErrorCode(net::error::not_connected);
}

WriteBehind::ErrorCode WriteBehind::fail(std::unique_lock<std::mutex>& lock, ErrorCode ec, bool timedOut) {
  if (!err_) err_ = ec;
  open_ = false;
  ec = err_;
  lock.unlock();
  cv_.notify_all();
  // A response that could not be written leaves the connection unusable.
  if (auto owner = owner_.lock()) {
    net::post(socket_.get_executor(), [this, owner, timedOut] {
      if (timedOut) timedOut_ = true;
      if (!stopped_) broken_();
    });
  }
  return ec;
}

void WriteBehind::startPumping() {
  if (pumping_) return;
  pumping_ = true;
  if (auto owner = owner_.lock()) net::post(socket_.get_executor(), [this, owner] { pump(); });
}

// ---- the strand ----

// Writes out the front of the queue, a segment at a time, until it is
// empty; then runs what waited for that.
void WriteBehind::pump() {
  std::unique_lock<std::mutex> lock(mu_);
  if (err_ || !open_ || queue_.empty()) {
    pumping_ = false;
    // Nothing is in flight: what is held can go.
    queue_.clear();
    lock.unlock();
    cv_.notify_all();
    for (auto& then : std::exchange(whenOut_, {})) then();
    return;
  }
  Segment& front = queue_.front();
  std::vector<net::const_buffer> bufs;
  if (front.owned) {
    inFlight_ = front.owned->size() - front.off;
    bufs.push_back(net::buffer(front.owned->data() + front.off, inFlight_));
  } else {
    auto [first, second] = ring_.front();
    inFlight_ = front.ring;
    first = first.substr(0, std::min(first.size(), inFlight_));
    second = second.substr(0, inFlight_ - first.size());
    bufs.push_back(net::buffer(first.data(), first.size()));
    if (!second.empty()) bufs.push_back(net::buffer(second.data(), second.size()));
  }
  const WriteLimit limit = front.limit;
  lock.unlock();
  write(std::move(bufs), limit, [this, owner = owner_.lock()](ErrorCode ec) {
    {
      std::lock_guard<std::mutex> guard(mu_);
      Segment& done = queue_.front();
      if (done.owned) {
        queue_.pop_front();
      } else {
        ring_.consume(inFlight_);
        done.ring -= inFlight_;
        if (done.ring == 0) queue_.pop_front();
      }
      inFlight_ = 0;
      if (ec && !err_) err_ = ec;
    }
    cv_.notify_all();
    pump();
  });
}

void WriteBehind::whenWrittenOut(std::function<void()> then) {
  bool waiting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiting = pumping_;
  }
  if (!waiting) return then();
  whenOut_.push_back(std::move(then));
}

void WriteBehind::write(std::vector<net::const_buffer> pieces, WriteLimit limit,
                        std::function<void(ErrorCode)> done) {
  if (stopped_) return done(net::error::not_connected);
  if (timedOut_) return done(net::error::timed_out);
  // A write with no limit of its own still ends once the client has taken
  // nothing for the stall limit. The server's own clock judges that, not
  // the kernel's (TCP_USER_TIMEOUT): the kernel counts a shut window from
  // its first probe on, across a player's pauses when the window opened in
  // between is small, so pauses well inside the limit would add up.
  if (!limit.at && limit.idle.count() <= 0) limit.idle = stall_;
  const auto idle = std::chrono::duration_cast<Clock::duration>(limit.idle);
  std::optional<SteadyTime> deadline = limit.at;
  if (idle.count() > 0) deadline = Clock::now() + idle;
  if (deadline) {
    if (*deadline <= Clock::now()) {
      timedOut_ = true;
      broken_();
      return done(net::error::timed_out);
    }
    deadline_ = deadline;
    if (!timerArmed_ || timerAt_ > *deadline) startTimer(*deadline);
  } else {
    deadline_.reset();
  }
  // An idle limit bounds a stall, not a write: each time the socket takes
  // some of the bytes, the deadline moves to that long from now (the timer
  // finds it moved when it fires, and waits on).
  auto progress = [this, idle](const ErrorCode& ec, size_t written) -> size_t {
    if (!ec && written > 0 && idle.count() > 0 && deadline_) deadline_ = Clock::now() + idle;
    return net::transfer_all()(ec, written);
  };
  auto finished = [this, owner = owner_.lock(), done = std::move(done)](ErrorCode ec, size_t) {
    deadline_.reset();
    if (timedOut_) ec = net::error::timed_out;
    // A response that could not be written leaves the connection unusable.
    if (ec && !stopped_) broken_();
    done(ec);
  };
  net::async_write(socket_, pieces, std::move(progress), std::move(finished));
}

// The timer is not re-armed for every write: one that fires before the
// deadline now in force re-arms itself for it, and one that finds none
// stops. Only an earlier deadline moves it.
void WriteBehind::startTimer(SteadyTime at) {
  const uint64_t gen = ++timerGen_;
  timerArmed_ = true;
  timerAt_ = at;
  timer_.expires_at(at);
  timer_.async_wait([this, owner = owner_.lock(), gen](ErrorCode ec) {
    if (gen != timerGen_) return;
    timerArmed_ = false;
    if (ec || stopped_ || !deadline_) return;
    if (Clock::now() < *deadline_) return startTimer(*deadline_);
    timedOut_ = true;
    broken_();
  });
}

void WriteBehind::stopTimer() {
  deadline_.reset();
  ++timerGen_;
  timerArmed_ = false;
  timer_.cancel();
}

void WriteBehind::close(ErrorCode why) {
  stopped_ = true;
  stopTimer();
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
    if (!err_) err_ = why;
    // A write in flight still reads from its segment; the pump drops the
    // rest once it returns.
    if (inFlight_ == 0 && !pumping_) queue_.clear();
  }
  cv_.notify_all();
}

void WriteBehind::releaseRing() {
  std::lock_guard<std::mutex> lock(mu_);
  ring_.release();
}

}  // namespace tq::http::detail
