// An HTTP server at an address the caller has put on lo of a network
// namespace of its own (a public-looking one, which the programs' address
// guards let through), serving from a thread of its own until it is
// destroyed. Free of any test framework, so the bench programs serve their
// origins as the end-to-end tests do. Safe to use from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/http/server.h"

namespace tq::e2e {

class PublicOrigin {
 public:
  // Listens on `addr` ("ip:port", port 0 for a free one) and serves `h`.
  PublicOrigin(const std::string& addr, http::Handler h) {
    http::ServerOptions o;
    o.addr = addr;
    o.handler = std::move(h);
    server_ = std::make_unique<http::Server>(std::move(o));
    ok_ = server_->listen().has_value();
    if (ok_) thread_ = std::thread([this] { (void)server_->serve(); });
  }
  // Closes every connection and waits for running handlers to return.
  ~PublicOrigin() {
    server_->close();
    if (thread_.joinable()) thread_.join();
  }
  PublicOrigin(const PublicOrigin&) = delete;
  PublicOrigin& operator=(const PublicOrigin&) = delete;

  // Whether it listens.
  bool ok() const { return ok_; }
  // "http://ip:port" followed by `path`.
  std::string url(std::string_view path) const { return "http://" + server_->boundAddress() + std::string(path); }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  bool ok_ = false;
};

}  // namespace tq::e2e
