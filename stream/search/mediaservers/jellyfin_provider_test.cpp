/*
 * Builds a jellyfinProvider on a FakeJellyfin, calls it, and checks both what comes back and the
 * HTTP requests the fake recorded. The tests first set the fake's fields or canned replies, then
 * make the call, and clear the recorded requests between two phases of one test so that counts
 * start again. Health, the request header, redirects, the library listing and the status of single
 * titles are covered this way. The last test needs no server: it runs tables of values through the
 * id, version and tick functions.
 */
#include "search/mediaservers/jellyfin_provider.h"

#include <functional>

#include <gtest/gtest.h>

#include "platform/testing/log_capture.h"
#include "search/mediaservers/jellyfin_test_support.h"

namespace tq::search {
namespace {

using testing::FakeJellyfin;
using testing::jellyfinItemJson;

// The user id is empty unless a test passes one, and then no userId parameter is sent. Callers may
// still change the returned config, as long as they do so before building the provider from it.
jellyfinConfig configFor(FakeJellyfin& jf, std::string key = "k3y", std::string user = "") {
  jellyfinConfig cfg;
  // The blanks and surplus slashes have to be stripped before a path is appended: the artwork
  // check further down expects fake.url() followed directly by "/Items".
  cfg.BaseURL = " " + jf.url() + "// ";
  cfg.APIKey = key;
  cfg.UserID = user;
  cfg.newSession = [] { return std::string("veskit-s1"); };
  return cfg;
}

// Health climbs from the configuration to the public info, the version, the setup wizard and the
// authenticated info, and the first rung that fails decides the answer. The cases break one thing
// each and leave the rest of the fake at its working defaults, so a changed order of checks shows
// up as a different state or detail.
TEST(JellyfinProviderTest, HealthLadder) {
  struct Case {
    std::string name;
    std::function<void(FakeJellyfin&, jellyfinConfig&)> setup;
    // The version stays empty until a readable one has been received: "abc" is named only in the
    // detail, while 10.7.7 is reported even though it is refused. Failures after that point still
    // carry 10.9.11.
    std::string state, version, detail;
  };
  const std::string jf = "Jellyfin";
  // The same kind of failure means different things on different rungs. A 404 from the public
  // endpoint says this is not Jellyfin, whereas a 502 there only says the server is in trouble.
  // The version limit is pinned from both sides: 10.7.7 is too old, and " 10.8.0 " passes and is
  // reported without its blanks.
  const std::vector<Case> cases = {
      {"no address", [](FakeJellyfin&, jellyfinConfig& c) { c.BaseURL = " "; }, "not_configured", "",
       "no address set for Jellyfin"},
      {"no key", [](FakeJellyfin&, jellyfinConfig& c) { c.APIKey = " "; }, "not_configured", "",
       "no API key set for Jellyfin — create one in Jellyfin under Dashboard → API Keys"},
      {"not jellyfin", [](FakeJellyfin& f, jellyfinConfig&) { f.publicStatus = 404; }, "incompatible", "",
       "this address answers, but it is not a Jellyfin server — check the URL"},
      {"public 502", [](FakeJellyfin& f, jellyfinConfig&) { f.publicStatus = 502; }, "degraded", "",
       "Jellyfin answered with HTTP 502"},
      {"unreachable", [](FakeJellyfin&, jellyfinConfig& c) { c.BaseURL = "http://127.0.0.1:1"; }, "unreachable", "",
       "could not reach Jellyfin at http://127.0.0.1:1"},
      {"unreadable version", [](FakeJellyfin& f, jellyfinConfig&) { f.version = "abc"; }, "incompatible", "",
       "Jellyfin did not report a version this adapter can read (abc)"},
      {"too old", [](FakeJellyfin& f, jellyfinConfig&) { f.version = "10.7.7"; }, "incompatible", "10.7.7",
       "Jellyfin 10.7.7 is older than the Jellyfin 10.8 API this adapter speaks — upgrade Jellyfin"},
      {"wizard", [](FakeJellyfin& f, jellyfinConfig&) { f.wizardDone = false; }, "degraded", "10.9.11",
       "Jellyfin has not finished its first-run setup yet"},
      {"key refused", [](FakeJellyfin& f, jellyfinConfig&) { f.systemStatus = 401; }, "auth_failed", "10.9.11",
       "the API key for Jellyfin was rejected — create a new one under Dashboard → API Keys"},
      {"no system info", [](FakeJellyfin& f, jellyfinConfig&) { f.systemStatus = 410; }, "incompatible", "10.9.11",
       "Jellyfin does not serve /System/Info — check the URL and version"},
      {"system 500", [](FakeJellyfin& f, jellyfinConfig&) { f.systemStatus = 500; }, "degraded", "10.9.11",
       "Jellyfin could not answer /System/Info (HTTP 500)"},
      {"system unreadable", [](FakeJellyfin& f, jellyfinConfig&) { f.systemBody = "<html>"; }, "degraded", "10.9.11",
       "Jellyfin is reachable but did not answer an authenticated request in time — it may be busy scanning"},
      {"shutting down", [](FakeJellyfin& f, jellyfinConfig&) { f.systemBody = R"({"IsShuttingDown":true})"; },
       "degraded", "10.9.11", "Jellyfin is shutting down"},
      {"restart", [](FakeJellyfin& f, jellyfinConfig&) { f.systemBody = R"({"HasPendingRestart":true})"; },
       "degraded", "10.9.11", "Jellyfin needs a restart to finish applying an update"},
      {"10.8.0 passes", [](FakeJellyfin& f, jellyfinConfig&) { f.version = " 10.8.0 "; }, "healthy", "10.8.0", ""},
      {"healthy", [](FakeJellyfin&, jellyfinConfig&) {}, "healthy", "10.9.11", ""},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps a status or body set by one case from reaching the next.
    FakeJellyfin fake;
    jellyfinConfig cfg = configFor(fake);
    // The setup may change the address or the key, so it has to run before the provider is
    // constructed from the config.
    c.setup(fake, cfg);
    jellyfinProvider p(cfg);
    const auto h = p.Health(Context::background());
    EXPECT_EQ(h.State, c.state) << c.name;
    EXPECT_EQ(h.Version, c.version) << c.name;
    EXPECT_EQ(h.Detail, c.detail) << c.name;
  }
}

TEST(JellyfinProviderTest, RequestsCarryTheKeyInTheAuthorizationHeaderOnly) {
  FakeJellyfin fake;
  {
    // The key is padded here and expected without blanks in the header below.
    jellyfinProvider p(configFor(fake, " k3y "));
    (void)p.Health(Context::background());
  }
  auto reqs = fake.srv.requests();
  // A healthy check takes exactly two requests, the public info first and the authenticated info
  // second. Both carry the header, although the first endpoint is the public one.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header.get("Authorization"),
              R"(MediaBrowser Token="k3y", Client="Vesk.It", Device="Vesk.It", DeviceId="veskit-linear", Version="1")");
    EXPECT_EQ(r.header.get("Accept"), "application/json");
    // Calls to the server keep the key out of the query, unlike the stream addresses handed to the
    // player, which carry it as api_key.
    EXPECT_EQ(r.rawQuery.find("k3y"), std::string::npos);
  }
  EXPECT_EQ(reqs[0].path, "/System/Info/Public");
  EXPECT_EQ(reqs[1].path, "/System/Info");

  fake.srv.clearRequests();
  // With an empty key the header is left out altogether, not sent with an empty token, and the
  // call still goes through.
  jellyfinProvider keyless(configFor(fake, ""));
  ASSERT_TRUE(keyless.views(Context::background()));
  reqs = fake.srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].header.has("Authorization"));
}

// A server that moves a request to another host is not followed: the key
// never leaves the configured server, and the call and the health detail name
// where it pointed.
TEST(JellyfinProviderTest, RedirectToAnotherHostIsRefused) {
  FakeJellyfin fake;
  // The target is the fake's own port under the name localhost, so a redirect that was followed
  // would arrive at this fake and be counted by the last check.
  const std::string elsewhere = "http://localhost:" + std::to_string(fake.srv.port()) + "/elsewhere";
  for (const char* path : {"/Library/VirtualFolders", "/System/Info"}) {
    fake.srv.handle(path, [&](http::ResponseWriter& w, http::Request&) {
      // The key is put in the Location on purpose: the expected sentence names the target without
      // its query, so the key does not end up in an error text or a health detail.
      w.header().set("Location", elsewhere + "?api_key=k3y");
      w.writeHeader(302);
    });
  }
  // The target answers with a valid empty list, so following the redirect would make views succeed
  // and the test fail.
  fake.srv.reply("/elsewhere", 200, "[]");
  jellyfinConfig cfg = configFor(fake);
  cfg.Name = " Den ";
  jellyfinProvider p(cfg);
  const std::string sentence = "Den redirected to " + elsewhere + "; set its address to that server";
  auto views = p.views(Context::background());
  ASSERT_FALSE(views);
  EXPECT_EQ(views.error().text(), sentence);
  // The public endpoint still answers normally; only the authenticated request is redirected,
  // which makes the server degraded and not unreachable.
  const auto h = p.Health(Context::background());
  EXPECT_EQ(h.State, HealthDegraded);
  EXPECT_EQ(h.Detail, sentence);
  EXPECT_EQ(fake.srv.requestCount("/elsewhere"), 0u);
}

TEST(JellyfinProviderTest, LibraryListsFilmsAndSeries) {
  FakeJellyfin fake;
  // The reply also holds kinds the request does not ask for, an episode and a music video, so that
  // the mapping of four types is checked in one call.
  fake.items[""] = {
      jellyfinItemJson("m1", " Alien ", "Movie",
                       R"("ProductionYear":1979,"Overview":"In space.","ImageTags":{"Primary":"t a/g"})"),
      jellyfinItemJson("e 2", "Pilot", "Episode",
                       R"("SeriesName":" Lost ","ParentIndexNumber":1,"IndexNumber":2,"LocationType":"virtual")"),
      jellyfinItemJson("s3", "Lost", "Series", ""),
      jellyfinItemJson("v4", "Clip", "MusicVideo", ""),
  };
  jellyfinProvider p(configFor(fake, "k3y", "u1"));
  auto items = p.Library(Context::background(), "tv");
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 4u);
  const MediaItem& film = (*items)[0];
  EXPECT_EQ(film.CanonicalID, "jellyfin:movie:m1");
  EXPECT_EQ(film.Title, "Alien");
  EXPECT_EQ(film.Year, 1979);
  EXPECT_EQ(film.Overview, "In space.");
  // The image tag is escaped as a query value, "t a/g" becoming "t+a%2Fg", and the artwork address
  // carries no key.
  EXPECT_EQ(film.Artwork, fake.url() + "/Items/m1/Images/Primary?tag=t+a%2Fg");
  EXPECT_EQ(film.ProviderID, "jellyfin");
  EXPECT_EQ(film.ProviderItemID, "m1");
  EXPECT_EQ(film.State, "available");
  EXPECT_EQ(film.Subtitle, "");
  const MediaItem& ep = (*items)[1];
  // The canonical id keeps the blank of the item id as it is; escaping happens only when an
  // address is built.
  EXPECT_EQ(ep.CanonicalID, "jellyfin:episode:e 2");
  EXPECT_EQ(ep.Subtitle, "Lost");
  EXPECT_EQ(ep.Season, 1);
  EXPECT_EQ(ep.Episode, 2);
  // The location type is compared without regard to case: "virtual" here and "Virtual" in the
  // LibraryStatus test both mean missing.
  EXPECT_EQ(ep.State, "missing");
  EXPECT_EQ((*items)[2].Type, "series");
  EXPECT_EQ((*items)[3].Type, "movie");

  const auto reqs = fake.srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The whole query is compared, so a parameter added or dropped shows here. With four items and a
  // limit of 500, one page covers the library.
  EXPECT_EQ(reqs[0].rawQuery,
            "enableImageTypes=Primary&enableTotalRecordCount=true&enableUserData=false&"
            "fields=Genres%2CStudios%2COverview&includeItemTypes=Movie%2CSeries&isMissing=false&limit=500&"
            "recursive=true&sortBy=SortName&sortOrder=Ascending&startIndex=0&userId=u1");

  fake.srv.clearRequests();
  auto music = p.Library(Context::background(), "music");
  ASSERT_TRUE(music);
  // A domain without Jellyfin titles is an empty success, and the server is not asked at all.
  EXPECT_TRUE(music->empty());
  EXPECT_EQ(fake.srv.requests().size(), 0u);

  // The empty domain does reach the server, unlike "music", and a failing page is returned as an
  // error and not as a shorter list.
  fake.failFromStart = 0;
  EXPECT_FALSE(p.Library(Context::background(), ""));
}

TEST(JellyfinProviderTest, LibraryStatus) {
  FakeJellyfin fake;
  fake.items["v1"] = {jellyfinItemJson("m1", "Alien"), jellyfinItemJson("m2", "Ghost", "Movie",
                                                                         R"("LocationType":"Virtual")")};
  jellyfinProvider p(configFor(fake));
  const auto ctx = Context::background();
  struct Case {
    std::string id, state;
  };
  // An id that parseJellyfinID rejects gives "unknown" without an error: "jellyfin:m1" has no
  // second colon and "plex:movie:m1" has another prefix. An id that parses but is not found, such
  // as m9, is "missing".
  for (const Case& c : std::vector<Case>{{"jellyfin:movie:m1", "available"},
                                         {"jellyfin:movie:m2", "missing"},
                                         {"jellyfin:movie:m9", "missing"},
                                         {"jellyfin:m1", "unknown"},
                                         {"plex:movie:m1", "unknown"}}) {
    auto st = p.LibraryStatus(ctx, c.id);
    ASSERT_TRUE(st) << c.id;
    EXPECT_EQ(*st, c.state) << c.id;
  }
  // A 404 is an answer about the title, so it becomes "missing". The 500 below says nothing about
  // the title and must stay an error, or a server in trouble would make the library look empty.
  fake.srv.reply("/Items", 404, "");
  auto gone = p.LibraryStatus(ctx, "jellyfin:movie:m1");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, "missing");
  fake.srv.reply("/Items", 500, "");
  auto broken = p.LibraryStatus(ctx, "jellyfin:movie:m1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(mediaHTTPStatus(broken.error()), 500);
}

TEST(JellyfinProviderTest, IdsVersionsAndTicks) {
  // The id is the text after the last colon, so "jellyfin:a:b:c" gives "c". An empty type is
  // accepted, an empty id is not.
  const std::vector<std::pair<std::string, std::optional<std::string>>> ids = {
      {"jellyfin:movie:ab12", "ab12"}, {"jellyfin::ab12", "ab12"},    {"jellyfin:a:b:c", "c"},
      {"jellyfin:movie:", std::nullopt}, {"jellyfin:ab12", std::nullopt}, {"plex:movie:1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [id, want] : ids) EXPECT_EQ(parseJellyfinID(id), want) << id;

  struct V {
    std::string text;
    bool ok;
    int major, minor;
  };
  // Only the first part decides whether a version is readable: "10.x" gives 10 and 0, while
  // "v10.8" gives nothing.
  for (const V& v : std::vector<V>{{"10.9.11", true, 10, 9}, {" 11 ", true, 11, 0}, {"10.x", true, 10, 0},
                                   {"abc", false, 0, 0}, {"", false, 0, 0}, {"v10.8", false, 0, 0}}) {
    auto got = jellyfinVersion(v.text);
    ASSERT_EQ(got.has_value(), v.ok) << v.text;
    if (got) {
      EXPECT_EQ(got->major, v.major) << v.text;
      EXPECT_EQ(got->minor, v.minor) << v.text;
    }
  }

  // The two tiny offsets straddle the rounding limit: 0.00000005 s is 0.5 ticks and becomes 1,
  // 0.00000004 s is 0.4 ticks and becomes 0. Infinity gives 0, but the finite 1e300 is capped at
  // the largest tick count.
  const std::vector<std::pair<double, int64_t>> ticks = {
      {0, 0},         {-3, 0},          {0.4, 4000000},  {0.00000005, 1}, {0.00000004, 0},
      {600, 6000000000}, {std::numeric_limits<double>::infinity(), 0}, {std::nan(""), 0},
      {1e300, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& [offset, want] : ticks) EXPECT_EQ(jellyfinTicks(offset), want) << offset;
}

}  // namespace
}  // namespace tq::search
