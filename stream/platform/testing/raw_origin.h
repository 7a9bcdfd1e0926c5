// RawOrigin: a loopback HTTP origin that answers every request with bytes the
// test wrote by hand, then ends the connection in order. The ordinary fakes
// frame their answers themselves; this one sends framing no server of ours
// would, such as a Content-Length beside chunks, or chunks that stop before
// the last one. Connections are served one after another. Test code only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/http/tcp.h"

namespace tq::testing {

class RawOrigin {
 public:
  explicit RawOrigin(std::string answer) : answer_(std::move(answer)) {
    auto l = http::TcpListener::listen(IpAddr::v4(127, 0, 0, 1), 0);
    if (!l) return;
    listener_ = std::move(*l);
    port_ = listener_.port();
    serving_ = std::thread([this] { serve(); });
  }
  ~RawOrigin() {
    listener_.close();
    if (serving_.joinable()) serving_.join();
  }
  RawOrigin(const RawOrigin&) = delete;
  RawOrigin& operator=(const RawOrigin&) = delete;

  // 0 when the origin could not listen.
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  void serve() {
    for (;;) {
      auto conn = listener_.accept(Context::background());
      if (!conn) return;
      ContextPtr ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
      // The request's head, whole: an unread byte would turn the close into a reset.
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = conn->read(ctx, buf, sizeof buf);
        if (!n || *n == 0) break;
        head.append(buf, *n);
      }
      if (conn->writeAll(ctx, answer_)) (void)conn->closeWrite();
      conn->close();
    }
  }

  std::string answer_;
  http::TcpListener listener_;
  uint16_t port_ = 0;
  std::thread serving_;
};

// `body` as chunks of at most `piece` bytes, without the last chunk that
// would end it.
inline std::string chunksOf(std::string_view body, size_t piece) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += piece) {
    std::string_view part = body.substr(at, piece);
    out += fmt::format("{:x}\r\n", part.size());
    out.append(part);
    out += "\r\n";
  }
  return out;
}

// The chunk that ends a chunked body, with no trailers.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace tq::testing
