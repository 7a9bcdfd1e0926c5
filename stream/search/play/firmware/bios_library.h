// The common face of every firmware source (the owner's firmware directory,
// the owner's RomM library, the archive's emulation hosts): look a core's
// firmware up, cheaply from what is already known or after bringing that
// knowledge up to date, and open its bytes. Also the small helpers every
// source shares: which cores need outside firmware and the platform slugs
// each core's firmware is filed under.
//
// Implementations guard their own state: every method may be called from
// many threads at once. The free functions read constant tables only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace tq::search {

// One firmware file known to a source.
struct libraryFirmware {
  std::string Core;  // core id
  std::string Name;  // file name
  int64_t ID = 0;    // the RomM firmware id; 0 for the other sources
  int64_t Size = 0;  // bytes
  // The content hash as text: RomM's SHA-1, or the lower-case hexadecimal MD5
  // digest for the emulation-host and directory sources. It becomes the ETag.
  std::string SHA1;
};

// A firmware file's bytes, with the record they were opened under.
struct openedFirmware {
  std::string bytes;
  libraryFirmware firmware;
};

class biosLibrary {
 public:
  virtual ~biosLibrary() = default;

  // The firmware the source already knows for the core: no outside work and
  // no waiting beyond the source's own lock.
  virtual std::optional<libraryFirmware> Cached(std::string_view core) = 0;

  // Brings the source's knowledge up to date when that is due (network or
  // disk work, bounded by ctx), then looks the core up.
  virtual std::optional<libraryFirmware> Firmware(const tq::ContextPtr& ctx, std::string_view core) = 0;

  // The firmware's bytes, going through Firmware first (a source that
  // keeps downloaded bytes opens only those Prefetch kept for its indexed
  // firmware, and downloads nothing here); an error when the source has no
  // firmware for the core or cannot deliver it.
  virtual tq::Result<openedFirmware> Open(const tq::ContextPtr& ctx, std::string_view core) = 0;

  // Does now the outside work an Open of the core would wait on (bounded by
  // ctx), so that an Open right after it needs none: a caller can wait on
  // the source before it holds anything, then open under a bound. An error
  // when the source cannot deliver the core's firmware. Sources that hold
  // their bytes already, or read them from local disk, have nothing to do.
  virtual tq::Status Prefetch(const tq::ContextPtr& ctx, std::string_view core) {
    (void)ctx;
    (void)core;
    return {};
  }
};

// A present source under its route name: "disk", "library" or "archive".
// Lists of sources are kept in that fixed order; an unconfigured one is absent.
struct firmwareSource {
  std::string name;
  std::shared_ptr<biosLibrary> lib;
};

// The cores blocked as "needs_bios" that have a firmware requirement, sorted
// (amiga, coleco, psx); the firmware sources index exactly these.
std::vector<std::string> biosCores();

// The distinct, non-empty platform slugs of the play-system rows whose core
// is this one, sorted (coleco gives colecovision).
std::vector<std::string> biosPlatformSlugs(std::string_view core);

}  // namespace tq::search
