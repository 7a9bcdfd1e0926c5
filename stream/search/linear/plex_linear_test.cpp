/*
 * Runs the Plex channel source against a fake server that answers with canned JSON. Most tests
 * fill the fake, build the libraries with newPlexLinear, load or resolve, then compare items,
 * exact error texts and the requests the fake counted. Two tests call showFacets on a provider
 * directly to check how the walk over shows pages and stops. The fake is read at request time, so
 * a test can change its pages or failures between two loads of one library.
 */
#include "search/linear/plex_linear.h"

#include <gtest/gtest.h>

#include "platform/testing/log_capture.h"
#include "search/linear/errors.h"
#include "search/mediaservers/plex_test_support.h"

namespace tq::search {
namespace {

using testing::FakePlex;
using testing::plexMovieJson;

// A poolLimit of 0 does not mean an empty pool: tests that leave it out still load items, 500 of
// them at the end of PagingAndFailures.
plexConfig configFor(FakePlex& px, int poolLimit = 0) {
  plexConfig cfg;
  cfg.BaseURL = px.url();
  cfg.Token = "tok";
  cfg.PoolLimit = poolLimit;
  return cfg;
}

// The extra text is spliced in raw as further JSON members after a comma, so it must carry neither
// a leading comma nor outer braces.
std::string episodeJson(const std::string& key, const std::string& show, const std::string& extra = "") {
  return fmt::format(R"({{"ratingKey":"{}","type":"episode","title":"E{}","grandparentRatingKey":"{}",)"
                     R"("grandparentTitle":"Show {}","duration":1500000{}{}}})",
                     key, key, show, show, extra.empty() ? "" : ",", extra);
}

// One genre tag is padded and one is empty, so a test that reads the genres back also checks
// trimming and the dropping of blanks.
std::string showJson(const std::string& key) {
  return fmt::format(R"({{"ratingKey":"{}","type":"show","title":"Show {}","studio":"Net {}","contentRating":"TV-PG",)"
                     R"("year":1990,"Genre":[{{"tag":" Comedy "}},{{"tag":""}}]}})",
                     key, key, key);
}

TEST(PlexLinearTest, DiscoveryKeepsFilmAndShowSectionsKnownByTheirKey) {
  FakePlex fake;
  // Four sections cover the choices: the artist section is skipped, two share a title, and the
  // last has a blank key, so its trimmed title "Odd" becomes its id.
  fake.sectionsBody = R"({"MediaContainer":{"Directory":[
      {"key":"1","type":"movie","title":"Films"},
      {"key":"2","type":"artist","title":"Music"},
      {"key":"3","type":"show","title":"Films"},
      {"key":" ","type":"movie","title":" Odd "}]}})";
  auto setup = newPlexLinear(Context::background(), configFor(fake));
  ASSERT_FALSE(setup.err) << setup.err->text();
  ASSERT_EQ(setup.libraries.size(), 3u);
  // Two sections titled "Films" stay two libraries with pools of their own.
  EXPECT_EQ(setup.libraries[0]->LinearLibraryID(), "1");
  EXPECT_EQ(setup.libraries[1]->LinearLibraryID(), "3");
  EXPECT_EQ(setup.libraries[2]->LinearLibraryID(), "Odd");
  for (const auto& lib : setup.libraries) EXPECT_EQ(lib->LinearProviderID(), "plex");

  // Pages are filed under section key and type code: 1 for films, 2 for shows, 4 for episodes.
  fake.pages["1/1"] = {plexMovieJson("10", "Alien")};
  fake.pages["3/4"] = {episodeJson("31", "30")};
  auto films = setup.libraries[0]->LinearItems(Context::background());
  auto shows = setup.libraries[1]->LinearItems(Context::background());
  ASSERT_TRUE(films && shows);
  ASSERT_EQ(films->size(), 1u);
  ASSERT_EQ(shows->size(), 1u);
  EXPECT_EQ((*films)[0].CanonicalID, "plex:movie:10");
  EXPECT_EQ((*films)[0].libraryId, "1");
  EXPECT_EQ((*shows)[0].CanonicalID, "plex:episode:31");
  EXPECT_EQ((*shows)[0].libraryId, "3");
}

TEST(PlexLinearTest, DiscoveryFailures) {
  // Here the listing succeeds but holds only music, which must still be reported as an error.
  FakePlex music;
  music.sectionsBody = R"({"MediaContainer":{"Directory":[{"key":"2","type":"artist","title":"Music"}]}})";
  auto none = newPlexLinear(Context::background(), configFor(music));
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err->text(), "Plex has no video libraries to build channels from");
  EXPECT_TRUE(none.provider && none.resolver);
  EXPECT_TRUE(none.libraries.empty());

  FakePlex refused;
  // Here the listing itself fails, and the request's own error text must appear after the prefix.
  refused.sectionsStatus = 401;
  refused.sectionsBody = "";
  auto failed = newPlexLinear(Context::background(), configFor(refused));
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->text(), "could not list Plex libraries: GET /library/sections: status 401");
  EXPECT_TRUE(failed.provider && failed.resolver);
}

TEST(PlexLinearTest, EpisodesTakeTheGapsFromTheirShow) {
  FakePlex fake;
  fake.sectionsBody = R"({"MediaContainer":{"Directory":[{"key":"3","type":"show","title":"TV"}]}})";
  fake.pages["3/2"] = {showJson("30"), showJson("40")};
  // Episode 31 has no details and takes those of show 30, 41 brings its own and must keep them,
  // and 51 names show 50, which the server does not list.
  fake.pages["3/4"] = {
      episodeJson("31", "30"),
      episodeJson("41", "40",
                  R"("studio":"Own","contentRating":"TV-MA","year":2001,"Genre":[{"tag":"Drama"}],)"
                  R"("Collection":[{"tag":"  "},{"tag":" Classics "}])"),
      episodeJson("51", "50"),
  };
  auto setup = newPlexLinear(Context::background(), configFor(fake));
  ASSERT_EQ(setup.libraries.size(), 1u);
  auto items = setup.libraries[0]->LinearItems(Context::background());
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 3u);
  const LinearItem& filled = (*items)[0];
  // Plex gives durations in milliseconds: 1500000 becomes 1500 seconds.
  EXPECT_EQ(filled.durationSeconds, 1500);
  EXPECT_EQ(filled.genres, (std::vector<std::string>{"Comedy"}));
  EXPECT_EQ(filled.network, "Net 30");
  EXPECT_EQ(filled.rating, "TV-PG");
  EXPECT_EQ(filled.Year, 1990);
  EXPECT_EQ(filled.seriesId, "30");
  EXPECT_EQ(filled.Subtitle, "Show 30");
  const LinearItem& own = (*items)[1];
  EXPECT_EQ(own.genres, (std::vector<std::string>{"Drama"}));
  EXPECT_EQ(own.network, "Own");
  EXPECT_EQ(own.rating, "TV-MA");
  EXPECT_EQ(own.Year, 2001);
  // The blank first collection tag is passed over and the second is trimmed.
  EXPECT_EQ(own.collection, "Classics");
  const LinearItem& orphan = (*items)[2];
  EXPECT_TRUE(orphan.genres.empty());
  EXPECT_EQ(orphan.network, "");
  EXPECT_EQ(orphan.Year, 0);
}

TEST(PlexLinearTest, ShowDetailsThatFailAreLoggedAndTheWalkGoesOn) {
  tq::testing::LogCapture log;
  FakePlex fake;
  fake.sectionsBody = R"({"MediaContainer":{"Directory":[{"key":"3","type":"show","title":"TV"}]}})";
  // Both walks use this path and differ only in the type parameter, so the handler can fail the
  // shows (type 2) while still answering the episodes.
  fake.srv.handle("/library/sections/3/all", [&](http::ResponseWriter& w, http::Request& r) {
    if (url::firstValue(r.query(), "type") == "2") {
      w.writeHeader(500);
      (void)w.write("");
      return;
    }
    (void)w.write(R"({"MediaContainer":{"size":1,"Metadata":[)" + episodeJson("31", "30") + "]}}");
  });
  auto setup = newPlexLinear(Context::background(), configFor(fake));
  auto items = setup.libraries.at(0)->LinearItems(Context::background());
  ASSERT_TRUE(items) << items.error().text();
  EXPECT_EQ(items->size(), 1u);
  // The zero wait means the line must already be logged when LinearItems returns.
  EXPECT_TRUE(log.waitFor("plex: could not read show details for library \"3\", genre and network rules will not "
                          "match there: GET /library/sections/3/all: status 500",
                          std::chrono::milliseconds(0)));
}

// A server that keeps answering full pages of shows without a total: the
// walk stops at its page bound instead of holding the library load forever.
TEST(PlexLinearTest, ShowWalkIsBoundedInPages) {
  FakePlex fake;
  std::atomic<int> showPages{0};
  // Each answer is a full page and claims 100000000 shows in total, so neither a short page nor
  // the total can end the walk; only the page bound can.
  fake.srv.handle("/library/sections/3/all", [&](http::ResponseWriter& w, http::Request& r) {
    const auto q = r.query();
    if (url::firstValue(q, "type") != "2") {
      (void)w.write(R"({"MediaContainer":{"size":0}})");
      return;
    }
    ++showPages;
    std::string shows;
    const int start = std::stoi(url::firstValue(q, "X-Plex-Container-Start"));
    // Keys count up from the requested start, so no two pages share one and the final map size is
    // exactly the pages read times 500.
    for (int i = 0; i < 500; ++i) shows += (i ? "," : "") + fmt::format(R"({{"ratingKey":"{}"}})", start + i);
    (void)w.write(R"({"MediaContainer":{"size":500,"totalSize":100000000,"Metadata":[)" + shows + "]}}");
  });
  plexProvider p(configFor(fake));
  auto facets = p.showFacets(Context::background(), "3");
  EXPECT_FALSE(facets.err);
  EXPECT_EQ(showPages.load(), kPlexShowPageBound);
  EXPECT_EQ(facets.shows.size(), static_cast<size_t>(kPlexShowPageBound) * 500);
}

TEST(PlexLinearTest, ShowWalkPaging) {
  FakePlex fake;
  // The last 100 of the 1200 entries repeat keys 0 to 99, which leaves 1100 distinct shows. Pages
  // of 500, 500 and 200 make the three requests.
  for (int i = 0; i < 1200; ++i) fake.pages["3/2"].push_back(fmt::format(R"({{"ratingKey":"{}"}})", i % 1100));
  plexProvider p(configFor(fake));
  auto facets = p.showFacets(Context::background(), "3");
  EXPECT_FALSE(facets.err);
  EXPECT_EQ(facets.shows.size(), 1100u);  // a later show with the same key replaces the earlier
  EXPECT_EQ(fake.srv.requestCount("/library/sections/3/all"), 3u);

  // Requests starting at 500 or later now fail. The first page's 500 shows are kept beside the
  // error, which lets a library load use them.
  fake.failFromStart = 500;
  auto partial = p.showFacets(Context::background(), "3");
  ASSERT_TRUE(partial.err);
  EXPECT_EQ(partial.shows.size(), 500u);
}

TEST(PlexLinearTest, PagingAndFailures) {
  tq::testing::LogCapture log;
  FakePlex fake;
  for (int i = 0; i < 1200; ++i) fake.pages["1/1"].push_back(plexMovieJson(std::to_string(i), "M"));
  auto setup = newPlexLinear(Context::background(), configFor(fake, 750));
  ASSERT_EQ(setup.libraries.size(), 1u);
  // Drops the discovery request, so that the sizes collected below come from the item walk alone.
  fake.srv.clearRequests();
  auto items = setup.libraries[0]->LinearItems(Context::background());
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 750u);
  std::vector<std::string> sizes;
  for (const auto& r : fake.srv.requests()) {
    sizes.push_back(url::firstValue(url::parseQuery(r.rawQuery), "X-Plex-Container-Size"));
  }
  // The second request asks only for what the limit of 750 still allows after the first 500.
  EXPECT_EQ(sizes, (std::vector<std::string>{"500", "250"}));
  EXPECT_TRUE(log.waitFor(
      "plex: library \"1\" has 1200 items, using the first 750 for scheduling (raise PoolLimit to use more)",
      std::chrono::milliseconds(0)));

  // A page without totalSize reports its size: a full page of 500 then looks
  // like the whole section.
  FakePlex sized;
  // The section really holds 600 films, so the 500 expected below shows that the walk stopped
  // after one page.
  for (int i = 0; i < 600; ++i) sized.pages["1/1"].push_back(plexMovieJson(std::to_string(i), "M"));
  sized.reportTotal = false;
  auto s = newPlexLinear(Context::background(), configFor(sized));
  auto few = s.libraries.at(0)->LinearItems(Context::background());
  ASSERT_TRUE(few);
  EXPECT_EQ(few->size(), 500u);

  // Unlike the show walk, an item walk that fails part way returns no items; the error says how
  // many had been read.
  fake.failFromStart = 500;
  auto late = setup.libraries[0]->LinearItems(Context::background());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), R"(plex library "1": after 500 items: GET /library/sections/1/all: status 500)");
  // With the very first page failing, the message has no "after ... items" part.
  fake.failFromStart = 0;
  auto first = setup.libraries[0]->LinearItems(Context::background());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), R"(plex library "1": GET /library/sections/1/all: status 500)");
}

TEST(PlexLinearTest, Resolve) {
  FakePlex fake;
  fake.metadata["10"] = plexMovieJson("10", "Alien");
  auto setup = newPlexLinear(Context::background(), configFor(fake));
  Program p;
  p.title = "Alien";
  p.canonicalId = "plex:movie:10";
  // The 30 is the start offset, expected again in the playable address.
  auto ok = setup.resolver->LinearResolve(Context::background(), p, {30});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_NE(ok->url.find("offset=30"), std::string::npos);

  // The server has no item 11. The message names the programme by its title, which is still
  // "Alien".
  p.canonicalId = "plex:movie:11";
  auto gone = setup.resolver->LinearResolve(Context::background(), p, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), R"(the media for this programme is missing: Plex no longer has "Alien")");
  EXPECT_TRUE(gone.error().is(ErrLinearMissingMedia));

  // The number matches an item the server does have, so only the prefix can rule it out.
  p.canonicalId = "jellyfin:movie:10";
  auto foreign = setup.resolver->LinearResolve(Context::background(), p, {});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(),
            R"(the media for this programme is missing: "jellyfin:movie:10" was not scheduled from Plex)");
  // The one request is from the first resolve; the foreign id caused none.
  EXPECT_EQ(fake.srv.requestCount("/library/metadata/10"), 1u);
}

}  // namespace
}  // namespace tq::search
