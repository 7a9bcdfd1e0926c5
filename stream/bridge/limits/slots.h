// Per-client and global slots: how many relays and fetches may run at once.
// A client is counted under http::clientKey of its address, so every address
// of one IPv6 /64 shares one client's slots and an IPv4-mapped address counts
// as its IPv4 address. Safe for concurrent use; the lock is held only for the
// count and update.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace tq::bridge {

struct Limits {
  int perIP = 40;    // most slots one client may hold
  int global = 800;  // most slots all clients hold together
};

class Slots {
 public:
  explicit Slots(Limits lim) : lim_(lim) {}
  // Takes one slot for the client; false (and nothing changes) when the
  // global total or the client's own count is already at its limit.
  bool acquire(const std::string& client);
  // Gives one back; a client left with none has no entry.
  void release(const std::string& client);
  // Slots the client (its key) holds now (0 without an entry), and whether
  // it has one.
  int held(const std::string& client) const;
  bool hasEntry(const std::string& client) const;

 private:
  const Limits lim_;
  mutable std::mutex mu_;
  std::map<std::string, int> perIP_;
};

// Holds a slot for a scope.
class SlotGuard {
 public:
  SlotGuard(Slots& s, std::string client) : s_(&s), client_(std::move(client)), held_(s.acquire(client_)) {}
  ~SlotGuard() {
    if (held_) s_->release(client_);
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  bool held() const { return held_; }

 private:
  Slots* s_;
  std::string client_;
  bool held_;
};

}  // namespace tq::bridge
