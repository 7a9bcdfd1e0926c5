// Start-up of the firmware sources: builds the present sources in their fixed
// order ("disk" from the owner's firmware directory, "library" from the RomM
// settings, "archive" always), and the one-off warm-up of each configured
// local source, so that their indexes exist before the first firmware
// request. Called once by start-up; the sources live as long as the process.
#pragma once

#include <string>
#include <vector>

#include "search/games/romm_client.h"
#include "search/play/firmware/bios_library.h"
#include "search/play/firmware/bios_sources.h"

namespace tq::search {

// The firmware settings, read once at start-up.
struct firmwareOptions {
  // The owner's firmware directory; empty means none.
  std::string dir;
  // The RomM settings; the library source needs the address, user and password.
  rommConfig romm;
  // The emulation-host source.
  archiveFirmwareOptions archive;
};

// The present sources in the order disk, library, archive. Starts nothing.
std::vector<firmwareSource> firmwareSources(firmwareOptions options);

// The warm-ups of the local sources among `sources`: the directory source
// gets a background task that asks it once for coleco (its first scan); the
// RomM source one that refreshes its index once under a 20-second deadline.
void startFirmwareWarmUps(const std::vector<firmwareSource>& sources);

}  // namespace tq::search
