// The owner's RomM library as a firmware source ("library"): an index of the
// firmware files RomM holds for the consoles that need firmware, rebuilt from
// the platform list at most every 15 minutes (no more than once a minute
// while builds fail), and the downloaded bytes of each file, kept for the
// life of the process.
//
// Thread-safe: one mutex guards the index and its times, another the byte
// cache; neither is held during network work, and they are never held
// together. The RomM client guards its own token.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/json/decode.h"
#include "search/games/romm_client.h"
#include "search/play/firmware/bios_library.h"

namespace tq::search {

// One firmware file of a RomM platform.
struct rommFirmwareRow {
  int64_t id = 0;
  std::string file_name;
  int64_t file_size_bytes = 0;
  std::string sha1_hash;
  bool missing_from_fs = false;
};
tq::Status readJson(const tq::json::Node& v, rommFirmwareRow& r);

// A row a core can take: present, named, and of a size from 1 byte to
// kLibraryFirmwareMax.
bool rommFirmwareUsable(const rommFirmwareRow& r);

// One platform of GET /api/platforms. Rows no core can take are dropped as
// they are read.
struct rommPlatformRow {
  int64_t id = 0;
  std::string slug;
  std::string fs_slug;
  std::vector<rommFirmwareRow> firmware;
};
tq::Status readJson(const tq::json::Node& v, rommPlatformRow& p);

// The largest firmware file taken from the library.
inline constexpr int64_t kLibraryFirmwareMax = 2 << 20;

// For each wanted name in order, the first row named so (trimmed, ignoring
// case) that is on disk and holds 1 to 2 MiB; none when nothing fits.
std::optional<libraryFirmware> pickFirmware(std::string_view core, const std::vector<std::string>& wanted,
                                            const std::vector<const rommFirmwareRow*>& rows);

// The index a platform list gives: for each firmware core, the pick among the
// rows of its platform slugs (matched on slug and on fs_slug).
std::map<std::string, libraryFirmware, std::less<>> rommFirmwareIndex(const std::vector<rommPlatformRow>& platforms);

class rommFirmware : public biosLibrary {
 public:
  static constexpr std::chrono::minutes kFresh{15};
  static constexpr std::chrono::seconds kRetry{60};
  static constexpr std::chrono::seconds kCallTimeout{6};

  // The config's Name, BaseURL, Username and Password are used; the source makes
  // its own 6-second HTTP client and asks for the firmware scope. `clock`
  // (not owned; nullptr: the system clock) dates builds and tokens.
  explicit rommFirmware(const rommConfig& cfg, const tq::Clock* clock = nullptr);

  std::optional<libraryFirmware> Cached(std::string_view core) override;
  std::optional<libraryFirmware> Firmware(const tq::ContextPtr& ctx, std::string_view core) override;
  // The bytes kept for the core's indexed firmware, at once; an error when
  // none are kept (Prefetch keeps them). Never asks the library.
  tq::Result<openedFirmware> Open(const tq::ContextPtr& ctx, std::string_view core) override;
  // Firmware (the index rebuilt when due), then the file's download unless
  // its bytes are kept already.
  tq::Status Prefetch(const tq::ContextPtr& ctx, std::string_view core) override;

  // Rebuilds the index when it is stale and no build was tried in the last
  // minute. The build runs under a deadline of its own, not ctx's: the
  // attempt mark is set before it starts, so a build cut short by a caller
  // that went away would otherwise leave the index unusable for a minute.
  void refresh(const tq::ContextPtr& ctx);

 private:
  tq::Result<std::string> fetch(const tq::ContextPtr& ctx, const libraryFirmware& fw);
  // The indexed firmware of the core with its kept bytes, if both are there.
  std::optional<openedFirmware> kept(std::string_view core);

  const tq::Clock& clock_;
  rommClientPtr c_;

  std::mutex mu_;  // guards index_, builtAt_, triedAt_, ok_
  std::map<std::string, libraryFirmware, std::less<>> index_;
  std::optional<std::chrono::steady_clock::time_point> builtAt_;
  std::optional<std::chrono::steady_clock::time_point> triedAt_;
  bool ok_ = false;

  std::mutex bytesMu_;  // guards bytes_
  std::map<int64_t, std::string> bytes_;
};

// The source of the RomM settings, or null when the address, the user name
// or the password is missing.
std::shared_ptr<rommFirmware> newRommFirmware(const rommConfig& cfg);

}  // namespace tq::search
