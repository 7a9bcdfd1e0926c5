// Raw requests against a real server program, for the tests and the bench
// that check how it reads request bodies: the program's threads and memory
// from /proc, whether it has read everything its clients sent, and a sender
// that streams a request body on a thread of its own, so that a server that
// answers before the body ends can be seen doing so. Free of any test
// framework. Each object belongs to one thread (a Streamer sends from a
// thread of its own).
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/raw_client_for_test.h"
#include "platform/testing/tcp_table.h"

namespace tq::e2e {

// What /proc tells of a process (-1: not there).
struct ProcFigures {
  bool alive = false;  // it exists and is not a zombie
  int threads = -1;
  int64_t rssKiB = -1;
  int64_t hwmKiB = -1;  // the peak of rssKiB
  int fds = -1;         // open descriptors
};

inline ProcFigures procFigures(pid_t pid) {
  ProcFigures f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  auto number = [](std::string_view l) {
    int64_t v = 0;
    for (char c : l) {
      if (c >= '0' && c <= '9') v = v * 10 + (c - '0');
    }
    return v;
  };
  while (std::getline(status, line)) {
    f.alive = true;
    if (line.starts_with("Threads:")) f.threads = static_cast<int>(number(line));
    if (line.starts_with("VmRSS:")) f.rssKiB = number(line);
    if (line.starts_with("VmHWM:")) f.hwmKiB = number(line);
    if (line.starts_with("State:") && line.find("zombie") != std::string::npos) f.alive = false;
  }
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    f.fds = 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++f.fds;
    }
    ::closedir(d);
  }
  return f;
}

// Makes the peak RSS of `pid` start again from its RSS now; false where the
// kernel does not let this process do it.
inline bool resetPeakRss(pid_t pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

// Raises this process's soft limit on open files to at least `n` when the
// hard limit allows; child processes started later inherit it. False when
// the limit stays below n.
inline bool raiseOpenFiles(rlim_t n) {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
  if (l.rlim_cur >= n) return true;
  l.rlim_cur = std::min(n, l.rlim_max);
  return ::setrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur >= n;
}

using tq::testing::TcpSocket;

// The IPv4 TCP sockets of this network namespace.
inline std::vector<TcpSocket> tcpSockets() { return tq::testing::readTcpTable("/proc/net/tcp"); }

// Established IPv4 connections of this network namespace accepted on local
// `port` whose received bytes have all been read by the program that holds
// them (nothing waits in the kernel's receive queue).
inline int drainedConnections(int port) {
  int n = 0;
  for (const TcpSocket& s : tcpSockets()) {
    if (s.localPort == static_cast<unsigned>(port) && s.state == 0x01 && s.rxQueue == 0) ++n;
  }
  return n;
}

// Reads one answer, waiting up to `waitMs` for each read of its header and
// up to `restWaitMs` for each read of the rest. Status 0 when no header came.
inline http::testclient::RawResponse answerOf(http::testclient::RawConn& c, int waitMs = 60000,
                                              int restWaitMs = 10000) {
  while (c.buffered().find("\r\n\r\n") == std::string::npos) {
    if (!c.fill(waitMs)) return {};
  }
  return c.readResponse(/*noBody=*/false, restWaitMs);
}

// A time limit shared by many waits, each of which may take what is left of
// it: a server that answers none of hundreds of clients fails a test once,
// not once for each client.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : end_(std::chrono::steady_clock::now() + limit) {}
  // What is left, in milliseconds (0 once it has passed: a wait then only
  // looks).
  int ms() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

// Sends `head`, `fill` bytes of `filler` and then `tail` on socket `fd`, a
// piece at a time, from a thread of its own. Unless told to go on, it stops
// as soon as the socket has something to read (an answer, or its end), as a
// client that reads what it is told would; it stops too when a send fails.
// stop() (or the destructor) ends a send the server no longer reads and
// waits for the thread; finish() waits for it to end by itself.
class Streamer {
 public:
  Streamer(int fd, std::string head, size_t fill, char filler, std::string tail = {}, bool untilAnswered = true)
      : fd_(fd), total_(head.size() + fill + tail.size()) {
    thread_ = std::thread([this, head = std::move(head), fill, filler, tail = std::move(tail), untilAnswered] {
      const std::string piece(64 << 10, filler);
      auto answered = [&] {
        pollfd p{fd_, POLLIN, 0};
        return untilAnswered && ::poll(&p, 1, 0) > 0;
      };
      auto sendAll = [&](std::string_view s) {
        while (!s.empty()) {
          const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
          if (n <= 0) return false;
          sent_ += static_cast<size_t>(n);
          s.remove_prefix(static_cast<size_t>(n));
        }
        return true;
      };
      if (!sendAll(head)) return;
      for (size_t left = fill; left > 0;) {
        if (answered()) return;
        const size_t k = std::min(left, piece.size());
        if (!sendAll(std::string_view(piece).substr(0, k))) return;
        left -= k;
      }
      if (!answered()) (void)sendAll(tail);
    });
  }
  ~Streamer() { stop(); }
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  void stop() {
    if (!thread_.joinable()) return;
    ::shutdown(fd_, SHUT_WR);
    thread_.join();
  }
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  // Bytes sent so far, and all there were to send.
  size_t sent() const { return sent_.load(); }
  size_t total() const { return total_; }

 private:
  const int fd_;
  const size_t total_;
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

// Requests whose transfer coding the server refuses, each followed by a
// would-be second request (`behind`): the server answers the first with a
// bare `statusLine` and `body`, closes the connection and reads nothing
// after it as a request. `start` is a request line without its version
// ("POST /path"), `host` the Host header's value.
struct RefusedCoding {
  const char* name;
  std::string request;
  std::string statusLine;  // "400 Bad Request: ..."
  std::string body;
};

inline std::vector<RefusedCoding> refusedCodings(std::string_view start, std::string_view host,
                                                 std::string_view behind) {
  // An empty chunked body, in case the coding were taken as chunked; read
  // any other way, it would be the next request.
  const std::string body = "0\r\n\r\n" + std::string(behind);
  auto request = [&](std::string_view version, std::string_view lines) {
    return std::string(start) + " " + std::string(version) + "\r\nHost: " + std::string(host) + "\r\n" +
           std::string(lines) + "\r\n" + body;
  };
  const std::string invalid = "400 Bad Request: invalid Transfer-Encoding";
  const std::string unsupported = "Unsupported transfer encoding";
  return {
      {"chunked, then identity", request("HTTP/1.1", "Transfer-Encoding: chunked, identity\r\n"), invalid, invalid},
      {"identity alone", request("HTTP/1.1", "Transfer-Encoding: identity\r\n"), invalid, invalid},
      {"gzip alone", request("HTTP/1.1", "Transfer-Encoding: gzip\r\n"), invalid, invalid},
      {"chunked twice", request("HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n"), invalid, invalid},
      // The header parser refuses this one itself.
      {"beside a length", request("HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"),
       "400 Bad Request", "400 Bad Request"},
      {"in HTTP/1.0", request("HTTP/1.0", "Transfer-Encoding: chunked\r\n"), invalid, invalid},
      {"folded onto a second line", request("HTTP/1.1", "Transfer-Encoding: identity\r\n chunked\r\n"),
       "400 Bad Request: obsolete line folding", "400 Bad Request: obsolete line folding"},
      {"identity, then chunked on a line of its own",
       request("HTTP/1.1", "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n"), "501 Not Implemented",
       unsupported},
      {"gzip, chunked", request("HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n"), "501 Not Implemented",
       unsupported},
  };
}

// The bytes of a bare answer the server gives without a handler.
inline std::string bareHead(std::string_view statusLine) {
  return "HTTP/1.1 " + std::string(statusLine) + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
}

}  // namespace tq::e2e
