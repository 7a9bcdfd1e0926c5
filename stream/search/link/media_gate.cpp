/*
 * Counts running streams under one mutex, in all and per client key; acquire hands out a place
 * whose destruction calls release with that same key.
 */
#include "search/link/media_gate.h"

#include "platform/http/client_address.h"

namespace tq::search {

streamGate::streamGate(int global, int perIP) : global_(global > 0 ? global : 24), perIP_(perIP) {}

streamGate::place::~place() {
  if (gate_ != nullptr) gate_->release(addr_);
}

std::optional<streamGate::place> streamGate::acquire(const std::string& address) {
  const std::string addr = http::clientKey(address);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = active_.find(addr);
  // Both limits are checked before either count changes, so a refusal leaves nothing to undo.
  if (total_ >= global_ || (it != active_.end() && it->second >= perIP_)) return std::nullopt;
  ++total_;
  ++active_[addr];
  return place(this, addr);
}

void streamGate::release(const std::string& addr) {
  std::lock_guard<std::mutex> lock(mu_);
  --total_;
  // Erasing at zero keeps the map to clients that hold a stream now.
  if (auto it = active_.find(addr); it != active_.end() && --it->second <= 0) active_.erase(it);
}

int streamGate::total() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

}  // namespace tq::search
