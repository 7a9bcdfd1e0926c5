// Every outside base address tq-search uses by default, in one place. Each is
// only a default: the clients take their base address from configuration, so
// tests and deployments can point them elsewhere.
#pragma once

#include <string_view>

namespace tq::search {

// The deployment's indexer manager on the local network (flag -prowlarr).
inline constexpr std::string_view kDefaultProwlarrURL = "http://prowlarr.lan:9696";

// The product's own web address, named in the archive's User-Agent.
inline constexpr std::string_view kProductURL = "https://vesk.it";

// The Internet Archive, and its emulation engine and firmware file hosts.
inline constexpr std::string_view kArchiveBase = "https://archive.org/";
inline constexpr std::string_view kArchiveEngineBase = "https://archive.org/download/emularity_engine_v1/";
inline constexpr std::string_view kArchiveBiosBase = "https://archive.org/download/emularity_bios_v1/";

// TMDB's version 3 interface and its image service.
inline constexpr std::string_view kTmdbBase = "https://api.themoviedb.org/3";
inline constexpr std::string_view kTmdbImageBase = "https://image.tmdb.org/t/p/";

// IGDB's version 4 interface and the Twitch client-credentials token endpoint.
inline constexpr std::string_view kIgdbBase = "https://api.igdb.com/v4";
inline constexpr std::string_view kIgdbImageBase = "https://images.igdb.com/igdb/image/upload";
inline constexpr std::string_view kTwitchTokenURL = "https://id.twitch.tv/oauth2/token";

// The two music services whose public pages the music links route reads:
// Spotify's web and player hosts (its embed page lives on the web host) and
// Apple Music's web, embed and legacy store hosts.
inline constexpr std::string_view kSpotifyWebHost = "open.spotify.com";
inline constexpr std::string_view kSpotifyPlayerHost = "play.spotify.com";
inline constexpr std::string_view kSpotifyEmbedBase = "https://open.spotify.com";
inline constexpr std::string_view kAppleMusicWebHost = "music.apple.com";
inline constexpr std::string_view kAppleMusicEmbedHost = "embed.music.apple.com";
inline constexpr std::string_view kAppleStoreHost = "itunes.apple.com";

}  // namespace tq::search
