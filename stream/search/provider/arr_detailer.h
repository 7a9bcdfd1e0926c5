// The optional capability of describing one title by its canonical id, with
// its children (a series' seasons, an artist's albums; empty for a film).
// Callers test a provider for it with dynamic_cast, like the capabilities of
// the provider model; implementations must allow concurrent calls.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "search/provider/provider.h"

namespace tq::search {

struct arrDetails {
  MediaItem item;
  std::vector<MediaItem> children;
};

class arrDetailer {
 public:
  virtual ~arrDetailer() = default;
  virtual Result<arrDetails> Details(const ContextPtr& ctx, std::string_view canonicalId) = 0;
};

}  // namespace tq::search
