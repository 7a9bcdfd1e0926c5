// The fan-out shape of the owner routes that ask many providers at once: one
// task per provider that offers a capability, each with its own deadline, a
// failing, crashing or late provider counted as that provider's failure; the
// merge of item lists; and the ranking of library states by which the status
// routes keep the best answer. Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/task.h"
#include "search/provider/provider.h"

namespace tq::search {

// The ids of the asked providers and their outcomes, in the same order.
template <class T>
struct providerOutcomes {
  std::vector<std::string> ids;
  std::vector<Result<T>> outcomes;
};

// Asks every provider of the list that offers capability C (others are
// neither asked nor reported), all at once, in list order.
template <class C, class T>
providerOutcomes<T> askProviders(const ContextPtr& ctx, const std::vector<ProviderPtr>& providers,
                                 std::chrono::nanoseconds perProvider,
                                 const std::function<Result<T>(C&, const ContextPtr&)>& call) {
  providerOutcomes<T> out;
  std::vector<std::function<Result<T>(const ContextPtr&)>> branches;
  for (const ProviderPtr& p : providers) {
    C* capable = dynamic_cast<C*>(p.get());
    if (capable == nullptr) continue;
    out.ids.push_back(p->ID());
    // The branch holds the provider: it may outlive the request when the
    // provider ignores its deadline.
    branches.push_back([p, capable, call](const ContextPtr& branchCtx) { return call(*capable, branchCtx); });
  }
  out.outcomes = fanOut<T>(ctx, branches, perProvider);
  return out;
}

// Every answered list appended as a block, in provider order; the ids of the
// providers that failed, sorted. A failed answer contributes nothing else.
struct mergedItems {
  std::vector<MediaItem> items;
  std::vector<std::string> failed;
};
mergedItems mergeItemOutcomes(providerOutcomes<std::vector<MediaItem>>&& f);

// "available" 5, "importing" 4, "downloading" 3, "requested" 2, "missing" 1,
// any other word 0: a status answer replaces the merged state only when it
// ranks strictly higher.
int libraryStateRank(std::string_view state);

}  // namespace tq::search
