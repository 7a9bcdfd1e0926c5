/*
 * Turns an archived item's identifier into a play decision and serves it over HTTP, next to the
 * firmware route. A request passes through query parsing, the cached summary and the play table,
 * then a fixed series of tests. The first test that fails ends the answer with a coded reason; an
 * item that passes them all gets a core, payload addresses and any firmware chosen for it. The
 * cache calls back into summary(), which makes the upstream read and builds the guide, so a cache
 * hit fetches no metadata.
 */
#include "search/play/play.h"

#include <fmt/format.h>

#include "platform/text/case.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "platform/url/escape.h"
#include "platform/url/url.h"
#include "search/access/cors.h"
#include "search/access/owner.h"
#include "search/archive/archive_files.h"
#include "search/archive/body_limit.h"
#include "search/archive/names.h"
#include "search/archive/pages.h"
#include "search/base/json_reply.h"
#include "search/play/play_files.h"

namespace tq::search {

namespace {

// A base that does not parse gives an empty host instead of an error.
std::string hostOf(std::string_view base) {
  auto u = url::parse(base);
  return u ? u->host : std::string();
}

http::ClientOptions clientOptions(std::chrono::nanoseconds timeout) {
  http::ClientOptions o;
  o.timeout = timeout;
  return o;
}

// "games/doom.zip" gives "doom.zip", and a path without a slash comes back whole.
std::string baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The answer ends with this reason, on the route it has so far.
playAnswer& withReason(playAnswer& a, std::string code, std::string detail) {
  // Leaves playable and route alone, so a fresh answer that ends here stays unplayable on route
  // "none".
  a.reasons.push_back({std::move(code), std::move(detail)});
  return a;
}

// The answer ends on the archive's own player with this reason.
playAnswer& onArchive(playAnswer& a, std::string code, std::string detail) {
  a.playable = true;
  a.route = "archive";
  a.touch = false;
  return withReason(a, std::move(code), std::move(detail));
}

}  // namespace

// Copies field by field, so whatever is not listed keeps its default. A new field of playBIOS
// reaches the client only when it is added here.
playBIOS offeredRequirement(const playBIOS& req) {
  playBIOS out;
  out.system = req.system;
  out.label = req.label;
  out.files = req.files;
  out.detail = req.detail;
  return out;
}

playOptions parsePlayOptions(const url::Values& query) {
  playOptions o;
  o.Isolated = url::firstValue(query, "isolated") == "1";
  auto it = query.find("bios");
  if (it != query.end()) {
    for (const auto& value : it->second) {
      // Repeated parameters and comma lists merge into one set: "bios=a,b&bios=b" yields a and b,
      // provided both are requirement keys.
      for (const auto& part : text::split(value, ",")) {
        const std::string key(text::trimSpace(part));
        if (biosRequirements().count(key) == 0) continue;
        // The set is created at the first recognised key, so a query holding only unknown keys
        // looks the same as one without the parameter.
        if (!o.BIOS) o.BIOS.emplace();
        o.BIOS->insert(key);
      }
    }
  }
  return o;
}

void writeJson(json::JsonWriter& w, const playROM& r) {
  w.beginObject();
  w.field("name", r.name);
  w.field("file", r.file);
  w.fieldOpt("fetch", r.fetch);
  w.field("url", r.url);
  w.fieldOpt("direct", r.direct);
  w.field("sizeBytes", r.sizeBytes);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const playReason& r) {
  w.beginObject();
  w.field("code", r.code);
  w.field("detail", r.detail);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const playAnswer& a) {
  w.beginObject();
  w.field("id", a.id);
  w.fieldOpt("title", a.title);
  w.field("domain", a.domain);
  w.field("type", a.type);
  w.fieldOpt("emulator", a.emulator);
  w.fieldOpt("platform", a.platform);
  w.fieldOpt("system", a.system);
  w.field("playable", a.playable);
  w.field("route", a.route);
  w.fieldOpt("core", a.core);
  w.fieldOpt("coreFile", a.coreFile);
  if (a.rom) w.field("rom", *a.rom);
  w.fieldOpt("embed", a.embed);
  if (a.biosNeeded) w.field("biosNeeded", *a.biosNeeded);
  if (a.guide) w.field("guide", *a.guide);
  w.field("touch", a.touch);
  w.fieldOpt("streamOnly", a.streamOnly);
  w.fieldOpt("reasons", a.reasons);
  w.endObject();
}

// The four address prefixes are plain concatenations, so a base without its final slash would run
// into "metadata/". The cache's read function captures this, which ties the cache to the object's
// address; the class is not copyable.
playArchive::playArchive(playSettings settings, const authConfig& auth)
    : metadataBase_(settings.base + "metadata/"),
      downloadBase_(settings.base + "download/"),
      corsBase_(settings.base + "cors/"),
      embedBase_(settings.base + "embed/"),
      host_(hostOf(settings.base)),
      userAgent_(settings.userAgent),
      sources_(std::move(settings.sources)),
      builds_(settings.builds),
      auth_(auth),
      client_(clientOptions(settings.timeout)),
      cache_([this](const ContextPtr& ctx, const std::string& id) { return summary(ctx, id); }, settings.cache) {}

Result<playItemMetadata> playArchive::metadata(const ContextPtr& ctx, const std::string& id) {
  // Bounds the read even when the caller's context carries no deadline.
  auto reqCtx = Context::withTimeout(ctx, std::chrono::seconds(25));
  http::Headers h;
  h.set("Accept", "application/json");
  if (!userAgent_.empty()) h.set("User-Agent", userAgent_);
  const std::string what = fmt::format("archive metadata {}", id);
  auto resp = client_.get(reqCtx, metadataBase_ + url::pathEscape(id), h, kArchiveMetadataBodyLimit);
  if (!resp) return fail(Error::wrap(what, resp.error()));
  // Status and truncation are tested before decoding. A cut body would otherwise surface as
  // malformed JSON, where this order reports that the size limit was passed.
  if (resp->status != 200) return failf("{}: status {}", what, resp->status);
  if (resp->truncated) return fail(oversizedArchiveAnswer(what, kArchiveMetadataBodyLimit));
  playItemMetadata meta;
  if (auto st = json::decodeFirst(resp->body, meta, json::budgetFor(kArchiveMetadataBodyLimit)); !st) {
    return fail(Error::wrap(what, st.error()));
  }
  // Files left out by the cap are logged, and the read still succeeds with the rest.
  logFilesLeftOut(what, meta.filesLeft);
  return meta;
}

namespace {

// The guide reads the same metadata the answer was decided from.
guideItem guideItemOf(const playItemMetadata& meta) {
  guideItem item;
  item.identifier = meta.metadata.identifier;
  item.description = meta.metadata.description;
  item.emulatorInstructions = meta.metadata.emulatorInstructions;
  item.controller = meta.metadata.controller;
  item.files = meta.files;
  return item;
}

// The play table's row of an emulator (trimmed), and whether there is one.
std::pair<archivePlatform, bool> playRowOf(const std::string& emulator) {
  // The name is lowered before the lookup, so spellings that differ only in case meet the same
  // row.
  auto it = archivePlaySystems().find(text::toLower(emulator));
  // A caller that ignores the flag, as summary() does, works with an empty core and label.
  if (it == archivePlaySystems().end()) return {archivePlatform{}, false};
  return {it->second, true};
}

}  // namespace

// This is the read function behind the cache. Its errors go back unchanged and are cached by
// playMetaCache for the shorter or longer time set for failures.
Result<playItemSummary> playArchive::summary(const ContextPtr& ctx, const std::string& id) {
  auto meta = metadata(ctx, id);
  if (!meta) return fail(meta.error());
  playItemSummary out = summarise(*meta);
  const archivePlatform row = playRowOf(out.emulator).first;
  out.guide = guideFor(guideItemOf(*meta), row.Core, row.Label, downloadBase_);
  return out;
}

playMetaCache::entryValue playArchive::metadataCached(const ContextPtr& ctx, const std::string& id) {
  return cache_.get(ctx, id);
}

std::optional<biosUse> playArchive::firmwareFor(const ContextPtr& ctx, std::string_view core,
                                                const playOptions& options, bool owner) {
  firmwareAsker asker;
  // The asker borrows the caller's set for the length of this call; null means the client named no
  // recognised key.
  asker.BIOS = options.BIOS ? &*options.BIOS : nullptr;
  asker.owner = owner;
  return chooseFirmware(ctx, sources_, core, asker);
}

// Fields are filled in step with the tests, so an early return carries just what was known by
// then. An item without an emulator, for example, has its title and guide but no embed address.
// Moving an assignment changes what refused answers contain.
playAnswer playArchive::ResolveWith(const ContextPtr& ctx, const std::string& id, const playOptions& options,
                                    bool owner) {
  playAnswer a;
  a.id = id;

  auto got = metadataCached(ctx, id);
  // A failed read and an unknown item both end on route "none" but under different codes, because
  // a failed read says nothing about whether the item exists.
  if (!got) {
    return withReason(a, "upstream",
                      "the Internet Archive did not answer for this item, so whether it plays is unknown.");
  }
  // The first star opens the result, the second the shared pointer. The reference stays valid
  // because got holds the summary until the function returns.
  const playItemSummary& meta = **got;
  if (!meta.known) {
    return withReason(a, "not_found", "the Internet Archive has no item with this identifier.");
  }

  a.title = meta.title;
  const std::string& emulator = meta.emulator;
  const auto [row, known] = playRowOf(emulator);
  // Title and guide stay on every answer from here on.
  a.guide = meta.guide;

  // Tested before known, so an item that declares no emulator ends on route "none" and is not sent
  // to the archive's player.
  if (emulator.empty()) {
    return withReason(a, "not_emulated",
                      "this item is not an emulated one -- the Internet Archive declares no emulator for it, so "
                      "there is nothing to run.");
  }
  a.emulator = emulator;
  a.embed = embedBase_ + url::pathEscape(id);
  a.platform = std::string(row.Platform);
  a.system = std::string(row.Label);

  // Two cases share the code "no_core": here the emulator is missing from the play table, below it
  // has a row whose core is empty. Only the wording differs.
  if (!known) {
    return onArchive(a, "no_core",
                     fmt::format("the Internet Archive runs this on {}, which is not a machine this player has a "
                                 "core for. Their own player will run it.",
                                 text::goQuote(emulator)));
  }
  if (row.Core.empty()) return onArchive(a, "no_core", noCoreDetail(row.Platform, row.Label));
  const std::string core(row.Core);

  // Chosen before the block test, because firmware in hand is what lifts a "needs_bios" block.
  std::optional<biosUse> firmware = firmwareFor(ctx, core, options, owner);
  const auto reqIt = biosRequirements().find(core);
  const bool hasRequirement = reqIt != biosRequirements().end();
  // The owner is offered sources a visitor is not: the answer then differs by caller.
  if (hasRequirement && !(options.BIOS && options.BIOS->count(core) != 0)) {
    for (const auto& s : sources_) {
      if (ownerOnlyFirmwareSource(s.name)) a.callerDependent = true;
    }
  }
  const std::optional<playPayload>& payload = meta.payload;

  auto blockedIt = blockedSystems().find(core);
  if (blockedIt != blockedSystems().end()) {
    const blockedSystem& block = blockedIt->second;
    // Each reason has its own key: "needs_bios" is lifted by chosen firmware, "needs_isolation" by
    // an isolated page. A block with another reason stays.
    const bool lifted = (block.Reason == "needs_bios" && firmware) || (block.Reason == "needs_isolation" && options.Isolated);
    if (!lifted) {
      // The requirement is offered only when supplying it could help. With no payload, or one of
      // 600 MiB, the item would still be refused further down.
      if (block.Reason == "needs_bios" && hasRequirement && payload && payload->size <= kMaxDirectBytes) {
        a.biosNeeded = offeredRequirement(reqIt->second);
      }
      return onArchive(a, std::string(block.Reason), std::string(block.Detail));
    }
  }

  // Read only after the block test, so an answer that ended earlier reports streamOnly as false.
  const bool stream = meta.streamOnly;
  a.streamOnly = stream;
  if (!payload) {
    // Tells an item whose declared extensions match no file from one that declares no extension at
    // all.
    const std::vector<std::string>& exts = meta.extensions;
    if (!exts.empty()) {
      return onArchive(a, "no_payload",
                       fmt::format("this item names {} as its payload but has no file with that extension, so there "
                                   "is nothing to hand the emulator.",
                                   text::goQuote(text::join(exts, ", "))));
    }
    return onArchive(
        a, "no_payload",
        fmt::format("this item declares no file for {} to load, so there is nothing to hand the emulator.", row.Label));
  }
  const std::string name = baseName(payload->name);
  // The limit itself is allowed: 536870912 bytes still plays in the browser, one byte more does
  // not.
  if (payload->size > kMaxDirectBytes) {
    return onArchive(a, "too_large",
                     fmt::format("{} is {}, past the {} a browser tab will hold for one game. Their player streams it "
                                 "instead of loading it whole.",
                                 name, humanBytes(payload->size), humanBytes(kMaxDirectBytes)));
  }

  a.playable = true;
  a.route = "emulatorjs";
  a.touch = true;
  a.core = core;
  a.coreFile = std::string(rowFor(emulatorJSSystems(), core));
  // Firmware is reported only for a core with a listed requirement. The requirement supplies the
  // label and file names, the choice adds where to get the file.
  if (hasRequirement && firmware) {
    playBIOS b = offeredRequirement(reqIt->second);
    b.source = firmware->Source;
    b.file = firmware->Name;
    b.url = firmware->URL;
    b.sizeBytes = firmware->Size;
    b.options = firmware->Options;
    // The chosen firmware's own detail replaces the general one only when it has something to say.
    if (!firmware->Detail.empty()) b.detail = firmware->Detail;
    a.biosNeeded = std::move(b);
  }
  // The path takes the payload's full name, since the file may sit in a folder; the base name
  // serves only for display and for the emulator.
  const std::string path = url::pathEscape(id) + "/" + archiveFilePath(payload->name);
  const std::string direct = downloadBase_ + path;
  playROM rom;
  rom.name = name;
  rom.file = emulatorFileName(name, core);
  rom.fetch = corsBase_ + path;
  if (!stream) rom.direct = direct;
  // A 40 MiB payload (41943040 bytes) gets a relay address as well. A 100 MiB one leaves url
  // empty, so the client has to use the other addresses.
  if (payload->size <= kMaxRelayBytes) rom.url = relayAddress(direct);
  rom.sizeBytes = payload->size;
  a.rom = std::move(rom);
  return a;
}

void playArchive::handleArchive(http::ResponseWriter& w, http::Request& r) {
  const url::Values q = r.query();
  const std::string id = archiveIdentifier(url::firstValue(q, "id"), host_);
  // A missing id and one that yields no identifier both arrive here as an empty string.
  if (id.empty()) {
    writeJSONError(w, 400,
                   fmt::format("id is required: an {} identifier, or any {} item URL", archiveLabel, archiveLabel));
    return;
  }
  const playOptions options = parsePlayOptions(q);
  const bool owner = isOwner(auth_, r);
  playAnswer a = ResolveWith(r.ctx, id, options, owner);
  // A shared cache could hand the owner's answer to a visitor, so such an answer goes out through
  // privateWriter. Refusals are sent with status 200 too; the reasons carry the outcome.
  if (a.callerDependent) {
    privateWriter pw(w);
    writeJSON(pw, 200, a);
    return;
  }
  writeJSON(w, 200, a);
}

// Reads from the same sources that firmwareFor chooses from. The copies are passed by address so
// that concurrent requests share them.
void playArchive::handleBIOS(http::ResponseWriter& w, http::Request& r) { serveFirmware(w, r, sources_, auth_, &firmwareCopies_, builds_);
}

// Must not be called from the constructor or on an object outside a shared_ptr, where
// shared_from_this throws.
void playArchive::registerRoutes(http::Router& router) {
  // The routes hold the resolver, so it lives as long as the route table.
  std::shared_ptr<playArchive> self = shared_from_this();
  router.handle("/api/play/archive",
                publicCORS([self](http::ResponseWriter& w, http::Request& r) { self->handleArchive(w, r); }));
  router.handle("/api/play/systems", publicCORS(handleSystems));
  auto bios = publicCORS([self](http::ResponseWriter& w, http::Request& r) { self->handleBIOS(w, r); });
  // One wrapped handler is registered for both methods, so HEAD runs the same code as GET.
  router.handle("GET /api/play/bios/{source}/{system}/{file}", bios);
  router.handle("HEAD /api/play/bios/{source}/{system}/{file}", bios);
}

std::shared_ptr<playArchive> registerPlayRoutes(http::Router& router, const authConfig& auth,
                                                playSettings settings) {
  // The resolver has to be owned before registerRoutes runs. The routes then keep it alive, even
  // if the caller drops the returned pointer.
  auto play = std::make_shared<playArchive>(std::move(settings), auth);
  play->registerRoutes(router);
  return play;
}

}  // namespace tq::search
