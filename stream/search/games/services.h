// What start-up needs of the game providers. The Romarr and RomM clients and
// providers live in this folder, their owner routes in arr/; start-up calls
// these once they exist in the build.
#pragma once

#include <optional>
#include <vector>

#include "search/games/romarr_client.h"
#include "search/games/romm_client.h"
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
