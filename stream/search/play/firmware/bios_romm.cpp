/*
 * Finds console firmware in a RomM library and hands out its bytes from memory. refresh turns the
 * platform list into an index with at most one file per core, Prefetch downloads the indexed file
 * and keeps it under its id, and Open answers from the kept bytes alone, so Prefetch has to run
 * first. Cached reads the index as it stands, while Firmware has it refreshed before looking.
 */
#include "search/play/firmware/bios_romm.h"

#include <fmt/format.h>

#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "platform/url/escape.h"
#include "search/base/json_reply.h"
#include "search/model/emulators.h"

namespace tq::search {

tq::Status readJson(const tq::json::Node& v, rommFirmwareRow& r) {
  return tq::json::ObjectReader(v)
      .field("id", r.id)
      .field("file_name", r.file_name)
      .field("file_size_bytes", r.file_size_bytes)
      .field("sha1_hash", r.sha1_hash)
      .field("missing_from_fs", r.missing_from_fs)
      .done();
}

bool rommFirmwareUsable(const rommFirmwareRow& r) {
  return !r.missing_from_fs && r.file_size_bytes >= 1 && r.file_size_bytes <= kLibraryFirmwareMax &&
         !tq::text::trimSpace(r.file_name).empty();
}

tq::Status readJson(const tq::json::Node& v, rommPlatformRow& p) {
  // SIZE_MAX puts no limit on the number of firmware rows; the capped list serves here for its
  // filter.
  return tq::json::ObjectReader(v)
      .field("id", p.id)
      .field("slug", p.slug)
      .field("fs_slug", p.fs_slug)
      .field("firmware", tq::json::capped(p.firmware, SIZE_MAX, rommFirmwareUsable))
      .done();
}

std::optional<libraryFirmware> pickFirmware(std::string_view core, const std::vector<std::string>& wanted,
                                            const std::vector<const rommFirmwareRow*>& rows) {
  // The wanted names form the outer loop, so their order decides and not RomM's: with the names a,
  // b and the rows b, a, the pick is a.
  for (const auto& name : wanted) {
    for (const rommFirmwareRow* row : rows) {
      const std::string_view file = tq::text::trimSpace(row->file_name);
      if (!tq::text::equalFold(file, name) || !rommFirmwareUsable(*row)) continue;
      // The values are positional and must follow the order of libraryFirmware's members: Core,
      // Name, ID, Size, SHA1.
      return libraryFirmware{std::string(core), std::string(file), row->id, row->file_size_bytes,
                             std::string(tq::text::trimSpace(row->sha1_hash))};
    }
  }
  return std::nullopt;
}

std::map<std::string, libraryFirmware, std::less<>> rommFirmwareIndex(const std::vector<rommPlatformRow>& platforms) {
  // The pointers lead into platforms, which must stay unchanged until the picks have been copied
  // out of the rows.
  std::map<std::string, std::vector<const rommFirmwareRow*>> byKey;
  for (const auto& p : platforms) {
    // A platform whose slug and fs_slug are equal adds its rows twice. This changes no pick, as
    // pickFirmware returns the first row that fits.
    for (const std::string* slug : {&p.slug, &p.fs_slug}) {
      // The lookup below compares exactly, so " ColecoVision " has to become "colecovision" here.
      const std::string key = tq::text::toLower(tq::text::trimSpace(*slug));
      if (key.empty()) continue;
      auto& rows = byKey[key];
      for (const auto& row : p.firmware) rows.push_back(&row);
    }
  }
  std::map<std::string, libraryFirmware, std::less<>> index;
  for (const std::string& core : biosCores()) {
    std::vector<const rommFirmwareRow*> candidates;
    for (const std::string& slug : biosPlatformSlugs(core)) {
      auto it = byKey.find(slug);
      if (it != byKey.end()) candidates.insert(candidates.end(), it->second.begin(), it->second.end());
    }
    const playBIOS& req = rowFor(biosRequirements(), core);
    // A core without a fitting file gets no entry, and Cached then reports none for it.
    if (auto pick = pickFirmware(core, req.files, candidates)) index.emplace(core, std::move(*pick));
  }
  return index;
}

namespace {

rommConfig sourceConfig(const rommConfig& cfg) {
  rommConfig own;
  own.Name = cfg.Name;
  own.BaseURL = cfg.BaseURL;
  own.Username = cfg.Username;
  own.Password = cfg.Password;
  // Made last, because the settings filled in above are passed to it.
  own.HTTPClient = newRommHTTPClient(own, rommFirmware::kCallTimeout);
  return own;
}

}  // namespace

// clock_ is a reference, so a clock passed in has to outlive this object.
rommFirmware::rommFirmware(const rommConfig& cfg, const tq::Clock* clock)
    : clock_(clock ? *clock : tq::systemClock()), c_(newRommClient(sourceConfig(cfg), clock)) {
  c_->setScope("firmware.read platforms.read");
}

std::optional<libraryFirmware> rommFirmware::Cached(std::string_view core) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(core);
  if (it == index_.end()) return std::nullopt;
  // Returned as a copy, since a rebuild may replace the index as soon as the lock is gone.
  return it->second;
}

// A failed refresh is not reported here; the lookup then uses the last index that was built.
std::optional<libraryFirmware> rommFirmware::Firmware(const tq::ContextPtr& ctx, std::string_view core) {
  refresh(ctx);
  return Cached(core);
}

void rommFirmware::refresh(const tq::ContextPtr&) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = clock_.steadyNow();
    // Freshness counts from the end of the last good build, the retry pause from the start of the
    // last attempt. An index built at minute 0 is used alone until minute 15; if the rebuild tried
    // then fails, the next try comes at minute 16 at the earliest.
    if (ok_ && builtAt_ && now - *builtAt_ < kFresh) return;
    if (triedAt_ && now - *triedAt_ < kRetry) return;
    // Set under the same lock as the checks, so of several threads that arrive together one builds
    // and the others go on with the index there is.
    triedAt_ = now;
  }
  auto buildCtx = tq::Context::withTimeout(tq::Context::background(), kCallTimeout);
  // A platform without a slug or without a usable row adds nothing to the
  // index and is dropped as it is read.
  std::vector<rommPlatformRow> platforms;
  tq::json::ListTally leftOut;
  auto useful = [](const rommPlatformRow& p) {
    return !p.firmware.empty() && (!tq::text::trimSpace(p.slug).empty() || !tq::text::trimSpace(p.fs_slug).empty());
  };
  auto list = tq::json::capped(platforms, kGameListCap, useful, &leftOut);
  // The call is made with mu_ released, so Cached can answer from the old index meanwhile.
  tq::Status st = c_->getAuthed(buildCtx, "/api/platforms", {}, kGameListLimit, &list);
  gameLogCut("firmware", "the RomM platform list", leftOut);
  std::lock_guard<std::mutex> lock(mu_);
  if (st) {
    index_ = rommFirmwareIndex(platforms);
    builtAt_ = clock_.steadyNow();
    ok_ = true;
  } else {
    // A failed call leaves the old index in place, and ok_ then says only whether one was ever
    // built.
    ok_ = builtAt_.has_value();
  }
}

std::optional<openedFirmware> rommFirmware::kept(std::string_view core) {
  auto fw = Cached(core);
  if (!fw) return std::nullopt;
  std::lock_guard<std::mutex> lock(bytesMu_);
  // Bytes are found by id, not by name: when a rebuild points the core to another id, nothing is
  // kept for it until Prefetch has run again.
  auto it = bytes_.find(fw->ID);
  if (it == bytes_.end()) return std::nullopt;
  return openedFirmware{it->second, std::move(*fw)};
}

tq::Result<openedFirmware> rommFirmware::Open(const tq::ContextPtr&, std::string_view core) {
  // Open runs under a place of the answer bound, which is never held while
  // a server is waited on: what Prefetch did not keep is not fetched here,
  // also when the index was rebuilt since and names a file not yet kept.
  if (auto got = kept(core)) return std::move(*got);
  // Separates a core the index has no file for from one whose file is known but not downloaded.
  if (!Cached(core)) return tq::failf("the library holds no firmware for {}", core);
  return tq::failf("the library's firmware for {} has not been downloaded yet", core);
}

tq::Status rommFirmware::Prefetch(const tq::ContextPtr& ctx, std::string_view core) {
  auto fw = Firmware(ctx, core);
  if (!fw) return tq::failf("the library holds no firmware for {}", core);
  {
    std::lock_guard<std::mutex> lock(bytesMu_);
    if (bytes_.count(fw->ID) != 0) return {};
  }
  // This deadline derives from ctx, unlike that of the index build. The lock is free during the
  // download, so two callers may fetch the same file, and the later one stores its copy over the
  // first.
  auto fetchCtx = tq::Context::withTimeout(ctx, kCallTimeout);
  auto bytes = fetch(fetchCtx, *fw);
  // Nothing is stored after a failure, so the next Prefetch tries the download again.
  if (!bytes) return tq::fail(bytes.error());
  std::lock_guard<std::mutex> lock(bytesMu_);
  bytes_[fw->ID] = std::move(*bytes);
  return {};
}

tq::Result<std::string> rommFirmware::fetch(const tq::ContextPtr& ctx, const libraryFirmware& fw) {
  const std::string address =
      fmt::format("{}/api/firmware/{}/content/{}", c_->baseURL(), fw.ID, tq::url::pathEscape(fw.Name));
  std::string body;
  // A refused token is dropped and fetched again once, as for every
  // authenticated RomM call.
  tq::Status st = c_->withToken(ctx, [&](const std::string& token) -> tq::Status {
    http::ClientRequest req;
    req.url = address;
    req.header.set("Authorization", "Bearer " + token);
    // The limit is 2,097,152 + 1 bytes, so a file of exactly the ceiling fits and one that is a
    // byte longer can still be told apart by the size check below.
    auto resp = c_->hc().send(ctx, req, static_cast<size_t>(kLibraryFirmwareMax) + 1);
    if (!resp) return tq::fail(gameTransportError(resp.error()));
    if (resp->status < 200 || resp->status > 299) {
      return tq::fail(gameHTTPError{resp->status, "GET", "firmware content", ""}.error());
    }
    body = std::move(resp->body);
    return {};
  });
  if (!st) return tq::fail(st.error());
  if (body.empty()) return tq::fail(tq::Error("the library served an empty firmware file"));
  if (body.size() > static_cast<size_t>(kLibraryFirmwareMax)) {
    return tq::failf("{} is past the {} ceiling for a firmware file", fw.Name, humanBytes(kLibraryFirmwareMax));
  }
  return body;
}

std::shared_ptr<rommFirmware> newRommFirmware(const rommConfig& cfg) {
  if (cfg.BaseURL.empty() || cfg.Username.empty() || cfg.Password.empty()) return nullptr;
  return std::make_shared<rommFirmware>(cfg);
}

}  // namespace tq::search
