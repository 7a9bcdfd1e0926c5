// What start-up reads from its environment: the catalogue and vault settings,
// the RomM settings and the firmware sources they give.
#include "search/app/config.h"

#include <map>

#include <gtest/gtest.h>

#include "search/play/firmware/bios_romm.h"

namespace tq::search {
namespace {

// An environment of the given names only; every other name is unset.
envLookup envOf(std::map<std::string, std::string, std::less<>> values) {
  // The lookup owns the table, so it stays usable after the caller's temporary map is gone. The
  // std::less<> comparator lets find take a string_view without building a string first.
  return [values = std::move(values)](std::string_view name) {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  };
}

TEST(StartupConfig, VimmPathAndVault) {
  // A value of spaces only must act like an unset one, or the catalogue path would become empty
  // instead of the default.
  EXPECT_EQ(vimmOptionsFrom(envOf({{"VIMM_PATH", "  "}})).path, "/var/lib/tq-search/vimm.json");
  EXPECT_EQ(vimmOptionsFrom(envOf({})).path, "/var/lib/tq-search/vimm.json");
  EXPECT_EQ(vimmOptionsFrom(envOf({{"VIMM_PATH", " /data/v.json "}})).path, "/data/v.json");
  // The first row loses its outer spaces and then all three closing slashes. The two slashes after
  // "http:" stay, because only the end is cut.
  struct Case {
    const char* raw;
    const char* vault;
  } cases[] = {
      {" http://vault.lan:8080/// ", "http://vault.lan:8080"},
      {" http://vault.lan/ ", "http://vault.lan"},
      {" http://vault.lan:8080// ", "http://vault.lan:8080"},
      {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vimmOptionsFrom(envOf({{"VIMM_VAULT", c.raw}})).vault, c.vault) << c.raw;
  EXPECT_EQ(vimmOptionsFrom(envOf({})).vault, "");
}

TEST(StartupConfig, DepotPath) {
  EXPECT_EQ(depotOptionsFrom(envOf({})).path, "/var/lib/tq-search/theromdepot-catalog.json");
  EXPECT_EQ(depotOptionsFrom(envOf({{"THEROMDEPOT_CATALOG", " /x/c.json "}})).path, "/x/c.json");
}

TEST(StartupConfig, SpotifyEmbedBase) {
  // Goes through readStartupConfig because this setting has no reader of its own; the default
  // comes from the music record.
  EXPECT_EQ(readStartupConfig(envOf({})).music.spotifyEmbedBase, "https://open.spotify.com");
  EXPECT_EQ(readStartupConfig(envOf({{"TQ_SPOTIFY_EMBED_BASE", "http://open.spotify.com:8080//"}})).music.spotifyEmbedBase,
            "http://open.spotify.com:8080");
}

TEST(StartupConfig, RommSettings) {
  // A null pointer means the name is absent and "" means it is set but empty; both must lead to
  // the fallback. In the second row the blank ROMM_USERNAME gives way to "bob" and the empty
  // ROMM_PASSWORD to "pw2". In the third, " carol " keeps its spaces because only the address is
  // trimmed.
  struct Case {
    const char* url;
    const char* username;
    const char* user;
    const char* password;
    const char* pass;
    std::string wantURL, wantUser, wantPassword;
  } cases[] = {
      {" http://romm:8080/ ", "alice", "bob", "pw1", "pw2", "http://romm:8080/", "alice", "pw1"},
      {"http://r", "   ", "bob", "", "pw2", "http://r", "bob", "pw2"},
      {"http://r", " carol ", nullptr, nullptr, nullptr, "http://r", " carol ", ""},
      {nullptr, nullptr, nullptr, nullptr, nullptr, "", "", ""},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> values;
    // Spelling out std::pair once fixes the element type as a pair of const char*, and the
    // remaining braces convert to it.
    for (auto [name, value] : {std::pair{"ROMM_URL", c.url}, {"ROMM_USERNAME", c.username}, {"ROMM_USER", c.user},
                               {"ROMM_PASSWORD", c.password}, {"ROMM_PASS", c.pass}}) {
      // Null has to be skipped rather than stored, since a std::string cannot be made from a null
      // pointer.
      if (value) values[name] = value;
    }
    rommConfig got = rommSettingsFrom(envOf(values));
    EXPECT_EQ(got.BaseURL, c.wantURL);
    EXPECT_EQ(got.Username, c.wantUser);
    EXPECT_EQ(got.Password, c.wantPassword);
    // The environment gives no HTTP client, so the field must still be null for whoever builds the
    // provider.
    EXPECT_EQ(got.HTTPClient, nullptr);
  }
}

TEST(StartupConfig, RommFirmwareNeedsAddressUserAndPassword) {
  // Each of the last three rows spoils one of the three values. The address "  " trims to empty
  // and so counts as missing. Only the fallback names ROMM_USER and ROMM_PASS are used, so this
  // also covers that path through firmwareOptionsFrom.
  struct Case {
    const char* url;
    const char* user;
    const char* pass;
    bool present;
  } cases[] = {
      {"http://romm", "u", "p", true},
      {"  ", "u", "p", false},
      {"http://romm", nullptr, "p", false},
      {"http://romm", "u", nullptr, false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> values;
    for (auto [name, value] : {std::pair{"ROMM_URL", c.url}, {"ROMM_USER", c.user}, {"ROMM_PASS", c.pass}}) {
      if (value) values[name] = value;
    }
    const firmwareOptions options = firmwareOptionsFrom(envOf(values));
    EXPECT_EQ(newRommFirmware(options.romm) != nullptr, c.present) << c.url << "/" << (c.user ? c.user : "-");
  }
}

TEST(StartupConfig, FirmwareDirectory) {
  auto src = firmwareSources(firmwareOptionsFrom(envOf({{"VESKIT_BIOS_DIR", "  /srv/bios "}})));
  // ASSERT rather than EXPECT, because the lines below index into the list and must not run if it
  // is short. The disk source comes before the archive.
  ASSERT_EQ(src.size(), 2u);
  EXPECT_EQ(src[0].name, "disk");
  // The cast proves that the entry really reads a directory and gives access to root(), which
  // shows that the spaces were trimmed on the way.
  auto* disk = dynamic_cast<dirFirmware*>(src[0].lib.get());
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->root(), "/srv/bios");
  // A blank directory and an unset one must give the same result: no disk source, leaving the
  // archive alone.
  for (const auto& env : {envOf({{"VESKIT_BIOS_DIR", "   "}}), envOf({})}) {
    auto sources = firmwareSources(firmwareOptionsFrom(env));
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].name, "archive");
  }
}

TEST(StartupConfig, AddonPolicy) {
  // " TRUE " and " Deny " show that both settings are trimmed and compared without regard to case.
  // "yes" does not turn loopback on, and "no" does not turn private addresses off, because only
  // the exact words count.
  struct row {
    const char* loopback;
    const char* privateSetting;
    bool allowLoopback, allowPrivate;
  };
  for (const row& r : std::vector<row>{
           {nullptr, nullptr, false, true},
           {"1", "allow", true, true},
           {" TRUE ", " Deny ", true, false},
           {"yes", "DENY", false, false},
           {"0", "no", false, true},
       }) {
    std::map<std::string, std::string, std::less<>> values{{"ADDON_STATE_PATH", "/x/addons.json"}};
    if (r.loopback) values["VESKIT_ADDON_ALLOW_LOOPBACK"] = r.loopback;
    if (r.privateSetting) values["VESKIT_ADDON_PRIVATE"] = r.privateSetting;
    const addonOptions o = addonOptionsFrom(envOf(values));
    EXPECT_EQ(o.statePath, "/x/addons.json");
    EXPECT_EQ(o.policy.AllowLoopback, r.allowLoopback) << (r.loopback ? r.loopback : "(unset)");
    EXPECT_EQ(o.policy.AllowPrivate, r.allowPrivate) << (r.privateSetting ? r.privateSetting : "(unset)");
  }
}

TEST(StartupConfig, MediaServers) {
  // The spaces around the Jellyfin address are deliberate: this reader must hand values on
  // untouched.
  const mediaServerOptions o = mediaServerOptionsFrom(envOf({{"JELLYFIN_URL", " http://jf:8096 "},
                                                              {"JELLYFIN_API_KEY", "k"},
                                                              {"JELLYFIN_USER_ID", "u1"},
                                                              {"PLEX_URL", "http://plex:32400"},
                                                              {"PLEX_TOKEN", "t"}}));
  EXPECT_EQ(o.jellyfinURL, " http://jf:8096 ");  // trimmed where it is used
  EXPECT_EQ(o.jellyfinAPIKey, "k");
  EXPECT_EQ(o.jellyfinUserID, "u1");
  EXPECT_EQ(o.plexURL, "http://plex:32400");
  EXPECT_EQ(o.plexToken, "t");
  const mediaServerOptions none = mediaServerOptionsFrom(envOf({}));
  EXPECT_TRUE(none.jellyfinURL.empty());
  EXPECT_TRUE(none.plexURL.empty());
}

TEST(StartupConfig, LinearStateDirIsTrimmed) {
  EXPECT_EQ(readStartupConfig(envOf({})).linearStateDir, "");
  EXPECT_EQ(readStartupConfig(envOf({{"LINEAR_STATE_DIR", "   "}})).linearStateDir, "");
  // The newline counts as white space too, as in a value read from a file with a line ending.
  EXPECT_EQ(readStartupConfig(envOf({{"LINEAR_STATE_DIR", " /var/lib/linear \n"}})).linearStateDir, "/var/lib/linear");
}

// yt-dlp and ffmpeg get our PATH, HOME and SystemRoot exactly as we have them.
TEST(StartupConfig, ProgramEnvironmentAsWritten) {
  // Reads through readStartupConfig rather than runnerEnvironmentFrom, so it also checks that the
  // record is stored in programs.
  const runnerEnvironment got = readStartupConfig(
      envOf({{"PATH", "/opt/bin:/usr/bin"}, {"HOME", " /home/tq "}, {"SystemRoot", "C:\\Windows"}})).programs;
  EXPECT_EQ(got.path, "/opt/bin:/usr/bin");
  EXPECT_EQ(got.home, " /home/tq ");
  EXPECT_EQ(got.systemRoot, "C:\\Windows");
  const runnerEnvironment none = readStartupConfig(envOf({})).programs;
  // The joined string is empty only if all three parts are, so one comparison covers them.
  EXPECT_EQ(none.path + none.home + none.systemRoot, "");
}

TEST(StartupConfig, YtdlpRunsAtOnce) {
  // Three kinds of input keep 8: nothing at all, text that is not a whole number ("many", "1.5"),
  // and numbers that are not positive ("0", "-2"). " 12 " gives 12 because the value is trimmed
  // before it is parsed.
  const struct {
    std::string raw;
    int want;
  } cases[] = {{"", 8}, {"3", 3}, {" 12 ", 12}, {"0", 8}, {"-2", 8}, {"many", 8}, {"1.5", 8}};
  for (const auto& c : cases) {
    EXPECT_EQ(readStartupConfig(envOf({{"LINK_YTDLP_RUNS", c.raw}})).ytdlpRuns, c.want) << c.raw;
  }
}

}  // namespace
}  // namespace tq::search
