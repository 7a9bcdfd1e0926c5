// The game settings of the environment, read by start-up, reach the game
// providers it builds: which exist, in which order, with which credentials.
#include <gtest/gtest.h>

#include <memory>

#include "platform/testing/env_guard.h"
#include "search/app/config.h"
#include "search/games/game_test_fakes.h"
#include "search/games/romarr_provider.h"
#include "search/games/romm_provider.h"
#include "search/games/services.h"

namespace tq::search {
namespace {

using tq::testing::EnvGuard;

// The tables below fill this by position, so the field order is also their column order.
struct gameEnv {
  const char* romarrURL;
  const char* romarrKey;
  const char* rommURL;
  const char* username;
  const char* user;
  const char* password;
  const char* pass;
};

// Sets every game setting for the life of the value.
struct gameEnvGuard {
  explicit gameEnvGuard(const gameEnv& e)
      : a("ROMARR_URL", e.romarrURL),
        b("ROMARR_API_KEY", e.romarrKey),
        c("ROMM_URL", e.rommURL),
        d("ROMM_USERNAME", e.username),
        f("ROMM_USER", e.user),
        g("ROMM_PASSWORD", e.password),
        h("ROMM_PASS", e.pass) {}
  // The guards live exactly as long as this object, so a guard declared in a loop body ends one
  // row's settings before the next row's begin.
  EnvGuard a, b, c, d, f, g, h;
};

std::vector<std::string> ids(const std::vector<ProviderPtr>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->ID());
  return out;
}

TEST(GameConfigTest, ProvidersComeRomarrFirstThenRomM) {
  testing::FakeRomarr romarr;
  testing::FakeRomm romm;
  const std::string romarrURL = romarr.srv.url() + "/";
  const std::string rommURL = romm.srv.url();
  // The second row shows that a key without an address gives no Romarr, the third that Romarr
  // needs no key to be built, and the last that an empty address counts as none even with full
  // credentials.
  struct Case {
    gameEnv env;
    std::vector<std::string> ids;
  } cases[] = {
      {{romarrURL.c_str(), "k", rommURL.c_str(), "u", nullptr, "p", nullptr}, {"romarr", "romm"}},
      {{nullptr, "k", rommURL.c_str(), "u", nullptr, "p", nullptr}, {"romm"}},
      {{romarrURL.c_str(), nullptr, "", nullptr, nullptr, nullptr, nullptr}, {"romarr"}},
      {{"", "k", nullptr, "u", "u", "p", "p"}, {}},
  };
  for (const auto& c : cases) {
    // The guard has to exist before processEnv is consulted on the next line, since the values are
    // read there.
    gameEnvGuard guard(c.env);
    auto ps = gameProviders(gameOptionsFrom(processEnv()));
    EXPECT_EQ(ids(ps), c.ids);
    for (const auto& p : ps) {
      if (p->ID() == "romarr") {
        EXPECT_EQ(p->Name(), "Romarr");
        // The cast checks the concrete class, which the name and ID alone would not prove.
        ASSERT_NE(dynamic_cast<romarrProvider*>(p.get()), nullptr);
      } else {
        EXPECT_EQ(p->Name(), "RomM");
        auto* rp = dynamic_cast<rommProvider*>(p.get());
        ASSERT_NE(rp, nullptr);
        EXPECT_EQ(rp->libraryLimit(), 72);
      }
    }
  }
}

TEST(GameConfigTest, SettingsReachTheServices) {
  testing::FakeRomarr romarr;
  testing::FakeRomm romm;
  // The user and password choices are checked on the wire. In the second row the blank name gives
  // way to "bob" and the empty password to "pw2". In the third, spaces survive and appear as "+"
  // in the form encoding, so " carol " is sent as "+carol+".
  struct Case {
    gameEnv env;
    std::string wantForm;  // the token form the RomM provider sends
  } cases[] = {
      {{"", "", "", "alice", "bob", "pw1", "pw2"}, "username=alice&password=pw1"},
      {{"", "", "", "   ", "bob", "", "pw2"}, "username=bob&password=pw2"},
      {{"", "", "", nullptr, " carol ", " pw ", "x"}, "username=+carol+&password=+pw+"},
  };
  const std::string romarrURL = romarr.srv.url();
  // The closing slash must not end up doubled in request paths; the exact match on "/api/token"
  // below depends on that.
  const std::string rommURL = romm.srv.url() + "/";
  // Each row is copied because its addresses are filled in here, once the fakes have been started
  // and their URLs are known.
  for (auto c : cases) {
    c.env.romarrURL = romarrURL.c_str();
    c.env.romarrKey = "secret key";
    c.env.rommURL = rommURL.c_str();
    gameEnvGuard guard(c.env);
    auto ps = gameProviders(gameOptionsFrom(processEnv()));
    ASSERT_EQ(ps.size(), 2u);
    // Clearing both logs makes request 0 below the one sent by the health check.
    romarr.srv.clearRequests();
    romm.srv.clearRequests();
    EXPECT_EQ(ps[0]->Health(Context::background()).State, "healthy");
    EXPECT_EQ(romarr.srv.requests().at(0).header.get("X-Api-Key"), "secret key");
    EXPECT_EQ(ps[1]->Health(Context::background()).State, "healthy");
    std::string form;
    // The health check may send more than the token request, so the form is picked out by its
    // path.
    for (const auto& r : romm.srv.requests()) {
      if (r.path == "/api/token") form = r.body;
    }
    // The form's keys are sorted: grant_type, password, scope, username.
    const std::string user = form.substr(form.find("username="));
    // The password ends where "&scope" begins, while the user name is the last key and runs to the
    // end of the body. They are joined user first, the reverse of their order in the form.
    const std::string pass = form.substr(form.find("password="), form.find("&scope") - form.find("password="));
    EXPECT_EQ(user + "&" + pass, c.wantForm);
  }
}

TEST(GameConfigTest, RommWithoutCredentialsIsBuiltButNotConfigured) {
  testing::FakeRomm romm;
  const std::string url = romm.srv.url();
  // The address alone is enough for the provider to be built. The blank ROMM_USERNAME has no
  // ROMM_USER to fall back on, so the user name ends up empty although a password is given.
  gameEnvGuard guard({nullptr, nullptr, url.c_str(), "  ", nullptr, "pw", nullptr});
  auto ps = gameProviders(gameOptionsFrom(processEnv()));
  ASSERT_EQ(ids(ps), std::vector<std::string>({"romm"}));
  Health h = ps[0]->Health(Context::background());
  EXPECT_EQ(h.State, "not_configured");
  // Missing credentials must be noticed before the network is used, so the fake sees no request.
  EXPECT_TRUE(romm.srv.requests().empty());
}

}  // namespace
}  // namespace tq::search
