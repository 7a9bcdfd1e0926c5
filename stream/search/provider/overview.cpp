/*
 * Asks the registered providers in parallel for their health or their current activity and writes
 * the merged answers as JSON. Both gatherers build one task per provider, hand the list to fanOut
 * with a deadline for each, and match outcomes to providers by index. Health travels through
 * shared slots, so a half-finished entry can still be shown; activity comes back only as an
 * outcome, so a late one is dropped. The provider list is gathered only for the owner.
 */
#include "search/provider/overview.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/core/task.h"
#include "search/access/owner.h"
#include "search/base/json_reply.h"

namespace tq::search {

void writeJson(json::JsonWriter& w, const providerView& v) {
  w.beginObject();
  w.field("id", v.ID);
  w.field("name", v.Name);
  w.field("domains", v.Domains);
  w.field("roles", v.Roles);
  w.field("capabilities", v.Capabilities);
  w.field("health", v.Health);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const providersOverview& v) {
  w.beginObject();
  w.field("domains", v.Domains);
  w.field("providers", v.Providers);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const activityView& v) {
  w.beginObject();
  w.field("items", v.Items);
  w.fieldOpt("failed", v.Failed);
  w.endObject();
}

namespace {

// One provider's entry while its task fills it. The task may outlive the
// overview (a provider that ignores its deadline), so the entry is shared
// and every access takes its lock.
struct viewSlot {
  std::mutex mu;
  providerView view;
  // Set together with view.Health under one lock; while it is false, the collector has to supply a
  // health of its own.
  bool healthSet = false;
};

Health degraded(std::string_view detail) { return Health{std::string(HealthDegraded), "", std::string(detail)}; }

}  // namespace

providersOverview providerOverview(const ContextPtr& ctx, const Registry& registry,
                                   std::chrono::nanoseconds perProvider) {
  const std::vector<ProviderPtr> providers = registry.All();
  std::vector<std::shared_ptr<viewSlot>> slots;
  std::vector<std::function<Result<bool>(const ContextPtr&)>> branches;
  slots.reserve(providers.size());
  branches.reserve(providers.size());
  for (const ProviderPtr& p : providers) {
    auto slot = std::make_shared<viewSlot>();
    slots.push_back(slot);
    // The task holds its own references to the slot and the provider and uses no locals of
    // providerOverview, so it can finish after that function has returned.
    branches.push_back([slot, p](const ContextPtr& branchCtx) -> Result<bool> {
      // Identity first, field by field, so a crash later keeps what was read.
      auto set = [&](auto member, auto value) {
        // The getter has already run when this lock is taken, as its result is the argument. A
        // provider that hangs there does not hold the mutex against the collector.
        std::lock_guard lock(slot->mu);
        slot->view.*member = std::move(value);
      };
      try {
        set(&providerView::ID, p->ID());
        set(&providerView::Name, p->Name());
        set(&providerView::Domains, p->Domains());
        set(&providerView::Roles, p->Roles());
        set(&providerView::Capabilities, p->Capabilities());
        Health h = p->Health(branchCtx);
        std::lock_guard lock(slot->mu);
        slot->view.Health = std::move(h);
        slot->healthSet = true;
      } catch (...) {
        std::lock_guard lock(slot->mu);
        slot->view.Health = degraded(kHealthCrashed);
        slot->healthSet = true;
      }
      return true;
    });
  }
  std::vector<Result<bool>> outcomes = fanOut<bool>(ctx, branches, perProvider);

  providersOverview out;
  out.Providers.reserve(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    std::lock_guard lock(slots[i]->mu);
    // Copied, not moved, because a late task may still write to the slot. A health that arrived
    // after the deadline but before this read counts as answered.
    providerView view = slots[i]->view;
    if (!slots[i]->healthSet) {
      // Gone past its deadline: name it as far as it got.
      view.Health = degraded(outcomes[i] || outcomes[i].error().is(kDeadlineExceeded) ? kHealthNoAnswer
                                                                                     : kHealthCrashed);
      // The sort below goes by ID, so an entry whose task had not stored one yet takes it from the
      // provider at the same index.
      if (view.ID.empty()) view.ID = providers[i]->ID();
    }
    out.Providers.push_back(std::move(view));
  }
  std::stable_sort(out.Providers.begin(), out.Providers.end(),
                   [](const providerView& a, const providerView& b) { return a.ID < b.ID; });
  out.Domains = registry.Domains();
  return out;
}

activityView activityOverview(const ContextPtr& ctx, const Registry& registry, std::chrono::nanoseconds perProvider) {
  std::vector<std::string> ids;
  std::vector<std::function<Result<std::vector<ActivityItem>>(const ContextPtr&)>> branches;
  for (const ProviderPtr& p : registry.All()) {
    if (dynamic_cast<ActivityProvider*>(p.get()) == nullptr) continue;  // not asked, not reported
    // Pushed together with the branch, so ids[i] names the provider of outcomes[i]; skipped
    // providers take no index.
    ids.push_back(p->ID());
    branches.push_back([p](const ContextPtr& branchCtx) {
      return dynamic_cast<ActivityProvider&>(*p).Activity(branchCtx);
    });
  }
  auto outcomes = fanOut<std::vector<ActivityItem>>(ctx, branches, perProvider);

  activityView out;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i]) {
      out.Failed.push_back(ids[i]);
      continue;
    }
    for (ActivityItem& item : *outcomes[i]) {
      // A progress that is not a number cannot be sorted or written; it is
      // a provider's slip, not a reason to fail the whole answer.
      if (!std::isfinite(item.Progress)) item.Progress = 0;
      out.Items.push_back(std::move(item));
    }
  }
  // Needs the finite values set above: a NaN compares false with everything and would break the
  // ordering the sort relies on. Items with equal progress stay in the order they were appended.
  std::stable_sort(out.Items.begin(), out.Items.end(),
                   [](const ActivityItem& a, const ActivityItem& b) { return a.Progress > b.Progress; });
  std::sort(out.Failed.begin(), out.Failed.end());
  return out;
}

void handleProviders(const Registry& registry, const authConfig& auth, http::ResponseWriter& w, http::Request& r) {
  if (!isOwner(auth, r)) {
    writeJSON(w, 200, providersOverview{});
    return;
  }
  providersOverview overview = providerOverview(r.ctx, registry);
  // The reply depends on who asks, so it goes through the wrapper that replaces the public cache
  // header.
  privateWriter pw(w);
  writeJSON(pw, 200, overview);
}

void handleActivity(const Registry& registry, http::ResponseWriter& w, http::Request& r, const std::string& /*user*/) {
  writeJSON(w, 200, activityOverview(r.ctx, registry));
}

}  // namespace tq::search
