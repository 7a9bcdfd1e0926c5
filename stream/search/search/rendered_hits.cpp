#include "search/search/rendered_hits.h"

#include <algorithm>
#include <iterator>

#include "search/search/filter.h"

namespace tq::search {

std::string hitKey(const url::Values& values) {
  // Each value with its length in front, so no value can pass for a
  // neighbour's.
  std::string key;
  auto append = [&](std::string_view name) {
    const std::string v = url::firstValue(values, name);
    key += std::to_string(v.size());
    key.push_back(':');
    key += v;
  };
  append("device");
  for (std::string_view name : filterParameters()) append(name);
  return key;
}

SharedBytes renderedHits::find(const CardListPtr& cards, std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end() || it->second.cards.lock() != cards) return nullptr;
  return it->second.body;
}

void renderedHits::eraseLocked(std::map<std::string, entry, std::less<>>::iterator it) {
  bytes_ -= it->first.size() + it->second.body->size();
  byKey_.erase(it);
}

void renderedHits::put(const CardListPtr& cards, std::string key, SharedBytes body) {
  const size_t cost = key.size() + body->size();
  std::lock_guard lock(mu_);
  if (auto it = byKey_.find(key); it != byKey_.end()) eraseLocked(it);
  if (cost > kByteBudget) return;
  if (byKey_.size() >= kLimit || bytes_ + cost > kByteBudget) {
    // Answers over lists that were replaced can never be found again.
    for (auto it = byKey_.begin(); it != byKey_.end();) {
      auto next = std::next(it);
      if (it->second.cards.expired()) eraseLocked(it);
      it = next;
    }
  }
  if (byKey_.size() >= kLimit) {
    byKey_.clear();
    bytes_ = 0;
  }
  // Then the largest answers go first: they free the most for the fewest
  // misses.
  while (bytes_ + cost > kByteBudget && !byKey_.empty()) {
    auto largest = std::max_element(byKey_.begin(), byKey_.end(), [](const auto& a, const auto& b) {
      return a.second.body->size() < b.second.body->size();
    });
    eraseLocked(largest);
  }
  bytes_ += cost;
  byKey_.emplace(std::move(key), entry{cards, std::move(body)});
}

size_t renderedHits::size() const {
  std::lock_guard lock(mu_);
  return byKey_.size();
}

size_t renderedHits::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace tq::search
