/*
 * The store keeps one record per user in users_, and its methods answer with copies made under the
 * lock. Changes set dirty_; flush clears it while encoding and sets it again if the write fails,
 * so the flag tells whether memory is ahead of the file. newLibraryStore fills the map before
 * handing the store out, flushLoop then writes at intervals, and close ends the changes with a
 * last flush. The JSON functions define the file's format in both directions.
 */
#include "search/library/library.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "platform/core/log.h"
#include "platform/sys/file.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"

namespace tq::search {

namespace {

int64_t unixSeconds(const Clock& clock) {
  // The cast drops fractions, so two changes within one second get equal times and the sorts below
  // treat them as ties.
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

}  // namespace

// The member names must stay in step with readJson for libraryItem, since the library file is
// written through one and read back through the other.
void writeItemMembers(json::JsonWriter& w, const libraryItem& item) {
  w.field("key", item.Key);
  w.field("title", item.Title);
  w.fieldOpt("year", item.Year);
  w.fieldOpt("kind", item.Kind);
  w.fieldOpt("poster", item.Poster);
  w.fieldOpt("isSeries", item.IsSeries);
  w.field("addedAt", item.AddedAt);
}

void writeJson(json::JsonWriter& w, const libraryItem& item) {
  w.beginObject();
  writeItemMembers(w, item);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const progress& p) {
  w.beginObject();
  w.field("key", p.Key);
  w.fieldOpt("title", p.Title);
  w.fieldOpt("poster", p.Poster);
  w.field("position", p.Position);
  w.field("duration", p.Duration);
  w.field("updatedAt", p.UpdatedAt);
  w.fieldOpt("device", p.Device);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const userData& u) {
  w.beginObject();
  w.field("items", u.Items);
  w.field("progress", u.Progress);
  w.endObject();
}

Status readJson(const json::Node& v, libraryItem& item) {
  return json::ObjectReader(v)
      .field("key", item.Key)
      .field("title", item.Title)
      .field("year", item.Year)
      .field("kind", item.Kind)
      .field("poster", item.Poster)
      .field("isSeries", item.IsSeries)
      .field("addedAt", item.AddedAt)
      .done();
}

Status readJson(const json::Node& v, progress& p) {
  return json::ObjectReader(v)
      .field("key", p.Key)
      .field("title", p.Title)
      .field("poster", p.Poster)
      .field("position", p.Position)
      .field("duration", p.Duration)
      .field("updatedAt", p.UpdatedAt)
      .field("device", p.Device)
      .done();
}

Status readJson(const json::Node& v, userData& u) {
  // A user written as null, or without one of the maps, reads as empty maps.
  return json::ObjectReader(v).field("items", u.Items).field("progress", u.Progress).done();
}

// The store methods here do not call this and use keys as given, so "Abc" and "abc" would be two
// entries unless the caller normalises first.
std::string normaliseKey(std::string_view key) { return text::toLower(text::trimSpace(key)); }

// The test for a positive duration comes first, so nothing is divided by zero and an unknown
// length never counts as finished. With a duration of 6000, position 5520 gives exactly 0.92 and
// is finished; 5519 is not.
bool isFinished(double position, double duration) { return duration > 0 && position / duration >= 0.92; }

bool inProgress(const progress& p) {
  // Written as a negated >= because a plain "< 30" would be false for NaN and let it through.
  if (!(p.Position >= 30)) return false;  // NaN fails this too
  return !isFinished(p.Position, p.Duration);
}

libraryStore::libraryStore(std::string path, const Clock& clock) : path_(std::move(path)), clock_(clock) {}

// The caller must hold mu_ alone: operator[] inserts an empty record for a user not seen before.
// The reading methods use find instead, since they only share the lock.
userData& libraryStore::userLocked(const std::string& user) { return users_[user]; }

Status libraryStore::add(const std::string& user, libraryItem item) {
  std::unique_lock lock(mu_);
  // Checked under the same lock that close() takes to set closed_, so no change can slip in after
  // the last encoding.
  if (closed_) return fail(Error(errLibraryClosed, errLibraryClosed.name));
  if (item.AddedAt == 0) item.AddedAt = unixSeconds(clock_);
  userData& u = userLocked(user);
  // The key is copied out because the item, its Key included, is moved into the map by the next
  // call.
  std::string key = item.Key;
  u.Items.insert_or_assign(std::move(key), std::move(item));
  dirty_ = true;
  return {};
}

Status libraryStore::remove(const std::string& user, const std::string& key) {
  std::unique_lock lock(mu_);
  if (closed_) return fail(Error(errLibraryClosed, errLibraryClosed.name));
  // Only the watchlist entry goes; playback progress under the same key stays.
  userLocked(user).Items.erase(key);
  dirty_ = true;
  return {};
}

std::vector<libraryItem> libraryStore::list(const std::string& user) const {
  std::shared_lock lock(mu_);
  std::vector<libraryItem> out;
  auto it = users_.find(user);
  if (it == users_.end()) return out;
  out.reserve(it->second.Items.size());
  for (const auto& [key, item] : it->second.Items) out.push_back(item);
  // Newest first; the map's key order settles ties, so answers do not jump.
  std::stable_sort(out.begin(), out.end(),
                   [](const libraryItem& a, const libraryItem& b) { return a.AddedAt > b.AddedAt; });
  return out;
}

size_t libraryStore::listBytes(const std::string& user) const {
  std::shared_lock lock(mu_);
  auto it = users_.find(user);
  if (it == users_.end()) return 0;
  size_t n = 0;
  for (const auto& [key, item] : it->second.Items) {
    // Adds the fixed struct size and the text lengths, not spare string capacity or allocator
    // overhead, so the result is an estimate.
    n += sizeof(libraryItem) + item.Key.size() + item.Title.size() + item.Kind.size() + item.Poster.size();
  }
  return n;
}

Status libraryStore::setProgress(const std::string& user, progress p) {
  std::unique_lock lock(mu_);
  if (closed_) return fail(Error(errLibraryClosed, errLibraryClosed.name));
  const int64_t now = unixSeconds(clock_);
  userData& u = userLocked(user);
  // Lets a client report just a position: after a report with duration 6000, one with duration 0
  // keeps 6000. Position and Device are not carried over, so an empty device replaces the stored
  // one.
  if (auto old = u.Progress.find(p.Key); old != u.Progress.end()) {
    if (p.Title.empty()) p.Title = old->second.Title;
    if (p.Poster.empty()) p.Poster = old->second.Poster;
    if (p.Duration == 0) p.Duration = old->second.Duration;
  }
  p.UpdatedAt = now;  // the caller's own time is never trusted
  std::string key = p.Key;
  u.Progress.insert_or_assign(std::move(key), std::move(p));
  dirty_ = true;
  return {};
}

std::optional<progress> libraryStore::progressFor(const std::string& user, const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = users_.find(user);
  if (it == users_.end()) return std::nullopt;
  auto p = it->second.Progress.find(key);
  if (p == it->second.Progress.end()) return std::nullopt;
  // Returned as stored: finished titles are included, and no gaps are filled from the watchlist as
  // continueWatching does.
  return p->second;
}

std::vector<progress> libraryStore::continueWatching(const std::string& user, int limit) const {
  std::shared_lock lock(mu_);
  std::vector<progress> out;
  auto it = users_.find(user);
  if (it == users_.end()) return out;
  const userData& u = it->second;
  for (const auto& [key, p] : u.Progress) {
    if (!inProgress(p)) continue;
    // Works on a copy because the lock is only shared; titles and posters borrowed from the
    // watchlist appear in the answer but are not saved.
    progress copy = p;
    if (copy.Title.empty() || copy.Poster.empty()) {
      if (auto item = u.Items.find(key); item != u.Items.end()) {
        if (copy.Title.empty()) copy.Title = item->second.Title;
        if (copy.Poster.empty()) copy.Poster = item->second.Poster;
      }
    }
    out.push_back(std::move(copy));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const progress& a, const progress& b) { return a.UpdatedAt > b.UpdatedAt; });
  // Cut after sorting, so the most recent entries are the ones kept. A limit of 0 or below returns
  // them all.
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

bool libraryStore::dirty() const {
  std::shared_lock lock(mu_);
  return dirty_;
}

// The lock order is writeMu_ first, then mu_; taking them the other way round elsewhere could
// deadlock. mu_ is released before the file write, so readers and changes do not wait for the
// disk.
Status libraryStore::flush() {
  if (path_.empty()) return {};
  // Held across encode and write: a later encoding never lands on disk
  // before an earlier one.
  std::lock_guard writeLock(writeMu_);
  std::string bytes;
  {
    std::unique_lock lock(mu_);
    if (!dirty_) return {};
    json::JsonWriter w;
    w.value(users_);
    auto encoded = std::move(w).finish();
    // Returns with dirty_ still set, so a failed encoding is tried again by the next flush.
    if (!encoded) return fail(encoded.error());
    bytes = std::move(*encoded);
    // Cleared while mu_ is still held: a change made during the file write sets it again and goes
    // out with the next flush. Clearing it after the write would lose that mark.
    dirty_ = false;
  }
  // The temporary file is synced before the rename and the directory after
  // it, so a crash or power cut leaves the old file or the new one.
  Status written = writeFileAtomic(path_, bytes, 0600);
  if (!written) {
    // Keep the data marked as changed: the next tick writes them again
    // (the file itself still holds its previous, complete content).
    std::unique_lock lock(mu_);
    dirty_ = true;
  }
  return written;
}

Status libraryStore::close() {
  {
    // Under the write lock: a change either finished before this (and is
    // encoded by the flush below) or sees the store closed.
    std::unique_lock lock(mu_);
    closed_ = true;
  }
  // Called after the block has released mu_, because flush takes that lock itself and it is not
  // recursive.
  return flush();
}

void libraryStore::flushLoop(const ContextPtr& ctx, std::chrono::nanoseconds interval) {
  // Waits before the first flush and leaves once ctx ends, without a last write; that one belongs
  // to close(). A failed flush is logged and the loop goes on.
  while (!ctx->waitFor(interval)) {
    if (Status st = flush(); !st) logf("library: {}", st.error().text());
  }
}

Result<std::unique_ptr<libraryStore>> newLibraryStore(const std::string& path, const Clock& clock) {
  auto store = std::make_unique<libraryStore>(path, clock);
  if (path.empty()) return store;

  const std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path, so there is no directory to make.
  if (!dir.empty()) {
    if (Status made = mkdirAll(dir, 0755); !made) return fail(made.error());
  }
  auto content = readFile(path);
  if (!content) {
    // Only a missing file means an empty store. Other read errors stop the opening, since starting
    // empty would let a later flush replace a file that may still hold data.
    if (content.error().is(kNotFound)) return store;
    return fail(content.error());
  }
  if (content->empty()) return store;
  std::map<std::string, userData> users;
  if (Status st = json::decodeWhole(*content, users, json::kUnlimited); !st) {
    return fail(Error(fmt::format("library file {} is unreadable: {}", path, st.error().text()), st.error()));
  }
  // Set without the lock, as no other thread has the store yet. dirty_ stays false, so loading
  // alone causes no write.
  store->users_ = std::move(users);
  return store;
}

}  // namespace tq::search
