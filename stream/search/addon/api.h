// The owner's addon routes and the registry sync. One addonAPI per process
// (DefaultAddonAPI) holds the store, the client and the provider registry:
// /api/addons lists (with live health), installs and removes addons;
// /api/addons/remove, /enabled and /order change the store; the content
// routes (/search, /meta, /stream, /subtitles) read from the installed
// addons directly. After every change the enabled addons replace the addon
// providers of the registry, in the owner's order, behind every other
// provider. A store change and the sync that follows it run under one lock,
// so the registry always ends on the store's latest state.
//
// Handlers run concurrently; the store and the registry guard themselves.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/answer_builds.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/router.h"
#include "search/addon/client.h"
#include "search/addon/store.h"
#include "search/provider/provider.h"

namespace tq::search {

struct authConfig;

// How many addons the list's health checks and the addon search ask at a
// time: every installed one, since the store holds no more than this.
inline constexpr size_t kAddonsAtOnce = kMaxInstalledAddons;

// One installed addon as the routes show it.
struct addonView {
  std::string id;
  std::string name;
  std::string version;      // optional
  std::string description;  // optional
  std::string logo;         // optional
  std::string url;          // optional: the stored manifest URL, whole
  std::string safeUrl;
  bool configured = false;
  bool enabled = false;
  int64_t order = 0;
  int64_t addedAt = 0;  // optional
  std::vector<std::string> domains;
  std::vector<std::string> roles;
  std::vector<std::string> capabilities;
  std::vector<std::string> resources;
  int64_t catalogs = 0;
  bool searchable = false;
  std::vector<std::string> unsupportedTypes;  // optional
  bool adultContent = false;                  // optional
  bool p2p = false;                           // optional
  search::Health health;
};
void writeJson(json::JsonWriter& w, const addonView& v);

// The view of an entry at a position (its url and health left empty).
addonView viewOf(const installedAddon& entry, size_t position);

// The sentence an addon error shows the owner.
std::string addonUserMessage(const Error& err);

class addonAPI {
 public:
  // What the API needs of the registry: swapping the addon providers as a set.
  using replaceAddonsFn = std::function<void(std::vector<ProviderPtr>)>;

  // `builds`: the bound a large search answer is encoded under (null: none).
  addonAPI(addonStorePtr store, AddonClientPtr client, http::AnswerBuilds* builds = nullptr);

  // Points the API at the registry and enters the enabled addons.
  void attach(Registry& reg);
  void attach(replaceAddonsFn replace);
  // The enabled addons' providers replace the registry's addon providers.
  void syncRegistry();
  std::vector<ProviderPtr> addonProviders() const;
  std::vector<std::string> enabledDomains() const;

  addonStore& store() { return *store_; }
  const AddonClientPtr& client() const { return client_; }

  void handleAddons(http::ResponseWriter& w, http::Request& r, const std::string& user);
  void handleList(http::ResponseWriter& w, http::Request& r, const std::string& user);
  void handleAdd(http::ResponseWriter& w, http::Request& r, const std::string& user);
  void handleRemove(http::ResponseWriter& w, http::Request& r, const std::string& user);
  void handleEnabled(http::ResponseWriter& w, http::Request& r, const std::string& user);
  void handleOrder(http::ResponseWriter& w, http::Request& r, const std::string& user);

  void handleSearch(http::ResponseWriter& w, http::Request& r);
  void handleMeta(http::ResponseWriter& w, http::Request& r);
  void handleStream(http::ResponseWriter& w, http::Request& r, const std::string& user);
  void handleSubtitles(http::ResponseWriter& w, http::Request& r, const std::string& user);

 private:
  struct resolved;
  // The item reference and its installed addon, or nothing after answering.
  std::optional<resolved> resolve(http::ResponseWriter& w, http::Request& r);
  void syncLocked();

  const addonStorePtr store_;
  const AddonClientPtr client_;
  http::AnswerBuilds* const builds_;
  std::mutex changeMu_;  // one store change and its sync at a time
  replaceAddonsFn replace_;  // empty until attached
};

// The addon settings, read once at start-up.
struct addonOptions {
  // The installed addons' file; empty keeps them in memory only.
  std::string statePath;
  addonPolicy policy;
  http::AnswerBuilds* builds = nullptr;  // see addonAPI
};

// The process-wide API over the store at the state path and a client with
// the policy; built once by start-up, it lives as long as the process.
addonAPI& openAddonAPI(const addonOptions& options);

// Registers the eight addon routes on the router.
void registerAddonRoutes(http::Router& router, const authConfig& auth, addonAPI& api);
// Start-up: the process-wide API, pointed at the registry, then its routes.
void registerAddonRoutesWith(http::Router& router, const authConfig& auth, Registry& registry,
                             const addonOptions& options);

}  // namespace tq::search
