/*
 * Derives from the emulator model's tables which cores need outside firmware and which platform
 * slugs belong to a core, both in sorted order.
 */
#include "search/play/firmware/bios_library.h"

#include <algorithm>
#include <set>

#include "search/model/emulators.h"

namespace tq::search {

std::vector<std::string> biosCores() {
  std::vector<std::string> cores;
  const auto& required = biosRequirements();
  for (const auto& [core, blocked] : blockedSystems()) {
    if (blocked.Reason == "needs_bios" && required.count(core) != 0) cores.emplace_back(core);
  }
  std::sort(cores.begin(), cores.end());
  return cores;
}

std::vector<std::string> biosPlatformSlugs(std::string_view core) {
  // The set sorts the slugs and drops repeats, as several rows may share a core and a platform.
  std::set<std::string, std::less<>> slugs;
  for (const auto& [name, row] : archivePlaySystems()) {
    if (row.Core == core && !row.Platform.empty()) slugs.emplace(row.Platform);
  }
  return {slugs.begin(), slugs.end()};
}

}  // namespace tq::search
