/*
 * Drives the provider against FakePlex, a scripted HTTP server, and compares states, error
 * sentences, complete addresses and the requests the server recorded. Tests that need a server
 * build their own, set its replies, and then create the provider from configFor. The pure helpers
 * are checked from tables without a server. Loops over cases add the case to the failure message,
 * since a line number alone would not tell which one broke.
 */
#include "search/mediaservers/plex_provider.h"

#include <functional>

#include <gtest/gtest.h>

#include "search/mediaservers/plex_test_support.h"

namespace tq::search {
namespace {

using testing::FakePlex;
using testing::plexMovieJson;

// The trailing "/" exercises the trimming of the base address, the "/" and "+" in the token show
// whether it is escaped, and the fixed session id makes transcode addresses comparable as whole
// strings.
plexConfig configFor(FakePlex& px, std::string token = "t/k+n") {
  plexConfig cfg;
  cfg.BaseURL = px.url() + "/";
  cfg.Token = token;
  cfg.newSession = [] { return std::string("veskit-s1"); };
  return cfg;
}

// Doubled braces are how fmt writes literal ones, so the result is a plain JSON object.
std::string identity(const std::string& machine, const std::string& version) {
  return fmt::format(R"({{"MediaContainer":{{"machineIdentifier":"{}","version":"{}"}}}})", machine, version);
}

TEST(PlexProviderTest, HealthLadder) {
  // setup changes one thing on an otherwise healthy server or config; the other fields are the
  // exact Health answer expected.
  struct Case {
    std::string name;
    std::function<void(FakePlex&, plexConfig&)> setup;
    std::string state, version, detail;
  };
  // The version the fake reports unless a case replaces identityBody.
  const std::string v = "1.40.2.8395-c67dce28";
  // The cases follow the order of the checks in Health. "1.19.5" sits just below the minimum,
  // while "0.99" and "2.0" show that the minor number alone does not decide. With no machine id
  // the raw "abc" is still reported as the version, because that check comes before the version is
  // parsed; with an id, "abc" moves into the detail.
  const std::vector<Case> cases = {
      {"no address", [](FakePlex&, plexConfig& c) { c.BaseURL = ""; }, "not_configured", "",
       "no address set for Plex"},
      {"no token", [](FakePlex&, plexConfig& c) { c.Token = "  "; }, "not_configured", "",
       "no token set for Plex — copy an X-Plex-Token from a Plex client"},
      {"not plex", [](FakePlex& f, plexConfig&) { f.identityStatus = 405; }, "incompatible", "",
       "this address answers, but it is not a Plex server — check the URL"},
      {"identity 500", [](FakePlex& f, plexConfig&) { f.identityStatus = 500; }, "degraded", "",
       "Plex answered with HTTP 500"},
      {"unreachable", [](FakePlex&, plexConfig& c) { c.BaseURL = "http://127.0.0.1:1"; }, "unreachable", "",
       "could not reach Plex at http://127.0.0.1:1"},
      {"no machine id", [](FakePlex& f, plexConfig&) { f.identityBody = identity("", "abc"); }, "incompatible", "abc",
       "this address answers, but did not identify itself as a Plex server — check the URL"},
      {"unreadable version", [](FakePlex& f, plexConfig&) { f.identityBody = identity("m", "abc"); }, "incompatible",
       "", "Plex did not report a version this adapter can read (abc)"},
      {"too old", [](FakePlex& f, plexConfig&) { f.identityBody = identity("m", "1.19.5"); }, "incompatible", "1.19.5",
       "Plex 1.19.5 is older than the Plex 1.20 API this adapter speaks — upgrade Plex"},
      {"major 0", [](FakePlex& f, plexConfig&) { f.identityBody = identity("m", "0.99"); }, "incompatible", "0.99",
       "Plex 0.99 is older than the Plex 1.20 API this adapter speaks — upgrade Plex"},
      {"token refused", [](FakePlex& f, plexConfig&) { f.sectionsStatus = 403; }, "auth_failed", v,
       "the token for Plex was rejected — copy a fresh X-Plex-Token from a Plex client"},
      {"no sections route", [](FakePlex& f, plexConfig&) { f.sectionsStatus = 404; }, "incompatible", v,
       "Plex does not serve /library/sections — check the URL and version"},
      {"sections 503", [](FakePlex& f, plexConfig&) { f.sectionsStatus = 503; }, "degraded", v,
       "Plex could not list its libraries (HTTP 503)"},
      {"sections unreadable", [](FakePlex& f, plexConfig&) { f.sectionsBody = "<xml/>"; }, "degraded", v,
       "Plex is reachable but did not answer an authenticated request in time — it may be busy scanning"},
      {"no sections", [](FakePlex& f, plexConfig&) { f.sectionsBody = R"({"MediaContainer":{"size":0}})"; },
       "degraded", v, "Plex has no libraries yet — add one in Plex before building a channel from it"},
      {"2.0 passes", [](FakePlex& f, plexConfig&) { f.identityBody = identity("m", "2.0"); }, "healthy", "2.0", ""},
      {"healthy", [](FakePlex&, plexConfig&) {}, "healthy", v, ""},
  };
  for (const auto& c : cases) {
    FakePlex fake;
    plexConfig cfg = configFor(fake);
    // Must run before the provider is built, because the constructor takes its values from the
    // config; a later change to cfg would have no effect.
    c.setup(fake, cfg);
    plexProvider p(cfg);
    const auto h = p.Health(Context::background());
    EXPECT_EQ(h.State, c.state) << c.name;
    EXPECT_EQ(h.Version, c.version) << c.name;
    EXPECT_EQ(h.Detail, c.detail) << c.name;
  }
}

TEST(PlexProviderTest, RequestsCarryTheClientHeadersAndTheTokenAsAHeaderOnly) {
  FakePlex fake;
  {
    // The spaces around the token must be gone in the header, which is compared with "tok" below.
    plexProvider p(configFor(fake, " tok "));
    EXPECT_EQ(p.Health(Context::background()).State, "healthy");
  }
  const auto reqs = fake.srv.requests();
  // A healthy answer costs exactly two requests. This is an ASSERT because the list is indexed
  // further down.
  ASSERT_EQ(reqs.size(), 2u);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Accept", "application/json"},   {"X-Plex-Product", "Vesk.It"},   {"X-Plex-Version", "1"},
      {"X-Plex-Platform", "Chrome"},    {"X-Plex-Platform-Version", "1"}, {"X-Plex-Device", "Chrome"},
      {"X-Plex-Device-Name", "Vesk.It"}, {"X-Plex-Model", "hosted"},     {"X-Plex-Client-Identifier", "veskit-linear"},
      {"X-Plex-Token", "tok"},
  };
  for (const auto& r : reqs) {
    for (const auto& [name, value] : headers) EXPECT_EQ(r.header.get(name), value) << name;
    EXPECT_EQ(r.rawQuery.find("tok"), std::string::npos);
  }
  EXPECT_EQ(reqs[0].path, "/identity");
  EXPECT_EQ(reqs[1].path, "/library/sections");
}

// A redirect to another host is not followed, so the token never leaves the
// configured server; the call and the health detail name the target.
TEST(PlexProviderTest, RedirectToAnotherHostIsRefused) {
  FakePlex fake;
  // The target uses the fake's own port under another host name, so a followed redirect would
  // arrive at this same server and be counted.
  const std::string elsewhere = "http://localhost:" + std::to_string(fake.srv.port()) + "/elsewhere";
  fake.srv.handle("/library/sections", [&](http::ResponseWriter& w, http::Request&) {
    w.header().set("Location", elsewhere);
    w.writeHeader(307);
  });
  // This reply would make a followed redirect succeed, so the failure asserted below can only come
  // from refusing it.
  fake.srv.reply("/elsewhere", 200, R"({"MediaContainer":{}})");
  plexProvider p(configFor(fake));
  const std::string sentence = "Plex redirected to " + elsewhere + "; set its address to that server";
  auto sections = p.sections(Context::background());
  ASSERT_FALSE(sections);
  EXPECT_EQ(sections.error().text(), sentence);
  const auto h = p.Health(Context::background());
  // Degraded and not unreachable, because the identity request was answered before the section
  // list was redirected.
  EXPECT_EQ(h.State, HealthDegraded);
  EXPECT_EQ(h.Detail, sentence);
  EXPECT_EQ(fake.srv.requestCount("/elsewhere"), 0u);
}

TEST(PlexProviderTest, LibraryWalksTheVideoSections) {
  FakePlex fake;
  // Four sections, two of them video. " Show " also checks that the type is compared without
  // regard to case or surrounding space.
  fake.sectionsBody = R"({"MediaContainer":{"Directory":[
      {"key":"1","type":"movie","title":"Films"},
      {"key":"2","type":"artist","title":"Music"},
      {"key":"3","type":" Show ","title":"TV"},
      {"key":"4","type":"photo","title":"Photos"}]}})";
  // Pages are keyed by section and type code: "1/1" holds films of section 1, "3/4" episodes of
  // section 3.
  fake.pages["1/1"] = {plexMovieJson("10", " Alien ", R"("year":1979,"summary":"In space.","thumb":"/t/10?x=1")")};
  fake.pages["3/4"] = {R"({"ratingKey":"31","type":"episode","title":"Pilot","grandparentTitle":" Lost ",)"
                       R"("parentIndex":1,"index":2,"thumb":"/t/31"})",
                       R"({"ratingKey":"32","type":"show","title":"Odd"})"};
  plexProvider p(configFor(fake));
  auto items = p.Library(Context::background(), "");
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 3u);
  const MediaItem& film = (*items)[0];
  EXPECT_EQ(film.CanonicalID, "plex:movie:10");
  EXPECT_EQ(film.Title, "Alien");
  EXPECT_EQ(film.Year, 1979);
  EXPECT_EQ(film.Overview, "In space.");
  // This thumb already has a query, so the token is joined with "&"; the episode's thumb below has
  // none and gets "?".
  EXPECT_EQ(film.Artwork, fake.url() + "/t/10?x=1&X-Plex-Token=t%2Fk%2Bn");
  EXPECT_EQ(film.ProviderID, "plex");
  EXPECT_EQ(film.ProviderItemID, "10");
  EXPECT_EQ(film.State, "available");
  const MediaItem& ep = (*items)[1];
  EXPECT_EQ(ep.CanonicalID, "plex:episode:31");
  EXPECT_EQ(ep.Subtitle, "Lost");
  EXPECT_EQ(ep.Season, 1);
  EXPECT_EQ(ep.Episode, 2);
  EXPECT_EQ(ep.Artwork, fake.url() + "/t/31?X-Plex-Token=t%2Fk%2Bn");
  // An item of type "show" among the episodes is kept and mapped to "series", not dropped.
  EXPECT_EQ((*items)[2].CanonicalID, "plex:series:32");

  size_t pagesAsked = 0;
  for (const auto& r : fake.srv.requests()) {
    if (!r.path.ends_with("/all")) continue;
    ++pagesAsked;
    if (r.path == "/library/sections/3/all") {
      // The encoded query lists its keys in sorted order, which is why it can be compared as one
      // string.
      EXPECT_EQ(r.rawQuery,
                "X-Plex-Container-Size=500&X-Plex-Container-Start=0&excludeAllLeaves=1&includeGuids=0&type=4");
    }
  }
  // The music and photo sections must not cost a page request.
  EXPECT_EQ(pagesAsked, 2u);

  // Cleared so that the emptiness check below covers only the "books" call.
  fake.srv.clearRequests();
  auto books = p.Library(Context::background(), "books");
  ASSERT_TRUE(books);
  EXPECT_TRUE(books->empty());
  EXPECT_TRUE(fake.srv.requests().empty());

  // Page requests now fail from the first item on, and the listing must fail with them instead of
  // returning an empty list.
  fake.failFromStart = 0;
  EXPECT_FALSE(p.Library(Context::background(), "video"));
}

// A server listing many full sections is asked only for the pages that fill
// the listing's cap.
TEST(PlexProviderTest, LibraryOfManySectionsStopsAtItsCap) {
  FakePlex fake;
  // 50 sections of 500 items offer 25,000, well over the cap of 10,000.
  constexpr int kSections = 50, kFull = 500;
  std::string directories;
  for (int s = 1; s <= kSections; ++s) {
    directories += fmt::format(R"({}{{"key":"{}","type":"movie","title":"Films {}"}})", s > 1 ? "," : "", s, s);
    auto& page = fake.pages[fmt::format("{}/1", s)];
    for (int i = 0; i < kFull; ++i) page.push_back(plexMovieJson(fmt::format("{}-{}", s, i), "F", ""));
  }
  fake.sectionsBody = R"({"MediaContainer":{"Directory":[)" + directories + "]}}";
  plexProvider p(configFor(fake));
  auto items = p.Library(Context::background(), "");
  ASSERT_TRUE(items) << items.error().text();
  EXPECT_EQ(items->size(), kPlexLibraryCap);
  size_t pagesAsked = 0;
  for (const auto& r : fake.srv.requests()) pagesAsked += r.path.ends_with("/all") ? 1 : 0;
  // 10,000 / 500 = 20 pages; the other 30 sections must be counted without being requested.
  EXPECT_EQ(pagesAsked, kPlexLibraryCap / kFull);
}

// A thumb that would move the address off the server gets no artwork at all,
// so the token never leaves with it.
TEST(PlexProviderTest, ArtworkStaysOnTheServer) {
  FakePlex fake;
  plexProvider p(configFor(fake));
  struct Case {
    std::string thumb, want;
  };
  // The thumb is appended directly to a base without a trailing "/". "@cdn.example/x" therefore
  // leaves the server's name as user info before another host, and ".cdn.example/x" runs on from
  // the base's host and port; neither starts a path.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"  ", ""},
                                         {"/t/1", "/t/1?X-Plex-Token=t%2Fk%2Bn"},
                                         {"@cdn.example/x", ""},
                                         {".cdn.example/x", ""}}) {
    plexMetadata m;
    m.thumb = c.thumb;
    // An empty want means an empty string, not the bare server address.
    EXPECT_EQ(p.artwork(m), c.want.empty() ? "" : fake.url() + c.want) << c.thumb;
  }
}

TEST(PlexProviderTest, LibraryStatus) {
  FakePlex fake;
  fake.metadata["10"] = plexMovieJson("10", "Alien");
  // Items 11 and 12 exist but have nothing to play, one with a blank part key and one with no
  // media, and both must count as missing.
  fake.metadata["11"] = R"({"ratingKey":"11","type":"movie","Media":[{"Part":[{"key":"  "}]}]})";
  fake.metadata["12"] = R"({"ratingKey":"12","type":"movie","Media":[]})";
  fake.metadataStatus["13"] = 400;
  fake.metadataStatus["14"] = 500;
  plexProvider p(configFor(fake));
  struct Case {
    std::string id, state;
  };
  // "plex:clip:10" is found because only the key after the last colon is used. Ids that do not
  // parse are unknown rather than missing, since the server was not asked about them.
  for (const Case& c : std::vector<Case>{{"plex:movie:10", "available"},
                                         {"plex:clip:10", "available"},
                                         {"plex:movie:11", "missing"},
                                         {"plex:movie:12", "missing"},
                                         {"plex:movie:13", "missing"},
                                         {"plex:movie:99", "missing"},
                                         {"plex:10", "unknown"},
                                         {"jellyfin:movie:10", "unknown"}}) {
    auto st = p.LibraryStatus(Context::background(), c.id);
    ASSERT_TRUE(st) << c.id;
    EXPECT_EQ(*st, c.state) << c.id;
  }
  // A 500 must come back as a failure with its status intact; calling the item missing would be a
  // wrong answer about the library.
  auto broken = p.LibraryStatus(Context::background(), "plex:movie:14");
  ASSERT_FALSE(broken);
  EXPECT_EQ(mediaHTTPStatus(broken.error()), 500);
}

TEST(PlexProviderTest, PureHelpers) {
  // The type between the colons may be anything, even empty, but the key may not, and a second
  // colon is required.
  const std::vector<std::pair<std::string, std::optional<std::string>>> ids = {
      {"plex:movie:10", "10"}, {"plex:anything:10", "10"}, {"plex::10", "10"},
      {"plex:movie:", std::nullopt}, {"plex:10", std::nullopt}, {"jellyfin:movie:10", std::nullopt},
  };
  for (const auto& [id, want] : ids) EXPECT_EQ(parsePlexID(id), want) << id;

  for (const auto& [type, want] : std::vector<std::pair<std::string, std::string>>{
           {"show", "series"}, {" Season ", "season"}, {"episode", "episode"}, {"clip", "movie"}, {"", "movie"}}) {
    EXPECT_EQ(plexType(type), want) << type;
  }
  EXPECT_TRUE(plexVideoSection(" Movie "));
  EXPECT_TRUE(plexVideoSection("show"));
  EXPECT_FALSE(plexVideoSection("artist"));
  EXPECT_EQ(plexItemTypeCode(" SHOW"), "4");
  EXPECT_EQ(plexItemTypeCode("movie"), "1");
  // Any section type other than "show" gets the film code, even one that plexVideoSection would
  // reject.
  EXPECT_EQ(plexItemTypeCode("artist"), "1");

  auto v = plexVersionParts("1.40.2.8395-c67dce28");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1);
  EXPECT_EQ(v->minor, 40);
  // The cut at the first "-" leaves nothing in front of it, so there is no major number to read.
  EXPECT_FALSE(plexVersionParts("-1.2"));

  struct Clamp {
    int64_t durationMs;
    double offset;
    int64_t want;
  };
  // 0.4 and 0.5 lie on either side of the rounding step. 1000 ms is the longest duration that sets
  // no limit, so 4000 passes unchanged there. 1e300 is first pinned to the int64_t maximum and
  // then limited to 3599 by the duration.
  for (const Clamp& c : std::vector<Clamp>{{3'600'000, 0.4, 0},
                                           {3'600'000, 0.5, 1},
                                           {3'600'000, 4000, 3599},
                                           {900, 4000, 4000},
                                           {1000, 4000, 4000},
                                           {0, -2, 0},
                                           {3'600'000, std::nan(""), 0},
                                           {3'600'000, 1e300, 3599}}) {
    EXPECT_EQ(plexClampOffset(c.durationMs, c.offset), c.want) << c.durationMs << " " << c.offset;
  }
  EXPECT_EQ(plexTags({{" a "}, {""}, {"  "}, {"b"}}), (std::vector<std::string>{"a", "b"}));
}

TEST(PlexProviderTest, Stream) {
  FakePlex fake;
  fake.metadata["10"] = plexMovieJson("10", "Alien");
  // Part without duration: the first media entry with one counts (900 ms: no clamp).
  fake.metadata["20"] = R"({"ratingKey":"20","type":"movie","duration":3600000,"Media":[
      {"duration":0,"container":" ","Part":[{"key":"/p/20"}]},{"duration":900,"container":" MP4 "}]})";
  // No media duration at all: the item's own.
  fake.metadata["30"] = R"({"ratingKey":"30","type":"movie","duration":10000,"Media":[{"Part":[{"key":"/p/30"}]}]})";
  fake.metadata["40"] = R"({"ratingKey":"40","type":"movie","Media":[{"Part":[{"key":" "}]}]})";
  // The key has no leading "/", so joining it to the base leads to another host.
  fake.metadata["50"] = R"({"ratingKey":"50","type":"movie","Media":[{"Part":[{"key":"@cdn.example/f"}]}]})";
  plexProvider p(configFor(fake));
  const auto ctx = Context::background();

  // 0.4 rounds to 0, so the part's own file is played directly.
  auto direct = p.Stream(ctx, "plex:movie:10", {0.4});
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(direct->url, fake.url() + "/library/parts/10/file.mkv?X-Plex-Token=t%2Fk%2Bn");
  EXPECT_EQ(direct->mimeType, "video/x-matroska");
  EXPECT_TRUE(direct->directPlay);
  EXPECT_TRUE(direct->seekable);

  // 0.5 rounds to 1, the smallest offset that switches to a transcode.
  auto transcode = p.Stream(ctx, "plex:movie:10", {0.5});
  ASSERT_TRUE(transcode);
  // Compared as a whole, since the encoder sorts the keys. It also shows the token and the
  // metadata path escaped, and the same session id in both of its parameters.
  EXPECT_EQ(transcode->url,
            fake.url() +
                "/video/:/transcode/universal/start?X-Plex-Client-Identifier=veskit-linear&X-Plex-Device=Chrome&"
                "X-Plex-Device-Name=Vesk.It&X-Plex-Model=hosted&X-Plex-Platform=Chrome&X-Plex-Platform-Version=1&"
                "X-Plex-Product=Vesk.It&X-Plex-Session-Identifier=veskit-s1&X-Plex-Token=t%2Fk%2Bn&X-Plex-Version=1&"
                "copyts=1&directPlay=0&directStream=1&fastSeek=1&location=lan&maxVideoBitrate=20000&mediaIndex=0&"
                "offset=1&partIndex=0&path=%2Flibrary%2Fmetadata%2F10&protocol=http&session=veskit-s1&"
                "videoQuality=100");
  // A transcode leaves these three fields at their defaults.
  EXPECT_EQ(transcode->mimeType, "");
  EXPECT_FALSE(transcode->directPlay);
  EXPECT_FALSE(transcode->seekable);

  auto clamped = p.Stream(ctx, "plex:movie:10", {4000});
  ASSERT_TRUE(clamped);
  // The film lasts an hour, so the start is held at 3600 - 1 seconds.
  EXPECT_NE(clamped->url.find("&offset=3599&"), std::string::npos);

  auto mediaDuration = p.Stream(ctx, "plex:movie:20", {4000});
  ASSERT_TRUE(mediaDuration);
  // The 900 ms of the second media entry sets no limit, so 4000 stays. Had the item's own
  // 3,600,000 ms been used, the offset would be 3599.
  EXPECT_NE(mediaDuration->url.find("&offset=4000&"), std::string::npos);
  auto mediaMime = p.Stream(ctx, "plex:movie:20", {});
  ASSERT_TRUE(mediaMime);
  // The type comes from " MP4 " on the second media entry, although the part belongs to the first,
  // whose container is blank.
  EXPECT_EQ(mediaMime->mimeType, "video/mp4");

  auto itemDuration = p.Stream(ctx, "plex:movie:30", {4000});
  ASSERT_TRUE(itemDuration);
  // 10,000 ms give 10 - 1 = 9.
  EXPECT_NE(itemDuration->url.find("&offset=9&"), std::string::npos);

  // A part key that would leave the server keeps the token to itself.
  auto foreign = p.Stream(ctx, "plex:movie:50", {});
  // The address is still returned; only the token is held back.
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->url.find("X-Plex-Token"), std::string::npos);

  // gone tells an item the server lacks from an id the provider did not issue, which must not be
  // reported as a missing item.
  struct Failure {
    std::string id, text;
    bool gone;
  };
  for (const Failure& f : std::vector<Failure>{
           {"plex:movie:40", "the server does not have this item: Plex has no playable file for plex:movie:40", true},
           {"plex:movie:99", "the server does not have this item: Plex has no item 99", true},
           {"jellyfin:movie:1", R"(Plex cannot stream "jellyfin:movie:1": not an id it issued)", false}}) {
    auto s = p.Stream(ctx, f.id, {});
    ASSERT_FALSE(s) << f.id;
    EXPECT_EQ(s.error().text(), f.text);
    EXPECT_EQ(s.error().is(errMediaItemGone), f.gone) << f.id;
  }
}

}  // namespace
}  // namespace tq::search
