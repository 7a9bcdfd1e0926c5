// The paged walk both media-server channel libraries share: pages of at most
// 500 items from start 0, the last one cut so that no more than the pool limit
// is asked for, until a short page, the reported total, or the pool limit
// (logged once per library per process). Stateless apart from the caller's
// run-once flag, which is safe for concurrent use.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/core/error.h"
#include "platform/core/log.h"
#include "platform/text/quote.h"
#include "search/model/linear_item.h"

namespace tq::search {

inline constexpr int64_t kMediaPageSize = 500;

// fetch(start, size) -> Result<page> where page has `items` and `total` (0 when
// none reported); take(item, out) appends what an entry contributes.
// `server` ("jellyfin" or "plex") heads the error texts and the log line.
template <class Fetch, class Take>
Result<std::vector<LinearItem>> mediaWalkPages(std::string_view server, const std::string& libraryId,
                                               int64_t poolLimit, std::atomic<bool>& warnedTruncated,
                                               Fetch&& fetch, Take&& take) {
  std::vector<LinearItem> out;
  int64_t total = -1;
  for (int64_t start = 0;; start += kMediaPageSize) {
    if (start >= poolLimit) {
      if (!warnedTruncated.exchange(true)) {
        logf("{}: library {} has {} items, using the first {} for scheduling (raise PoolLimit to use more)", server,
             text::goQuote(libraryId), total, poolLimit);
      }
      return out;
    }
    const int64_t size = std::min(kMediaPageSize, poolLimit - start);
    auto page = fetch(start, size);
    if (!page) {
      if (!out.empty()) {
        return fail(Error(fmt::format("{} library {}: after {} items: {}", server, text::goQuote(libraryId),
                                      out.size(), page.error().text()),
                          page.error()));
      }
      return fail(Error(fmt::format("{} library {}: {}", server, text::goQuote(libraryId), page.error().text()),
                        page.error()));
    }
    if (page->total > 0) total = page->total;
    for (const auto& item : page->items) take(item, out);
    const auto n = static_cast<int64_t>(page->items.size());
    if (n < size || (total >= 0 && start + n >= total)) return out;
  }
}

}  // namespace tq::search
