/*
 * Finds firmware for a core in two places: archive downloads recognised by their MD5, and a
 * directory laid out as root/slug/file. The archive source resolves a core on first demand and
 * keeps the bytes in memory, so later opens need no network. The directory source keeps only an
 * index of paths, rebuilds it once it is kFresh old, and reads the file again on each open. In
 * both, mu_ guards the shared maps and is released during downloads and disk reads, so a slow
 * lookup does not block Cached.
 */
#include "search/play/firmware/bios_sources.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/sys/crypto.h"
#include "platform/sys/encoding.h"
#include "platform/sys/file.h"
#include "platform/sys/zip.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"

namespace tq::search {

using namespace std::chrono_literals;

std::string md5hex(std::string_view bytes) { return tq::hexEncode(tq::md5(bytes)); }

// The list of firmware file names is the only part of a module description that resolve uses.
tq::Status readJson(const tq::json::Node& v, archiveModuleConfig& m) {
  return tq::json::ObjectReader(v).field("bios_filenames", m.bios_filenames).done();
}

namespace {

// The comparison is exact, so the caller must pass trimmed, lower-case digests, as resolve does.
bool wantedDigest(const std::vector<std::string>& wanted, const std::string& digest) {
  return std::find(wanted.begin(), wanted.end(), digest) != wanted.end();
}

// Accepts a single path component only: "scph5501.bin" passes, "../x" does not. The explicit
// length 3 keeps the NUL in the search set; without it the literal would end before that
// character. A NUL matters because c_str() paths stop there.
bool safeSegment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::optional<hashedFirmware> pickHashedFirmware(const std::string& bytes, const std::vector<std::string>& wanted,
                                                 const tq::ContextPtr& ctx) {
  // The download may be the firmware itself, so the bytes are tried as they are before being
  // opened as a zip. Bytes over the firmware limit can't match directly but may still be an
  // archive with a fitting member.
  std::string digest = md5hex(bytes);
  if (bytes.size() <= static_cast<size_t>(kFirmwareFileMax) && wantedDigest(wanted, digest)) {
    return hashedFirmware{bytes, std::move(digest)};
  }
  auto zip = tq::ZipArchive::open(bytes);
  if (!zip) return std::nullopt;
  std::vector<tq::ZipMember> members = zip->members();
  // Sorting by name makes the winner independent of the order inside the archive. Each member
  // carries its own index, so reading still works after the sort.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& m : members) {
    // Checked between members, so a cancelled search stops before the next one is inflated.
    if (ctx->done()) return std::nullopt;
    if (m.size < 1 || m.size > static_cast<uint64_t>(kFirmwareFileMax)) continue;
    // The cap holds whatever the header declared: a member that inflates past
    // it is refused by the reader.
    auto data = zip->read(m.index, static_cast<uint64_t>(kFirmwareFileMax));
    // A member that can't be read is skipped, and the rest still get their chance.
    if (!data || data->empty()) continue;
    std::string d = md5hex(*data);
    if (wantedDigest(wanted, d)) return hashedFirmware{std::move(*data), std::move(d)};
  }
  return std::nullopt;
}

// ---- emulation hosts ----

archiveFirmware::archiveFirmware(archiveFirmwareOptions options)
    : opt_(std::move(options)),
      clock_(opt_.clock ? *opt_.clock : tq::systemClock()),
      requirements_(opt_.requirements ? *opt_.requirements : biosRequirements()),
      client_(http::ClientOptions{.timeout = kTimeout}) {}

// Answers from memory alone and never starts a download.
std::optional<libraryFirmware> archiveFirmware::Cached(std::string_view core) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(core);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// A core that was found stays indexed for the life of the object. A failed one is not tried again
// until kRetry has passed. The caller's context is ignored, because the result serves later
// callers too.
std::optional<libraryFirmware> archiveFirmware::Firmware(const tq::ContextPtr&, std::string_view core) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = index_.find(core); it != index_.end()) return it->second;
    const auto now = clock_.steadyNow();
    auto t = tried_.find(core);
    if (t != tried_.end() && now - t->second < kRetry) return std::nullopt;
    // Recorded before the download and under the same lock as the check, so a second caller within
    // kRetry returns empty instead of starting the same work.
    tried_.insert_or_assign(std::string(core), now);
  }
  // One deadline covers the whole search, however many modules and files it goes through.
  auto own = tq::Context::withTimeout(tq::Context::background(), kTimeout);
  auto found = resolve(own, core);
  if (!found) return std::nullopt;
  // Both maps are filled under one lock, so Open can't see an indexed core whose bytes are still
  // on their way.
  std::lock_guard<std::mutex> lock(mu_);
  index_.insert_or_assign(std::string(core), found->firmware);
  bytes_.insert_or_assign(std::string(core), std::move(found->bytes));
  return found->firmware;
}

// The first call for a core may download through Firmware. It also fails during the kRetry wait,
// when no new attempt is made.
tq::Result<openedFirmware> archiveFirmware::Open(const tq::ContextPtr& ctx, std::string_view core) {
  auto fw = Firmware(ctx, core);
  if (!fw) return tq::failf("the Internet Archive serves no firmware for {}", core);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = bytes_.find(core);
  if (it == bytes_.end()) return tq::fail(tq::Error("the firmware was indexed without its bytes"));
  return openedFirmware{it->second, *fw};
}

tq::Result<openedFirmware> archiveFirmware::resolve(const tq::ContextPtr& ctx, std::string_view core) {
  const playBIOS& req = rowFor(requirements_, core);
  if (req.files.empty()) return tq::failf("{} asks for no firmware", core);
  // The hash is the only proof of what a downloaded file is, so without one the search is not
  // started.
  if (req.md5.empty()) return tq::failf("{} publishes no firmware hash, so a file cannot be identified in an archive", core);
  std::vector<std::string> wanted;
  for (const auto& d : req.md5) wanted.push_back(tq::text::toLower(tq::text::trimSpace(d)));

  // archivePlaySystems is ordered by key, so the modules come sorted.
  for (const auto& [module, row] : archivePlaySystems()) {
    if (row.Core != core) continue;
    auto desc = download(ctx, opt_.engineBase + std::string(module) + ".json");
    if (!desc) continue;
    archiveModuleConfig cfg;
    if (!tq::json::decodeFirst(*desc, cfg, tq::json::budgetFor(desc->size()))) continue;
    for (const auto& name : cfg.bios_filenames) {
      // A blank name would turn the request into one for the base address itself.
      if (tq::text::trimSpace(name).empty()) continue;
      auto bytes = download(ctx, opt_.biosBase + name);
      if (!bytes) continue;
      auto hit = pickHashedFirmware(*bytes, wanted, ctx);
      if (!hit) continue;
      // The name is the first one the core asks for, not the name of the download or zip member.
      // The size is that of the matched bytes.
      libraryFirmware fw{std::string(core), req.files.front(), 0, static_cast<int64_t>(hit->bytes.size()), hit->md5};
      return openedFirmware{std::move(hit->bytes), std::move(fw)};
    }
  }
  return tq::failf("no Internet Archive firmware matched {}'s published hash", core);
}

tq::Result<std::string> archiveFirmware::download(const tq::ContextPtr& ctx, const std::string& address) {
  http::ClientRequest req;
  req.url = address;
  if (!opt_.userAgent.empty()) req.header.set("User-Agent", opt_.userAgent);
  // One byte above the ceiling is allowed in, so that a body of exactly kArchiveDownloadMax can be
  // told from a longer one.
  auto resp = client_.send(ctx, req, static_cast<size_t>(kArchiveDownloadMax) + 1);
  if (!resp) return tq::fail(resp.error());
  if (resp->status != 200) return tq::failf("archive firmware: status {}", resp->status);
  if (resp->body.size() > static_cast<size_t>(kArchiveDownloadMax)) {
    return tq::fail(tq::Error("archive firmware: past the size ceiling"));
  }
  return std::move(resp->body);
}

// ---- the owner's directory ----

tq::Result<std::string> biosDirPath(std::string_view root, std::string_view slug, std::string_view name) {
  // Only the two components are checked; root is used as given. "/fw", "psx" and "a.bin" give
  // "/fw/psx/a.bin".
  if (!safeSegment(slug)) return tq::failf("firmware folder \"{}\" would leave the firmware directory", slug);
  if (!safeSegment(name)) return tq::failf("firmware file \"{}\" would leave its folder", name);
  return fmt::format("{}/{}/{}", root, slug, name);
}

dirFirmware::dirFirmware(std::string root, const tq::Clock* clock, const emulatorTable<playBIOS>* requirements)
    : root_(std::move(root)),
      clock_(clock ? *clock : tq::systemClock()),
      requirements_(requirements ? *requirements : biosRequirements()) {}

// Returns what the last scan found, however old, without touching the disk.
std::optional<libraryFirmware> dirFirmware::Cached(std::string_view core) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(core);
  if (it == index_.end()) return std::nullopt;
  return it->second.fw;
}

std::optional<libraryFirmware> dirFirmware::Firmware(const tq::ContextPtr&, std::string_view core) {
  refresh();
  return Cached(core);
}

void dirFirmware::refresh() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // ok_ is needed because builtAt_ means nothing before the first scan. A scan that found no
    // files also sets it, so an empty directory is not read again until kFresh has passed.
    if (ok_ && clock_.steadyNow() - builtAt_ < kFresh) return;
  }
  // Built aside and swapped in whole, so readers see the old index until the new one is complete,
  // and files that are gone drop out.
  std::map<std::string, dirEntry, std::less<>> index;
  for (const std::string& core : biosCores()) {
    if (auto e = findFor(core, rowFor(requirements_, core))) index.emplace(core, std::move(*e));
  }
  std::lock_guard<std::mutex> lock(mu_);
  index_ = std::move(index);
  builtAt_ = clock_.steadyNow();
  ok_ = true;
}

// Tries the slugs in order and, within a folder, the file names in the order the core asks for
// them. The first file with an acceptable size and hash wins.
std::optional<dirFirmware::dirEntry> dirFirmware::findFor(const std::string& core, const playBIOS& req) const {
  for (const std::string& slug : biosPlatformSlugs(core)) {
    if (!safeSegment(slug)) continue;
    const std::string dir = root_ + "/" + slug;
    auto names = tq::readDirNames(dir);
    if (!names) continue;
    // Names come sorted, so of two that differ only in case the later wins.
    std::map<std::string, std::string> byLower;
    for (const auto& n : *names) {
      struct stat st;
      // Directories are left out here. An entry whose stat fails stays in and is turned away by
      // the second stat below.
      if (::stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      byLower[tq::text::toLower(n)] = n;
    }
    for (const auto& file : req.files) {
      auto it = byLower.find(tq::text::toLower(file));
      if (it == byLower.end()) continue;
      auto path = biosDirPath(root_, slug, it->second);
      if (!path) continue;
      struct stat st;
      if (::stat(path->c_str(), &st) != 0) continue;
      if (st.st_size < 1 || st.st_size > kFirmwareFileMax) continue;
      auto bytes = tq::readFile(*path, static_cast<size_t>(kFirmwareFileMax) + 1);
      if (!bytes) continue;
      const std::string digest = md5hex(*bytes);
      // With no published hash, a matching name and size are enough.
      bool accepted = req.md5.empty();
      for (const auto& d : req.md5) accepted = accepted || tq::text::equalFold(tq::text::trimSpace(d), digest);
      if (!accepted) continue;
      // Keeps the spelling found on disk, which may differ in case from the required name.
      return dirEntry{libraryFirmware{core, it->second, 0, static_cast<int64_t>(st.st_size), digest}, *path};
    }
  }
  return std::nullopt;
}

// The entry is copied out so that the file is read without holding the lock.
tq::Result<openedFirmware> dirFirmware::Open(const tq::ContextPtr&, std::string_view core) {
  refresh();
  std::optional<dirEntry> entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = index_.find(core); it != index_.end()) entry = it->second;
  }
  if (!entry) return tq::failf("no firmware on disk for {}", core);
  auto bytes = tq::readFile(entry->path, static_cast<size_t>(kFirmwareFileMax) + 1);
  if (!bytes) return tq::fail(bytes.error());
  // The size is checked again because the file may have changed since the scan that indexed it.
  if (bytes->empty() || bytes->size() > static_cast<size_t>(kFirmwareFileMax)) {
    return tq::failf("{} is not a plausible firmware file", entry->fw.Name);
  }
  return openedFirmware{std::move(*bytes), entry->fw};
}

}  // namespace tq::search
