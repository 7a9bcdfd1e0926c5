// The content routes of the addon API: a search across every enabled addon
// that can search, and one item's meta record, streams and subtitles, read
// from its addon directly.
#include <algorithm>
#include <map>
#include <mutex>

#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/text/strings.h"
#include "search/addon/addon_provider.h"
#include "search/addon/api.h"
#include "search/addon/mapping.h"
#include "search/base/json_reply.h"
#include "search/base/schema.h"

namespace tq::search {

namespace {

using namespace std::chrono_literals;

// Each call to an addon gets this long. The search route starts the time separately for each
// addon, so it limits one addon's turn rather than the whole request.
constexpr auto kContentTimeout = 15s;

struct addonFail {
  std::string id, name, detail;
};
void writeJson(json::JsonWriter& w, const addonFail& f) {
  w.beginObject();
  w.field("id", f.id);
  w.field("name", f.name);
  w.field("detail", f.detail);
  w.endObject();
}

// A search can succeed in part: the addons that answered fill items, the others are named in
// failed, and the reply is still a 200.
struct addonSearchResult {
  std::vector<MediaItem> items;
  std::vector<addonFail> failed;
};
void writeJson(json::JsonWriter& w, const addonSearchResult& r) {
  w.beginObject();
  w.field("items", r.items);
  w.fieldOpt("failed", r.failed);
  w.endObject();
}

struct metaAnswer {
  MediaItem item;
  AddonMeta meta;
};
void writeJson(json::JsonWriter& w, const metaAnswer& a) {
  w.beginObject();
  w.field("item", a.item);
  w.field("meta", a.meta);
  w.endObject();
}

// p2p is copied from the addon's manifest, so it describes the addon as a whole and not one stream
// in the list.
struct streamAnswer {
  std::vector<AddonStream> streams;
  bool p2p = false;
};
void writeJson(json::JsonWriter& w, const streamAnswer& a) {
  w.beginObject();
  w.field("streams", a.streams);
  w.field("p2p", a.p2p);
  w.endObject();
}

struct subtitlesAnswer {
  std::vector<AddonSubtitle> subtitles;
};
void writeJson(json::JsonWriter& w, const subtitlesAnswer& a) {
  w.beginObject();
  w.field("subtitles", a.subtitles);
  w.endObject();
}

std::string trimmedQuery(const http::Request& r, std::string_view key) {
  return std::string(text::trimSpace(r.queryValue(key)));
}

// An answer whose list ran past its cap: answered with the first `cap`.
void logNotRead(const installedAddon& addon, std::string_view list, size_t notRead, size_t cap) {
  // The manifest is dereferenced below without a check, so a caller must pass an addon whose
  // manifest is set, as resolve makes sure of.
  if (notRead == 0) return;
  logf("addon {} ({}): {} {} past the first {} of its answer were not read", addon.manifest->name, addon.addonId,
       notRead, list, cap);
}

}  // namespace

// What the item routes need before they can call the client. resolve hands one out only for an
// enabled addon with a manifest, which is why the handlers use addon.manifest without testing it.
struct addonAPI::resolved {
  addonRef ref;
  installedAddon addon;
};

// On failure the error reply has already been written, so a caller that gets nullopt must return
// without writing to w again. The checks run from the request to the store: a blank or malformed
// id is a 400, an unknown addon a 404, one that is turned off a 409.
std::optional<addonAPI::resolved> addonAPI::resolve(http::ResponseWriter& w, http::Request& r) {
  const std::string id = trimmedQuery(r, "id");
  if (id.empty()) {
    writeJSONError(w, 400, "No id given.");
    return std::nullopt;
  }
  auto ref = parseAddonRef(id);
  if (!ref) {
    writeJSONError(w, 400, "That is not an addon item id.");
    return std::nullopt;
  }
  auto addon = store_->Get(ref->AddonID);
  if (!addon || !addon->manifest) {
    writeJSONError(w, 404, "That addon is not installed here.");
    return std::nullopt;
  }
  if (!addon->enabled) {
    writeJSONError(w, 409, "That addon is turned off.");
    return std::nullopt;
  }
  return resolved{std::move(*ref), std::move(*addon)};
}

// Asks the chosen addons in parallel, collects items and failures under one mutex, then sorts both
// lists so that the reply does not depend on which addon finished first.
void addonAPI::handleSearch(http::ResponseWriter& w, http::Request& r) {
  const std::string query = trimmedQuery(r, "q");
  if (query.empty()) return writeJSONError(w, 400, "No query given.");
  // When this comes out empty, searchableCatalogs applies no domain filter and every catalog that
  // supports search counts.
  const std::string domain = canonicalDomain(r.queryValue("domain"));

  std::vector<installedAddon> asked;
  for (auto& entry : store_->List()) {
    // The manifest test must stand before the dereference. An addon with no matching catalog is
    // left out here and so shows up neither in items nor in failed.
    if (entry.enabled && entry.manifest && !searchableCatalogs(*entry.manifest, domain).empty()) {
      asked.push_back(std::move(entry));
    }
  }
  // Written by all the tasks, so each of them takes mu before it touches either list. The code
  // after forEachBounded reads the lists without the lock and relies on the tasks being done by
  // then.
  struct shared {
    std::mutex mu;
    std::vector<MediaItem> items;
    std::vector<addonFail> failed;
  } out;
  forEachBounded("addon search route", asked.size(), kAddonsAtOnce, [&](size_t i) {
    const installedAddon& entry = asked[i];
    try {
      // Made inside the task, so an addon that has to wait for its turn still gets the full 15
      // seconds. It derives from the request's context.
      ContextPtr ctx = Context::withTimeout(r.ctx, kContentTimeout);
      auto items = addonProvider(client_, entry.url, entry.manifest).Search(ctx, query, domain);
      // Taken only after Search has returned. Held during the call, it would make the addons wait
      // for one another.
      std::lock_guard<std::mutex> lock(out.mu);
      if (!items) {
        out.failed.push_back({entry.addonId, entry.manifest->name, addonUserMessage(items.error())});
        return;
      }
      // The whole answer goes in under one hold of the lock, so one addon's items stay together
      // and in the order it gave them.
      for (auto& item : *items) out.items.push_back(std::move(item));
    } catch (...) {
      // The lock taken inside the try block was released as the exception left it, so locking
      // again here cannot deadlock. Catching everything keeps one addon's exception from costing
      // the others their results.
      std::lock_guard<std::mutex> lock(out.mu);
      out.failed.push_back({entry.addonId, entry.manifest->name, "This addon failed unexpectedly."});
    }
  });

  // Grouped by addon in the owner's order as it stands now.
  std::map<std::string, size_t, std::less<>> position;
  // The list is read a second time, because entries were moved out of the first one and the order
  // may have changed while the addons were answering. The keys carry the "addon:" prefix to match
  // an item's ProviderID.
  const auto current = store_->List();
  for (size_t i = 0; i < current.size(); ++i) position.emplace(std::string(kAddonIDPrefix) + current[i].addonId, i);
  auto rank = [&](const MediaItem& item) {
    auto it = position.find(item.ProviderID);
    // An item whose addon has left the store in the meantime is kept and ranks level with the
    // first addon.
    return it == position.end() ? size_t{0} : it->second;
  };
  // The sort has to be stable: items of one addon compare equal, and only stability keeps them in
  // the order that addon returned.
  std::stable_sort(out.items.begin(), out.items.end(),
                   [&](const MediaItem& a, const MediaItem& b) { return rank(a) < rank(b); });
  // Failures arrive in the order the tasks end, so sorting by id gives the same reply for the same
  // set of failures.
  std::sort(out.failed.begin(), out.failed.end(), [](const addonFail& a, const addonFail& b) { return a.id < b.id; });
  // The addons' answers are read by now; what remains is the encoding.
  writeBuiltJSON(builds_, w, r, mediaItemsBytes(out.items), 200,
                 [&] { return addonSearchResult{std::move(out.items), std::move(out.failed)}; });
}

void addonAPI::handleMeta(http::ResponseWriter& w, http::Request& r) {
  auto found = resolve(w, r);
  if (!found) return;
  ContextPtr ctx = Context::withTimeout(r.ctx, kContentTimeout);
  auto meta = client_->Meta(ctx, found->addon.url, found->ref.Type, found->ref.ID);
  if (!meta) return writeJSONError(w, 502, addonUserMessage(meta.error()));
  logNotRead(found->addon, "videos", meta->videosNotRead, kAddonMaxVideos);
  // Must happen before toMediaItem, which derives the canonical id, domain and type from
  // meta->type. With an empty type the id would read "addon:<addon id>::<item id>", which
  // parseAddonRef rejects.
  if (meta->type.empty()) meta->type = found->ref.Type;
  const std::string providerID = std::string(kAddonIDPrefix) + found->ref.AddonID;
  // Built while meta is still whole, since the next statement moves the record into the reply.
  MediaItem item = toMediaItem(*meta, providerID, found->ref.AddonID);
  writeJSON(w, 200, metaAnswer{std::move(item), std::move(*meta)});
}

void addonAPI::handleStream(http::ResponseWriter& w, http::Request& r, const std::string&) {
  auto found = resolve(w, r);
  if (!found) return;
  ContextPtr ctx = Context::withTimeout(r.ctx, kContentTimeout);
  // Filled in by the client with the number of entries beyond the cap. The reply does not mention
  // them; they only reach the log.
  size_t notRead = 0;
  auto streams = client_->Streams(ctx, found->addon.url, found->ref.Type, found->ref.ID, &notRead);
  if (!streams) return writeJSONError(w, 502, addonUserMessage(streams.error()));
  logNotRead(found->addon, "streams", notRead, kAddonMaxStreams);
  writeJSON(w, 200, streamAnswer{std::move(*streams), found->addon.manifest->behaviorHints.p2p});
}

void addonAPI::handleSubtitles(http::ResponseWriter& w, http::Request& r, const std::string&) {
  auto found = resolve(w, r);
  if (!found) return;
  addonExtras extras;
  for (std::string_view key : {"videoHash", "videoSize", "filename"}) {
    // A parameter that is missing or blank is left out of extras altogether, so the client never
    // gets an empty value for it.
    if (std::string value = trimmedQuery(r, key); !value.empty()) extras[std::string(key)] = {std::move(value)};
  }
  ContextPtr ctx = Context::withTimeout(r.ctx, kContentTimeout);
  size_t notRead = 0;
  auto subs = client_->Subtitles(ctx, found->addon.url, found->ref.Type, found->ref.ID, extras, &notRead);
  if (!subs) return writeJSONError(w, 502, addonUserMessage(subs.error()));
  logNotRead(found->addon, "subtitles", notRead, kAddonMaxSubtitles);
  writeJSON(w, 200, subtitlesAnswer{std::move(*subs)});
}

}  // namespace tq::search
