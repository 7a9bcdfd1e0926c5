// Raw TCP and UDP connections for relays: dial with a time-out under a
// context, read and write with deadlines, close from any thread (a call
// waiting in read or write then fails at once).
// One reader and one writer may use a NetConn at the same time; close() and
// the deadline setters are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace tq::http {

extern const ErrorKind kNetTimeout;  // "i/o timeout": a deadline passed
extern const ErrorKind kNetClosed;   // "use of closed network connection"

enum class NetProto { Tcp, Udp };

class NetConn {
 public:
  NetConn(int fd, int wakeFd, NetProto proto);
  ~NetConn();
  NetConn(const NetConn&) = delete;
  NetConn& operator=(const NetConn&) = delete;

  // TCP: up to n bytes, 0 at the end of the stream. UDP: one datagram, cut
  // to n bytes (the rest is lost); 0 is an empty datagram.
  Result<size_t> read(char* buf, size_t n);
  // TCP: every byte; UDP: one datagram.
  Status write(std::string_view data);
  // Deadlines for later and waiting calls; a time point in the past fails
  // them at once, the epoch (default) means none.
  void setReadDeadline(SteadyTime at) { readDeadline_.store(at.time_since_epoch().count()); }
  void setWriteDeadline(SteadyTime at) { writeDeadline_.store(at.time_since_epoch().count()); }
  // TCP only: sends small writes at once instead of coalescing them.
  Status setNoDelay(bool on);
  // Idempotent; wakes every waiting call.
  void close();
  // "ip:port" of the local end.
  std::string localAddress() const;

 private:
  Status waitFor(short events, const std::atomic<int64_t>& deadline);

  const int fd_;
  const int wake_;
  const NetProto proto_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};
};
using NetConnPtr = std::unique_ptr<NetConn>;

// Connects to "ip:port" or "[ip]:port" (an address literal; nothing is
// resolved). A UDP socket is connected, so only the target's datagrams
// arrive. Fails after `timeout` or when the context ends.
Result<NetConnPtr> dialNet(const ContextPtr& ctx, NetProto proto, std::string_view address,
                           std::chrono::nanoseconds timeout);

// A listening socket on loopback or a test address, for tests and benchmarks.
class NetListener {
 public:
  static Result<std::unique_ptr<NetListener>> listen(NetProto proto, std::string_view address);
  ~NetListener();
  std::string address() const;  // "ip:port"
  // TCP: the next connection. UDP: not used (see fd()).
  Result<NetConnPtr> accept();
  int fd() const { return fd_; }
  void close();

 private:
  NetListener(int fd, int wake) : fd_(fd), wake_(wake) {}
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
};

}  // namespace tq::http
