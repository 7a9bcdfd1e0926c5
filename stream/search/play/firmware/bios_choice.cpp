/*
 * Decides which firmware a player is offered for a core and serves the bytes behind the offered
 * address. chooseFirmware tries the asker's own file, then the sources in list order, then the
 * built-in options, and writes addresses with biosContentPath. serveFirmware answers such an
 * address: it checks access and the known file name, tries for a 304, and only then fetches, opens
 * and sends the bytes.
 */
#include "search/play/firmware/bios_choice.h"

#include <algorithm>

#include "platform/http/relay_guard.h"
#include "platform/http/response_writer.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "platform/url/escape.h"
#include "search/access/owner.h"
#include "search/base/json_reply.h"
#include "search/model/emulators.h"

namespace tq::search {

namespace {

// A reader may keep the file for a day, 86400 seconds, but shared caches may not, since some
// sources answer only the owner.
constexpr std::string_view kFirmwareCache = "private, max-age=86400";

// Both tables must agree: the core is blocked for the reason "needs_bios" and also has an entry in
// biosRequirements.
bool needsFirmware(std::string_view core) {
  auto blocked = blockedSystems().find(core);
  return blocked != blockedSystems().end() && blocked->second.Reason == "needs_bios" &&
         biosRequirements().count(core) != 0;
}

void notFound(http::ResponseWriter& w) { http::plainError(w, "404 page not found", 404); }

std::string_view baseName(std::string_view name) {
  const size_t slash = name.find_last_of('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

// serveFirmware uses a different test, letting visitors reach "archive" alone, so a new source
// name has to be weighed in both places.
bool ownerOnlyFirmwareSource(std::string_view name) { return name == "disk" || name == "library"; }

std::string biosContentPath(std::string_view source, std::string_view core, std::string_view name) {
  return "/api/play/bios/" + url::pathEscape(source) + "/" + url::pathEscape(core) + "/" + url::pathEscape(name);
}

// Takes a comma-separated list and ignores the weak mark on its entries: "a", W/"b" matches the
// etag "b". The etag must be passed with its quotes.
bool matchesETag(std::string_view value, std::string_view etag) {
  value = text::trimSpace(value);
  if (value.empty()) return false;
  if (value == "*") return true;
  for (const auto& part : text::split(value, ",")) {
    std::string_view p = text::trimSpace(part);
    if (p.starts_with("W/")) p.remove_prefix(2);
    if (p == etag) return true;
  }
  return false;
}

// An empty result has two meanings: the core needs no firmware, or it needs some and none was
// found.
std::optional<biosUse> chooseFirmware(const ContextPtr& ctx, const std::vector<firmwareSource>& sources,
                                      std::string_view core, const firmwareAsker& asker) {
  if (!needsFirmware(core)) return std::nullopt;
  if (asker.BIOS != nullptr && asker.BIOS->count(std::string(core)) != 0) {
    // Only Source is set, so this answer carries no address.
    biosUse own;
    own.Source = "yours";
    return own;
  }
  for (const auto& src : sources) {
    if (!src.lib) continue;
    // Offering a visitor an address its firmware route refuses would tell
    // them a game runs when it cannot.
    if (ownerOnlyFirmwareSource(src.name) && !asker.owner) continue;
    auto found = src.lib->Firmware(ctx, core);
    if (!found) continue;
    biosUse use;
    use.Source = src.name;
    use.Name = found->Name;
    use.URL = biosContentPath(src.name, core, found->Name);
    use.Size = found->Size;
    return use;
  }
  auto builtIn = builtInFirmware().find(core);
  if (builtIn != builtInFirmware().end()) {
    biosUse use;
    use.Source = "builtin";
    use.Options = builtIn->second.Options;
    use.Detail = builtIn->second.Detail;
    return use;
  }
  return std::nullopt;
}

void serveFirmware(http::ResponseWriter& w, http::Request& r, const std::vector<firmwareSource>& sources,
                   const authConfig& auth, SharedCopies* copies, http::AnswerBuilds* builds) {
  // Firmware bytes come from outside sources and go out under the site's
  // origin: they are never to be taken for a page of it.
  http::guardRelayedAnswer(w);
  const std::string source = r.pathValue("source");
  const std::string system = r.pathValue("system");
  const std::string file = r.pathValue("file");
  if (biosRequirements().count(system) == 0) return notFound(w);
  // A visitor gets the same 404 as for a missing file, so the answer does not reveal that the
  // source exists.
  if (source != "archive" && !isOwner(auth, r)) return notFound(w);
  const firmwareSource* src = nullptr;
  for (const auto& s : sources) {
    if (s.name == source && s.lib) src = &s;
  }
  if (src == nullptr) return notFound(w);
  auto known = src->lib->Cached(system);
  // The name from the address is only compared, ignoring case; the file is later opened by system.
  if (!known || !text::equalFold(known->Name, file)) return notFound(w);

  const std::string etag = "\"" + known->SHA1 + "\"";
  // Without a hash the tag would be an empty pair of quotes, so such firmware skips the 304. A
  // match ends here, before any download or build place is needed.
  if (!known->SHA1.empty() && matchesETag(r.header.get("If-None-Match"), etag)) {
    w.header().set("ETag", etag);
    w.header().set("Cache-Control", kFirmwareCache);
    w.writeHeader(304);
    return;
  }
  const std::string undelivered = "the " + source + " firmware source did not serve a file for " + system;
  // A download the source still needs is made before a place is taken: the
  // place is for reading this reader's copy, never for waiting on a server.
  if (!src->lib->Prefetch(r.ctx, system)) return writeJSONError(w, 502, undelivered);
  // A negative size becomes 0 first, because cast to size_t it would turn into a huge number.
  auto build = http::enterBuild(builds, w, r, static_cast<size_t>(std::max<int64_t>(known->Size, 0)));
  if (!build) return;
  // The reader's copy is made on the place's own thread, as every build is.
  auto opened = build->run([&] { return src->lib->Open(r.ctx, system); });
  if (!opened || opened->bytes.empty()) {
    build->release();
    writeJSONError(w, 502, undelivered);
    return;
  }
  http::Headers& h = w.header();
  h.set("Content-Type", "application/octet-stream");
  // The length comes from the bytes just opened, not from the size known earlier, so it matches
  // the body sent.
  h.set("Content-Length", std::to_string(opened->bytes.size()));
  h.set("Content-Disposition", "inline; filename=\"" + std::string(baseName(opened->firmware.Name)) + "\"");
  if (!opened->firmware.SHA1.empty()) h.set("ETag", "\"" + opened->firmware.SHA1 + "\"");
  h.set("Cache-Control", kFirmwareCache);
  // HEAD gets the same headers, length included, but no body.
  if (r.method == "HEAD") {
    build->release();
    w.writeHeader(200);
    return;
  }
  SharedBytes bytes = build->run([&] {
    // Readers of one source and system share a key such as "archive/psx". The bytes are moved out,
    // so opened->bytes must not be read after this.
    return copies ? shareBytes(copies->share(source + "/" + system, std::move(opened->bytes)))
                  : shareBytes(std::move(opened->bytes));
  });
  // The place is given back before sending, so a slow reader does not hold it.
  build->release();
  w.writeHeader(200);
  (void)http::writeShared(w, std::move(bytes));
}

}  // namespace tq::search
