// The media-manager instances configured in the environment. For each of
// the prefixes RADARR, SONARR and LIDARR there is a default instance (the
// prefix's _URL set) and any number of named ones listed in _INSTANCES, each
// reading the same suffixes under the prefix, "_" and its upper-cased name.
// Read once at start-up; pure functions of the given lookup.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "search/managers/arr_client.h"
#include "search/provider/provider.h"

namespace tq::search {

// Reads one environment variable ("" when unset); start-up passes its own
// lookup, tests a table.
using arrEnvLookup = std::function<std::string(std::string_view)>;

// The instances of one application, default instance first, then the named
// ones in list order. A named instance without an address is skipped.
std::vector<arrConfig> arrConfigsFor(std::string_view prefix, const arrEnvLookup& env);

// The trimmed value as a decimal integer; missing or unreadable gives 0.
int arrEnvInt(std::string_view key, const arrEnvLookup& env);

// One media-manager application: its environment prefix and the provider
// constructor of one instance.
struct arrApp {
  std::string_view prefix;
  ProviderPtr (*make)(const arrConfig&);
};

// The applications, in registration order.
const std::vector<arrApp>& arrApps();

// The providers of every configured instance, application by application in
// the order of arrApps().
std::vector<ProviderPtr> arrProvidersFromEnv(const arrEnvLookup& env);

}  // namespace tq::search
