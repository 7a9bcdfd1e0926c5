/*
 * Drives the Romarr provider over real HTTP against a FakeRomarr server, then checks both the
 * mapped results and the requests the server recorded. The first three tests need no server: they
 * pin down the id format and the state tables that the later expectations build on. A test sets a
 * reply for a path before the call that needs it, and a later reply for the same path replaces the
 * earlier one; paths left alone get the fake's own answer. Recorded requests pile up within a
 * test, so checks look at the last one or clear the record first.
 */
#include "search/games/romarr_provider.h"

#include <gtest/gtest.h>

#include "platform/sys/encoding.h"
#include "platform/text/quote.h"
#include "search/games/game_test_fakes.h"
#include "search/games/romarr_ids.h"

namespace tq::search {
namespace {

using testing::FakeRomarr;

ContextPtr bg() { return Context::background(); }

// Sets just the three fields the request cases vary; the others keep their defaults.
MediaItem itemOf(std::string id, std::string title = "", std::string subtitle = "") {
  MediaItem item;
  item.CanonicalID = std::move(id);
  item.Title = std::move(title);
  item.Subtitle = std::move(subtitle);
  return item;
}

// An id is the prefix, the trimmed and lower-cased platform, "~", then the trimmed name in
// URL-safe Base64. The platform loses its case for good ("SNES " comes back as "snes"), while the
// name keeps its own.
TEST(RomarrIDsTest, GameIDRoundTrip) {
  struct Case {
    std::string platform, name;
    std::string wantPlatform, wantName;
  } cases[] = {
      {"SNES ", "  Pok\u00e9mon \u00c9dition Rouge / \u30dd\u30b1\u30e2\u30f3? ", "snes",
       "Pok\u00e9mon \u00c9dition Rouge / \u30dd\u30b1\u30e2\u30f3?"},
      {" \u00c9CRAN", "a~b", "\u00e9cran", "a~b"},  // a "~" in the name is inside the encoding
      {"", "Tetris", "", "Tetris"},
  };
  for (const auto& c : cases) {
    const std::string id = romarrGameID(c.platform, c.name);
    EXPECT_TRUE(id.starts_with("romarr:game:" + c.wantPlatform + "~")) << id;
    // The parser refuses padded names, so a builder that left the "=" in would make ids it could
    // not read back.
    EXPECT_EQ(id.find('='), std::string::npos) << id;
    auto back = parseRomarrGameID(id);
    ASSERT_TRUE(back) << id;
    EXPECT_EQ(back->platform, c.wantPlatform);
    EXPECT_EQ(back->name, c.wantName);
  }
  // A round trip alone would still pass if builder and parser changed together; this literal fixes
  // the format itself. "Zelda" is five bytes, which Base64 writes as "WmVsZGE=", and the padding
  // is dropped.
  EXPECT_EQ(romarrGameID("snes", "Zelda"), "romarr:game:snes~WmVsZGE");
}

// Parsing is strict, so a game has one spelling of its name part. If the padded form were taken
// too, "WmVsZGE" and "WmVsZGE=" would name the same game by ids that differ as strings.
TEST(RomarrIDsTest, WhatIsNotAGameID) {
  for (const char* id : {
           "romarr:game:snes",           // no "~"
           "romarr:game:snes~",          // no name
           "romarr:game:snes~WmVsZGE=",  // padded
           "romarr:game:snes~+/8A",      // standard alphabet
           "romarr:game:snes~!!",        // not Base64
           "romarr:release:snes~WmVsZGE",
           "romm:release:7",
       }) {
    EXPECT_FALSE(parseRomarrGameID(id)) << id;
  }
}

// One Romarr state feeds two vocabularies: the library state and the activity stage. Known words
// match in any case and with stray blanks, so "Downloading " is "downloading" in both. An unknown
// word gives the library "unknown", but passes through as the stage, lower-cased and with its
// blanks kept: "Paused " becomes "paused ". A blank state counts as "queued" in the stage only.
TEST(RomarrIDsTest, StatesAndStages) {
  struct Case {
    std::string state;
    std::string library, stage;
  } cases[] = {
      {"delay", "downloading", "queued"},      {"queued", "downloading", "queued"},
      {"grabbed", "downloading", "downloading"}, {"Downloading ", "downloading", "downloading"},
      {"verify", "importing", "importing"},    {"IMPORT", "importing", "importing"},
      {"importing", "importing", "importing"}, {"verifying", "importing", "importing"},
      {"imported", "available", "imported"},   {"available", "available", "available"},
      {"error", "missing", "failed"},          {"Failed", "missing", "failed"},
      {"missing", "missing", "missing"},       {"wanted", "requested", "wanted"},
      {"pending", "requested", "pending"},     {"requested", "requested", "requested"},
      {"searching", "requested", "searching"}, {"Paused", "unknown", "paused"},
      {"Paused ", "unknown", "paused "},       {"", "unknown", "queued"},
      {"   ", "unknown", "queued"},  // blanks say no more than nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(romarrLibraryState(c.state), c.library) << '"' << c.state << '"';
    EXPECT_EQ(romarrStage(c.state), c.stage) << '"' << c.state << '"';
  }
}

// The cases follow the order in which a problem wins: missing settings, then the HTTP status, then
// a body that does not decode, then a blank version, and last the dependency problems. So a reply
// with a blank version is "incompatible" even when it reports every dependency as fine. Clients
// and a requests service that are not configured add no problem, and the version is passed on
// untrimmed.
TEST(RomarrProviderTest, HealthLadder) {
  struct Case {
    std::string name;
    std::string key;
    std::string base;  // "" keeps the fake's address; "-" sets none
    int status;
    std::string body;
    std::string state, version, detail;
  } cases[] = {
      {"no key", "", "", 200, "", "not_configured", "", "no API key set for Romarr \u2014 copy it from its Settings page"},
      {"no address", "k", "-", 200, "", "not_configured", "", "no address set for Romarr"},
      {"key refused", "k", "", 401, "", "auth_failed", "", "the API key for Romarr was rejected"},
      {"forbidden", "k", "", 403, "", "auth_failed", "", "the API key for Romarr was rejected"},
      {"other API", "k", "", 405, "", "incompatible", "",
       "this address answers, but does not speak the Romarr API \u2014 check the URL"},
      {"server error", "k", "", 500, "", "degraded", "", "Romarr answered its status check with HTTP 500"},
      {"not JSON", "k", "", 200, "<html>", "unreachable", "", "could not reach Romarr at BASE"},
      {"no version", "k", "", 200, R"({"version":"  ","prowlarr":true,"qbittorrent":true,"romm":true})", "incompatible",
       "", "Romarr did not report a version we can read"},
      {"healthy", "k", "", 200,
       R"({"version":"1.2","prowlarr":true,"qbittorrent":true,"romm":true,"libraries":[{"name":"main","ok":true}],
           "clients":[{"name":"spare","configured":false,"ok":false}]})",
       "healthy", "1.2", ""},
      {"every problem", "k", "", 200,
       R"({"version":" 1.2 ","prowlarr":false,"qbittorrent":false,"romm":false,
           "libraries":[{"name":"main","ok":false},{"name":"ok","ok":true},{"name":"attic","ok":false}],
           "clients":[{"name":"qbit","configured":true,"ok":false},{"name":"spare","configured":false,"ok":false}],
           "ggrequestz":{"configured":true,"ok":false}})",
       "degraded", " 1.2 ",
       "Prowlarr unreachable; qBittorrent unreachable; RomM unreachable; library main unreachable; "
       "library attic unreachable; download client qbit unreachable; GG Requestz unreachable"},
      {"requests service unused", "k", "", 200,
       R"({"version":"1.2","prowlarr":true,"qbittorrent":false,"romm":true,"ggrequestz":{"configured":false,"ok":false}})",
       "degraded", "1.2", "qBittorrent unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRomarr romarr;
    // A case with status 200 and no body leaves the fake's own answer in place; a bare 401 still
    // has to be set, hence the test on the status as well.
    if (!c.body.empty() || c.status != 200) romarr.srv.reply("/api/v1/system/status", c.status, c.body);
    romarrConfig cfg = romarr.config(c.key);
    if (c.base == "-") cfg.BaseURL = "";
    Health h = newRomarrProvider(cfg)->Health(bg());
    EXPECT_EQ(h.State, c.state);
    EXPECT_EQ(h.Version, c.version);
    // The fake's address is known only once it runs, so the table writes BASE where the detail
    // must show it.
    EXPECT_EQ(h.Detail, text::replaceAll(c.detail, "BASE", romarr.srv.url()));
    auto reqs = romarr.srv.requests();
    // Missing settings must be found before anything is sent. Every other case makes exactly one
    // call, so even a 500 is not retried.
    if (c.state == "not_configured") {
      EXPECT_TRUE(reqs.empty());
    } else {
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].path, "/api/v1/system/status");
      EXPECT_EQ(reqs[0].header.get("X-Api-Key"), "k");
      EXPECT_EQ(reqs[0].header.get("Accept"), "application/json");
    }
  }
}

// A server that moves to https is not followed with the key: the health
// detail tells the owner the address to set instead.
TEST(RomarrProviderTest, RedirectToHttpsIsNamedNotFollowed) {
  FakeRomarr romarr;
  // Host and port stay the same and only the scheme changes, which shows that this alone is enough
  // to stop the redirect.
  const std::string secure = "https://127.0.0.1:" + std::to_string(romarr.srv.port()) + "/api/v1/system/status";
  romarr.srv.handle("/api/v1/system/status", [&](http::ResponseWriter& w, http::Request&) {
    w.header().set("Location", secure);
    w.writeHeader(301);
  });
  Health h = newRomarrProvider(romarr.config())->Health(bg());
  EXPECT_EQ(h.State, "unreachable");
  EXPECT_EQ(h.Detail, "Romarr redirected to " + secure + "; set its address to that server");
  // The refused redirect is final: the status call is not tried a second time.
  EXPECT_EQ(romarr.srv.requests().size(), 1u);
}

// Health stops when no key is set, but the other calls go ahead without one. The check uses has(),
// since an absent header must be told from one sent with an empty value.
TEST(RomarrProviderTest, CallsWithoutAKeySendNoKeyHeader) {
  FakeRomarr romarr;
  auto p = newRomarrProvider(romarr.config(""));
  ASSERT_TRUE(p->Library(bg(), ""));
  EXPECT_FALSE(romarr.srv.requests().back().header.has("X-Api-Key"));
}

TEST(RomarrProviderTest, SearchListsReleaseCandidates) {
  FakeRomarr romarr;
  // The reply claims three found but lists two, and the second has no indexer, so its subtitle is
  // made of the marker alone.
  romarr.srv.reply("/api/v1/release", 200, R"({"found":3,"accepted":1,"items":[
      {"id":"c1","title":"Zelda [USA]","indexer":"Nyaa","accepted":true,"reasons":["preferred region"]},
      {"id":"c2","title":"Zelda [J]","indexer":"","accepted":false,"reasons":["wrong region","too small"]}]})");
  auto p = newRomarrProvider(romarr.config());
  // The domain "games" is taken as well as the empty one used further down. The query is trimmed
  // and then form-encoded: the blank inside becomes "+" and the "&" becomes %26, without which
  // "Link" would start a new parameter.
  auto items = p->Search(bg(), "  Zelda & Link ", "games");
  ASSERT_TRUE(items) << items.error().text();
  EXPECT_EQ(romarr.srv.requests().back().rawQuery, "game=Zelda+%26+Link");
  ASSERT_EQ(items->size(), 2u);
  const MediaItem& a = (*items)[0];
  EXPECT_EQ(a.CanonicalID, "romarr:release:c1");
  EXPECT_EQ(a.Type, "release");
  EXPECT_EQ(a.Subtitle, "Nyaa");
  EXPECT_EQ(a.Overview, "preferred region");
  EXPECT_EQ(a.ProviderID, "romarr");
  EXPECT_EQ(a.ProviderItemID, "c1");
  EXPECT_EQ(a.State, "missing");
  // With an indexer the marker would follow its name; an accepted release, such as the first,
  // carries no marker.
  EXPECT_EQ((*items)[1].Subtitle, "\u00b7 below the bar");
  EXPECT_EQ((*items)[1].Overview, "wrong region, too small");

  // Clearing the record here lets the check after the loop prove that neither call reached the
  // server.
  romarr.srv.clearRequests();
  for (auto [q, domain] : {std::pair{"zelda", "movies"}, std::pair{"   ", ""}}) {
    auto none = p->Search(bg(), q, domain);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  EXPECT_TRUE(romarr.srv.requests().empty());

  // A failing search has to surface as an error with its status, or an outage would look like a
  // game without releases.
  romarr.srv.reply("/api/v1/release", 502, "indexers down");
  auto failed = p->Search(bg(), "zelda", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(gameHTTPStatus(failed.error()), 502);
}

const char* kQueue = R"({"items":[
    {"game":"Zelda","platform":"SNES","state":"Downloading ","detail":"42%"},
    {"game":"POK\u00c9MON ","platform":" GB","state":"importing","detail":""}]})";
// Zelda is also in the queue under "SNES", to test folding across case. Metroid is listed twice
// with different errors, so the two entries can be told apart in the results.
const char* kWanted = R"({"items":[
    {"game":"Zelda","platform":"snes","last_error":"no release"},
    {"game":"Metroid","platform":"NES","last_error":"none acceptable"},
    {"game":"Metroid","platform":"NES","last_error":"again"}]})";

TEST(RomarrProviderTest, LibraryIsTheQueueThenTheWantedGames) {
  FakeRomarr romarr;
  romarr.srv.reply("/api/v1/queue", 200, kQueue);
  romarr.srv.reply("/api/v1/wanted/missing", 200, kWanted);
  auto p = newRomarrProvider(romarr.config());
  auto items = p->Library(bg(), "");
  ASSERT_TRUE(items) << items.error().text();
  // Two queued and three wanted make five, less the one already queued. Only the queue hides a
  // wanted game: the two Metroid entries both stay.
  ASSERT_EQ(items->size(), 4u);  // the wanted Zelda is the queued one
  EXPECT_EQ((*items)[0].CanonicalID, romarrGameID("snes", "Zelda"));
  EXPECT_EQ((*items)[0].Type, "game");
  EXPECT_EQ((*items)[0].Title, "Zelda");
  // The id holds the lower-cased platform, but the subtitle and the provider's item id keep it as
  // Romarr wrote it.
  EXPECT_EQ((*items)[0].Subtitle, "SNES");
  EXPECT_EQ((*items)[0].Overview, "42%");
  EXPECT_EQ((*items)[0].ProviderItemID, "Zelda|SNES");
  EXPECT_EQ((*items)[0].State, "downloading");
  EXPECT_EQ((*items)[1].State, "importing");
  EXPECT_EQ((*items)[2].Title, "Metroid");
  // A wanted entry has no state of its own: it is listed as "requested", with its last error as
  // the overview.
  EXPECT_EQ((*items)[2].State, "requested");
  EXPECT_EQ((*items)[2].Overview, "none acceptable");
  EXPECT_EQ((*items)[3].Overview, "again");

  auto activity = p->Activity(bg());
  ASSERT_TRUE(activity) << activity.error().text();
  ASSERT_EQ(activity->size(), 5u);  // nothing is folded together here
  EXPECT_EQ((*activity)[0].Stage, "downloading");
  EXPECT_EQ((*activity)[0].Detail, "42%");
  EXPECT_EQ((*activity)[0].Domain, "game");
  EXPECT_EQ((*activity)[0].ProviderID, "romarr");
  // The ids are equal although one list says "SNES" and the other "snes", so a reader can still
  // link the two entries.
  EXPECT_EQ((*activity)[2].CanonicalID, (*activity)[0].CanonicalID);
  EXPECT_EQ((*activity)[2].Stage, "searching");
  EXPECT_EQ((*activity)[2].Detail, "no release");

  // Each pass breaks one of the two lists and leaves the other to the fake's own answer. Either
  // failure must fail the whole call, since half a list would make the other games seem to be
  // gone.
  for (const char* broken : {"/api/v1/queue", "/api/v1/wanted/missing"}) {
    FakeRomarr half;
    half.srv.reply(broken, 500, "down");
    auto lp = newRomarrProvider(half.config());
    EXPECT_FALSE(lp->Library(bg(), "")) << broken;
    EXPECT_FALSE(lp->Activity(bg())) << broken;
  }
  auto other = p->Library(bg(), "music");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

// Platform and name must both match once case and outer blanks are ignored. The queue is
// considered before the wanted list: Zelda is in both and comes out as "downloading", not
// "requested". An id that is not a Romarr game id is "unknown" rather than an error.
TEST(RomarrProviderTest, LibraryStatusMatchesPlatformAndNameInAnyCase) {
  FakeRomarr romarr;
  romarr.srv.reply("/api/v1/queue", 200, kQueue);
  romarr.srv.reply("/api/v1/wanted/missing", 200, kWanted);
  auto p = newRomarrProvider(romarr.config());
  struct Case {
    std::string id;
    std::string state;
  } cases[] = {
      {romarrGameID("snes", "zelda"), "downloading"},
      // Unicode letters fold too, and the entry's stray blanks do not hide it.
      {romarrGameID("gb", "Pok\u00e9mon"), "importing"},
      {romarrGameID("nes", "METROID"), "requested"},
      {romarrGameID("gba", "Zelda"), "unknown"},
      {"romarr:game:~" + base64UrlEncode("Zelda"), "unknown"},  // an empty platform matches only an empty one
      {"romm:release:7", "unknown"},
  };
  for (const auto& c : cases) {
    auto got = p->LibraryStatus(bg(), c.id);
    ASSERT_TRUE(got) << c.id << ": " << got.error().text();
    EXPECT_EQ(*got, c.state) << c.id;
  }
  // This is the counterpart of the empty-platform case above: the entry now has no platform
  // either, so the id matches, and "queued" maps to "downloading".
  romarr.srv.reply("/api/v1/queue", 200, R"({"items":[{"game":"Tetris","platform":"","state":"queued"}]})");
  EXPECT_EQ(p->LibraryStatus(bg(), "romarr:game:~" + base64UrlEncode("tetris")).value_or(""), "downloading");

  // Metroid is not in the queue, so the answer hangs on the wanted list. Its failure must not be
  // reported as "unknown", which would claim that the game was looked for and not found.
  romarr.srv.reply("/api/v1/wanted/missing", 503, "busy");
  auto failed = p->LibraryStatus(bg(), romarrGameID("nes", "Metroid"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(gameHTTPStatus(failed.error()), 503);
}

TEST(RomarrProviderTest, DetailsListTheCandidates) {
  FakeRomarr romarr;
  // The totals differ from the listed items on purpose (five found against two listed, two
  // acceptable against one), so the overview must take its numbers from the reply and not count
  // the list.
  romarr.srv.reply("/api/v1/release", 200, R"({"found":5,"accepted":2,"items":[
      {"id":"c1","title":"Zelda [USA]","indexer":"Nyaa","accepted":true,"reasons":[]},
      {"id":"c2","title":"Zelda [J]","indexer":"X","accepted":false,"reasons":["region"]}]})");
  auto p = newRomarrProvider(romarr.config());
  const std::string id = romarrGameID("SNES", "Zelda");
  auto got = p->Details(bg(), id);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(romarr.srv.requests().back().rawQuery, "game=Zelda&platform=snes");
  EXPECT_EQ(got->item.CanonicalID, id);
  EXPECT_EQ(got->item.Type, "game");
  EXPECT_EQ(got->item.Title, "Zelda");
  EXPECT_EQ(got->item.Subtitle, "snes");
  EXPECT_EQ(got->item.Overview, "5 release(s) found, 2 acceptable; best: Zelda [USA]");
  // Details leaves the state blank; LibraryStatus is the call that tells it.
  EXPECT_EQ(got->item.State, "");
  ASSERT_EQ(got->children.size(), 2u);
  EXPECT_EQ(got->children[1].CanonicalID, "romarr:release:c2");

  romarr.srv.reply("/api/v1/release", 200, R"({"found":0,"accepted":0,"items":[]})");
  // An empty platform leaves its parameter out of the query instead of sending it blank, and with
  // no candidates the overview drops its "best" part.
  auto bare = p->Details(bg(), "romarr:game:~" + base64UrlEncode("Tetris"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(romarr.srv.requests().back().rawQuery, "game=Tetris");
  EXPECT_EQ(bare->item.Overview, "0 release(s) found, 0 acceptable");

  romarr.srv.clearRequests();
  // A foreign id is refused before any request and with an error kind of its own, so a caller can
  // tell "not mine" from the server failure tested below, which must not carry that kind.
  auto foreign = p->Details(bg(), "romm:release:7");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), R"(Romarr can only describe a game+platform, not "romm:release:7")");
  EXPECT_TRUE(foreign.error().is(kForeignGameID));
  EXPECT_TRUE(romarr.srv.requests().empty());

  romarr.srv.reply("/api/v1/release", 500, "");
  auto failed = p->Details(bg(), id);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().is(kForeignGameID));
}

// The id picks the route: a release id grabs, a game id requests the game it encodes, and any
// other id falls back on the item's title and subtitle as game and platform, both trimmed.
TEST(RomarrProviderTest, RequestGrabsOrRequests) {
  struct Case {
    std::string name;
    MediaItem item;
    std::string answer;
    std::string wantPath, wantBody;
    bool accepted;
    std::string detail;
  } cases[] = {
      {"grab", itemOf("romarr:release:c1"), R"({"ok":true,"release":"Zelda [USA]"})",
       "/api/v1/release/grab", R"({"id":"c1"})", true, "grabbed Zelda [USA]"},
      {"grab without a name", itemOf("romarr:release:c1"), R"({"ok":true})", "/api/v1/release/grab",
       R"({"id":"c1"})", true, "accepted"},
      {"game id", itemOf(romarrGameID("SNES", "Zelda & Link")), R"({"ok":false,"error":"already wanted"})",
       "/api/request", R"({"game":"Zelda \u0026 Link","platform":"snes"})", false, "already wanted"},
      {"title and subtitle", itemOf("igdb:game:1", " Metroid ", " NES "),
       R"({"ok":false})", "/api/request", R"({"game":"Metroid","platform":"NES"})", false,
       "Romarr did not accept the request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRomarr romarr;
    // Both paths get the same answer, so a call to the wrong one still succeeds and is caught by
    // the path check with a clear message.
    romarr.srv.reply("/api/v1/release/grab", 200, c.answer);
    romarr.srv.reply("/api/request", 200, c.answer);
    auto p = newRomarrProvider(romarr.config());
    // Options other than the defaults are passed to show that nothing of them reaches the body,
    // which is compared whole.
    auto got = p->Request(bg(), c.item, RequestOptions{2, 0, true});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Accepted, c.accepted);
    EXPECT_EQ(got->Detail, c.detail);
    auto reqs = romarr.srv.requests();
    // Exactly one POST may go out, because a repeated one could grab or request the same thing
    // twice.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, c.wantPath);
    EXPECT_EQ(reqs[0].body, c.wantBody);
    EXPECT_EQ(reqs[0].header.get("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header.get("X-Api-Key"), "romarr-key");
  }

  FakeRomarr romarr;
  auto p = newRomarrProvider(romarr.config());
  // In turn: no title at all, a release prefix with nothing after it and no platform, and a
  // platform of blanks, which counts as none. Each is refused before a request is made.
  for (const MediaItem& item : {itemOf("romm:release:7"),
                                itemOf("romarr:release:", "Zelda"),
                                itemOf("x", "Zelda", "  ")}) {
    auto refused = p->Request(bg(), item, {});
    ASSERT_FALSE(refused) << item.CanonicalID;
    EXPECT_EQ(refused.error().text(), "Romarr needs a game and a platform to obtain " + text::goQuote(item.CanonicalID));
  }
  EXPECT_TRUE(romarr.srv.requests().empty());

  // Unlike an answer of 200 with "ok" false, which is a result that was not accepted, a failing
  // status is an error.
  romarr.srv.reply("/api/v1/release/grab", 500, "grab failed");
  auto failed = p->Request(bg(), itemOf("romarr:release:c9"), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(gameHTTPStatus(failed.error()), 500);
}

// The lists are compared in order, so reordering them fails here too. The domain is reported as
// "game", although Search also takes "games".
TEST(RomarrProviderTest, Identity) {
  FakeRomarr romarr;
  auto p = newRomarrProvider(romarr.config());
  EXPECT_EQ(p->ID(), "romarr");
  EXPECT_EQ(p->Name(), "Romarr");
  EXPECT_EQ(p->client().baseURL(), romarr.srv.url());
  EXPECT_EQ(p->Domains(), std::vector<std::string>({"game"}));
  EXPECT_EQ(p->Roles(), std::vector<std::string>({"acquisition", "indexer", "library"}));
  EXPECT_EQ(p->Capabilities(), std::vector<std::string>(
                                   {"health", "search", "details", "library", "libraryStatus", "request", "activity"}));
}

}  // namespace
}  // namespace tq::search
