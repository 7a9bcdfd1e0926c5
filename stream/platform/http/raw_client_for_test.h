// Test helper: a blocking loopback TCP client that speaks just enough
// HTTP/1.1 to check the server's bytes on the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/http/headers.h"

namespace tq::http::testclient {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and header lines
  Headers header;
  std::string body;  // de-chunked
  bool chunked = false;
  bool complete = false;  // the framing said the body was whole
};

class RawConn {
 public:
  // Connects to 127.0.0.1, or another IPv4 address (host byte order).
  explicit RawConn(uint16_t port, uint32_t ipv4 = INADDR_LOOPBACK) : RawConn(port, ipv4, 0) {}
  // The same with a receive buffer of `receiveBuffer` bytes (0: the
  // kernel's), set before connecting: set later, the window the connection
  // offered first may outgrow the buffer, and the kernel then drops segments
  // the server counts as sent.
  RawConn(uint16_t port, uint32_t ipv4, int receiveBuffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ipv4);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() { close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  RawConn(RawConn&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads more bytes into the buffer; false at EOF, error or after waitMs.
  bool fill(int waitMs = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  // True when the peer closes (EOF or reset) within waitMs, dropping any bytes.
  bool closedByPeer(int waitMs = 10000) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, waitMs) <= 0) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  enum class End { orderly, reset, stillOpen };
  // Reads until the peer ends the stream, keeping the bytes, and tells an
  // orderly close from a reset.
  End readToEnd(int waitMs = 10000) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, waitMs) <= 0) return End::stillOpen;
      char tmp[16384];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0) return End::orderly;
      if (n < 0) return errno == ECONNRESET ? End::reset : End::stillOpen;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // Reads exactly n bytes (or fewer at EOF).
  std::string readExactly(size_t n, int waitMs = 10000) {
    while (buf_.size() < n && fill(waitMs)) {
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  std::optional<std::string> readLine(int waitMs = 10000) {
    for (;;) {
      size_t eol = buf_.find("\r\n");
      if (eol != std::string::npos) {
        std::string line = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        return line;
      }
      if (!fill(waitMs)) return std::nullopt;
    }
  }

  // Reads one response, waiting up to waitMs for each read. For HEAD (or
  // 1xx/204/304) pass noBody.
  RawResponse readResponse(bool noBody = false, int waitMs = 10000) {
    RawResponse r;
    auto status = readLine(waitMs);
    if (!status) return r;
    r.head = *status + "\r\n";
    if (status->size() >= 12) r.status = std::stoi(status->substr(9, 3));
    for (;;) {
      auto line = readLine(waitMs);
      if (!line) return r;
      if (line->empty()) break;
      r.head += *line + "\r\n";
      size_t colon = line->find(':');
      std::string value = line->substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.header.add(line->substr(0, colon), value);
    }
    if (noBody || r.status == 204 || r.status == 304 || r.status / 100 == 1) {
      r.complete = true;
      return r;
    }
    if (r.header.get("Transfer-Encoding") == "chunked") {
      r.chunked = true;
      for (;;) {
        auto size = readLine(waitMs);
        if (!size) return r;
        size_t n = std::stoul(*size, nullptr, 16);
        if (n == 0) {
          auto trailer = readLine(waitMs);
          r.complete = trailer.has_value();
          return r;
        }
        std::string data = readExactly(n, waitMs);
        r.body += data;
        if (data.size() < n || !readLine(waitMs)) return r;
      }
    }
    if (r.header.has("Content-Length")) {
      size_t n = std::stoul(r.header.get("Content-Length"));
      r.body = readExactly(n, waitMs);
      r.complete = r.body.size() == n;
      return r;
    }
    while (fill(waitMs)) {
    }
    r.body = buf_;
    buf_.clear();
    r.complete = true;
    return r;
  }

  std::string& buffered() { return buf_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

// WebSocket by hand, for tests that need a client doing exactly what they
// say (answer a close and keep the socket, for one).
inline std::string wsUpgradeRequest(std::string_view path, std::string_view origin = "") {
  std::string req = "GET " + std::string(path) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) req += "Origin: " + std::string(origin) + "\r\n";
  return req + "\r\n";
}

// One final client frame (masked, as clients must send); payloads under 64 KiB.
inline std::string wsClientFrame(uint8_t opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// The close frame a client sends: code and reason.
inline std::string wsClientClose(uint16_t code, std::string_view reason = "") {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xff));
  p.append(reason);
  return wsClientFrame(0x8, p);
}

struct WsFrame {
  int opcode = -1;  // -1: no whole frame arrived
  std::string payload;
};

// Reads one (unmasked) server frame.
inline WsFrame wsReadFrame(RawConn& c, int waitMs = 10000) {
  std::string head = c.readExactly(2, waitMs);
  if (head.size() < 2) return {};
  uint64_t len = static_cast<uint8_t>(head[1]) & 0x7f;
  if (len >= 126) {
    std::string ext = c.readExactly(len == 126 ? 2 : 8, waitMs);
    len = 0;
    for (char b : ext) len = len << 8 | static_cast<uint8_t>(b);
  }
  WsFrame f;
  f.payload = c.readExactly(len, waitMs);
  if (f.payload.size() < len) return {};
  f.opcode = static_cast<uint8_t>(head[0]) & 0x0f;
  return f;
}

}  // namespace tq::http::testclient
