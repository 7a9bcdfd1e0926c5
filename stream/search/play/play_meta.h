// The item metadata of in-browser play: the part of the archive's item reply
// the play resolver reads, the payload choice and the stream-only test over
// it, and the bounded cache with one read per identifier at a time.
//
// playItemMetadata is a plain value. playMetaCache is safe for concurrent
// use: one mutex guards its table and is never held during a read; each
// shared read runs under its own deadline on a task of its own, so it goes
// on for the other waiters when the caller that started it goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/singleflight.h"
#include "platform/json/value.h"
#include "search/archive/archive.h"

namespace tq::search {

using playItemFile = archiveMetadataFile;

struct playItemFields {
  std::string identifier;
  flexString title;
  flexString emulator;
  // Raw values, each a string or a list of strings (read with jsonStrings).
  json::Value emulatorExt;  // emulator_ext
  json::Value collection;
  std::optional<json::Value> accessRestricted;  // access-restricted-item; present even when null
  json::Value description;
  json::Value emulatorInstructions;  // emulator_instructions
  json::Value controller;
};

struct playItemMetadata {
  playItemFields metadata;
  std::vector<playItemFile> files;
};

Status readJson(const json::Value& v, playItemFields& m);
Status readJson(const json::Value& v, playItemMetadata& m);

// The file handed to the emulator.
struct playPayload {
  std::string name;  // path inside the item
  int64_t size = 0;
};

// The declared payload extensions: trimmed, one leading "." removed,
// lower-cased, blanks dropped, in the item's order.
std::vector<std::string> payloadExtensions(const playItemMetadata& m);
// The largest readable file of the first declared extension that has one
// (equal sizes: the name first in byte order); none without one.
std::optional<playPayload> choosePayload(const playItemMetadata& m);
// A "stream_only" collection, or a true access restriction.
bool streamOnly(const playItemMetadata& m);

struct playMetaCacheOptions {
  size_t capacity = 4096;  // items kept; the oldest entry goes first
  std::chrono::nanoseconds fresh = std::chrono::hours(6);
  std::chrono::nanoseconds failed = std::chrono::seconds(90);
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(25);  // each shared read
  const Clock* clock = &systemClock();
};

class playMetaCache {
 public:
  // One uncached read of an item's metadata, bounded by the context it gets.
  using readFn = std::function<Result<playItemMetadata>(const ContextPtr& ctx, const std::string& id)>;
  using entryValue = Result<std::shared_ptr<const playItemMetadata>>;

  explicit playMetaCache(readFn read, playMetaCacheOptions options = {});
  playMetaCache(const playMetaCache&) = delete;
  playMetaCache& operator=(const playMetaCache&) = delete;

  // A fresh entry (success or remembered failure) as it is; otherwise the
  // read under way for the id, or a new one. A caller whose ctx ends first
  // gets its context's error, which is not stored.
  entryValue get(const ContextPtr& ctx, const std::string& id);

  // Entries held now, expired ones included until they are swept.
  size_t size() const;

 private:
  struct entry {
    entryValue value;
    SteadyTime expires;
    uint64_t seq = 0;
  };
  struct state {
    readFn read;
    playMetaCacheOptions options;
    mutable std::mutex mu;
    std::map<std::string, entry> entries;
    std::map<uint64_t, std::string> order;  // insertion order of the entries
    uint64_t nextSeq = 1;
    SteadyTime lastSweep{};
    SingleFlight<std::string, entryValue> flight;

    std::optional<entryValue> fresh(const std::string& id);
    void store(const std::string& id, const entryValue& value);
  };
  // Shared with the read tasks, which may outlive a get() whose caller left.
  std::shared_ptr<state> state_;
};

}  // namespace tq::search
