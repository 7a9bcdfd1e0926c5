// What start-up needs of the addons: registerAddonRoutesWith() builds the
// process-wide addon API from ADDON_STATE_PATH, enters the enabled addons into
// the provider registry and registers the /api/addons routes. Declared here;
// start-up calls it once the addon subsystem exists in the build.
#pragma once

#include "platform/http/router.h"
#include "search/core/provider.h"

namespace tq::search {

struct authConfig;

void registerAddonRoutesWith(http::Router& router, const authConfig& auth, Registry& registry);

}  // namespace tq::search
