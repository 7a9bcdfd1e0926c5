#include "search/play/firmware/bios_startup.h"

#include <chrono>

#include "platform/core/task.h"
#include "search/play/firmware/bios_romm.h"

namespace tq::search {

std::vector<firmwareSource> firmwareSourcesFromEnv(archiveFirmwareOptions archive) {
  std::vector<firmwareSource> sources;
  if (auto disk = newDirFirmwareFromEnv()) {
    spawn("firmware directory warm-up", [disk] { (void)disk->Firmware(Context::background(), "coleco"); });
    sources.push_back({"disk", disk});
  }
  if (auto library = newRommFirmwareFromEnv()) {
    spawn("RomM firmware refresh", [library] {
      library->refresh(Context::withTimeout(Context::background(), std::chrono::seconds(20)));
    });
    sources.push_back({"library", library});
  }
  sources.push_back({"archive", std::make_shared<archiveFirmware>(std::move(archive))});
  return sources;
}

}  // namespace tq::search
