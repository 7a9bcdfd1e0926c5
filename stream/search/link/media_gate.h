// The stream gate of the media route: at most `global` streams at once in
// all and `perIP` from one client, counted under http::clientKey of its
// address (an IPv6 client by its /64, an IPv4-mapped one as its IPv4
// address). Safe from any thread; the mutex is held only for the check or
// the release.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tq::search {

class streamGate {
 public:
  // global <= 0 means 24.
  explicit streamGate(int global, int perIP = 3);
  streamGate(const streamGate&) = delete;
  streamGate& operator=(const streamGate&) = delete;

  // A place held for one stream; giving it up (destruction) frees it.
  class place {
   public:
    place(place&& o) noexcept : gate_(o.gate_), addr_(std::move(o.addr_)) { o.gate_ = nullptr; }
    place& operator=(place&&) = delete;
    ~place();

   private:
    friend class streamGate;
    place(streamGate* gate, std::string addr) : gate_(gate), addr_(std::move(addr)) {}
    streamGate* gate_;
    std::string addr_;
  };

  // A place for one more stream from addr, or nothing when the gate is full
  // or the address already holds perIP streams.
  std::optional<place> acquire(const std::string& addr);

  int total() const;

 private:
  void release(const std::string& addr);

  const int global_, perIP_;
  mutable std::mutex mu_;
  std::map<std::string, int> active_;
  int total_ = 0;
};
using streamGatePtr = std::shared_ptr<streamGate>;

}  // namespace tq::search
