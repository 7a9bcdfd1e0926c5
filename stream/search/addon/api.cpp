/*
 * Serves the owner's addon routes: it decodes small JSON bodies, changes the addon store and
 * answers with views of what is installed. Changes that succeed follow one path: take changeMu_,
 * change the store, then syncLocked hands a fresh set of providers to the callback given to
 * attach. Until attach has run, store changes still work but reach no registry. Fetching a
 * manifest and checking health happen outside the lock, so a slow addon does not hold up other
 * changes. Refused store changes go through answerStoreError and skip the sync.
 */
#include "search/addon/api.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>

#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/text/strings.h"
#include "search/access/owner.h"
#include "search/addon/addon_provider.h"
#include "search/addon/mapping.h"
#include "search/base/json_reply.h"

namespace tq::search {

namespace {

using namespace std::chrono_literals;

// Bounds the install, remove and enable bodies, which carry an address or an id; the order route
// takes a list of ids and reads up to kMaxBodyBytes instead.
constexpr size_t kSmallBodyBytes = 8192;
constexpr auto kListHealthTimeout = 6s;
constexpr auto kInstallTimeout = 10s;

// The first JSON value of a body read through `limit`; a longer body fails.
template <class T>
Status readSmallBody(http::Request& r, size_t limit, T& out) {
  if (!r.body) return failf("no body");
  // Asks for one byte more than allowed so the check below can tell a body of exactly 8192 bytes,
  // which passes, from one of 8193, which fails.
  auto body = r.readBody(limit + 1);
  if (!body) return fail(body.error());
  if (body->size() > limit) return failf("body too long");
  return json::decodeFirst(*body, out, json::budgetFor(limit));
}

struct urlBody {
  std::string url;
};
Status readJson(const json::Node& v, urlBody& b) { return json::ObjectReader(v).field("url", b.url).done(); }

struct idBody {
  std::string id;
};
Status readJson(const json::Node& v, idBody& b) { return json::ObjectReader(v).field("id", b.id).done(); }

struct enabledBody {
  std::string id;
  // Optional so that a missing value can be refused rather than read as false, which would turn
  // the addon off.
  std::optional<bool> enabled;
};
Status readJson(const json::Node& v, enabledBody& b) {
  return json::ObjectReader(v).field("id", b.id).field("enabled", b.enabled).done();
}

struct orderBody {
  std::vector<std::string> ids;
};
Status readJson(const json::Node& v, orderBody& b) { return json::ObjectReader(v).field("ids", b.ids).done(); }

struct addonList {
  std::vector<addonView> addons;
  std::vector<std::string> domains;
};
void writeJson(json::JsonWriter& w, const addonList& l) {
  w.beginObject();
  w.field("addons", l.addons);
  w.field("domains", l.domains);
  w.key("limits");
  w.beginObject();
  w.field("maxInstalled", static_cast<int64_t>(kMaxInstalledAddons));
  w.field("manifestMaxBytes", static_cast<int64_t>(kAddonManifestMaxBytes));
  // count() drops the unit, so the field's name holds only while the constant is kept in seconds.
  w.field("manifestTimeoutSec", static_cast<int64_t>(kAddonManifestTimeout.count()));
  w.field("responseMaxBytes", static_cast<int64_t>(kAddonResponseMaxBytes));
  w.endObject();
  w.endObject();
}

struct addedAnswer {
  addonView addon;
};
void writeJson(json::JsonWriter& w, const addedAnswer& a) {
  w.beginObject();
  w.field("addon", a.addon);
  w.endObject();
}

struct enabledAnswer {
  std::string id;
  bool enabled;
};
void writeJson(json::JsonWriter& w, const enabledAnswer& a) {
  w.beginObject();
  w.field("enabled", a.enabled);
  w.field("id", a.id);
  w.endObject();
}

// A store change that could not be written was undone; the owner should know.
constexpr std::string_view kNotSaved = "The addon list could not be saved, so nothing was changed.";

// A full store is the owner's to solve, so its own text is shown with 409. Other store errors go
// to the log in detail, and the owner gets only the fixed sentence with 500.
void answerStoreError(http::ResponseWriter& w, const Error& err) {
  if (err.is(kAddonStoreFull)) {
    writeJSONError(w, 409, err.text());
    return;
  }
  logf("addon store: {}", err.text());
  writeJSONError(w, 500, kNotSaved);
}

// Builds a new provider on each call, both for the registry's set and for a single health check;
// all of them share the one client.
std::shared_ptr<addonProvider> providerOf(const AddonClientPtr& client, const installedAddon& entry) {
  return std::make_shared<addonProvider>(client, entry.url, entry.manifest);
}

}  // namespace

void writeJson(json::JsonWriter& w, const addonView& v) {
  w.beginObject();
  w.field("id", v.id);
  w.field("name", v.name);
  w.fieldOpt("version", v.version);
  w.fieldOpt("description", v.description);
  w.fieldOpt("logo", v.logo);
  w.fieldOpt("url", v.url);
  w.field("safeUrl", v.safeUrl);
  w.field("configured", v.configured);
  w.field("enabled", v.enabled);
  w.field("order", v.order);
  w.fieldOpt("addedAt", v.addedAt);
  w.field("domains", v.domains);
  w.field("roles", v.roles);
  w.field("capabilities", v.capabilities);
  w.field("resources", v.resources);
  w.field("catalogs", v.catalogs);
  w.field("searchable", v.searchable);
  w.fieldOpt("unsupportedTypes", v.unsupportedTypes);
  w.fieldOpt("adultContent", v.adultContent);
  w.fieldOpt("p2p", v.p2p);
  w.field("health", v.health);
  w.endObject();
}

// The entry must have a manifest, since it is dereferenced unchecked. The position in the store's
// list becomes the view's order, so callers must count from the same list they took the entry
// from.
addonView viewOf(const installedAddon& entry, size_t position) {
  const AddonManifest& m = *entry.manifest;
  addonView v;
  v.id = entry.addonId;
  v.name = m.name;
  v.version = m.version;
  v.description = m.description;
  v.logo = m.logo;
  // Only the redacted address is filled in here; a caller that may show the whole one sets url
  // itself.
  v.safeUrl = redactAddonURL(entry.url);
  v.configured = addonIsConfigured(entry.url);
  v.enabled = entry.enabled;
  v.order = static_cast<int64_t>(position);
  v.addedAt = entry.addedAt;
  v.domains = addonDomains(m);
  v.roles = addonRoles(m);
  v.capabilities = addonCapabilities(m);
  for (const auto& r : m.resources) {
    if (!r.name.empty()) v.resources.push_back(r.name);
  }
  // Sorted so that the answer does not depend on the order in which the manifest names its
  // resources.
  std::sort(v.resources.begin(), v.resources.end());
  v.catalogs = static_cast<int64_t>(m.catalogs.size());
  // One catalog that supports the search extra is enough to make the whole addon searchable.
  v.searchable = std::any_of(m.catalogs.begin(), m.catalogs.end(),
                             [](const AddonCatalog& c) { return c.supportsExtra("search"); });
  v.unsupportedTypes = unmappedTypes(m);
  v.adultContent = m.behaviorHints.adult;
  v.p2p = m.behaviorHints.p2p;
  return v;
}

// Tries the most specific cause first: an address error brings its own sentence, then an HTTP
// status is explained, then an invalid manifest, then a general sentence. A 404 is told as a
// missing manifest, while a 500 becomes "That address answered 500."
std::string addonUserMessage(const Error& err) {
  if (const Error* sentence = findAddonURLError(err)) return sentence->text();
  if (const int status = addonHTTPStatus(err); status != 0) {
    if (status == 401 || status == 403) {
      return "That addon refused the request. If it needs configuring, install it from its own site first and paste "
             "the configured link.";
    }
    if (status == 404) return "There is no addon manifest at that address. Check the URL ends in /manifest.json.";
    return fmt::format("That address answered {}.", status);
  }
  if (err.is(ErrAddonInvalid)) return "That address answered, but not with an addon manifest.";
  return "Could not add that addon.";
}

addonAPI::addonAPI(addonStorePtr store, AddonClientPtr client, http::AnswerBuilds* builds)
    : store_(std::move(store)), client_(std::move(client)), builds_(builds) {}

// The callback keeps a reference to the registry, so the registry must outlive this API.
void addonAPI::attach(Registry& reg) {
  attach([&reg](std::vector<ProviderPtr> providers) { reg.ReplaceAddons(std::move(providers)); });
}

// Syncs at once, so addons already in the store enter the registry without waiting for a change.
// The callback runs with changeMu_ held and must not call attach, syncRegistry or a changing
// handler, which would wait for the same mutex.
void addonAPI::attach(replaceAddonsFn replace) {
  std::lock_guard<std::mutex> lock(changeMu_);
  replace_ = std::move(replace);
  syncLocked();
}

// Keeps the store's order, which is the order the registry receives. With c, b, a stored and b
// turned off, the result is c, a.
std::vector<ProviderPtr> addonAPI::addonProviders() const {
  std::vector<ProviderPtr> out;
  for (const auto& entry : store_->List()) {
    if (entry.enabled && entry.manifest) out.push_back(providerOf(client_, entry));
  }
  return out;
}

// The caller must hold changeMu_ from before its store change until this returns; otherwise an
// older list could be entered after a newer one.
void addonAPI::syncLocked() {
  if (replace_) replace_(addonProviders());
}

void addonAPI::syncRegistry() {
  std::lock_guard<std::mutex> lock(changeMu_);
  syncLocked();
}

// The set removes duplicates and sorts, so two addons serving the same domain add it once.
std::vector<std::string> addonAPI::enabledDomains() const {
  std::set<std::string> all;
  for (const auto& entry : store_->List()) {
    if (!entry.enabled || !entry.manifest) continue;
    for (auto& d : addonDomains(*entry.manifest)) all.insert(std::move(d));
  }
  return {all.begin(), all.end()};
}

void addonAPI::handleAddons(http::ResponseWriter& w, http::Request& r, const std::string& user) {
  if (r.method == "GET") return handleList(w, r, user);
  if (r.method == "POST") return handleAdd(w, r, user);
  if (r.method == "DELETE") return handleRemove(w, r, user);
  writeJSONError(w, 405, "use GET, POST or DELETE");
}

void addonAPI::handleList(http::ResponseWriter& w, http::Request& r, const std::string&) {
  // One snapshot serves the whole answer, so an index means the same addon in entries and in views
  // while other requests change the store.
  const std::vector<installedAddon> entries = store_->List();
  std::vector<addonView> views;
  views.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    views.push_back(viewOf(entries[i], i));
    views.back().url = entries[i].url;
  }
  // Holds indexes into entries, not positions in the work list. With addons 0 and 2 on and 1 off
  // it is {0, 2}, so the second check, k = 1, fills view 2.
  std::vector<size_t> checked;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].enabled) {
      checked.push_back(i);
    } else {
      // An addon that is off is not contacted; its health is settled here.
      views[i].health = {std::string(HealthNotConfigured), "", "Turned off."};
    }
  }
  // Each check writes only its own view; all have ended before the answer.
  forEachBounded("addon list", checked.size(), kAddonsAtOnce, [&](size_t k) {
    const size_t i = checked[k];
    try {
      // The timeout starts when this check does, and each addon has its own, so one slow addon
      // does not use up another's time.
      ContextPtr ctx = Context::withTimeout(r.ctx, kListHealthTimeout);
      views[i].health = providerOf(client_, entries[i])->Health(ctx);
    } catch (...) {
      // An exception stays with the addon that caused it, and the other views keep their results.
      views[i].health = {std::string(HealthDegraded), "", "Checking this addon failed unexpectedly."};
    }
  });
  writeJSON(w, 200, addonList{std::move(views), enabledDomains()});
}

// Fetches the manifest before taking the lock, because the fetch may last up to kInstallTimeout
// and would block other changes meanwhile. Only the store change, the sync and the look-up run
// under changeMu_.
void addonAPI::handleAdd(http::ResponseWriter& w, http::Request& r, const std::string&) {
  if (r.method != "POST") return writeJSONError(w, 405, "use POST");
  urlBody body;
  if (!readSmallBody(r, kSmallBodyBytes, body)) return writeJSONError(w, 400, "Send a JSON body with a url.");
  const std::string address(text::trimSpace(body.url));
  if (address.empty()) return writeJSONError(w, 400, "No address given.");

  ContextPtr ctx = Context::withTimeout(r.ctx, kInstallTimeout);
  auto manifest = client_->FetchManifest(ctx, address);
  if (!manifest) {
    const Error& err = manifest.error();
    logf("addon install refused for {}: {}", redactAddonURL(address), err.text());
    // Tells whose side the failure is on: 400 for a bad address, 422 for an answer that is no
    // manifest, 502 when the addon's server answered with an error status. A 404 from that server
    // thus reaches the owner as 502. Anything else stays 400.
    int status = 400;
    if (findAddonURLError(err) != nullptr) {
      status = 400;
    } else if (err.is(ErrAddonInvalid)) {
      status = 422;
    } else if (addonHTTPStatus(err) != 0) {
      status = 502;
    }
    return writeJSONError(w, status, addonUserMessage(err));
  }

  installedAddon entry;
  // Stores one form of the address, whether or not the owner's link ended in /manifest.json.
  entry.url = addonBase(address) + "/manifest.json";
  entry.addonId = manifest->id;
  entry.enabled = true;
  entry.addedAt = static_cast<int64_t>(std::time(nullptr));
  // Both values are copied out before the manifest is moved into the shared pointer below.
  const std::vector<std::string> unmapped = unmappedTypes(*manifest);
  const std::string version = manifest->version;
  entry.manifest = std::make_shared<const AddonManifest>(std::move(*manifest));

  // The view is built from what the store kept, not from the new entry: a reinstalled addon keeps
  // its earlier position and time.
  std::optional<installedAddon> stored;
  size_t position = 0;
  {
    std::lock_guard<std::mutex> lock(changeMu_);
    if (auto st = store_->Add(entry); !st) return answerStoreError(w, st.error());
    syncLocked();
    const auto entries = store_->List();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].addonId == entry.addonId) {
        stored = entries[i];
        position = i;
        break;
      }
    }
  }
  if (!stored) stored = entry;  // removed again at once by another request
  addonView view = viewOf(*stored, position);
  view.url = stored->url;
  // The fetch just made stands in for a health check, so no second request is sent. Unsupported
  // types do not stop the install, they only mark it degraded.
  if (unmapped.empty()) {
    view.health = {std::string(HealthHealthy), version, ""};
  } else {
    view.health = {std::string(HealthDegraded), version,
                   "Installed, but these content types are not supported here: " + text::join(unmapped, ", ") + "."};
  }
  writeJSON(w, 200, addedAnswer{std::move(view)});
}

// The id in the query wins; the body is read only when the query has none.
void addonAPI::handleRemove(http::ResponseWriter& w, http::Request& r, const std::string&) {
  if (r.method != "POST" && r.method != "DELETE") return writeJSONError(w, 405, "use POST or DELETE");
  std::string id(text::trimSpace(r.queryValue("id")));
  if (id.empty()) {
    idBody body;
    // A missing or unreadable body is no error of its own: the id stays empty and the next check
    // answers.
    if (readSmallBody(r, kSmallBodyBytes, body)) id = std::string(text::trimSpace(body.id));
  }
  if (id.empty()) return writeJSONError(w, 400, "No addon id given.");
  std::lock_guard<std::mutex> lock(changeMu_);
  auto removed = store_->Remove(id);
  if (!removed) return answerStoreError(w, removed.error());
  // Three outcomes: an error means the store failed, false means the id is unknown, and true alone
  // leads to a sync.
  if (!*removed) return writeJSONError(w, 404, "No such addon.");
  syncLocked();
  writeJSON(w, 200, std::map<std::string, std::string>{{"removed", id}});
}

void addonAPI::handleEnabled(http::ResponseWriter& w, http::Request& r, const std::string&) {
  if (r.method != "POST") return writeJSONError(w, 405, "use POST");
  enabledBody body;
  if (!readSmallBody(r, kSmallBodyBytes, body)) return writeJSONError(w, 400, "Send a JSON body with an id and enabled.");
  if (text::trimSpace(body.id).empty() || !body.enabled) return writeJSONError(w, 400, "Send both id and enabled.");
  std::lock_guard<std::mutex> lock(changeMu_);
  auto found = store_->SetEnabled(body.id, *body.enabled);
  if (!found) return answerStoreError(w, found.error());
  if (!*found) return writeJSONError(w, 404, "No such addon.");
  syncLocked();
  writeJSON(w, 200, enabledAnswer{body.id, *body.enabled});
}

void addonAPI::handleOrder(http::ResponseWriter& w, http::Request& r, const std::string&) {
  if (r.method != "POST") return writeJSONError(w, 405, "use POST");
  orderBody body;
  if (!readSmallBody(r, kMaxBodyBytes, body)) return writeJSONError(w, 400, "Send a JSON body with ids.");
  std::vector<std::string> order;
  {
    std::lock_guard<std::mutex> lock(changeMu_);
    if (auto st = store_->Reorder(body.ids); !st) return answerStoreError(w, st.error());
    syncLocked();
    // Read back under the same lock, so the answer is the order this change produced. It lists
    // every stored addon, not just the ids sent.
    for (const auto& entry : store_->List()) order.push_back(entry.addonId);
  }
  writeJSON(w, 200, std::map<std::string, std::vector<std::string>>{{"order", order}});
}

// An error from opening the store is logged and start-up goes on with the store that came with it.
addonAPI& openAddonAPI(const addonOptions& options) {
  auto [store, err] = addonStore::open(options.statePath);
  if (err) logf("addons: {}", err->text());
  if (options.statePath.empty()) logf("ADDON_STATE_PATH not set; installed addons are in-memory only");
  // Lives as long as the process: providers in the registry use its client.
  return *new addonAPI(std::move(store), NewAddonClient(options.policy), options.builds);
}

// Two adapters turn member functions into route handlers behind the owner check: one passes the
// user on, the other suits handlers that take none. The routes keep a reference to the API, which
// must outlive the router.
void registerAddonRoutes(http::Router& router, const authConfig& auth, addonAPI& api) {
  auto user = [&api, &auth](void (addonAPI::*h)(http::ResponseWriter&, http::Request&, const std::string&)) {
    return requireOwnerUser(auth, [&api, h](http::ResponseWriter& w, http::Request& r, const std::string& u) {
      (api.*h)(w, r, u);
    });
  };
  auto owner = [&api, &auth](void (addonAPI::*h)(http::ResponseWriter&, http::Request&)) {
    return requireOwner(auth, [&api, h](http::ResponseWriter& w, http::Request& r) { (api.*h)(w, r); });
  };
  router.handle("/api/addons", user(&addonAPI::handleAddons));
  router.handle("/api/addons/remove", user(&addonAPI::handleRemove));
  router.handle("/api/addons/enabled", user(&addonAPI::handleEnabled));
  router.handle("/api/addons/order", user(&addonAPI::handleOrder));
  router.handle("/api/addons/search", owner(&addonAPI::handleSearch));
  router.handle("/api/addons/meta", owner(&addonAPI::handleMeta));
  router.handle("/api/addons/stream", user(&addonAPI::handleStream));
  router.handle("/api/addons/subtitles", user(&addonAPI::handleSubtitles));
}

void registerAddonRoutesWith(http::Router& router, const authConfig& auth, Registry& registry,
                             const addonOptions& options) {
  addonAPI& api = openAddonAPI(options);
  // Attached before the routes exist, so the first request already finds the installed addons in
  // the registry.
  api.attach(registry);
  registerAddonRoutes(router, auth, api);
}

}  // namespace tq::search
