/*
 * Turns the firmware settings into an ordered list of sources, then starts background warm-ups
 * chosen by each source's concrete type.
 */
#include "search/play/firmware/bios_startup.h"

#include <chrono>

#include "platform/core/task.h"
#include "search/play/firmware/bios_romm.h"

namespace tq::search {

std::vector<firmwareSource> firmwareSources(firmwareOptions options) {
  std::vector<firmwareSource> sources;
  if (!options.dir.empty()) sources.push_back({"disk", std::make_shared<dirFirmware>(std::move(options.dir))});
  if (auto library = newRommFirmware(options.romm)) sources.push_back({"library", std::move(library)});
  sources.push_back({"archive", std::make_shared<archiveFirmware>(std::move(options.archive))});
  return sources;
}

void startFirmwareWarmUps(const std::vector<firmwareSource>& sources) {
  for (const firmwareSource& source : sources) {
    // The task captures the shared pointer, which keeps the source alive while it runs. The
    // archive source matches neither cast and gets no task.
    if (auto disk = std::dynamic_pointer_cast<dirFirmware>(source.lib)) {
      // Asking for one core is enough, since the scan indexes all of them.
      spawn("firmware directory warm-up", [disk] { (void)disk->Firmware(Context::background(), "coleco"); });
    } else if (auto library = std::dynamic_pointer_cast<rommFirmware>(source.lib)) {
      spawn("RomM firmware refresh", [library] {
        library->refresh(Context::withTimeout(Context::background(), std::chrono::seconds(20)));
      });
    }
  }
}

}  // namespace tq::search
