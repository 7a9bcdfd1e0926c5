// The game services of the environment, read once at start-up.
#include "platform/sys/env.h"
#include "platform/text/strings.h"
#include "search/arr/romarr_provider.h"
#include "search/arr/romm_provider.h"
#include "search/arr/services.h"

namespace tq::search {

std::vector<ProviderPtr> gameProvidersFromEnv() {
  std::vector<ProviderPtr> out;
  if (const std::string url = tq::getenv("ROMARR_URL"); !url.empty()) {
    romarrConfig cfg;
    cfg.ID = "romarr";
    cfg.Name = "Romarr";
    cfg.BaseURL = std::string(text::trimSpace(url));
    cfg.APIKey = tq::getenv("ROMARR_API_KEY");
    out.push_back(newRomarrProvider(cfg));
  }
  if (!tq::getenv("ROMM_URL").empty()) {
    // The same settings the RomM firmware source reads.
    rommConfig cfg = rommConfigFromEnv();
    cfg.ID = "romm";
    cfg.Name = "RomM";
    cfg.LibraryLimit = kRommDefaultLibraryLimit;
    out.push_back(newRommProvider(cfg));
  }
  return out;
}

}  // namespace tq::search
