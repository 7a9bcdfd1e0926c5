#include "platform/http/server.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/core/log.h"
#include "platform/core/oneshot.h"
#include "platform/core/task.h"
#include "platform/http/connection.h"
#include "platform/http/io_thread.h"
#include "platform/http/socket_io.h"

namespace tq::http {

const ErrorKind kServerClosed{"http: Server closed"};

using detail::Connection;
using detail::ErrorCode;
using detail::ServerCore;
using detail::tcp;
namespace net = detail::net;

class Server::Impl {
 public:
  explicit Impl(ServerOptions opts)
      : core_(std::move(opts)),
        iocs_(makeContexts(std::max(1, core_.opts.ioThreads))),
        acceptStrand_(net::make_strand(*iocs_.front())),
        retryTimer_(acceptStrand_) {}

  ~Impl() {
    close();
    {
      // Connections end once their sockets are closed and their handlers
      // have returned; the I/O threads must run until then.
      std::unique_lock<std::mutex> lock(core_.mu);
      core_.cv.wait(lock, [&] { return core_.conns.empty(); });
    }
    work_.clear();
    for (auto& ioc : iocs_) ioc->stop();
    for (auto& t : threads_) t.join();
  }

  Status listen() {
    std::lock_guard<std::mutex> lock(mu_);
    if (acceptor_) return {};
    auto ep = resolve(core_.opts.addr);
    if (!ep) return fail(ep.error());
    tcp::acceptor acc(acceptStrand_);
    ErrorCode ec;
    acc.open(ep->protocol(), ec);
    if (!ec && ep->address().is_v6() && ep->address().is_unspecified()) {
      acc.set_option(net::ip::v6_only(false), ec);
      ec = {};
    }
    if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(*ep, ec);
    if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return failf("listen tcp {}: {}", core_.opts.addr, ec.message());
    tcp::endpoint bound = acc.local_endpoint(ec);
    if (bound.address().is_v6()) {
      bound_ = "[" + bound.address().to_string() + "]:" + std::to_string(bound.port());
    } else {
      bound_ = bound.address().to_string() + ":" + std::to_string(bound.port());
    }
    acceptor_.emplace(std::move(acc));
    return {};
  }

  std::string boundAddress() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bound_;
  }

  size_t writeBehindPeak() const { return core_.writeBehindPeak.load(); }
  size_t handlerThreads() const { return core_.pool.threads(); }
  size_t heldAnswerBytes() const { return core_.heldAnswers->held(); }

  Status serve() {
    if (auto st = listen(); !st) return st;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (serving_) return fail(Error("http: Server already serving"));
      serving_ = true;
      if (closed_) return fail(Error(kServerClosed, "http: Server closed"));
      for (auto& ioc : iocs_) setUpContext(*ioc);
      for (auto& ioc : iocs_) {
        work_.push_back(net::make_work_guard(*ioc));
        threads_.emplace_back([ctx = ioc.get()] { detail::runIoThread(*ctx, "http"); });
      }
      net::post(acceptStrand_, [this] { accept(); });
    }
    stopped_.wait();
    std::lock_guard<std::mutex> lock(mu_);
    return fail(*stopError_);
  }

  void answerWaiting(const ContextPtr& ctx) {
    std::vector<std::shared_ptr<Connection>> live = liveConnections();
    if (live.empty()) return;
    auto left = std::make_shared<std::atomic<size_t>>(live.size());
    auto allWritten = std::make_shared<OneShot>();
    for (auto& c : live) {
      c->answerIfWaiting([left, allWritten] {
        if (left->fetch_sub(1) == 1) allWritten->fire();
      });
    }
    (void)allWritten->wait(ctx);
  }

  void close() {
    stopAccepting();
    for (auto& c : liveConnections()) c->closeFromServer();
  }

  // As the reference server does: close what is idle, then look again,
  // more and more rarely, until only taken-over connections are left. A
  // request waiting for a handler thread is answered busy on the first
  // look that finds it: it would hold the shutdown up for nothing.
  Status shutdown(const ContextPtr& ctx) {
    stopAccepting();
    core_.draining = true;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(core_.mu);
        if (core_.conns.size() == core_.takenOver.size()) return {};
      }
      for (auto& c : liveConnections()) c->closeIfIdle();
      if (ctx->waitFor(pause)) return fail(ctx->err().value_or(Error("http: shutdown ended")));
      pause = std::min(pause * 2, std::chrono::milliseconds(500));
    }
  }

 private:
  // Closes the listener and ends serve(); later connections are closed as
  // they are accepted. Idempotent.
  void stopAccepting() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!closed_) {
        closed_ = true;
        if (!stopError_) stopError_ = Error(kServerClosed, "http: Server closed");
        if (acceptor_) {
          // The acceptor belongs to its strand; close it there.
          net::post(acceptStrand_, [this] {
            ErrorCode ec;
            retryTimer_.cancel();
            acceptor_->close(ec);
          });
        }
      }
    }
    stopped_.fire();
    std::lock_guard<std::mutex> lock(core_.mu);
    core_.closed = true;
  }

  std::vector<std::shared_ptr<Connection>> liveConnections() {
    std::vector<std::shared_ptr<Connection>> live;
    std::lock_guard<std::mutex> lock(core_.mu);
    for (auto& [id, weak] : core_.conns) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
    return live;
  }

  Result<tcp::endpoint> resolve(const std::string& addr) {
    std::string host, port;
    if (!addr.empty() && addr[0] == '[') {
      size_t end = addr.find(']');
      if (end == std::string::npos || end + 1 >= addr.size() || addr[end + 1] != ':') {
        return failf("listen tcp {}: missing port in address", addr);
      }
      host = addr.substr(1, end - 1);
      port = addr.substr(end + 2);
    } else {
      size_t colon = addr.rfind(':');
      if (colon == std::string::npos) return failf("listen tcp {}: missing port in address", addr);
      host = addr.substr(0, colon);
      port = addr.substr(colon + 1);
    }
    unsigned long portNum = 0;
    try {
      size_t used = 0;
      portNum = port.empty() ? 0 : std::stoul(port, &used);
      if (used != port.size() || portNum > 65535) throw std::out_of_range("port");
    } catch (...) {
      return failf("listen tcp {}: invalid port", addr);
    }
    if (host.empty()) return tcp::endpoint(net::ip::address_v6::any(), static_cast<uint16_t>(portNum));
    ErrorCode ec;
    auto ip = net::ip::make_address(host, ec);
    if (!ec) return tcp::endpoint(ip, static_cast<uint16_t>(portNum));
    tcp::resolver resolver(*iocs_.front());
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) return failf("listen tcp {}: {}", addr, ec ? ec.message() : "no address");
    return results.begin()->endpoint();
  }

  // A context builds its reactor (three descriptors) for its first socket.
  // Built now, while descriptors are most likely there, it cannot fail at a
  // connection later; one that cannot be built now is built by its first
  // accept, which backs off while that fails.
  static void setUpContext(net::io_context& ioc) {
    try {
      tcp::socket probe(ioc);
    } catch (...) {
      logf("http: I/O context: {}", currentExceptionText());
    }
  }

  // On the accept strand. Whatever fails here, an exception included, goes
  // to the back-off: nothing else would arm the next accept.
  void accept() {
    // Connections are dealt to the I/O threads in turn. Each thread runs a
    // context of its own, so a connection's work stays on one thread with
    // no strand to pass through and no scheduler lock shared with the others.
    net::io_context& ioc = *iocs_[nextContext_++ % iocs_.size()];
    auto onAccepted = [this](ErrorCode ec, tcp::socket socket) {
      if (ec) return onAcceptError(ec);
      retryDelay_ = std::chrono::milliseconds(0);
      // A client that vanished without a word is noticed by the kernel, so
      // a relay or a long transfer waiting on it ends.
      detail::setKeepAlive(socket.native_handle());
      auto conn = std::make_shared<Connection>(&core_, std::move(socket));
      bool closed;
      {
        std::lock_guard<std::mutex> lock(core_.mu);
        closed = core_.closed;
        core_.conns[conn->id()] = conn;
      }
      if (closed) {
        conn->closeFromServer();
        return;
      }
      conn->start();
      accept();
    };
    try {
      // Builds the context's reactor if serve() could not; throws when
      // descriptors are short.
      acceptor_->async_accept(ioc.get_executor(), [this, onAccepted](ErrorCode ec, tcp::socket socket) {
        try {
          onAccepted(ec, std::move(socket));
        } catch (...) {
          retryAccept(currentExceptionText());
        }
      });
    } catch (...) {
      retryAccept(currentExceptionText());
    }
  }

  void onAcceptError(const ErrorCode& ec) {
    // Only a listener that can no longer be used ends serving; the rest
    // (descriptors or memory running out, errors the kernel passes on from
    // the new connection) pass.
    const bool listenerGone =
        ec == net::error::bad_descriptor || ec == net::error::not_socket || ec == net::error::invalid_argument;
    if (!listenerGone) return retryAccept(ec.message());
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      if (!stopError_) stopError_ = Error("accept tcp " + bound_ + ": " + ec.message());
    }
    stopped_.fire();
  }

  // Keeps accepting after a pause that grows while the failures last.
  void retryAccept(const std::string& why) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
    }
    retryDelay_ = retryDelay_.count() == 0 ? std::chrono::milliseconds(5)
                                            : std::min(retryDelay_ * 2, std::chrono::milliseconds(1000));
    logf("http: Accept error: {}; retrying in {}ms", why, retryDelay_.count());
    retryTimer_.expires_after(retryDelay_);
    retryTimer_.async_wait([this](ErrorCode tec) {
      if (tec) return;
      accept();
    });
  }

  ServerCore core_;
  static std::vector<std::unique_ptr<net::io_context>> makeContexts(int n) {
    std::vector<std::unique_ptr<net::io_context>> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_unique<net::io_context>(1));
    return out;
  }

  std::vector<std::unique_ptr<net::io_context>> iocs_;
  size_t nextContext_ = 0;  // accept strand only
  net::strand<net::io_context::executor_type> acceptStrand_;
  net::steady_timer retryTimer_;
  std::chrono::milliseconds retryDelay_{0};
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;

  mutable std::mutex mu_;
  std::optional<tcp::acceptor> acceptor_;
  std::string bound_;
  bool serving_ = false;
  bool closed_ = false;
  std::optional<Error> stopError_;
  OneShot stopped_;
};

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Server::~Server() = default;

Status Server::listen() { return impl_->listen(); }
std::string Server::boundAddress() const { return impl_->boundAddress(); }
Status Server::serve() { return impl_->serve(); }
Status Server::listenAndServe() { return serve(); }
void Server::close() { impl_->close(); }
Status Server::shutdown(const ContextPtr& ctx) { return impl_->shutdown(ctx); }
void Server::answerWaiting(const ContextPtr& ctx) { impl_->answerWaiting(ctx); }
size_t Server::writeBehindPeak() const { return impl_->writeBehindPeak(); }
size_t Server::handlerThreads() const { return impl_->handlerThreads(); }
size_t Server::heldAnswerBytes() const { return impl_->heldAnswerBytes(); }

}  // namespace tq::http
