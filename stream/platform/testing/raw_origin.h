// RawOrigin: a loopback HTTP origin that answers every request with bytes the
// test wrote by hand, then ends the connection in order. The ordinary fakes
// frame their answers themselves; this one sends framing no server of ours
// would, such as a Content-Length beside chunks, or chunks that stop before
// the last one. Connections are served one after another. Test code only.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/http/tcp.h"
#include "platform/sys/ip.h"

namespace tq::testing {

// Reads from `conn` until a request's head has come whole, or the peer ended
// or went quiet past `ctx`; gives what it read. An origin that answers before
// reading the whole head would leave bytes unread, and its close would then
// reset the connection.
inline std::string readRequestHead(const ContextPtr& ctx, http::TcpStream& conn) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto n = conn.read(ctx, buf, sizeof buf);
    if (!n || *n == 0) break;
    head.append(buf, *n);
  }
  return head;
}

class RawOrigin {
 public:
  // Listens on `at` (loopback unless a test has another address of its own).
  explicit RawOrigin(std::string answer, IpAddr at = IpAddr::v4(127, 0, 0, 1))
      : answer_(std::move(answer)), host_(ipString(at)) {
    auto l = http::TcpListener::listen(at, 0);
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
  // "http://ADDRESS:PORT", such as "http://127.0.0.1:PORT"
  std::string url() const { return fmt::format("http://{}:{}", host_, port_); }

 private:
  void serve() {
    for (;;) {
      auto conn = listener_.accept(Context::background());
      if (!conn) return;
      ContextPtr ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
      (void)readRequestHead(ctx, *conn);
      if (conn->writeAll(ctx, answer_)) (void)conn->closeWrite();
      conn->close();
    }
  }

  std::string answer_;
  std::string host_;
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

// A gzip member holding `data` in stored (uncompressed) deflate blocks.
inline std::string gzipStored(std::string_view data) {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  crc ^= 0xFFFFFFFFu;
  auto le32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  size_t pos = 0;
  do {
    size_t n = std::min<size_t>(data.size() - pos, 65535);
    bool last = pos + n == data.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(~n & 0xFF));
    out.push_back(static_cast<char>((~n >> 8) & 0xFF));
    out.append(data.substr(pos, n));
    pos += n;
  } while (pos < data.size());
  le32(out, crc);
  le32(out, static_cast<uint32_t>(data.size()));
  return out;
}

}  // namespace tq::testing
