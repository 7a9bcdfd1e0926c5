// The per-user library: each admitted user's watchlist (saved titles) and
// playback progress, kept in memory and, when a file path is configured,
// written whole to one JSON file by a background flush loop at most every
// 5 seconds (and once more when the process is asked to stop). Users are the
// signed-in user names that the owner wrapper hands to the library routes.
// Once closed for shutdown the store takes no more changes, so everything it
// accepted is in its last write.
//
// Thread-safety: one reader-writer lock guards the data; lookups share it,
// changes and the encoding step of a flush hold it alone. The file write
// itself runs outside that lock, serialised by a second mutex so that the
// flush loop and a shutdown flush never write the file at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/json/decode.h"
#include "platform/json/writer.h"

namespace tq::search {

// One watchlist entry.
struct libraryItem {
  std::string Key;     // lower-case and trimmed
  std::string Title;
  int64_t Year = 0;    // optional
  std::string Kind;    // optional: media kind as the client sends it
  std::string Poster;  // optional: poster image address
  bool IsSeries = false;  // optional
  int64_t AddedAt = 0;    // Unix seconds
};

// One playback position.
struct progress {
  std::string Key;
  std::string Title;   // optional
  std::string Poster;  // optional
  double Position = 0;
  double Duration = 0;   // same unit as Position; 0 when not reported
  int64_t UpdatedAt = 0;  // Unix seconds, server clock
  std::string Device;     // optional: the client that reported it
};

// One user's record.
struct userData {
  std::map<std::string, libraryItem> Items;
  std::map<std::string, progress> Progress;
};

void writeJson(json::JsonWriter& w, const libraryItem& item);
void writeJson(json::JsonWriter& w, const progress& p);
void writeJson(json::JsonWriter& w, const userData& u);
Status readJson(const json::Node& v, libraryItem& item);
Status readJson(const json::Node& v, progress& p);
Status readJson(const json::Node& v, userData& u);

// Writes the members of a watchlist entry into an object already begun (the
// library answer adds "progress" to the same object).
void writeItemMembers(json::JsonWriter& w, const libraryItem& item);

// White space removed at both ends, then lower-cased.
std::string normaliseKey(std::string_view key);

// Started and not finished: position at least 30, and not at 92% or more of
// a known duration. A position that is not a number never qualifies.
bool inProgress(const progress& p);

// A position at 92% or more of a known (positive) duration.
bool isFinished(double position, double duration);

inline constexpr std::chrono::seconds kLibraryFlushInterval{5};

// A change refused because the store was closed for shutdown.
inline constexpr ErrorKind errLibraryClosed{"the library is closed: the server is shutting down"};

class libraryStore {
 public:
  // An empty store; an empty path keeps everything in memory. Use
  // newLibraryStore to open one from its file.
  explicit libraryStore(std::string path, const Clock& clock = systemClock());
  libraryStore(const libraryStore&) = delete;
  libraryStore& operator=(const libraryStore&) = delete;

  const std::string& path() const { return path_; }

  // Changes fail with errLibraryClosed once close() has begun.
  // Stores the item under its key, replacing any earlier entry of that key
  // whole; an AddedAt of 0 becomes the current time.
  Status add(const std::string& user, libraryItem item);
  // Removes the key from the watchlist (nothing when absent).
  Status remove(const std::string& user, const std::string& key);
  // The watchlist, newest AddedAt first; empty for an unknown user.
  std::vector<libraryItem> list(const std::string& user) const;
  // About the bytes list() copies for the user (its items and their texts),
  // without copying them.
  size_t listBytes(const std::string& user) const;
  // Stores the position with the server's time. An empty title or poster and
  // a duration of exactly 0 keep the values already stored for the key.
  Status setProgress(const std::string& user, progress p);
  std::optional<progress> progressFor(const std::string& user, const std::string& key) const;
  // The started, unfinished titles, most recently updated first, with a
  // missing title or poster taken from the watchlist entry of the same key.
  // A limit above 0 keeps at most that many.
  std::vector<progress> continueWatching(const std::string& user, int limit) const;

  // Writes the whole library to the file when it changed since the last
  // encoding and a path is set; otherwise does nothing. The file is replaced
  // atomically (NAME.tmp, synced, renamed). A write that fails leaves the
  // store marked as changed, so the next flush tries again.
  Status flush();
  // The last write before the process ends: from here on every change is
  // refused, then the store is flushed, so each change that was accepted
  // (and answered as done) is in the file. Later calls only flush.
  Status close();
  // Flushes every interval until ctx ends; errors are logged "library: %v".
  void flushLoop(const ContextPtr& ctx, std::chrono::nanoseconds interval = kLibraryFlushInterval);

  // Changed since the data were last encoded for the file.
  bool dirty() const;

 private:
  friend Result<std::unique_ptr<libraryStore>> newLibraryStore(const std::string& path, const Clock& clock);

  userData& userLocked(const std::string& user);

  const std::string path_;
  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, userData> users_;
  bool dirty_ = false;
  bool closed_ = false;
  std::mutex writeMu_;  // one file write at a time
};

// Opens the store at path: creates the file's directory (0755) when missing,
// reads the file (missing or empty: an empty store). A file that does not
// parse is the error "library file PATH is unreadable: ...", and the file is
// left untouched. An empty path gives a memory-only store.
Result<std::unique_ptr<libraryStore>> newLibraryStore(const std::string& path, const Clock& clock = systemClock());

}  // namespace tq::search
