// The relay counters shown by the health route; changed by atomic additions
// so a relay never waits for a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace tq::bridge {

struct Counters {
  std::atomic<int64_t> active{0};     // WebSocket relays past the dial step now
  std::atomic<int64_t> dialed{0};     // relays that reached the dial step since start
  std::atomic<int64_t> refused{0};    // relay requests refused for the budget or for slots
  std::atomic<int64_t> bytesUp{0};    // payload from clients to peers
  std::atomic<int64_t> bytesDown{0};  // payload from peers to clients
};

}  // namespace tq::bridge
