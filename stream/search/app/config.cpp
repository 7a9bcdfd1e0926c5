/*
 * Turns environment values into option records through a lookup function passed in by the caller,
 * so the same code serves the real process and a table of values. One reader per part fills that
 * part's record; readStartupConfig calls them and adds the settings that have no reader of their
 * own. No state is kept between calls. Where a record carries a default, an empty value leaves it
 * in place, so unset and empty mean the same there.
 */
#include "search/app/config.h"

#include "platform/sys/env.h"
#include "platform/sys/number.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"

namespace tq::search {

namespace {

// The copy into a string is made while the looked-up value is still alive. Returning the trimmed
// view itself would leave it pointing into a destroyed temporary.
std::string trimmed(const envLookup& env, std::string_view name) { return std::string(text::trimSpace(env(name))); }

// Trimming only decides whether a value counts as blank; the winner is returned with its spaces,
// since they may belong to a password. With a = "   " and b = "bob" the result is "bob", and when
// both are blank it is "", not the spaces.
std::string firstNonBlank(const envLookup& env, std::string_view a, std::string_view b) {
  std::string v = env(a);
  if (!text::trimSpace(v).empty()) return v;
  v = env(b);
  if (!text::trimSpace(v).empty()) return v;
  return "";
}

}  // namespace

envLookup processEnv() {
  // The variable is read when the returned function is called, not when it is made.
  return [](std::string_view name) { return tq::getenv(name); };
}

vimmOptions vimmOptionsFrom(const envLookup& env) {
  vimmOptions out;
  if (std::string path = trimmed(env, "VIMM_PATH"); !path.empty()) out.path = std::move(path);
  out.vault = std::string(text::trimRight(text::trimSpace(env("VIMM_VAULT")), "/"));
  return out;
}

depotOptions depotOptionsFrom(const envLookup& env) {
  depotOptions out;
  if (std::string path = trimmed(env, "THEROMDEPOT_CATALOG"); !path.empty()) out.path = std::move(path);
  return out;
}

rommConfig rommSettingsFrom(const envLookup& env) {
  rommConfig cfg;
  cfg.BaseURL = trimmed(env, "ROMM_URL");
  cfg.Username = firstNonBlank(env, "ROMM_USERNAME", "ROMM_USER");
  cfg.Password = firstNonBlank(env, "ROMM_PASSWORD", "ROMM_PASS");
  return cfg;
}

gameOptions gameOptionsFrom(const envLookup& env) {
  gameOptions out;
  // With no address out.romarr is left unassigned, which keeps the provider from being built even
  // if a key is set.
  if (const std::string url = env("ROMARR_URL"); !url.empty()) {
    romarrConfig cfg;
    cfg.BaseURL = std::string(text::trimSpace(url));
    cfg.APIKey = env("ROMARR_API_KEY");
    out.romarr = std::move(cfg);
  }
  if (!env("ROMM_URL").empty()) out.romm = rommSettingsFrom(env);
  return out;
}

firmwareOptions firmwareOptionsFrom(const envLookup& env) {
  firmwareOptions out;
  out.dir = trimmed(env, "VESKIT_BIOS_DIR");
  out.romm = rommSettingsFrom(env);
  return out;
}

addonOptions addonOptionsFrom(const envLookup& env) {
  addonOptions out;
  out.statePath = env("ADDON_STATE_PATH");
  // The string needs a name of its own because the trimmed view below points into it and is
  // compared twice.
  const std::string loopbackRaw = env("VESKIT_ADDON_ALLOW_LOOPBACK");
  const std::string_view loopback = text::trimSpace(loopbackRaw);
  out.policy.AllowLoopback = loopback == "1" || text::equalFold(loopback, "true");
  // The two switches fail in opposite directions: an unknown word such as "yes" leaves loopback
  // off, while anything but "deny" leaves private addresses on.
  out.policy.AllowPrivate = !text::equalFold(text::trimSpace(env("VESKIT_ADDON_PRIVATE")), "deny");
  return out;
}

runnerEnvironment runnerEnvironmentFrom(const envLookup& env) {
  return runnerEnvironment{.path = env("PATH"), .home = env("HOME"), .systemRoot = env("SystemRoot")};
}

mediaServerOptions mediaServerOptionsFrom(const envLookup& env) {
  return mediaServerOptions{.jellyfinURL = env("JELLYFIN_URL"),
                            .jellyfinAPIKey = env("JELLYFIN_API_KEY"),
                            .jellyfinUserID = env("JELLYFIN_USER_ID"),
                            .plexURL = env("PLEX_URL"),
                            .plexToken = env("PLEX_TOKEN")};
}

startupConfig readStartupConfig(const envLookup& env) {
  startupConfig c;
  c.prowlarrKey = env("PROWLARR_API_KEY");
  // TQ_TMDB_BASE points the TMDB client elsewhere (a test's fake TMDB).
  c.tmdb.apiKey = env("TMDB_API_KEY");
  if (std::string base = env("TQ_TMDB_BASE"); !base.empty()) c.tmdb.base = std::string(text::trimRight(base, "/"));
  // TQ_ARCHIVE_BASE points the archive client elsewhere (a mirror, or a
  // test's fake archive); it defaults to the archive's public address.
  if (std::string base = env("TQ_ARCHIVE_BASE"); !base.empty()) {
    if (base.back() != '/') base.push_back('/');
    c.archive.base = base;
  }
  // TQ_IGDB_BASE and TQ_TWITCH_TOKEN_URL point the IGDB client at a test's fakes.
  c.igdb.clientID = env("IGDB_CLIENT_ID");
  c.igdb.secret = env("IGDB_CLIENT_SECRET");
  if (std::string base = env("TQ_IGDB_BASE"); !base.empty()) c.igdb.base = std::string(text::trimRight(base, "/"));
  if (std::string token = env("TQ_TWITCH_TOKEN_URL"); !token.empty()) c.igdb.tokenURL = token;
  c.libraryPath = env("LIBRARY_PATH");
  c.vimm = vimmOptionsFrom(env);
  c.depot = depotOptionsFrom(env);
  c.games = gameOptionsFrom(env);
  c.firmware = firmwareOptionsFrom(env);
  c.addons = addonOptionsFrom(env);
  c.mediaServers = mediaServerOptionsFrom(env);
  c.linearStateDir = trimmed(env, "LINEAR_STATE_DIR");
  if (std::string base = env("TQ_SPOTIFY_EMBED_BASE"); !base.empty()) {
    c.music.spotifyEmbedBase = std::string(text::trimRight(base, "/"));
  }
  c.programs = runnerEnvironmentFrom(env);
  // Text that does not parse, including the "" of an unset variable, gives no number, and 0 or -2
  // parses but fails the second test; either way the default stays.
  if (auto runs = tq::atoi(trimmed(env, "LINK_YTDLP_RUNS")); runs && *runs > 0) c.ytdlpRuns = *runs;
  return c;
}

}  // namespace tq::search
