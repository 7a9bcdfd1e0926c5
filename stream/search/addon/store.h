// The addon store: the installed addons in the owner's order, each with the
// manifest as it was read at installation, under one reader-writer lock and,
// when a path is set, written to that file (readable by the server's user
// only, replaced atomically and synced) before every change is released.
// Changes take a save mutex of their own, one after another, and write the
// file without the reader-writer lock, so readers keep the list as it was
// until the written change takes its place; so file writes never overlap and
// the file always holds some state of the list. A change whose write fails is
// undone, so memory and file never disagree and the caller can say so; a
// change whose file is in place but whose directory could not be synced is
// made, as the next start reads it, and the failed sync is only logged
// (acceptInPlace). A file that cannot be read at start is set aside under
// another name before the first write, so the addons it holds are never
// overwritten unnoticed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "search/addon/protocol.h"

namespace tq::search {

inline constexpr size_t kMaxInstalledAddons = 64;

// The store holds the maximum of addons already.
extern const ErrorKind kAddonStoreFull;
// The store file could not be written; the change was undone.
extern const ErrorKind kAddonStoreWrite;

struct installedAddon {
  std::string url;      // base address + "/manifest.json"
  std::string addonId;  // the manifest's id at installation; the entry's key
  std::shared_ptr<const AddonManifest> manifest;  // shared, never changed
  bool enabled = false;
  int64_t addedAt = 0;  // first installation, seconds since 1970
};

Status readJson(const json::Node& v, installedAddon& out);
void writeJson(json::JsonWriter& w, const installedAddon& a);

class addonStore {
 public:
  // An empty path keeps the store in memory. The store is usable even when
  // an error (a directory, file or JSON that could not be read) is returned.
  static std::pair<std::unique_ptr<addonStore>, std::optional<Error>> open(std::string_view path);

  std::vector<installedAddon> List() const;
  std::optional<installedAddon> Get(std::string_view addonId) const;

  // Replaces the entry of the same id in place (keeping its position and
  // addedAt, enabled when either is) or appends it; a full store refuses a
  // new id (kAddonStoreFull).
  Status Add(installedAddon entry);
  // Found or not; an error only when the write failed (and nothing changed).
  Result<bool> Remove(std::string_view addonId);
  Result<bool> SetEnabled(std::string_view addonId, bool enabled);
  // The given ids first in their given order (a repeated id keeps its first
  // place, unknown ids are ignored), the others after them as they were.
  Status Reorder(const std::vector<std::string>& ids);

  const std::string& path() const { return path_; }

 private:
  explicit addonStore(std::string path) : path_(std::move(path)) {}
  // Writes `next` (saveMu_ held); once it is in the file it becomes the list.
  Status commit(std::vector<installedAddon> next);
  Status save(const std::vector<installedAddon>& items);

  // Held by a change from its reading of items_ to its list taking effect:
  // changes see each other whole, and their writes never overlap. items_
  // changes only under both locks, so a holder of saveMu_ reads it without mu_.
  std::mutex saveMu_;
  mutable std::shared_mutex mu_;
  const std::string path_;
  std::vector<installedAddon> items_;
  bool setAside_ = false;  // the file at path_ could not be read: move it away before writing (saveMu_)
};
using addonStorePtr = std::unique_ptr<addonStore>;

// The display form of an addon URL: scheme, host and "/manifest.json", with
// "/…" in between when the path holds more; "(addon)" without a host. The
// query, user information and path contents never appear.
std::string redactAddonURL(std::string_view raw);
// The path holds something before "manifest.json" (a configured addon URL).
bool addonIsConfigured(std::string_view raw);

}  // namespace tq::search
