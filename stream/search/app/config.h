// Everything tq-search takes from its environment, read once at start-up and
// handed to the parts that use it as option records; nothing below app/
// reads the environment. Reading logs nothing: each part logs what it makes
// of its settings when start-up builds it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "search/access/auth.h"
#include "search/addon/api.h"
#include "search/archive/archive.h"
#include "search/catalogue/theromdepot.h"
#include "search/catalogue/vimm.h"
#include "search/games/romm_client.h"
#include "search/games/services.h"
#include "search/linear/media_setup.h"
#include "search/link/music.h"
#include "search/link/ytdlp.h"
#include "search/metadata/igdb.h"
#include "search/metadata/tmdb.h"
#include "search/play/firmware/bios_startup.h"

namespace tq::search {

// envLookup (access/auth.h): one environment value by name, "" when unset.
// Tests pass a table.

// The process environment.
envLookup processEnv();

struct startupConfig {
  // The indexer manager's key (PROWLARR_API_KEY); empty turns torrent search off.
  std::string prowlarrKey;
  tmdbOptions tmdb;
  archiveSettings archive;
  igdbOptions igdb;
  // The library store's file (LIBRARY_PATH); empty keeps it in memory.
  std::string libraryPath;
  vimmOptions vimm;
  depotOptions depot;
  gameOptions games;
  // The firmware directory and the RomM settings; the emulation host's
  // settings follow the archive client, so start-up fills them in.
  firmwareOptions firmware;
  addonOptions addons;
  mediaServerOptions mediaServers;
  // The linear state directory (LINEAR_STATE_DIR trimmed); empty keeps the
  // channels and their schedules in memory.
  std::string linearStateDir;
  // Where the music links route reads the two services' pages;
  // TQ_SPOTIFY_EMBED_BASE replaces Spotify's embed host (a test's fake page).
  musicSites music;
  // What yt-dlp and ffmpeg get of our own environment (PATH, HOME and
  // SystemRoot, as written).
  runnerEnvironment programs;
  // yt-dlp processes at once for the whole process (LINK_YTDLP_RUNS, a
  // positive decimal; anything else keeps 8).
  int ytdlpRuns = kDefaultYtdlpRuns;
};

startupConfig readStartupConfig(const envLookup& env);

// VIMM_PATH trimmed (default /var/lib/tq-search/vimm.json) and VIMM_VAULT
// trimmed without trailing "/" (empty: no vault).
vimmOptions vimmOptionsFrom(const envLookup& env);

// THEROMDEPOT_CATALOG trimmed (default /var/lib/tq-search/theromdepot-catalog.json).
depotOptions depotOptionsFrom(const envLookup& env);

// BaseURL from the trimmed ROMM_URL; the user name from the first of
// ROMM_USERNAME and ROMM_USER that is not blank, the password likewise from
// ROMM_PASSWORD and ROMM_PASS, each used as written. Nothing else is set.
rommConfig rommSettingsFrom(const envLookup& env);

// Romarr when ROMARR_URL is set (its address trimmed, ROMARR_API_KEY), then
// RomM when ROMM_URL is set (rommSettingsFrom).
gameOptions gameOptionsFrom(const envLookup& env);

// The trimmed VESKIT_BIOS_DIR and the RomM settings.
firmwareOptions firmwareOptionsFrom(const envLookup& env);

// ADDON_STATE_PATH as written; the policy from VESKIT_ADDON_ALLOW_LOOPBACK
// ("1" or "true" in any case turns it on) and VESKIT_ADDON_PRIVATE ("deny"
// in any case turns private addresses off).
addonOptions addonOptionsFrom(const envLookup& env);

// PATH, HOME and SystemRoot, as written.
runnerEnvironment runnerEnvironmentFrom(const envLookup& env);

// JELLYFIN_URL, JELLYFIN_API_KEY, JELLYFIN_USER_ID, PLEX_URL and PLEX_TOKEN,
// as written.
mediaServerOptions mediaServerOptionsFrom(const envLookup& env);

}  // namespace tq::search
