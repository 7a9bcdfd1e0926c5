/*
 * Keeps the list of installed addons in memory and, given a path, mirrors it in a JSON file.
 * open() fills the list; after that each change copies items_ under saveMu_, edits the copy and
 * passes it to commit(), which saves it and only then swaps it in under mu_. A failed save
 * therefore leaves the list as it was, with nothing to roll back. Readers take mu_ shared and get
 * copies. The two URL functions at the end use no store state.
 */
#include "search/addon/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/core/log.h"
#include "platform/sys/file.h"
#include "platform/text/strings.h"
#include "platform/url/url.h"

namespace tq::search {

const ErrorKind kAddonStoreFull{"addon store full"};
const ErrorKind kAddonStoreWrite{"addon store not written"};

Status readJson(const json::Node& v, installedAddon& out) {
  std::optional<AddonManifest> manifest;
  auto st = json::ObjectReader(v)
                .field("url", out.url)
                .field("addonId", out.addonId)
                .field("manifest", manifest)
                .field("enabled", out.enabled)
                .field("addedAt", out.addedAt)
                .done();
  if (!st) return st;
  if (manifest) out.manifest = std::make_shared<const AddonManifest>(std::move(*manifest));
  return {};
}

void writeJson(json::JsonWriter& w, const installedAddon& a) {
  w.beginObject();
  w.field("url", a.url);
  w.field("addonId", a.addonId);
  w.key("manifest");
  if (a.manifest) {
    w.value(*a.manifest);
  } else {
    w.null();
  }
  w.field("enabled", a.enabled);
  w.field("addedAt", a.addedAt);
  w.endObject();
}

namespace {

// "/data/addons.json" gives "/data", "/addons.json" gives "/", and "addons.json" gives "", which
// tells open() that there is no folder to create.
std::string parentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The indented encoding of the whole list, made one entry at a time so that
// no buffer of the file's size is built and faulted in for each save: every
// entry's own indented text with one more level of indent after each line
// break (JSON escapes line breaks inside strings, so each one there is
// belongs to the layout).
Status writeStoreFile(FileSink& out, const std::vector<installedAddon>& items) {
  if (items.empty()) return out.write("[]");
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto st = out.write(i == 0 ? "[\n  " : ",\n  "); !st) return st;
    auto text = json::toJson(items[i], json::Layout::Indented);
    if (!text) return fail(text.error());
    std::string_view rest = *text;
    // Writes up to and including each line break, then adds two spaces: a member indented by two
    // in the entry's own text lands at four, the closing brace at two. What follows the last break
    // is written after the loop.
    for (size_t br = rest.find('\n'); br != std::string_view::npos; br = rest.find('\n')) {
      if (auto st = out.write(rest.substr(0, br + 1)); !st) return st;
      if (auto st = out.write("  "); !st) return st;
      rest.remove_prefix(br + 1);
    }
    if (auto st = out.write(rest); !st) return st;
  }
  return out.write("\n]");
}

}  // namespace

std::pair<std::unique_ptr<addonStore>, std::optional<Error>> addonStore::open(std::string_view rawPath) {
  std::unique_ptr<addonStore> store(new addonStore(std::string(text::trimSpace(rawPath))));
  if (store->path_.empty()) return {std::move(store), std::nullopt};
  if (const std::string dir = parentDir(store->path_); !dir.empty()) {
    if (auto st = mkdirAll(dir, 0755); !st) return {std::move(store), Error::wrap("addon store directory", st.error())};
  }
  auto data = readFile(store->path_);
  if (!data) {
    // A missing file is a normal first start. Any other read failure sets setAside_, so that the
    // first save moves the file away before writing.
    if (data.error().is(kNotFound)) return {std::move(store), std::nullopt};
    store->setAside_ = true;
    return {std::move(store), Error::wrap("reading addon store", data.error())};
  }
  std::vector<installedAddon> items;
  if (auto st = json::decodeWhole(*data, items, json::kUnlimited); !st) {
    store->setAside_ = true;
    return {std::move(store), Error::wrap("addon store is not valid JSON, starting empty", st.error())};
  }
  // No lock is needed, as nobody else holds this store yet. Entries without a URL or manifest are
  // dropped here and so vanish from the file at the next save.
  for (auto& item : items) {
    if (!item.url.empty() && item.manifest) store->items_.push_back(std::move(item));
  }
  return {std::move(store), std::nullopt};
}

Status addonStore::save(const std::vector<installedAddon>& items) {
  if (path_.empty()) return {};
  if (setAside_) {
    // Keep what could not be read under a name of its own instead of writing over it.
    const std::string aside = fmt::format("{}.unreadable-{}", path_, static_cast<long long>(std::time(nullptr)));
    // ENOENT means the file has gone since open(), so there is nothing to keep. On any other
    // failure the save is refused with setAside_ still set, and the next save tries the rename
    // again.
    if (std::rename(path_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      return fail(Error(kAddonStoreWrite, fmt::format("setting the unreadable addon store aside: {}", std::strerror(errno))));
    }
    logf("addon store: the unreadable {} was kept as {}", path_, aside);
    setAside_ = false;
  }
  Status written = writeFileAtomic(path_, 0600, [&items](FileSink& out) { return writeStoreFile(out, items); });
  // The file may have existed with wider permissions before.
  if (written || written.error().is(kDirectoryNotSynced)) ::chmod(path_.c_str(), 0600);
  // An unsynced folder is reported as an error here too; commit() decides to accept it.
  if (!written) return fail(Error(kAddonStoreWrite, written.error().text(), written.error()));
  return {};
}

Status addonStore::commit(std::vector<installedAddon> next) {
  // A new file in place is the list the next start reads, so the list
  // follows it even when only its folder could not be synced.
  if (auto saved = acceptInPlace(save(next), "addon store", path_); !saved) return saved;
  // Taken only after the file is written, so readers wait for a swap and no more. The old list
  // ends up in next and is freed after the lock is released.
  std::unique_lock lock(mu_);
  items_.swap(next);
  return {};
}

std::vector<installedAddon> addonStore::List() const {
  std::shared_lock lock(mu_);
  return items_;
}

std::optional<installedAddon> addonStore::Get(std::string_view addonId) const {
  std::shared_lock lock(mu_);
  for (const auto& item : items_) {
    if (item.addonId == addonId) return item;
  }
  return std::nullopt;
}

Status addonStore::Add(installedAddon entry) {
  std::lock_guard saving(saveMu_);
  std::vector<installedAddon> next = items_;
  auto same = std::find_if(next.begin(), next.end(), [&](const installedAddon& a) { return a.addonId == entry.addonId; });
  if (same != next.end()) {
    same->url = std::move(entry.url);
    same->addonId = std::move(entry.addonId);
    same->manifest = std::move(entry.manifest);
    same->enabled = same->enabled || entry.enabled;
    return commit(std::move(next));
  }
  // Checked after the replacement branch, so a full store still takes a new entry for an id it
  // has.
  if (next.size() >= kMaxInstalledAddons) {
    return fail(Error(kAddonStoreFull,
                      fmt::format("this instance already has the maximum of {} addons installed", kMaxInstalledAddons)));
  }
  next.push_back(std::move(entry));
  return commit(std::move(next));
}

Result<bool> addonStore::Remove(std::string_view addonId) {
  std::lock_guard saving(saveMu_);
  auto it = std::find_if(items_.begin(), items_.end(), [&](const installedAddon& a) { return a.addonId == addonId; });
  // An unknown id returns before any save, so the file is not touched.
  if (it == items_.end()) return false;
  std::vector<installedAddon> next = items_;
  next.erase(next.begin() + (it - items_.begin()));
  if (auto st = commit(std::move(next)); !st) return fail(st.error());
  return true;
}

Result<bool> addonStore::SetEnabled(std::string_view addonId, bool enabled) {
  std::lock_guard saving(saveMu_);
  auto it = std::find_if(items_.begin(), items_.end(), [&](const installedAddon& a) { return a.addonId == addonId; });
  if (it == items_.end()) return false;
  std::vector<installedAddon> next = items_;
  next[it - items_.begin()].enabled = enabled;
  if (auto st = commit(std::move(next)); !st) return fail(st.error());
  return true;
}

Status addonStore::Reorder(const std::vector<std::string>& ids) {
  std::map<std::string, size_t, std::less<>> position;
  // emplace() leaves an existing key alone, so a repeated id keeps its first index. With ids c, a,
  // a, x the ranks are c 0, a 1 and x 3, and an unlisted entry gets 4, the size of ids.
  for (size_t i = 0; i < ids.size(); ++i) position.emplace(ids[i], i);
  std::lock_guard saving(saveMu_);
  std::vector<installedAddon> next = items_;
  auto rank = [&](const installedAddon& a) {
    auto it = position.find(a.addonId);
    return it == position.end() ? ids.size() : it->second;
  };
  // The sort must be stable: unlisted entries share one rank, and only stability keeps their
  // order.
  std::stable_sort(next.begin(), next.end(),
                   [&](const installedAddon& a, const installedAddon& b) { return rank(a) < rank(b); });
  return commit(std::move(next));
}

namespace {

// The path without surrounding "/" and without a trailing "manifest.json".
std::optional<std::string> addonPathRest(const url::Url& u) {
  // "/token/manifest.json" becomes "token/manifest.json", then "token/", then "token";
  // "/manifest.json" ends up empty. The second trim removes the slash left in front of the cut
  // name.
  std::string_view p = text::trimRight(text::trimLeft(u.path, "/"), "/");
  if (p.ends_with("manifest.json")) p.remove_suffix(std::string_view("manifest.json").size());
  return std::string(text::trimRight(text::trimLeft(p, "/"), "/"));
}

}  // namespace

std::string redactAddonURL(std::string_view raw) {
  auto u = url::parse(text::trimSpace(raw));
  if (!u || u->host.empty()) return "(addon)";
  // Only decides between the two forms below; its content does not enter the result.
  const std::string rest = *addonPathRest(*u);
  if (!rest.empty()) return fmt::format("{}://{}/\u2026/manifest.json", u->scheme, u->host);
  return fmt::format("{}://{}/manifest.json", u->scheme, u->host);
}

bool addonIsConfigured(std::string_view raw) {
  auto u = url::parse(text::trimSpace(raw));
  if (!u) return false;
  return !addonPathRest(*u)->empty();
}

}  // namespace tq::search
