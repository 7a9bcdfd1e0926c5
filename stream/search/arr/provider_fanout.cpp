/*
 * Folds the outcomes of a provider fan-out into one item list and a sorted list of failed ids, and
 * gives library states a numeric order.
 */
#include "search/arr/provider_fanout.h"

#include <algorithm>

namespace tq::search {

mergedItems mergeItemOutcomes(providerOutcomes<std::vector<MediaItem>>&& f) {
  mergedItems out;
  for (size_t i = 0; i < f.outcomes.size(); ++i) {
    if (!f.outcomes[i]) {
      out.failed.push_back(f.ids[i]);
      continue;
    }
    for (MediaItem& item : *f.outcomes[i]) out.items.push_back(std::move(item));
  }
  // Failures were collected in provider order; sorting makes the list independent of it.
  std::sort(out.failed.begin(), out.failed.end());
  return out;
}

int libraryStateRank(std::string_view state) {
  if (state == StateAvailable) return 5;
  if (state == StateImporting) return 4;
  if (state == StateDownloading) return 3;
  if (state == StateRequested) return 2;
  if (state == StateMissing) return 1;
  return 0;
}

}  // namespace tq::search
