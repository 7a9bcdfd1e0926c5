// Internal to the server: one accepted TCP connection. Its socket, parser
// and timers live on the connection's strand; the handler's worker thread
// reaches them only through the blocking calls below, each of which posts
// its work to the strand and waits for the answer.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/core/context.h"
#include "platform/http/server.h"
#include "platform/http/worker_pool.h"

namespace tq::http::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

class Connection;

// What the connections of one server share. The server keeps it alive until
// every connection has been destroyed.
struct ServerCore {
  explicit ServerCore(ServerOptions o) : opts(std::move(o)) {}
  const ServerOptions opts;
  WorkerPool pool;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> conns;
  uint64_t nextId = 1;
  bool closed = false;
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
  // Registers itself with the core; the socket's executor must be a strand.
  Connection(ServerCore* core, tcp::socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts reading the first request. Any thread.
  void start();
  // Closes the socket (unless handed over). Any thread.
  void closeFromServer();

  // --- worker side: each blocks until the strand has done it ---
  // Writes every piece, or fails (the deadline passed, the client is gone).
  ErrorCode writeAll(std::vector<net::const_buffer> pieces, std::optional<SteadyTime> deadline);
  // Reads up to n bytes of the current request's body; 0 at its end.
  std::pair<ErrorCode, size_t> readBody(char* buf, size_t n);
  // Hands over the socket and the bytes read past the request header.
  Result<TakenConnection> takeover();
  // The handler has returned and its response is complete.
  void handlerDone(bool keepAlive);
  // The handler failed: close at once, without an answer.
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
  void onHeader(ErrorCode ec);
  void waitForNextRequest();
  void startWatch();
  void peerGone();
  void startWrite(std::vector<net::const_buffer> pieces, std::optional<SteadyTime> deadline,
                  std::function<void(ErrorCode)> done);
  void readBodyStep(char* buf, size_t n, std::function<void(ErrorCode, size_t)> done);
  void replyAndClose(std::string statusAndReason);
  void lingerClose();
  void drain();
  void closeSocket();
  void armReadTimer(SteadyTime at);
  void cancelReadTimer();

  Registration registration_;
  ServerCore* const core_;
  tcp::socket socket_;
  net::steady_timer readTimer_;   // header, idle and linger limits
  net::steady_timer writeTimer_;  // the deadline of the write in flight
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::string remote_;
  SteadyTime acceptedAt_;
  std::string errorReply_;
  std::array<char, 4096> scratch_{};
  ContextPtr ctx_;  // the running request's context

  uint64_t readTimerGen_ = 0;
  uint64_t writeTimerGen_ = 0;
  uint64_t watchGen_ = 0;
  bool closed_ = false;
  bool hijacked_ = false;
  bool inHandler_ = false;
  bool bodyDone_ = false;
  bool bodyFailed_ = false;
  bool watching_ = false;
  bool peerGone_ = false;
  bool writeTimedOut_ = false;
  bool firstRequest_ = true;
};

}  // namespace tq::http::detail
