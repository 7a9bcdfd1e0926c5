// What start-up needs of the request and game providers. The providers
// themselves (Radarr, Sonarr, Lidarr, Romarr, RomM) and their owner routes
// live in this folder; start-up calls these once they exist in the build.
#pragma once

#include <optional>
#include <vector>

#include "search/arr/romarr_client.h"
#include "search/arr/romm_client.h"
#include "search/provider/provider.h"

namespace tq::search {

// The game services start-up found configured. Each record's address and
// credentials are used; the ids, names and limits are the providers' own.
struct gameOptions {
  std::optional<romarrConfig> romarr;
  // The same settings the RomM firmware source uses.
  std::optional<rommConfig> romm;
};

// At most a Romarr provider, then a RomM provider. Never fails.
std::vector<ProviderPtr> gameProviders(const gameOptions& options);

}  // namespace tq::search
