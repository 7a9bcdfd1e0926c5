// The provider model: everything the owner runs beside this service (media
// managers, game managers, media servers, addons, the linear engine) is a
// Provider that says who it is, which media domains it covers, what it does
// (roles), which optional operations it offers (capabilities) and how healthy
// it is. Optional operations are separate interfaces (Searcher,
// LibraryProvider, Requester, ActivityProvider) that callers test for with
// dynamic_cast. The Registry is the one ordered list of providers of the
// process; it refuses providers whose domains or roles are not words of the
// media vocabulary.
//
// Registry is safe for concurrent use: lookups take a shared lock, Add and
// ReplaceAddons the exclusive one. Provider implementations must be safe to
// call from several request handlers at once; each guards its own state.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/json/writer.h"

namespace tq::search {

// A provider's health state: one of the vocabulary's health words.
using HealthState = std::string;
inline constexpr std::string_view HealthHealthy = "healthy";
inline constexpr std::string_view HealthNotConfigured = "not_configured";
inline constexpr std::string_view HealthUnreachable = "unreachable";
inline constexpr std::string_view HealthAuthFailed = "auth_failed";
inline constexpr std::string_view HealthIncompatible = "incompatible";
inline constexpr std::string_view HealthDegraded = "degraded";

// What the household has of an item.
using LibraryState = std::string;
inline constexpr std::string_view StateMissing = "missing";
inline constexpr std::string_view StateRequested = "requested";
inline constexpr std::string_view StateDownloading = "downloading";
inline constexpr std::string_view StateImporting = "importing";
inline constexpr std::string_view StateAvailable = "available";
inline constexpr std::string_view StateUnknown = "unknown";

// One item as a provider sees it.
struct MediaItem {
  std::string CanonicalID;  // the work's canonical id, in the issuing provider's scheme
  std::string Domain;       // domain id
  std::string Type;         // item type word of the vocabulary
  std::string Title;
  std::string Subtitle;  // optional
  int Year = 0;          // optional
  std::string Overview;  // optional
  std::string Artwork;   // optional: image address
  std::string ProviderID;
  std::string ProviderItemID;  // optional: the item's id inside that provider
  LibraryState State;          // optional
  int Season = 0;              // optional
  int Episode = 0;             // optional
};

struct Health {
  HealthState State;
  std::string Version;  // optional: the provider's software version
  std::string Detail;   // optional: one sentence naming the provider and the fix
};

// One download or request in progress.
struct ActivityItem {
  std::string CanonicalID;
  std::string Title;
  std::string Domain;
  std::string ProviderID;
  std::string Stage;      // "queued", "downloading", "importing", "paused", "failed", ...
  double Progress = 0;    // optional: 0 to 1
  std::string Detail;     // optional
};

struct RequestOptions {
  int Season = 0;        // optional
  int Episode = 0;       // optional
  bool Monitor = false;  // optional
};

struct RequestResult {
  bool Accepted = false;
  std::string Detail;  // optional
};

void writeJson(json::JsonWriter& w, const MediaItem& item);
// The members of a MediaItem without the braces, for records that extend it.
void writeMediaItemMembers(json::JsonWriter& w, const MediaItem& item);
// About the bytes the items hold: each item and its texts. What an answer
// that lists them is estimated at.
size_t mediaItemsBytes(const std::vector<MediaItem>& items);
void writeJson(json::JsonWriter& w, const Health& health);
void writeJson(json::JsonWriter& w, const ActivityItem& item);
void writeJson(json::JsonWriter& w, const RequestOptions& options);
void writeJson(json::JsonWriter& w, const RequestResult& result);

// The interface every provider implements. ID() must be cheap and must not
// call back into the registry (Add calls it under the registry's lock).
class Provider {
 public:
  virtual ~Provider() = default;

  // Capability words of the vocabulary that this provider implements.
  virtual std::vector<std::string> Capabilities() const = 0;
  // Domain ids it covers; each must be canonical.
  virtual std::vector<std::string> Domains() const = 0;
  // Current health, asked live within the context's deadline.
  virtual search::Health Health(const ContextPtr& ctx) = 0;
  // Stable identifier, unique in the registry.
  virtual std::string ID() const = 0;
  // Display name.
  virtual std::string Name() const = 0;
  // Role ids of the vocabulary.
  virtual std::vector<std::string> Roles() const = 0;
};

using ProviderPtr = std::shared_ptr<Provider>;

class Searcher {
 public:
  virtual ~Searcher() = default;
  virtual Result<std::vector<MediaItem>> Search(const ContextPtr& ctx, std::string_view query,
                                                std::string_view domain) = 0;
};

class LibraryProvider {
 public:
  virtual ~LibraryProvider() = default;
  virtual Result<std::vector<MediaItem>> Library(const ContextPtr& ctx, std::string_view domain) = 0;
  virtual Result<LibraryState> LibraryStatus(const ContextPtr& ctx, std::string_view canonicalId) = 0;
};

class Requester {
 public:
  virtual ~Requester() = default;
  virtual Result<RequestResult> Request(const ContextPtr& ctx, const MediaItem& item,
                                        const RequestOptions& options) = 0;
};

class ActivityProvider {
 public:
  virtual ~ActivityProvider() = default;
  virtual Result<std::vector<ActivityItem>> Activity(const ContextPtr& ctx) = 0;
};

// The ordered list of registered providers. Providers are never removed,
// except the addon providers (IDs beginning "addon:"), which ReplaceAddons
// swaps as a set.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers the provider at the end. Refused, in this order of checks:
  // an empty ID, a domain word that is not exactly its canonical domain, a
  // role that is not exactly a role id of the vocabulary, an ID already
  // registered. Capabilities are not checked.
  Status Add(ProviderPtr provider);

  // A copy of the registered list, in registration order; callers iterate
  // and call providers without holding the registry's lock.
  std::vector<ProviderPtr> All() const;

  // The providers, in registration order, that have `role` (ignoring letter
  // case; empty means any) and cover `domain` (any media word; empty or not
  // a media kind means any domain).
  std::vector<ProviderPtr> For(std::string_view domain, std::string_view role) const;

  // The sorted union of the domain words of all registered providers.
  std::vector<std::string> Domains() const;

  // Drops every provider whose ID begins "addon:", then appends the given
  // providers in order, skipping one with an empty or already appended ID
  // or that claims a domain that is not canonical. Roles are not checked.
  void ReplaceAddons(std::vector<ProviderPtr> addons);

 private:
  mutable std::shared_mutex mu_;
  std::vector<ProviderPtr> providers_;
};

}  // namespace tq::search
