// The two owner views over the provider registry: /api/providers lists every
// registered provider with its live health, /api/activity gathers the
// downloads and requests in progress from every provider that offers them.
// Both ask all providers at once, each with its own deadline, and turn a
// provider that fails, crashes or does not answer into a reported failure
// instead of a failed answer.
//
// Thread-safety: each call runs its own tasks and touches only its own
// results; the registry is read once per call and providers guard themselves.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/writer.h"
#include "search/access/auth.h"
#include "search/provider/provider.h"

namespace tq::search {

// How long each provider gets to answer an overview.
inline constexpr std::chrono::seconds kOverviewDeadline{6};

// The health detail of a provider whose check threw, and of one that did not
// come back within its deadline (the answer does not wait for it).
inline constexpr std::string_view kHealthCrashed = "this provider's health check failed unexpectedly";
inline constexpr std::string_view kHealthNoAnswer = "this provider's health check did not answer in time";

// One entry of the provider overview: the provider's own answers, unchanged.
struct providerView {
  std::string ID;
  std::string Name;
  std::vector<std::string> Domains;
  std::vector<std::string> Roles;
  std::vector<std::string> Capabilities;
  search::Health Health;
};

// The provider overview: {"domains": [...], "providers": [...]}.
struct providersOverview {
  std::vector<std::string> Domains;
  std::vector<providerView> Providers;
};

// The activity answer: items always present, failed only when not empty.
struct activityView {
  std::vector<ActivityItem> Items;
  std::vector<std::string> Failed;
};

void writeJson(json::JsonWriter& w, const providerView& v);
void writeJson(json::JsonWriter& w, const providersOverview& v);
void writeJson(json::JsonWriter& w, const activityView& v);

// Every registered provider with its health, sorted by ID; the domains are
// the registry's. Each provider gets `perProvider` from ctx.
providersOverview providerOverview(const ContextPtr& ctx, const Registry& registry,
                                   std::chrono::nanoseconds perProvider = kOverviewDeadline);

// The activity of every ActivityProvider, highest progress first (stable),
// with the ids of providers that failed, sorted.
activityView activityOverview(const ContextPtr& ctx, const Registry& registry,
                              std::chrono::nanoseconds perProvider = kOverviewDeadline);

// /api/providers, any method: the owner gets the overview through the private
// writer; everyone else {"domains":[],"providers":[]} with the public cache
// header. Always 200.
void handleProviders(const Registry& registry, const authConfig& auth, http::ResponseWriter& w, http::Request& r);

// /api/activity, behind requireOwnerUser (the user name is not used). Always 200.
void handleActivity(const Registry& registry, http::ResponseWriter& w, http::Request& r, const std::string& user);

}  // namespace tq::search
