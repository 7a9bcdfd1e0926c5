// The play resolver: how one archived software item runs in a browser. For
// an identifier it reads the item's metadata (cached, one read at a time per
// item) and answers the `emulatorjs` route (core, payload, firmware), the
// `archive` route (the archive's own player, with a coded reason) or `none`.
// Also `/api/play/systems` (the same decision for every machine, from the
// tables alone) and the firmware route.
//
// A playArchive is built once at start and shared by every request: its
// client and cache are safe for concurrent use, the tables are read-only
// and the firmware sources guard themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/http/answer_builds.h"
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/router.h"
#include "platform/json/writer.h"
#include "platform/url/query.h"
#include "search/base/addresses.h"
#include "search/model/emulators.h"
#include "search/play/firmware/bios_choice.h"
#include "search/play/firmware/bios_library.h"
#include "search/play/guides.h"
#include "search/play/play_meta.h"

namespace tq::search {

struct authConfig;

// What the query says about the client.
struct playOptions {
  std::optional<std::set<std::string>> BIOS;  // requirement keys the client supplies itself
  bool Isolated = false;                      // the page is cross-origin isolated
};

// `isolated` exactly "1"; `bios` parts (split on ",", trimmed) that are
// requirement keys.
playOptions parsePlayOptions(const url::Values& query);

struct playROM {
  std::string name;   // base name of the payload file
  std::string file;   // the file name handed to the emulator
  std::string fetch;  // cross-origin download address
  std::string url;    // relay address (payloads up to 48 MiB), else ""
  std::string direct;  // plain download address; empty for stream-only items
  int64_t sizeBytes = 0;
};

struct playReason {
  std::string code;
  std::string detail;
};

struct playAnswer {
  std::string id;
  std::string title;
  std::string domain = "game";
  std::string type = "release";
  std::string emulator;
  std::string platform;
  std::string system;
  bool playable = false;
  std::string route = "none";
  std::string core;
  std::string coreFile;
  std::optional<playROM> rom;
  std::string embed;
  std::optional<playBIOS> biosNeeded;
  std::optional<playGuide> guide;
  bool touch = false;
  bool streamOnly = false;
  std::vector<playReason> reasons;
  // Not sent: the answer depends on who asked (an owner-only firmware source
  // was considered), so it must stay out of shared caches.
  bool callerDependent = false;
};

void writeJson(json::JsonWriter& w, const playROM& r);
void writeJson(json::JsonWriter& w, const playReason& r);
void writeJson(json::JsonWriter& w, const playAnswer& a);

// A firmware requirement as the play answer and the systems list offer it to
// the client: its core, label, file names and detail; no source, nothing
// chosen yet, no digests.
playBIOS offeredRequirement(const playBIOS& req);

struct playSettings {
  std::string base = std::string(kArchiveBase);  // ends in "/"
  std::string userAgent;
  std::chrono::nanoseconds timeout = std::chrono::seconds(25);  // metadata client, whole request
  playMetaCacheOptions cache;
  // Present sources, in the order disk, library, archive.
  std::vector<firmwareSource> sources;
  // The bound the firmware route reads its files under (null: none).
  http::AnswerBuilds* builds = nullptr;
};

class playArchive : public std::enable_shared_from_this<playArchive> {
 public:
  // `auth` answers the owner test; it must outlive the resolver.
  playArchive(playSettings settings, const authConfig& auth);
  playArchive(const playArchive&) = delete;
  playArchive& operator=(const playArchive&) = delete;

  // The decision for one item; never fails (failures become reasons).
  // `owner` says whether the owner's own firmware sources may be offered.
  playAnswer ResolveWith(const ContextPtr& ctx, const std::string& id, const playOptions& options,
                         bool owner = false);

  // The firmware for a core, or none.
  std::optional<biosUse> firmwareFor(const ContextPtr& ctx, std::string_view core, const playOptions& options,
                                     bool owner);

  // The item's summary through the cache.
  playMetaCache::entryValue metadataCached(const ContextPtr& ctx, const std::string& id);
  // One uncached metadata read, and the summary of one (its guide included).
  Result<playItemMetadata> metadata(const ContextPtr& ctx, const std::string& id);
  Result<playItemSummary> summary(const ContextPtr& ctx, const std::string& id);
  // The summaries' cache (for the health of the resolver and the tests).
  const playMetaCache& metaCache() const { return cache_; }

  void handleArchive(http::ResponseWriter& w, http::Request& r);
  void handleBIOS(http::ResponseWriter& w, http::Request& r);

  // The play routes, each behind publicCORS; no sign-in. REQUIRES: the
  // resolver is owned by a shared_ptr.
  void registerRoutes(http::Router& router);

 private:
  const std::string metadataBase_, downloadBase_, corsBase_, embedBase_;
  const std::string host_;
  const std::string userAgent_;
  const std::vector<firmwareSource> sources_;
  SharedCopies firmwareCopies_;  // of the files the firmware route is answering now
  http::AnswerBuilds* const builds_;
  const authConfig& auth_;
  http::HttpClient client_;
  playMetaCache cache_;
};

// `/api/play/systems`: every machine's decision, from the tables alone.
void handleSystems(http::ResponseWriter& w, http::Request& r);

// Builds the resolver (living as long as the process) and registers its routes.
std::shared_ptr<playArchive> registerPlayRoutes(http::Router& router, const authConfig& auth,
                                                playSettings settings);

}  // namespace tq::search
