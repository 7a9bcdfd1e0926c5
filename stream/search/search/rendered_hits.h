// Encoded answers of cache hits, each valid only for the very card list it
// was made from: a stored list never changes, so the same request over the
// same list always gives the same bytes. Saves the filters, facets and
// encoding on repeated hits.
//
// The key is made of the parameters that shape an answer (hitKey), so a
// client varying a parameter nobody reads shares one entry; and the table
// keeps at most kByteBudget bytes of answers, so varying the parameters that
// do count pins no more than that. Thread-safe (one mutex, never held while
// encoding).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/shared_bytes.h"
#include "platform/url/query.h"
#include "search/model/card.h"
#include "search/model/result_cache.h"

namespace tq::search {

// The first values of the query, the device and every filter parameter:
// two requests with one key get the same answer over the same list.
std::string hitKey(const url::Values& values);

class renderedHits {
 public:
  static constexpr size_t kLimit = 256;
  // Bytes of answers kept at most; a larger answer is not kept at all.
  static constexpr size_t kByteBudget = 32u << 20;

  SharedBytes find(const CardListPtr& cards, std::string_view key) const;
  void put(const CardListPtr& cards, std::string key, SharedBytes body);

  size_t size() const;
  // Bytes of the answers held now.
  size_t bytes() const;

 private:
  struct entry {
    std::weak_ptr<const std::vector<card>> cards;
    SharedBytes body;
  };
  void eraseLocked(std::map<std::string, entry, std::less<>>::iterator it);

  mutable std::mutex mu_;
  std::map<std::string, entry, std::less<>> byKey_;
  size_t bytes_ = 0;
};

}  // namespace tq::search
