// What start-up needs of the request and game providers. The providers
// themselves (Radarr, Sonarr, Lidarr, Romarr, RomM) and their owner routes
// live in this folder; start-up calls these once they exist in the build.
#pragma once

#include <vector>

#include "search/provider/provider.h"

namespace tq::search {

// The media-manager providers configured in the environment: RADARR, SONARR
// and LIDARR in this order, one per configured instance. Never fails.
std::vector<ProviderPtr> arrProvidersFromEnv();

// At most a Romarr provider (ROMARR_URL set), then a RomM provider (ROMM_URL
// set). Never fails.
std::vector<ProviderPtr> gameProvidersFromEnv();

}  // namespace tq::search
