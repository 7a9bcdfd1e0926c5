// Start-up of the firmware sources: builds the present sources in their fixed
// order ("disk" from VESKIT_BIOS_DIR, "library" from the RomM settings,
// "archive" always) and starts the one-off warm-up of each configured local
// source, so that their indexes exist before the first firmware request.
// Called once by start-up; the sources live as long as the process.
#pragma once

#include <vector>

#include "search/play/firmware/bios_library.h"
#include "search/play/firmware/bios_sources.h"

namespace tq::search {

// The present sources in the order disk, library, archive. The directory
// source gets a background task that asks it once for coleco (its first
// scan); the RomM source one that refreshes its index once under a 20-second
// deadline. `archive` configures the emulation-host source.
std::vector<firmwareSource> firmwareSourcesFromEnv(archiveFirmwareOptions archive);

}  // namespace tq::search
