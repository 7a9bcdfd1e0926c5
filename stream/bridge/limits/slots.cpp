/*
 * Counts the slots in use per client key in one map, which has entries only for clients holding at
 * least one. Each method derives the key before it takes the lock, so all addresses with the same
 * key reach the same entry.
 */
#include "bridge/limits/slots.h"

#include "platform/http/client_address.h"

namespace tq::bridge {

bool Slots::acquire(const std::string& address) {
  const std::string client = http::clientKey(address);
  std::lock_guard<std::mutex> lock(mu_);
  // The map has at most `global` entries, so summing it is cheap.
  int total = 0;
  for (const auto& [_, n] : perIP_) total += n;
  auto it = perIP_.find(client);
  int mine = it == perIP_.end() ? 0 : it->second;
  // Tested under the same lock as the update, so two callers can't both take the last slot; a
  // refusal leaves no empty entry behind.
  if (total >= lim_.global || mine >= lim_.perIP) return false;
  perIP_[client] = mine + 1;
  return true;
}

void Slots::release(const std::string& address) {
  const std::string client = http::clientKey(address);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = perIP_.find(client);
  if (it == perIP_.end()) return;
  if (it->second > 1) {
    --it->second;
  } else {
    perIP_.erase(it);
  }
}

int Slots::held(const std::string& address) const {
  const std::string client = http::clientKey(address);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = perIP_.find(client);
  return it == perIP_.end() ? 0 : it->second;
}

bool Slots::hasEntry(const std::string& address) const {
  const std::string key = http::clientKey(address);
  std::lock_guard<std::mutex> lock(mu_);
  return perIP_.count(key) != 0;
}

}  // namespace tq::bridge
