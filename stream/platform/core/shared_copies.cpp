/*
 * Keeps weak references by key, sweeping out the expired ones on each call.
 */
#include "platform/core/shared_copies.h"

#include <utility>

namespace tq {

std::shared_ptr<const std::string> SharedCopies::share(std::string_view key, std::string bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(copies_, [](const auto& entry) { return entry.second.expired(); });
  auto it = copies_.find(key);
  if (it != copies_.end()) {
    // Holders let go without mu_, so lock() can fail even after the sweep.
    if (auto held = it->second.lock(); held && *held == bytes) return held;
  }
  auto fresh = std::make_shared<const std::string>(std::move(bytes));
  // Holders of a replaced copy keep it.
  copies_.insert_or_assign(std::string(key), fresh);
  return fresh;
}

}  // namespace tq
