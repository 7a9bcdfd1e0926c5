// Every outside base address tq-search uses by default, in one place. Each is
// only a default: the clients take their base address from configuration, so
// tests and deployments can point them elsewhere.
#pragma once

#include <string_view>

namespace tq::search {

// The deployment's indexer manager on the local network (flag -prowlarr).
inline constexpr std::string_view kDefaultProwlarrURL = "http://prowlarr.lan:9696";

// The Internet Archive.
inline constexpr std::string_view kArchiveBase = "https://archive.org/";

// TMDB's version 3 interface and its image service.
inline constexpr std::string_view kTmdbBase = "https://api.themoviedb.org/3";
inline constexpr std::string_view kTmdbImageBase = "https://image.tmdb.org/t/p/";

// IGDB's version 4 interface and the Twitch client-credentials token endpoint.
inline constexpr std::string_view kIgdbBase = "https://api.igdb.com/v4";
inline constexpr std::string_view kTwitchTokenURL = "https://id.twitch.tv/oauth2/token";

}  // namespace tq::search
