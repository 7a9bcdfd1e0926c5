// Test helper: a Server on 127.0.0.1 with a free port, serving on a thread
// of its own, and the requests the server tests send it by hand.
#pragma once

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/http/raw_client_for_test.h"
#include "platform/http/server.h"

namespace tq::http::testclient {

// A server on 127.0.0.1 with a free port, serving on a thread of its own.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions opts = {}) {
    opts.addr = "127.0.0.1:0";
    opts.handler = std::move(h);
    server_ = std::make_unique<Server>(std::move(opts));
    auto st = server_->listen();
    EXPECT_TRUE(st.has_value());
    std::string addr = server_->boundAddress();
    port_ = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    thread_ = std::thread([this] { result_ = server_->serve(); });
  }
  ~TestServer() {
    server_->close();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  Server& server() { return *server_; }
  void join() { thread_.join(); }
  Status result() const { return result_; }

 private:
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::thread thread_;
  Status result_;
};

// The server's socket of the connection from `remote` ("127.0.0.1:port"):
// the test shares the process with the server, so it is one of ours.
inline int serverSocketFrom(const std::string& remote) {
  const int port = std::stoi(remote.substr(remote.rfind(':') + 1));
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

// Whether the server has read every byte the client sent on `c` so far
// (nothing waits in its socket's receive queue).
inline bool serverReadAll(const RawConn& c) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  const int fd = serverSocketFrom("127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
  int queued = -1;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
}

inline std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

inline RawResponse roundTrip(uint16_t port, const std::string& request, bool noBody = false) {
  RawConn c(port);
  EXPECT_TRUE(c.ok());
  c.send(request);
  return c.readResponse(noBody);
}

}  // namespace tq::http::testclient
