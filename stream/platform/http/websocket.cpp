// WebSocket over Beast. Every connection lives on a strand of one shared I/O
// context; the blocking calls of the interface post their operation to the
// strand and wait for its completion, so a reader thread and a writer thread
// never touch the stream at the same time.
#include "platform/http/websocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/core/thread_start.h"
#include "platform/http/io_thread.h"
#include "platform/http/socket_io.h"
#include "platform/text/case.h"
#include "platform/url/hostport.h"
#include "platform/url/url.h"

namespace tq::http {

const ErrorKind kWebSocketClosed{"websocket: closed"};

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

// The stream under each WebSocket: Beast's TCP stream, with a rate policy of
// our own only so that the teardown below is the one Beast finds for it.
struct ServerTeardown : beast::unlimited_rate_policy {};
using TcpLayer = beast::basic_stream<tcp, net::any_io_executor, ServerTeardown>;
using Stream = websocket::stream<TcpLayer>;

// After the closing handshake. Beast's own server teardown sends FIN and then
// reads until the client hangs up, so a client that answers the close and
// keeps its socket would hold the connection (and whatever waits for the
// read) as long as it likes. The server closes the connection first once the
// handshake is done: FIN, then whatever the client sent after its close
// frame is read away (so the close is not turned into a reset), then close.
// The client side keeps Beast's behaviour (wait for the server's FIN).
template <class Handler>
void async_teardown(beast::role_type role, TcpLayer& layer, Handler&& handler) {
  if (role == beast::role_type::client) {
    websocket::async_teardown(role, layer.socket(), std::forward<Handler>(handler));
    return;
  }
  auto& sock = layer.socket();
  ErrorCode ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  const bool wasNonBlocking = sock.non_blocking();
  sock.non_blocking(true, ec);
  std::array<char, 2048> scratch;
  for (int i = 0; i < 64 && !ec; ++i) sock.read_some(net::buffer(scratch), ec);
  sock.non_blocking(wasNonBlocking, ec);
  sock.close(ec);
  net::post(layer.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ErrorCode{}));
}

// The I/O threads shared by every WebSocket of the process; they run until
// exit. Each thread runs an I/O context of its own and each connection
// belongs to one of them, so that a relayed message never moves between
// threads: no wake-up of another thread and no lock handed over per message.
class Runtime {
 public:
  // Made on first use. When its threads cannot all be started (EAGAIN under
  // a task or pids limit), that use fails and the next one tries again.
  static Result<Runtime*> get() {
    try {
      static Runtime rt;
      return &rt;
    } catch (const std::system_error& e) {
      return fail(Error(std::string("websocket: cannot start the I/O threads: ") + e.what()));
    }
  }
  // The context of a new connection, taken in turn.
  net::io_context& ioc() { return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]; }

 private:
  static constexpr int kThreads = 2;
  Runtime() {
    for (int i = 0; i < kThreads; ++i) {
      contexts_.push_back(std::make_unique<net::io_context>(1));
      work_.push_back(net::make_work_guard(*contexts_.back()));
    }
    try {
      for (auto& c : contexts_) {
        tq::detail::checkThreadStart();
        threads_.emplace_back([ioc = c.get()] { detail::runIoThread(*ioc, "websocket"); });
      }
    } catch (...) {
      // The threads already running end before their handles go, which
      // would otherwise end the process.
      stop();
      throw;
    }
  }
  ~Runtime() { stop(); }
  void stop() {
    work_.clear();
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_) t.join();
  }
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> next_{0};
};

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

// Shell-style match, "*" and "?" not crossing "/", both sides already lower-cased.
bool globMatch(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0, starP = std::string_view::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      starP = pi++;
      starS = si;
    } else if (pi < p.size() && (p[pi] == s[si] || (p[pi] == '?' && s[si] != '/'))) {
      ++pi;
      ++si;
    } else if (starP != std::string_view::npos && s[starS] != '/') {
      pi = starP + 1;
      si = ++starS;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool headerHasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.values(name)) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (text::equalFoldAscii(part, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

class TcpPipe;

class Conn final : public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(tcp::socket socket) : ws_(TcpLayer(std::move(socket))) {
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(64 * 1024);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(5);  // opening and closing handshakes
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(websocket::permessage_deflate{});  // both directions off
    ws_.read_message_max(0);  // the read limit is enforced by read() itself
    ErrorCode ec;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
  }

  Stream& stream() { return ws_; }
  auto executor() { return ws_.get_executor(); }

  void setReadLimit(size_t n) {
    net::post(executor(), [self = shared_from_this(), n] { self->readLimit_ = n; });
  }

  Result<MessageType> read(const ContextPtr& ctx, std::string& out) {
    out.clear();
    auto w = std::make_shared<Waiter<ReadDone>>();
    net::post(executor(), [self = shared_from_this(), &out, w] {
      self->readBuf_.emplace(out);
      self->readPart(w);
    });
    auto cb = ctx->onDone([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->cancel();
    });
    ReadDone d = w->wait();
    cb.reset();
    if (d.tooBig) return fail(Error("websocket: read: message too big"));
    if (d.ec) {
      if (auto why = ctx->err()) {
        readAbandoned_ = true;
        return fail(*why);
      }
      if (d.ec == websocket::error::closed || readClose().first != 0) return fail(Error(kWebSocketClosed, kWebSocketClosed.name));
      return fail(Error("websocket: read: " + d.ec.message()));
    }
    return d.text ? MessageType::Text : MessageType::Binary;
  }

  Status write(MessageType type, std::string_view data) {
    auto w = std::make_shared<Waiter<ErrorCode>>();
    net::post(executor(), [self = shared_from_this(), type, data, w] {
      if (self->closeStarted_) {  // nothing may follow our close frame
        w->set(websocket::error::closed);
        return;
      }
      self->ws_.text(type == MessageType::Text);
      self->ws_.async_write(net::buffer(data.data(), data.size()), [w](ErrorCode ec, size_t) { w->set(ec); });
    });
    ErrorCode ec = w->wait();
    if (ec) return fail(Error("websocket: write: " + ec.message()));
    return {};
  }

  Status close(int code, std::string_view reason) {
    auto w = std::make_shared<Waiter<ErrorCode>>();
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason.substr(0, 123));
    net::post(executor(), [self = shared_from_this(), cr, w] {
      auto& sock = beast::get_lowest_layer(self->ws_).socket();
      if (self->ws_.is_open() && !self->closeStarted_) {
        self->closeStarted_ = true;
        self->ws_.async_close(cr, [self, w](ErrorCode ec) {
          self->dropSocket();
          w->set(ec);
        });
      } else if (self->readAbandoned_ && !self->closeStarted_ && sock.is_open()) {
        self->closeStarted_ = true;
        // A read that was abandoned (its deadline passed) leaves the stream
        // unusable for Beast, yet no frame is half written: send the close
        // frame by hand so the peer still learns why.
        auto frame = std::make_shared<std::string>();
        frame->push_back(static_cast<char>(0x88));
        frame->push_back(static_cast<char>(2 + cr.reason.size()));
        frame->push_back(static_cast<char>(cr.code >> 8));
        frame->push_back(static_cast<char>(cr.code & 0xff));
        frame->append(cr.reason.data(), cr.reason.size());
        net::async_write(sock, net::buffer(*frame), [self, w, frame](ErrorCode ec, size_t) {
          w->set(ec);
          if (ec) {
            self->dropSocket();
            return;
          }
          self->linger();
        });
      } else {
        w->set(net::error::not_connected);
      }
    });
    ErrorCode ec = w->wait();
    if (ec) return fail(Error("websocket: close: " + ec.message()));
    return {};
  }

  void closeNow() {
    net::post(executor(), [self = shared_from_this()] { self->dropSocket(); });
  }

  // After a close frame written by hand: stop sending, and read what the
  // peer still sends (its close reply) until it hangs up or a few seconds
  // pass. Closing at once would answer those bytes with a reset, which can
  // destroy the close frame before the peer reads it.
  void linger() {
    ErrorCode ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_send, ec);
    auto timer = std::make_shared<net::steady_timer>(executor(), std::chrono::seconds(5));
    timer->async_wait([self = shared_from_this()](ErrorCode) { self->dropSocket(); });
    drain(timer);
  }
  void drain(std::shared_ptr<net::steady_timer> timer) {
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.async_read_some(net::buffer(scratch_), [self = shared_from_this(), timer](ErrorCode ec, size_t) {
      if (ec) {
        timer->cancel();
        return;
      }
      self->drain(timer);
    });
  }

  struct ReadDone {
    ErrorCode ec;
    bool text = false;
    bool tooBig = false;
  };

  // One part of the message being read, on the strand. Each part may take at
  // most what is left of the limit plus one byte, so a message over the limit
  // is noticed without Beast failing the stream: the stream stays open for
  // the closing handshake below.
  void readPart(const std::shared_ptr<Waiter<ReadDone>>& w) {
    const size_t have = readBuf_->size();
    const size_t room = readLimit_ == 0 ? 0 : readLimit_ + 1 - have;  // 0: Beast's "no limit"
    ws_.async_read_some(*readBuf_, room, [self = shared_from_this(), w](ErrorCode ec, size_t) {
      if (ec) {
        self->noteClose(ec);
        w->set(ReadDone{ec, self->ws_.got_text()});
        return;
      }
      if (self->readLimit_ != 0 && self->readBuf_->size() > self->readLimit_) {
        self->closeTooBig(w);
        return;
      }
      if (!self->ws_.is_message_done()) {
        self->readPart(w);
        return;
      }
      w->set(ReadDone{{}, self->ws_.got_text()});
    });
  }

  // A message over the limit: close with 1009 and go on reading, discarding
  // the rest of the message, until the peer's close frame or the handshake
  // time-out. Dropping the connection at once would leave the rest of the
  // message unread, and the reset that answers it can destroy the close
  // frame before the peer reads it. The read fails once the handshake ends.
  void closeTooBig(const std::shared_ptr<Waiter<ReadDone>>& w) {
    readBuf_->consume(readBuf_->size());
    if (closeStarted_ || !ws_.is_open()) {
      w->set(ReadDone{{}, false, true});
      return;
    }
    closeStarted_ = true;
    ws_.async_close(websocket::close_reason(websocket::close_code::too_big), [self = shared_from_this(), w](ErrorCode ec) {
      self->noteClose(ec);
      self->dropSocket();
      w->set(ReadDone{{}, false, true});
    });
  }

  // Keeps the code and reason of a close frame read from the peer. One may
  // have arrived even when the closing handshake then failed (the peer hung
  // up first): keep it either way.
  void noteClose(ErrorCode ec) {
    const auto& r = ws_.reason();
    if (ec != websocket::error::closed && r.code == websocket::close_code::none) return;
    std::lock_guard<std::mutex> lock(closeMu_);
    closeCode_ = r.code == websocket::close_code::none ? closecode::kNoStatus : int(r.code);
    closeReason_ = std::string(r.reason.data(), r.reason.size());
  }

  // Ends the operations in flight; the socket stays open.
  void cancel() {
    net::post(executor(), [self = shared_from_this()] {
      ErrorCode ec;
      beast::get_lowest_layer(self->ws_).socket().cancel(ec);
    });
  }

  std::pair<int, std::string> readClose() const {
    std::lock_guard<std::mutex> lock(closeMu_);
    return {closeCode_, closeReason_};
  }

 private:
  friend class TcpPipe;

  void dropSocket() {
    ErrorCode ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
  }

  Stream ws_;
  size_t readLimit_ = 0;      // strand only; 0: no limit
  bool closeStarted_ = false;  // strand only: Beast allows one close
  std::array<char, 512> scratch_{};
  // A read given up by its context: Beast will not close, but no close frame
  // has gone out either, so close() may write one by hand. Any other closed
  // stream has sent or received its close frame already.
  std::atomic<bool> readAbandoned_{false};
  std::optional<net::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> readBuf_;
  mutable std::mutex closeMu_;
  int closeCode_ = 0;
  std::string closeReason_;
};

// A limit on how long one operation may wait, kept by a timer that is moved
// only when it fires: starting an operation costs a clock read, not a timer
// update (and its system call) per message.
class IdleWatch {
 public:
  template <class Executor>
  IdleWatch(const Executor& ex, std::chrono::nanoseconds limit)
      : timer_(ex), limit_(std::chrono::duration_cast<Clock::duration>(limit)) {}

  // An operation starts; `onIdle` runs (on the timer's executor) if it is
  // still waiting `limit` later.
  template <class Self>
  void start(const std::shared_ptr<Self>& self, void (Self::*onIdle)()) {
    if (limit_.count() <= 0) return;
    since_ = Clock::now();
    if (!armed_) arm(self, onIdle, *since_ + limit_);
  }
  void done() { since_.reset(); }
  void stop() {
    since_.reset();
    stopped_ = true;
    timer_.cancel();
  }

 private:
  using Clock = std::chrono::steady_clock;
  template <class Self>
  void arm(const std::shared_ptr<Self>& self, void (Self::*onIdle)(), Clock::time_point at) {
    armed_ = true;
    timer_.expires_at(at);
    timer_.async_wait([this, self, onIdle](ErrorCode ec) {
      armed_ = false;
      if (ec || stopped_ || !since_) return;  // the next start() arms it again
      if (Clock::now() - *since_ >= limit_) return ((*self).*onIdle)();
      arm(self, onIdle, *since_ + limit_);
    });
  }

  net::steady_timer timer_;
  Clock::duration limit_;
  std::optional<Clock::time_point> since_;
  bool armed_ = false;
  bool stopped_ = false;
};

constexpr size_t kKeptMessageBuffer = 256 * 1024;

// Room for one message read from the client: grows to the largest message
// seen (up to the read limit) and is reused; never zero-filled.
class MessageBuffer {
 public:
  char* data() { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  void clear() { size_ = 0; }
  void commit(size_t n) { size_ += n; }
  // Gives the memory back when it grew past `keep`: a rare large message
  // should not stay with the relay.
  void release(size_t keep) {
    if (cap_ <= keep) return;
    data_.reset();
    cap_ = size_ = 0;
  }
  void reserve(size_t n) {
    if (n <= cap_) return;
    auto bigger = std::make_unique_for_overwrite<char[]>(n);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    cap_ = n;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t size_ = 0;
};

// WebSocket::pipeTcp: both directions as chains of asynchronous operations
// on the connection's strand, the peer socket on the same strand, so that a
// relayed message costs its system calls and little else. Each direction
// has two buffers: the next read goes on while the last one is written, so
// neither socket waits for the other.
class TcpPipe final : public std::enable_shared_from_this<TcpPipe> {
 public:
  TcpPipe(std::shared_ptr<Conn> c, int fd, const PipeOptions& o)
      : c_(std::move(c)),
        peer_(c_->executor()),
        downIdle_(c_->executor(), o.idle),
        upIdle_(c_->executor(), o.idle),
        opts_(o),
        chunk_(o.readChunk == 0 ? 32 * 1024 : o.readChunk) {
    for (auto& b : down_) b.bytes = std::make_unique_for_overwrite<char[]>(chunk_);
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    ErrorCode ec;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      peer_.assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    } else {
      ec = net::error::bad_descriptor;
    }
    if (ec) ::close(fd);
  }

  // Runs the pipe; returns when both directions have ended.
  void run(const ContextPtr& ctx) {
    net::post(c_->executor(), [self = shared_from_this()] {
      if (!self->peer_.is_open()) {
        self->endUp();
        self->endDown();
        return;
      }
      self->readPeer();
      self->readClient();
    });
    auto cb = ctx->onDone([weak = weak_from_this()] {
      if (auto self = weak.lock()) net::post(self->c_->executor(), [self] { self->drop(); });
    });
    done_.wait();
  }

 private:
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    size_t n = 0;
    bool full = false;  // read, waiting to be (or being) written
  };

  // ---- peer to client: the only writer of the WebSocket ----

  void readPeer() {
    if (downDone_ || downEof_ || reading_ || down_[readNext_].full) return;
    reading_ = true;
    Chunk& ch = down_[readNext_];
    downIdle_.start(shared_from_this(), &TcpPipe::endDown);
    peer_.async_read_some(net::buffer(ch.bytes.get(), chunk_), [self = shared_from_this()](ErrorCode ec, size_t n) {
      self->reading_ = false;
      self->downIdle_.done();
      if (self->downDone_) return;
      if (ec || n == 0) {
        self->downEof_ = true;  // what was read before still goes out
        if (!self->writing_) self->endDown();
        return;
      }
      if (self->opts_.down) self->opts_.down(n);
      Chunk& ch = self->down_[self->readNext_];
      ch.n = n;
      ch.full = true;
      self->readNext_ ^= 1;
      self->writeClient();
      self->readPeer();
    });
  }

  void writeClient() {
    if (downDone_ || writing_ || !down_[writeNext_].full) return;
    Conn& c = *c_;
    if (c.closeStarted_) return endDown();
    writing_ = true;
    c.ws_.binary(true);
    Chunk& ch = down_[writeNext_];
    c.ws_.async_write(net::buffer(ch.bytes.get(), ch.n), [self = shared_from_this()](ErrorCode ec, size_t) {
      self->writing_ = false;
      self->down_[self->writeNext_].full = false;
      self->writeNext_ ^= 1;
      if (ec || self->downDone_) return self->endDown();
      if (self->downEof_ && !self->down_[self->writeNext_].full) return self->endDown();
      self->writeClient();
      self->readPeer();
    });
  }

  void endDown() {
    if (downDone_) return;
    downDone_ = true;
    downIdle_.stop();
    Conn& c = *c_;
    if (c.closeStarted_ || !c.ws_.is_open()) return finishOne();
    // Beast holds the close back until a write in flight is done.
    c.closeStarted_ = true;
    c.ws_.async_close(websocket::close_reason(websocket::close_code::normal), [self = shared_from_this()](ErrorCode ec) {
      self->c_->noteClose(ec);
      self->c_->dropSocket();
      self->finishOne();
    });
  }

  // ---- client to peer: the only reader of the WebSocket ----

  void readClient() {
    if (upDone_ || upEnding_ || receiving_ || upFull_[recvNext_]) return;
    receiving_ = true;
    up_[recvNext_].clear();
    readPart();
  }

  void readPart() {
    Conn& c = *c_;
    MessageBuffer& m = up_[recvNext_];
    const size_t limit = c.readLimit_ == 0 ? SIZE_MAX : c.readLimit_ + 1;  // one byte over tells "too big"
    if (m.size() == m.capacity()) m.reserve(std::min(limit, std::max<size_t>(64 * 1024, m.capacity() * 2)));
    const size_t room = std::min(m.capacity(), limit) - m.size();
    c.ws_.async_read_some(net::buffer(m.data() + m.size(), room), [self = shared_from_this()](ErrorCode ec, size_t n) {
      Conn& c = *self->c_;
      MessageBuffer& m = self->up_[self->recvNext_];
      m.commit(n);
      if (ec) {
        c.noteClose(ec);
        self->receiving_ = false;
        return self->upReadEnded(false);
      }
      if (c.readLimit_ != 0 && m.size() > c.readLimit_) {
        self->receiving_ = false;
        return self->upReadEnded(true);
      }
      if (!c.ws_.is_message_done()) return self->readPart();
      self->receiving_ = false;
      if (!c.ws_.got_binary()) return self->readClient();  // text is skipped
      if (self->opts_.up) self->opts_.up(m.size());
      self->upFull_[self->recvNext_] = true;
      self->recvNext_ ^= 1;
      self->writePeer();
      self->readClient();
    });
  }

  void writePeer() {
    if (upDone_ || sending_ || !upFull_[sendNext_]) return;
    sending_ = true;
    MessageBuffer& m = up_[sendNext_];
    upIdle_.start(shared_from_this(), &TcpPipe::endUp);
    net::async_write(peer_, net::buffer(m.data(), m.size()), [self = shared_from_this()](ErrorCode ec, size_t) {
      self->sending_ = false;
      self->upIdle_.done();
      self->upFull_[self->sendNext_] = false;
      self->up_[self->sendNext_].release(kKeptMessageBuffer);
      self->sendNext_ ^= 1;
      if (ec || self->upDone_) return self->endUp();
      if (self->upEnding_ && !self->upFull_[self->sendNext_]) return self->endUp();
      self->writePeer();
      self->readClient();
    });
  }

  // The client's side ended (its close, a failure, or a message over the
  // limit): what was read before is still written to the peer.
  void upReadEnded(bool tooBig) {
    upEnding_ = true;
    if (tooBig) {
      Conn& c = *c_;
      if (!c.closeStarted_ && c.ws_.is_open()) {
        // As Conn::closeTooBig: close with 1009 and read on to the peer's answer.
        c.closeStarted_ = true;
        c.ws_.async_close(websocket::close_reason(websocket::close_code::too_big),
                          [self = shared_from_this()](ErrorCode ec) {
                            self->c_->noteClose(ec);
                            self->c_->dropSocket();
                            if (!self->sending_) self->endUp();
                          });
        return;
      }
    }
    if (!sending_) endUp();
  }

  void endUp() {
    if (upDone_) return;
    upDone_ = true;
    upIdle_.stop();
    closePeer();  // a peer read or write waiting ends with it
    finishOne();
  }

  void closePeer() {
    ErrorCode ec;
    if (!peer_.is_open()) return;
    peer_.shutdown(tcp::socket::shutdown_both, ec);
    peer_.close(ec);
  }

  // The caller's context ended: drop both sides without a close frame.
  void drop() {
    c_->closeStarted_ = true;
    c_->dropSocket();
    closePeer();
    endUp();
    endDown();
  }

  void finishOne() {
    if (++ended_ < 2) return;
    closePeer();
    done_.set(true);
  }

  std::shared_ptr<Conn> c_;
  tcp::socket peer_;
  IdleWatch downIdle_;  // a peer read
  IdleWatch upIdle_;    // a peer write
  PipeOptions opts_;
  const size_t chunk_;

  Chunk down_[2];
  int readNext_ = 0, writeNext_ = 0;
  bool reading_ = false, writing_ = false, downEof_ = false;

  MessageBuffer up_[2];
  bool upFull_[2] = {false, false};
  int recvNext_ = 0, sendNext_ = 0;
  bool receiving_ = false, sending_ = false, upEnding_ = false;

  bool downDone_ = false;
  bool upDone_ = false;
  int ended_ = 0;
  Waiter<bool> done_;
};

// The interface's face of a connection: dropping it drops the connection.
class Socket final : public WebSocket {
 public:
  explicit Socket(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  ~Socket() override { c_->closeNow(); }
  void setReadLimit(size_t bytes) override { c_->setReadLimit(bytes); }
  Result<MessageType> read(const ContextPtr& ctx, std::string& out) override { return c_->read(ctx, out); }
  Status write(MessageType type, std::string_view data) override { return c_->write(type, data); }
  Status close(int code, std::string_view reason) override { return c_->close(code, reason); }
  void closeNow() override { c_->closeNow(); }
  std::pair<int, std::string> readClose() const override { return c_->readClose(); }
  void pipeTcp(TcpStream peer, const ContextPtr& ctx, const PipeOptions& opts) override {
    int fd = peer.release();
    if (fd < 0) return;
    detail::setUnackedLimit(fd);
    std::make_shared<TcpPipe>(c_, fd, opts)->run(ctx);
  }

 private:
  std::shared_ptr<Conn> c_;
};

Error refuse(ResponseWriter& w, int status, const std::string& text) {
  plainError(w, text, status);
  return Error(text);
}

}  // namespace

bool originAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& patterns) {
  if (origin.empty()) return true;
  auto u = url::parse(origin);
  if (!u) return false;
  if (text::equalFoldAscii(host, u->host)) return true;
  if (u->host.empty()) return false;
  const std::string hostLower = text::asciiLower(u->host);
  const std::string withScheme = text::asciiLower(u->scheme) + "://" + hostLower;
  for (const auto& p : patterns) {
    const std::string pl = text::asciiLower(p);
    if (globMatch(pl, pl.find("://") != std::string::npos ? withScheme : hostLower)) return true;
  }
  return false;
}

Result<WebSocketPtr> acceptWebSocket(ResponseWriter& w, Request& r, const AcceptOptions& opts) {
  if (!headerHasToken(r.header, "Connection", "upgrade")) {
    w.header().set("Connection", "Upgrade");
    w.header().set("Upgrade", "websocket");
    return fail(refuse(w, 426, "WebSocket protocol violation: Connection header does not contain Upgrade"));
  }
  if (!headerHasToken(r.header, "Upgrade", "websocket")) {
    w.header().set("Connection", "Upgrade");
    w.header().set("Upgrade", "websocket");
    return fail(refuse(w, 426, "WebSocket protocol violation: Upgrade header does not contain websocket"));
  }
  if (r.method != "GET") {
    return fail(refuse(w, 405, "WebSocket protocol violation: handshake request method is not GET"));
  }
  if (r.header.get("Sec-WebSocket-Version") != "13") {
    w.header().set("Sec-WebSocket-Version", "13");
    return fail(refuse(w, 400, "unsupported WebSocket protocol version (only 13 is supported)"));
  }
  if (r.header.get("Sec-WebSocket-Key").empty()) {
    return fail(refuse(w, 400, "WebSocket protocol violation: missing Sec-WebSocket-Key"));
  }
  const std::string origin = r.header.get("Origin");
  if (!originAllowed(origin, r.host, opts.originPatterns)) {
    return fail(refuse(w, 403, "request Origin \"" + origin + "\" is not authorized for Host \"" + r.host + "\""));
  }
  auto* hj = dynamic_cast<Hijacker*>(&w);
  if (hj == nullptr) return fail(refuse(w, 500, "websocket: the connection cannot be taken over"));
  // Before the takeover, so that a process short of threads still answers.
  auto rt = Runtime::get();
  if (!rt) return fail(refuse(w, 503, rt.error().text()));
  auto taken = hj->takeover();
  if (!taken) return fail(taken.error());
  // The connection now lasts as long as its client stays: a client that
  // vanishes is given up alike whether or not bytes were on their way to it.
  detail::setUnackedLimit(taken->fd);

  // Beast parses the handshake itself: hand it the request as it came, then
  // whatever the server had read past it.
  std::string raw = r.method + " " + r.target + " HTTP/1.1\r\nHost: " + r.host + "\r\n";
  for (const auto& e : r.header.entries()) raw += e.first + ": " + e.second + "\r\n";
  raw += "\r\n";
  raw += taken->buffered;

  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(taken->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return fail(Error("websocket: getsockname failed"));
  }
  ErrorCode ec;
  tcp::socket sock(net::make_strand((*rt)->ioc()));
  sock.assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), taken->fd, ec);
  if (ec) return fail(Error("websocket: " + ec.message()));
  taken->fd = -1;  // the socket owns it now
  auto conn = std::make_shared<Conn>(std::move(sock));
  conn->stream().set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(bhttp::field::server); }));
  auto wt = std::make_shared<Waiter<ErrorCode>>();
  auto rawp = std::make_shared<std::string>(std::move(raw));
  net::post(conn->executor(), [conn, rawp, wt] {
    conn->stream().async_accept(net::buffer(*rawp), [wt, rawp](ErrorCode ec) { wt->set(ec); });
  });
  ec = wt->wait();
  if (ec) {
    conn->closeNow();
    return fail(Error("websocket: accept: " + ec.message()));
  }
  return WebSocketPtr(new Socket(std::move(conn)));
}

Result<WebSocketPtr> dialWebSocket(const ContextPtr& ctx, const std::string& address, const Headers& header) {
  auto u = url::parse(address);
  if (!u || (u->scheme != "ws")) return fail(Error("websocket: dial: want a ws:// address: " + address));
  std::string port = u->port().empty() ? "80" : u->port();
  auto rt = Runtime::get();
  if (!rt) return fail(rt.error());
  auto& ioc = (*rt)->ioc();
  tcp::resolver resolver(ioc);
  ErrorCode ec;
  auto eps = resolver.resolve(u->hostname(), port, ec);
  if (ec) return fail(Error("websocket: dial: " + ec.message()));
  tcp::socket sock(net::make_strand(ioc));
  net::connect(sock, eps, ec);
  if (ec) return fail(Error("websocket: dial: " + ec.message()));
  auto conn = std::make_shared<Conn>(std::move(sock));
  Headers extra = header;
  conn->stream().set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
    for (const auto& e : extra.entries()) req.set(e.first, e.second);
  }));
  auto wt = std::make_shared<Waiter<ErrorCode>>();
  auto host = std::make_shared<std::string>(u->host);
  auto target = std::make_shared<std::string>(u->requestUri());
  net::post(conn->executor(), [conn, host, target, wt] {
    conn->stream().async_handshake(*host, *target, [wt, host, target](ErrorCode ec) { wt->set(ec); });
  });
  auto cb = ctx->onDone([weak = std::weak_ptr<Conn>(conn)] {
    if (auto c = weak.lock()) c->closeNow();
  });
  ec = wt->wait();
  cb.reset();
  if (ec) {
    conn->closeNow();
    return fail(Error("websocket: handshake: " + ec.message()));
  }
  return WebSocketPtr(new Socket(std::move(conn)));
}

}  // namespace tq::http
