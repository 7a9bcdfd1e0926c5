/*
 * Turns environment variables into manager configurations and those into providers.
 * arrProvidersFromEnv walks the table of applications and hands each prefix to arrConfigsFor,
 * which reads the unnamed instance first and then the names in the _INSTANCES list. Both kinds go
 * through configUnder, so they share one set of suffixes.
 */
#include "search/managers/arr_env.h"

#include "platform/sys/number.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "search/managers/lidarr.h"
#include "search/managers/radarr.h"
#include "search/managers/sonarr.h"

namespace tq::search {

namespace {

// Every "-" and blank of a name becomes "_", then upper case: "kids films"
// reads RADARR_KIDS_FILMS_URL.
std::string keyPrefixOf(std::string_view prefix, std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c == '-' || c == ' ') c = '_';
  }
  return std::string(prefix) + "_" + text::toUpper(key);
}

// Every "_" and blank becomes "-", then lower case: "kids films" is the
// provider radarr-kids-films.
std::string idOf(std::string_view base, std::string_view name) {
  std::string id(name);
  for (char& c : id) {
    if (c == '_' || c == ' ') c = '-';
  }
  return std::string(base) + "-" + text::toLower(id);
}

// ID and Name stay unset here, as they depend on the instance; arrConfigsFor fills them in.
arrConfig configUnder(const std::string& key, const arrEnvLookup& env) {
  arrConfig cfg;
  cfg.BaseURL = env(key + "_URL");
  cfg.APIKey = env(key + "_API_KEY");
  cfg.RootFolder = env(key + "_ROOT_FOLDER");
  cfg.QualityProfileID = arrEnvInt(key + "_QUALITY_PROFILE_ID", env);
  cfg.SeriesType = env(key + "_SERIES_TYPE");
  return cfg;
}

}  // namespace

int arrEnvInt(std::string_view key, const arrEnvLookup& env) {
  auto v = tq::atoi(text::trimSpace(env(key)));
  return v ? *v : 0;
}

std::vector<arrConfig> arrConfigsFor(std::string_view prefix, const arrEnvLookup& env) {
  const std::string base = text::toLower(prefix);
  std::string word = base;
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));

  std::vector<arrConfig> out;
  const std::string p(prefix);
  // The address alone decides whether an instance exists: a key or root folder without it yields
  // nothing.
  if (!env(p + "_URL").empty()) {
    arrConfig cfg = configUnder(p, env);
    cfg.ID = base;
    cfg.Name = word;
    out.push_back(std::move(cfg));
  }
  for (const std::string& part : text::split(env(p + "_INSTANCES"), ",")) {
    // A view into part, valid for this round only, so the name is copied into the configuration.
    // Trimming comes before the empty test, so the blank entries of ",4k,, " are passed over.
    const std::string_view name = text::trimSpace(part);
    if (name.empty()) continue;
    const std::string key = keyPrefixOf(p, name);
    if (env(key + "_URL").empty()) continue;
    arrConfig cfg = configUnder(key, env);
    cfg.ID = idOf(base, name);
    cfg.Name = word + " " + std::string(name);
    out.push_back(std::move(cfg));
  }
  return out;
}

const std::vector<arrApp>& arrApps() {
  // Built on the first call and kept until the program ends, so callers may hold the returned
  // reference.
  static const std::vector<arrApp> apps = {
      {"RADARR", &newRadarrProvider},
      {"SONARR", &newSonarrProvider},
      {"LIDARR", &newLidarrProvider},
  };
  return apps;
}

std::vector<ProviderPtr> arrProvidersFromEnv(const arrEnvLookup& env) {
  std::vector<ProviderPtr> out;
  for (const arrApp& app : arrApps()) {
    for (const arrConfig& cfg : arrConfigsFor(app.prefix, env)) out.push_back(app.make(cfg));
  }
  return out;
}

}  // namespace tq::search
