/*
 * Tests the RomM provider together with its real client against a local fake server. The tests
 * shape the fake's replies, call the provider and compare the result with the exact texts and
 * states a user would see. The request log matters as much as the results: it shows when a call
 * must be answered without asking the server, and how many sign-ins were needed. The small parsing
 * functions are tested directly, without a server.
 */
#include "search/games/romm_provider.h"

#include <gtest/gtest.h>

#include "search/games/game_test_fakes.h"

namespace tq::search {
namespace {

using testing::FakeRomm;

ContextPtr bg() { return Context::background(); }

// A ROM as RomM lists it.
const char* kZelda = R"({"id":7,"name":"Zelda","fs_name_no_ext":"zelda","fs_name":"zelda.sfc",
  "platform_slug":"snes","platform_display_name":"Super Nintendo","summary":"Link's quest.",
  "regions":["USA","Europe"],"revision":"1","url_cover":"","path_cover_large":"/assets/7/big.png",
  "path_cover_small":"","missing_from_fs":false,"metadatum":{"first_release_date":722649600}})";

// The cases follow the order of the checks in Health, each breaking one step further along, down
// to a server on which nothing is wrong.
TEST(RommProviderTest, HealthLadder) {
  struct Case {
    std::string name;
    // Gets the server and the configuration, because some steps fail on what the owner entered and
    // others on what the server answers.
    std::function<void(FakeRomm&, rommConfig&)> setUp;
    // BASE in a detail stands for the fake's address, which is known only once the server runs.
    std::string state, version, detail;
  } cases[] = {
      {"no address", [](FakeRomm&, rommConfig& c) { c.BaseURL = ""; }, "not_configured", "", "no address set for RomM"},
      {"no password", [](FakeRomm&, rommConfig& c) { c.Password = ""; }, "not_configured", "",
       "no credentials set for RomM \u2014 set a username and password"},
      {"no heartbeat", [](FakeRomm& f, rommConfig&) { f.heartbeatStatus = 404; }, "incompatible", "",
       "this address answers, but has no RomM heartbeat \u2014 check the URL"},
      {"heartbeat fails", [](FakeRomm& f, rommConfig&) { f.heartbeatStatus = 503; }, "degraded", "",
       "RomM answered its heartbeat with HTTP 503"},
      {"heartbeat not JSON", [](FakeRomm& f, rommConfig&) { f.heartbeat = "<html>"; }, "unreachable", "",
       "could not reach RomM at BASE"},
      {"unreadable version", [](FakeRomm& f, rommConfig&) { f.heartbeat = R"({"SYSTEM":{"VERSION":"v3"}})"; },
       "incompatible", "", "RomM did not report a version we can read (v3)"},
      {"old version", [](FakeRomm& f, rommConfig&) { f.heartbeat = R"({"SYSTEM":{"VERSION":"2.9"}})"; },
       "incompatible", "2.9", "RomM 2.9 is older than the RomM 3 API this adapter speaks \u2014 upgrade RomM"},
      // The wizard is reported before any credentials are tried.
      {"setup wizard",
       [](FakeRomm& f, rommConfig&) {
         // Two faults at once: setup is unfinished and the sign-in would fail. The expected
         // "degraded" shows which of them is looked at first.
         f.heartbeat = R"({"SYSTEM":{"VERSION":"3.1","SHOW_SETUP_WIZARD":true}})";
         f.tokenStatus = 401;
       },
       "degraded", "3.1", "RomM has not completed first-run setup"},
      {"wrong credentials", [](FakeRomm& f, rommConfig&) { f.tokenStatus = 401; }, "auth_failed", "3.10.2",
       "the credentials for RomM were rejected"},
      {"token server error", [](FakeRomm& f, rommConfig&) { f.tokenStatus = 500; }, "degraded", "3.10.2",
       "RomM could not list platforms (HTTP 500)"},
      {"no platforms route", [](FakeRomm& f, rommConfig&) { f.platformsStatus = 410; }, "incompatible", "3.10.2",
       "RomM does not serve /api/platforms \u2014 check the URL and version"},
      {"healthy", [](FakeRomm&, rommConfig&) {}, "healthy", "3.10.2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRomm romm;
    rommConfig cfg = romm.config();
    // Must run before the provider is built, since the provider takes its settings from the
    // configuration at construction.
    c.setUp(romm, cfg);
    auto p = newRommProvider(cfg);
    Health h = p->Health(bg());
    EXPECT_EQ(h.State, c.state);
    EXPECT_EQ(h.Version, c.version);
    EXPECT_EQ(h.Detail, text::replaceAll(c.detail, "BASE", romm.srv.url()));
  }
}

TEST(RommProviderTest, HealthOfAServerThatIsGone) {
  std::string deadURL;
  {
    // The server stops when this block ends, and its address is kept as one where nothing answers.
    tq::testing::FakeServer gone;
    deadURL = gone.url();
  }
  rommConfig cfg;
  // The trailing slash must not show up in the detail, which is compared with the address without
  // it.
  cfg.BaseURL = deadURL + "/";
  // Credentials are needed here: without them Health would stop at "not_configured" and not try
  // the connection.
  cfg.Username = "u";
  cfg.Password = "p";
  Health h = newRommProvider(cfg)->Health(bg());
  EXPECT_EQ(h.State, "unreachable");
  EXPECT_EQ(h.Detail, "could not reach RomM at " + deadURL);
}

TEST(RommProviderTest, LibraryReadsOnePageByName) {
  FakeRomm romm;
  // The second ROM has a blank name and an empty name without extension, so its title must come
  // from the file name, b.sfc. It is also flagged as missing.
  romm.romsPage = std::string(R"({"items":[)") + kZelda + R"(,{"id":9,"name":"  ","fs_name_no_ext":"","fs_name":"b.sfc",
      "missing_from_fs":true}]})";
  // Zero and a negative limit must both fall back to 72 in the query, while 10 is sent as given.
  for (int limit : {0, -3, 10}) {
    rommConfig cfg = romm.config();
    cfg.LibraryLimit = limit;
    auto p = newRommProvider(cfg);
    // An empty domain does not filter, so the library is read.
    auto items = p->Library(bg(), "");
    ASSERT_TRUE(items) << items.error().text();
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ(romm.srv.requests().back().rawQuery,
              fmt::format("limit={}&order_by=name&order_dir=asc", limit > 0 ? limit : 72));
    EXPECT_EQ((*items)[0].CanonicalID, "romm:release:7");
    EXPECT_EQ((*items)[1].Title, "b.sfc");
    EXPECT_EQ((*items)[1].State, "missing");
  }
  auto p = newRommProvider(romm.config());
  // Cleared so that the log below speaks only for the "tv" call, which must return an empty list
  // without asking the server.
  romm.srv.clearRequests();
  auto video = p->Library(bg(), "tv");
  ASSERT_TRUE(video);
  EXPECT_TRUE(video->empty());
  EXPECT_TRUE(romm.srv.requests().empty());
  EXPECT_TRUE(p->Library(bg(), "Games"));  // an alias of the game domain asks
  EXPECT_EQ(romm.srv.requestCount("/api/roms"), 1u);
}

TEST(RommProviderTest, ItemOfARom) {
  FakeRomm romm;
  auto p = newRommProvider(romm.config());
  rommRom rom;
  // Decodes the record directly, so the mapping in toItem is tested without a library request.
  ASSERT_TRUE(json::decodeWhole(kZelda, rom, json::kUnlimited));
  MediaItem item = p->toItem(rom);
  EXPECT_EQ(item.CanonicalID, "romm:release:7");
  EXPECT_EQ(item.Domain, "game");
  EXPECT_EQ(item.Type, "release");
  EXPECT_EQ(item.Title, "Zelda");
  EXPECT_EQ(item.Subtitle, "Super Nintendo \u00b7 USA \u00b7 rev 1");
  // 722649600 seconds are exactly 8364 days, which fall in 1992.
  EXPECT_EQ(item.Year, 1992);
  EXPECT_EQ(item.Overview, "Link's quest.");
  // With url_cover empty the large cover path is used, and being relative it is put behind the
  // server's address.
  EXPECT_EQ(item.Artwork, romm.srv.url() + "/assets/7/big.png");
  EXPECT_EQ(item.ProviderID, "romm");
  EXPECT_EQ(item.ProviderItemID, "7");
  EXPECT_EQ(item.State, "available");

  // Fields left out of the JSON keep their empty defaults. The cases cover a region without a
  // platform, an empty first region that is skipped, url_cover winning over a path, leading
  // slashes, and a cover path that is already a full address and stays unchanged.
  struct Case {
    std::string json;
    std::string subtitle, artwork;
  } cases[] = {
      {R"({"regions":["EU"]})", "\u00b7 EU", ""},
      {R"({"platform_slug":"gba","regions":[""],"revision":"A"})", "gba \u00b7 rev A", ""},
      {R"({"url_cover":"http://covers/x.png","path_cover_large":"a.png"})", "", "http://covers/x.png"},
      {R"({"path_cover_small":"//small/x.png"})", "", "BASE/small/x.png"},
      {R"({"path_cover_small":"small/x.png"})", "", "BASE/small/x.png"},
      {R"({"path_cover_large":"https://cdn/x.png"})", "", "https://cdn/x.png"},
  };
  for (const auto& c : cases) {
    rommRom r;
    ASSERT_TRUE(json::decodeWhole(c.json, r, json::kUnlimited)) << c.json;
    MediaItem got = p->toItem(r);
    EXPECT_EQ(got.Subtitle, c.subtitle) << c.json;
    EXPECT_EQ(got.Artwork, text::replaceAll(c.artwork, "BASE", romm.srv.url())) << c.json;
  }
}

TEST(RommProviderTest, SmallReaders) {
  // Only the text before the first dot counts, once outer blanks are gone. ".5" leaves nothing
  // there and "v3.1" leaves "v3", so neither gives a number; "-1.0" does parse but is refused as
  // negative.
  struct VersionCase {
    std::string text;
    std::optional<int> major;
  } versions[] = {{"3.10.2", 3}, {" 4 ", 4}, {"0.1", 0}, {"2.9", 2}, {"v3.1", std::nullopt},
                  {"", std::nullopt}, {"-1.0", std::nullopt}, {".5", std::nullopt}};
  for (const auto& c : versions) EXPECT_EQ(rommMajorVersion(c.text), c.major) << c.text;

  // The last two rows sit on either side of a new year: 946684799 is still day 10956, in 1999, and
  // one second later day 10957 begins the year 2000. "1" lies within day 0 and gives 1970, whereas
  // "0" means no date.
  struct YearCase {
    std::string text;
    int year;
  } years[] = {{"", 0}, {"0", 0}, {"-5", 0}, {"abc", 0}, {"1.5e9", 0}, {"1", 1970}, {"722649600", 1992},
               {"946684799", 1999}, {"946684800", 2000}};
  for (const auto& c : years) EXPECT_EQ(rommYear(c.text), c.year) << c.text;

  // The prefix must match in case, and the rest must be a whole number. "+42" passes and keeps its
  // sign, because the id is handed back as written.
  struct IDCase {
    std::string id;
    std::optional<std::string> rom;
  } ids[] = {{"romm:release:42", "42"},        {"romm:release:+42", "+42"}, {"romm:release:", std::nullopt},
             {"romm:release:4x", std::nullopt}, {"romarr:game:~eA", std::nullopt}, {"ROMM:release:1", std::nullopt}};
  for (const auto& c : ids) EXPECT_EQ(parseRommReleaseID(c.id), c.rom) << c.id;
}

TEST(RommProviderTest, LibraryStatus) {
  FakeRomm romm;
  romm.roms["7"] = kZelda;
  romm.roms["8"] = R"({"id":8,"name":"Gone","missing_from_fs":true})";
  auto p = newRommProvider(romm.config());
  struct Case {
    std::string id;
    // Two ways lead to "missing": ROM 8 exists but is flagged as gone from the disk, while ROM 99
    // is unknown to the server and answers 404.
    std::string state;
  } cases[] = {{"romm:release:7", "available"}, {"romm:release:8", "missing"}, {"romm:release:99", "missing"}};
  for (const auto& c : cases) {
    auto got = p->LibraryStatus(bg(), c.id);
    ASSERT_TRUE(got) << c.id << ": " << got.error().text();
    EXPECT_EQ(*got, c.state) << c.id;
  }
  // Empties the log so that the check after the loop covers only the ids that are not RomM's.
  romm.srv.clearRequests();
  for (const char* other : {"romm:release:x", "romm:release:", "romarr:game:snes~WmVsZGE"}) {
    auto got = p->LibraryStatus(bg(), other);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "unknown") << other;
  }
  EXPECT_TRUE(romm.srv.requests().empty()) << "another scheme is answered without a request";

  // ROM 7 exists, but its read now fails. The result must be an error with the status, not
  // "missing".
  romm.set([](FakeRomm& f) { f.romStatus = 500; });
  auto failed = p->LibraryStatus(bg(), "romm:release:7");
  ASSERT_FALSE(failed);
  EXPECT_EQ(gameHTTPStatus(failed.error()), 500);
}

// A 404 of the sign-in says nothing about the title: the provider failed,
// for the state as for the description.
TEST(RommProviderTest, TokenRequestAnswering404IsAFailure) {
  FakeRomm romm;
  romm.tokenStatus = 404;
  auto p = newRommProvider(romm.config());
  auto state = p->LibraryStatus(bg(), "romm:release:99");
  // The message reads the state only when the assertion fails, which is just when there is a state
  // to read.
  ASSERT_FALSE(state) << "answered the state " << *state;
  // The status alone looks like that of an absent ROM. The kRommTokenError kind is what keeps it
  // from being turned into "missing".
  EXPECT_EQ(gameHTTPStatus(state.error()), 404);
  EXPECT_TRUE(state.error().is(kRommTokenError));
  EXPECT_EQ(state.error().text(), "POST " + romm.srv.url() + R"(/api/token: status 404: {"detail":"Invalid credentials"})");
  auto details = p->Details(bg(), "romm:release:99");
  ASSERT_FALSE(details);
  EXPECT_EQ(details.error().text(), state.error().text());
  // The ROM itself was not asked for, since both calls ended at the sign-in.
  EXPECT_EQ(romm.srv.requestCount("/api/roms/99"), 0u);
}

// The password goes with the token request: a server that sends it on (307
// keeps the body) is not followed, and the health detail names the target.
TEST(RommProviderTest, RedirectedTokenRequestIsRefused) {
  tq::testing::FakeServer other;
  // Answers every path with 200, so a client that did follow the redirect would succeed and leave
  // a trace in this server's log.
  other.fallback([](http::ResponseWriter& w, http::Request&) { w.writeHeader(200); });
  const std::string away = "http://localhost:" + std::to_string(other.port()) + "/api/token";
  FakeRomm romm;
  // The handler captures away by reference; away is declared before romm and so outlives the
  // server that uses it.
  romm.srv.handle("/api/token", [&](http::ResponseWriter& w, http::Request&) {
    w.header().set("Location", away);
    w.writeHeader(307);
  });
  rommConfig cfg = romm.config();
  cfg.Name = "Games";
  auto p = newRommProvider(cfg);
  Health h = p->Health(bg());
  EXPECT_EQ(h.State, "unreachable");
  // The heartbeat needs no token and has already succeeded, so the version is known although the
  // state is "unreachable".
  EXPECT_EQ(h.Version, "3.10.2");
  EXPECT_EQ(h.Detail, "Games redirected to " + away + "; set its address to that server");
  auto items = p->Library(bg(), "game");
  ASSERT_FALSE(items);
  // A library read reports the same text as Health, so the owner learns the new address from
  // either.
  EXPECT_EQ(items.error().text(), h.Detail);
  // The decisive check: no request, and so no password, reached the other server.
  EXPECT_TRUE(other.requests().empty());
}

TEST(RommProviderTest, Details) {
  FakeRomm romm;
  romm.roms["7"] = kZelda;
  auto p = newRommProvider(romm.config());
  auto got = p->Details(bg(), "romm:release:7");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->item.Title, "Zelda");
  // The provider returns only the title itself, without child entries.
  EXPECT_TRUE(got->children.empty());

  auto unknown = p->Details(bg(), "romm:release:99");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "RomM knows nothing about romm:release:99");
  // The id has the right form, so the error must not carry the kind that means "belongs to another
  // provider".
  EXPECT_FALSE(unknown.error().is(kForeignGameID));

  romm.srv.clearRequests();
  auto foreign = p->Details(bg(), "romarr:game:snes~WmVsZGE");
  ASSERT_FALSE(foreign);
  // The foreign id is quoted in this message, unlike the id in the "knows nothing about" text
  // above.
  EXPECT_EQ(foreign.error().text(), R"(RomM cannot describe "romarr:game:snes~WmVsZGE")");
  EXPECT_TRUE(foreign.error().is(kForeignGameID));
  EXPECT_TRUE(romm.srv.requests().empty());

  romm.set([](FakeRomm& f) { f.romStatus = 502; });
  auto failed = p->Details(bg(), "romm:release:7");
  ASSERT_FALSE(failed);
  EXPECT_EQ(gameHTTPStatus(failed.error()), 502);
  EXPECT_FALSE(failed.error().is(kForeignGameID));
}

TEST(RommProviderTest, PlayCheckFixesRolesAndPlayAddresses) {
  // 204 is included because a reply of the 2xx class counts even without a body; 404 and 500 stand
  // for the failures.
  for (int loader : {200, 204, 404, 500}) {
    SCOPED_TRACE(loader);
    FakeRomm romm;
    romm.loaderStatus = loader;
    auto p = newRommProvider(romm.config());
    const bool ok = loader / 100 == 2;
    EXPECT_EQ(p->verifyPlay(bg()), ok);
    // The loader is asked for without signing in, so the check does not depend on the credentials.
    EXPECT_FALSE(romm.srv.requests().back().header.has("Authorization"));
    // Later changes of the server do not change what was decided.
    romm.set([](FakeRomm& f) { f.loaderStatus = 200; });
    EXPECT_EQ(p->Roles(), ok ? std::vector<std::string>({"library", "play"}) : std::vector<std::string>({"library"}));
    EXPECT_EQ(p->PlayURL(bg(), "romm:release:7"),
              ok ? std::optional<std::string>(romm.srv.url() + "/console/rom/7/play") : std::nullopt);
    // Even with play switched on, an id that is not a RomM number gets no address.
    EXPECT_EQ(p->PlayURL(bg(), "romm:release:x"), std::nullopt);
    EXPECT_EQ(p->PlayURL(bg(), "romarr:game:~eA"), std::nullopt);
  }
  // Without a check there is no play role.
  FakeRomm romm;
  EXPECT_EQ(newRommProvider(romm.config())->Roles(), std::vector<std::string>({"library"}));
}

TEST(RommProviderTest, PlayCheckPastItsDeadlineFails) {
  FakeRomm romm;
  romm.srv.handle("/assets/emulatorjs/data/loader.js", [](http::ResponseWriter& w, http::Request& r) {
    // Holds the answer back for up to 5 seconds, fifty times the 100 milliseconds the caller
    // allows, so the deadline passes first.
    r.ctx->waitFor(std::chrono::seconds(5));
    w.writeHeader(200);
  });
  auto p = newRommProvider(romm.config());
  EXPECT_FALSE(p->verifyPlay(Context::withTimeout(bg(), std::chrono::milliseconds(100))));
  // A check that ran out of time has the same effect as a failed one: the provider goes on as a
  // library only.
  EXPECT_EQ(p->Roles(), std::vector<std::string>({"library"}));
}

TEST(RommProviderTest, RefusedTokenIsFetchedAgainForProviderCalls) {
  FakeRomm romm;
  romm.roms["7"] = kZelda;
  auto p = newRommProvider(romm.config());
  // Signs in and leaves t1 cached, which the revocation below turns into a stale token.
  ASSERT_EQ(p->LibraryStatus(bg(), "romm:release:7").value_or(""), "available");
  romm.revokeAll();  // the server restarted with new keys
  auto again = p->LibraryStatus(bg(), "romm:release:7");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, "available");
  // One sign-in for the first read and one after the refusal; the caller saw neither the refusal
  // nor the repeat.
  EXPECT_EQ(romm.srv.requestCount("/api/token"), 2u);
  romm.revokeAll();
  // Health uses the same client and cached token as the reads. Its platform check is refused,
  // signs in a third time and succeeds, so a stale token is not reported as wrong credentials.
  EXPECT_EQ(p->Health(bg()).State, "healthy");
  EXPECT_EQ(romm.srv.requestCount("/api/token"), 3u);
}

TEST(RommProviderTest, Identity) {
  FakeRomm romm;
  // Without an ID or a name of its own the provider uses the defaults "romm" and "RomM".
  auto plain = newRommProvider(romm.config());
  EXPECT_EQ(plain->ID(), "romm");
  EXPECT_EQ(plain->Name(), "RomM");
  EXPECT_EQ(plain->Domains(), std::vector<std::string>({"game"}));
  EXPECT_EQ(plain->Capabilities(), std::vector<std::string>({"health", "library", "libraryStatus", "details"}));
  rommConfig cfg = romm.config();
  // A second server needs a distinct ID, since toItem stamps it on the items as ProviderID.
  cfg.ID = "romm-2";
  cfg.Name = "Attic RomM";
  auto named = newRommProvider(cfg);
  EXPECT_EQ(named->ID(), "romm-2");
  EXPECT_EQ(named->Health(bg()).State, "healthy");
  // The detail must use the configured name, so an owner with several servers can see which one
  // lacks credentials.
  cfg.Password = "";
  EXPECT_EQ(newRommProvider(cfg)->Health(bg()).Detail,
            "no credentials set for Attic RomM \u2014 set a username and password");
}

}  // namespace
}  // namespace tq::search
