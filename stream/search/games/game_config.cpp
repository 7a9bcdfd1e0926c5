// The game services start-up found configured.
#include "search/games/romarr_provider.h"
#include "search/games/romm_provider.h"
#include "search/games/services.h"

namespace tq::search {

// The options are copied before the identity is set, so the caller's stay unchanged and any ID or
// Name in them is replaced. Romarr comes before RomM; with neither configured the list is empty.
std::vector<ProviderPtr> gameProviders(const gameOptions& options) {
  std::vector<ProviderPtr> out;
  if (options.romarr) {
    romarrConfig cfg = *options.romarr;
    cfg.ID = "romarr";
    cfg.Name = "Romarr";
    out.push_back(newRomarrProvider(cfg));
  }
  if (options.romm) {
    rommConfig cfg = *options.romm;
    cfg.ID = "romm";
    cfg.Name = "RomM";
    cfg.LibraryLimit = kRommDefaultLibraryLimit;
    out.push_back(newRommProvider(cfg));
  }
  return out;
}

}  // namespace tq::search
