// The item metadata of in-browser play: the part of the archive's item reply
// the play resolver reads, the payload choice and the stream-only test over
// it, the summary an answer is made from, and the cache of summaries with one
// read per identifier at a time.
//
// The cache keeps summaries only (never an item's whole file list), within a
// byte budget as well as a count, and runs at most `maxReads` reads at once:
// the route is open to anyone, and every new identifier costs a read.
//
// playItemMetadata and playItemSummary are plain values. playMetaCache is
// safe for concurrent use: one mutex guards its table and is never held
// during a read; each shared read runs under its own deadline on a worker of
// its own, so it goes on for the other waiters when the caller that started
// it goes away.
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
#include "platform/core/oneshot.h"
#include "platform/core/task_pool.h"
#include "platform/json/node.h"
#include "platform/json/value.h"
#include "search/archive/archive.h"
#include "search/play/guides.h"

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

// Files without a name are left out as the answer is read (unless their
// format makes them a manual), and at most kArchiveMaxFiles are kept;
// `filesLeft` says what was left out.
struct playItemMetadata {
  playItemFields metadata;
  std::vector<playItemFile> files;
  json::ListTally filesLeft;
};

Status readJson(const json::Node& v, playItemFields& m);
Status readJson(const json::Node& v, playItemMetadata& m);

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

// What a play answer needs of an item, and all the cache keeps of it.
struct playItemSummary {
  bool known = false;  // the archive has the item: an identifier, a title or a file
  std::string identifier;
  std::string title;     // trimmed
  std::string emulator;  // trimmed
  std::vector<std::string> extensions;  // payloadExtensions
  std::optional<playPayload> payload;   // choosePayload
  bool streamOnly = false;
  std::optional<playGuide> guide;  // made by the reader, from the same metadata
};

// The summary of an item, without its guide (which needs the play tables).
playItemSummary summarise(const playItemMetadata& m);
// The bytes a summary holds, as the cache counts them: its own size and that
// of every text and list in it.
size_t summaryBytes(const playItemSummary& s);

struct playMetaCacheOptions {
  size_t capacity = 4096;  // items kept; the oldest entry goes first
  size_t byteBudget = 64u << 20;  // summaries' bytes kept; the oldest go first
  size_t maxReads = 16;  // shared reads in flight; a new identifier past them is refused
  std::chrono::nanoseconds fresh = std::chrono::hours(6);
  std::chrono::nanoseconds failed = std::chrono::seconds(90);
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(25);  // each shared read
  const Clock* clock = &systemClock();
};

class playMetaCache {
 public:
  // One uncached read of an item's summary, bounded by the context it gets.
  using readFn = std::function<Result<playItemSummary>(const ContextPtr& ctx, const std::string& id)>;
  using entryValue = Result<std::shared_ptr<const playItemSummary>>;

  explicit playMetaCache(readFn read, playMetaCacheOptions options = {});
  playMetaCache(const playMetaCache&) = delete;
  playMetaCache& operator=(const playMetaCache&) = delete;

  // A fresh entry (success or remembered failure) as it is; otherwise the
  // read under way for the id, or a new one. A caller whose ctx ends first
  // gets its context's error, and a new read past `maxReads` the error
  // "too many item reads at once"; neither is stored.
  entryValue get(const ContextPtr& ctx, const std::string& id);

  // Entries held now, expired ones included until they are swept.
  size_t size() const;
  // Bytes the entries count for now.
  size_t bytes() const;

 private:
  struct entry {
    entryValue value;
    SteadyTime expires;
    uint64_t seq = 0;
    size_t bytes = 0;
  };
  // One read in flight, shared by every caller of its identifier.
  struct flight {
    OneShot done;
    std::optional<entryValue> value;  // set before done fires
  };
  struct state {
    state(readFn r, playMetaCacheOptions o);
    readFn read;
    playMetaCacheOptions options;
    TaskPool readers;
    mutable std::mutex mu;  // guards everything below
    std::map<std::string, entry> entries;
    std::map<uint64_t, std::string> order;  // insertion order of the entries
    uint64_t nextSeq = 1;
    size_t bytes = 0;
    SteadyTime lastSweep{};
    std::map<std::string, std::shared_ptr<flight>> flights;

    std::optional<entryValue> fresh(const std::string& id);
    void store(const std::string& id, const entryValue& value);
    void eraseLocked(std::map<std::string, entry>::iterator it);
  };
  // Shared with the read tasks, which may outlive a get() whose caller left.
  std::shared_ptr<state> state_;
};

}  // namespace tq::search
