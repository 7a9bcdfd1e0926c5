/*
 * Drives discovery, pool loading and resolving through newJellyfinLinear against a fake Jellyfin
 * server. Each test fills the fake's views, items or playback answers, builds the set-up from
 * configFor, and checks both the results and, where it matters, the requests the fake recorded.
 * Tests that leave viewsBody alone rely on the fake's own single view, "Films" with id v1.
 */
#include "search/linear/jellyfin_linear.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/log_capture.h"
#include "search/linear/errors.h"
#include "search/mediaservers/jellyfin_test_support.h"

namespace tq::search {
namespace {

using testing::FakeJellyfin;
using testing::jellyfinItemJson;

// A poolLimit of 0 leaves the choice to the provider, which the paging cases expect to be 10000.
jellyfinConfig configFor(FakeJellyfin& jf, int poolLimit = 0) {
  jellyfinConfig cfg;
  cfg.BaseURL = jf.url();
  cfg.APIKey = "k3y";
  cfg.PoolLimit = poolLimit;
  return cfg;
}

// Folders fall on every index divisible by folderEvery, beginning with item 0: 1000 items with
// folderEvery 25 hold 40 folders and 960 playable items. With 0 there are no folders, and the
// check for it comes first because i % 0 is undefined.
std::vector<std::string> manyItems(int n, int folderEvery = 0) {
  std::vector<std::string> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    const bool folder = folderEvery > 0 && i % folderEvery == 0;
    out.push_back(jellyfinItemJson("i" + std::to_string(i), "Item " + std::to_string(i), "Movie",
                                   folder ? R"("IsFolder":true)" : R"("RunTimeTicks":18000000000)"));
  }
  return out;
}

// Counts lines, not occurrences: a line that holds the text twice adds 1.
int countLines(tq::testing::LogCapture& log, std::string_view part) {
  int n = 0;
  for (const auto& l : log.lines()) n += l.find(part) != std::string::npos;
  return n;
}

TEST(JellyfinLinearTest, DiscoveryKeepsTheVideoViews) {
  FakeJellyfin fake;
  // The spaces around "Films" and the spelling " TVShows " test trimming and case folding, and the
  // nameless view has no collection type at all, so it covers both the ItemId fallback and mixed
  // content.
  fake.viewsBody = R"([{"Name":" Films ","ItemId":"v1","CollectionType":"movies"},
      {"Name":"Music","ItemId":"v2","CollectionType":"music"},
      {"Name":"","ItemId":"v3"},
      {"Name":"Shows","ItemId":"v4","CollectionType":" TVShows "},
      {"Name":"Home","ItemId":"v5","CollectionType":"homevideos"},
      {"Name":"Clips","ItemId":"v6","CollectionType":"musicvideos"},
      {"Name":"Books","ItemId":"v7","CollectionType":"books"}])";
  auto setup = newJellyfinLinear(Context::background(), configFor(fake));
  ASSERT_FALSE(setup.err) << setup.err->text();
  ASSERT_TRUE(setup.provider);
  EXPECT_EQ(setup.provider->ID(), "jellyfin");
  ASSERT_TRUE(setup.resolver);
  struct Want {
    std::string id;
    std::vector<std::string> types;
  };
  // The order is that of the server's views with Music and Books left out, so the indexes here
  // match those of setup.libraries.
  const std::vector<Want> want = {{"Films", {"Movie"}},
                                  {"v3", {"Movie", "Episode", "Video", "MusicVideo"}},
                                  {"Shows", {"Episode"}},
                                  {"Home", {"Video", "Movie"}},
                                  {"Clips", {"MusicVideo"}}};
  ASSERT_EQ(setup.libraries.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // The cast gives access to itemTypes() on the concrete class; a null result stops the test
    // before it is dereferenced.
    auto* lib = dynamic_cast<jellyfinLinearLibrary*>(setup.libraries[i].get());
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(lib->LinearLibraryID(), want[i].id);
    EXPECT_EQ(lib->LinearProviderID(), "jellyfin");
    EXPECT_EQ(lib->itemTypes(), want[i].types) << want[i].id;
  }

  // The mixed view asks for every schedulable type under its own id.
  fake.items["v3"] = {jellyfinItemJson("a", "A")};
  // Index 1 is the nameless view v3, since Music was dropped between it and Films.
  ASSERT_TRUE(setup.libraries[1]->LinearItems(Context::background()));
  // Without this flag the loop would pass unnoticed if no request for v3 had been sent.
  bool asked = false;
  for (const auto& r : fake.srv.requests()) {
    if (r.path == "/Items" && r.rawQuery.find("parentId=v3") != std::string::npos) {
      asked = true;
      // The types travel as one comma-separated parameter, and %2C is the encoded comma.
      EXPECT_NE(r.rawQuery.find("includeItemTypes=Movie%2CEpisode%2CVideo%2CMusicVideo"), std::string::npos);
    }
  }
  EXPECT_TRUE(asked);
}

// Two ways to end up without libraries: the server answers but has only music, or the listing
// itself fails. Each has its own message, and in both the resolver must survive so that programmes
// can still be resolved.
TEST(JellyfinLinearTest, DiscoveryFailuresStillGiveProviderAndResolver) {
  FakeJellyfin music;
  music.viewsBody = R"([{"Name":"Music","ItemId":"v2","CollectionType":"music"}])";
  auto none = newJellyfinLinear(Context::background(), configFor(music));
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err->text(), "Jellyfin has no video libraries to build channels from");
  EXPECT_TRUE(none.provider);
  EXPECT_TRUE(none.resolver);
  EXPECT_TRUE(none.libraries.empty());

  FakeJellyfin broken;
  broken.srv.reply("/Library/VirtualFolders", 500, "");
  auto failed = newJellyfinLinear(Context::background(), configFor(broken));
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->text(), "could not list Jellyfin libraries: GET /Library/VirtualFolders: status 500");
  // The status is found through the wrapping error, so this breaks if discovery stops passing the
  // cause on.
  EXPECT_EQ(mediaHTTPStatus(*failed.err), 500);
  EXPECT_TRUE(failed.provider);
  EXPECT_TRUE(failed.resolver);
}

// One episode with most fields filled in shows the mapping: the title is trimmed, the series name
// becomes the subtitle, the first studio becomes the network, and the library id is the view's
// name and not its ItemId.
TEST(JellyfinLinearTest, ItemsBecomeLinearItems) {
  FakeJellyfin fake;
  fake.items["v1"] = {jellyfinItemJson(
      "e1", " Pilot ", "Episode",
      R"("RunTimeTicks":27009999999,"Genres":["Drama","Mystery"],"Studios":[{"Name":"ABC","Id":"s"},{"Name":"X"}],)"
      R"("OfficialRating":"TV-14","SeriesId":"ser1","SeriesName":"Lost","ParentIndexNumber":1,"IndexNumber":1,)"
      R"("ProductionYear":2004)")};
  auto setup = newJellyfinLinear(Context::background(), configFor(fake));
  ASSERT_EQ(setup.libraries.size(), 1u);
  auto items = setup.libraries[0]->LinearItems(Context::background());
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 1u);
  const LinearItem& it = (*items)[0];
  EXPECT_EQ(it.CanonicalID, "jellyfin:episode:e1");
  EXPECT_EQ(it.Title, "Pilot");
  EXPECT_EQ(it.Subtitle, "Lost");
  // Jellyfin counts 10,000,000 ticks to the second, so 27009999999 ticks are 2700.9999999 seconds;
  // the fraction is cut off, not rounded up.
  EXPECT_EQ(it.durationSeconds, 2700);
  EXPECT_EQ(it.genres, (std::vector<std::string>{"Drama", "Mystery"}));
  EXPECT_EQ(it.network, "ABC");
  EXPECT_EQ(it.rating, "TV-14");
  EXPECT_EQ(it.seriesId, "ser1");
  EXPECT_EQ(it.libraryId, "Films");
  EXPECT_EQ(it.collection, "");
  EXPECT_EQ(it.Year, 2004);
}

// Each case checks three things together: how many items come back, which page sizes were asked
// for, and whether the truncation line was logged.
TEST(JellyfinLinearTest, Paging) {
  struct Case {
    std::string name;
    int items;
    int poolLimit;
    int folderEvery;
    bool reportTotal;
    size_t wantItems;
    std::vector<std::string> wantSizes;  // the limit of each page asked
    int wantLogs;
  };
  // Pages hold up to 500 items, so a pool of 10000 takes 20 of them, and a limit of 750 leaves 250
  // for the second. With a reported total the walk knows when it is done; without one it needs a
  // page that comes back short. For 700 items that is the second page with 200, while 1000 items
  // fill two pages exactly and need a third, empty one.
  const std::vector<Case> cases = {
      {"exactly the pool limit, total reported", 10000, 0, 0, true, 10000,
       std::vector<std::string>(20, "500"), 0},
      {"one past the pool limit", 10001, 0, 0, true, 10000, std::vector<std::string>(20, "500"), 1},
      {"pool limit 750 cuts the second page", 2000, 750, 0, true, 750, {"500", "250"}, 1},
      {"folders are skipped and the walk goes on", 1000, 0, 25, true, 960, {"500", "500"}, 0},
      {"no total: a short page ends the walk", 700, 0, 0, false, 700, {"500", "500"}, 0},
      {"no total, full last page: one empty page more", 1000, 0, 0, false, 1000, {"500", "500", "500"}, 0},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the line counts of earlier cases out.
    tq::testing::LogCapture log;
    FakeJellyfin fake;
    fake.items["v1"] = manyItems(c.items, c.folderEvery);
    fake.reportTotal = c.reportTotal;
    auto setup = newJellyfinLinear(Context::background(), configFor(fake, c.poolLimit));
    ASSERT_EQ(setup.libraries.size(), 1u);
    // Discovery has already sent its own request; clearing it leaves only page requests, so each
    // recorded limit belongs to the walk.
    fake.srv.clearRequests();
    auto items = setup.libraries[0]->LinearItems(Context::background());
    ASSERT_TRUE(items) << c.name << ": " << items.error().text();
    EXPECT_EQ(items->size(), c.wantItems) << c.name;
    std::vector<std::string> sizes;
    for (const auto& r : fake.srv.requests()) sizes.push_back(url::firstValue(url::parseQuery(r.rawQuery), "limit"));
    EXPECT_EQ(sizes, c.wantSizes) << c.name;
    EXPECT_EQ(countLines(log, "jellyfin: library \"Films\" has"), c.wantLogs) << c.name;
    if (c.wantLogs > 0) {
      // Mirrors the default in configFor's terms: a case with poolLimit 0 expects the message to
      // name 10000.
      const int limit = c.poolLimit > 0 ? c.poolLimit : 10000;
      // The wait is zero because LinearItems has returned and the line must already be there.
      EXPECT_TRUE(log.waitFor(fmt::format("jellyfin: library \"Films\" has {} items, using the first {} for scheduling "
                                          "(raise PoolLimit to use more)",
                                          c.items, limit),
                              std::chrono::milliseconds(0)))
          << c.name;
      // The line is written once per library, however often the pool is read.
      ASSERT_TRUE(setup.libraries[0]->LinearItems(Context::background()));
      EXPECT_EQ(countLines(log, "jellyfin: library \"Films\" has"), 1) << c.name;
    }
  }
}

// Loads of one library run in several tasks at once: each gets the whole
// pool and the truncation line is still written once.
TEST(JellyfinLinearConcurrent, LoadsShareOnlyTheRunOnceLine) {
  tq::testing::LogCapture log;
  FakeJellyfin fake;
  // 600 items against a limit of 500 make every load truncate, so all four threads reach the point
  // where the line could be written.
  fake.items["v1"] = manyItems(600);
  auto setup = newJellyfinLinear(Context::background(), configFor(fake, 500));
  ASSERT_EQ(setup.libraries.size(), 1u);
  std::vector<std::thread> loaders;
  // The threads only count their successes, and the test thread does the asserting. The counter is
  // atomic because several loaders may raise it at once.
  std::atomic<int> full{0};
  for (int i = 0; i < 4; ++i) {
    loaders.emplace_back([&] {
      auto items = setup.libraries[0]->LinearItems(Context::background());
      if (items && items->size() == 500) ++full;
    });
  }
  // All loaders must have finished before the count and the log are read; a thread still joinable
  // when its vector is destroyed would also end the process.
  for (auto& t : loaders) t.join();
  EXPECT_EQ(full.load(), 4);
  EXPECT_EQ(countLines(log, "jellyfin: library \"Films\" has 600 items"), 1);
}

// A failing page fails the whole load, and the items already read are not returned as a partial
// pool.
TEST(JellyfinLinearTest, FailingPages) {
  FakeJellyfin fake;
  fake.items["v1"] = manyItems(3000);
  auto setup = newJellyfinLinear(Context::background(), configFor(fake));
  ASSERT_EQ(setup.libraries.size(), 1u);
  // The pages starting at 0 and 500 succeed and the one starting at 1000 fails, hence "after 1000
  // items" in the message.
  fake.failFromStart = 1000;
  auto late = setup.libraries[0]->LinearItems(Context::background());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), R"(jellyfin library "Films": after 1000 items: GET /Items: status 500: database is locked)");
  EXPECT_EQ(mediaHTTPStatus(late.error()), 500);
  // Now the very first page fails; with nothing read yet, the message leaves out the "after" part.
  fake.failFromStart = 0;
  auto first = setup.libraries[0]->LinearItems(Context::background());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), R"(jellyfin library "Films": GET /Items: status 500: database is locked)");
}

// Covers a playable item, the two kinds of missing media, and a server that cannot be reached. The
// difference matters to a resolver chain, which reports a real failure ahead of missing media.
TEST(JellyfinLinearTest, Resolve) {
  FakeJellyfin fake;
  fake.playback["m1"] = R"({"MediaSources":[{"Id":"a","Container":"mp4","SupportsDirectPlay":true}]})";
  auto setup = newJellyfinLinear(Context::background(), configFor(fake));
  Program p;
  p.title = "Alien";
  p.canonicalId = "jellyfin:movie:m1";
  auto ok = setup.resolver->LinearResolve(Context::background(), p, {});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->directPlay);

  struct Case {
    std::string id, text;
    bool missing;
  };
  // The messages name different things: an id from elsewhere is quoted itself, while an item the
  // server has lost is named by the programme's title. The second id is well formed, but the fake
  // has no playback entry for it.
  for (const Case& c : std::vector<Case>{
           {"plex:movie:1", R"(the media for this programme is missing: "plex:movie:1" was not scheduled from Jellyfin)",
            true},
           {"jellyfin:movie:gone", R"(the media for this programme is missing: Jellyfin no longer has "Alien")", true},
       }) {
    p.canonicalId = c.id;
    auto r = setup.resolver->LinearResolve(Context::background(), p, {});
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(r.error().is(ErrLinearMissingMedia), c.missing);
  }
  // A server that does not answer is a failure tune-in may retry, not missing media.
  jellyfinConfig away = configFor(fake);
  away.BaseURL = "http://127.0.0.1:1";
  // Discovery fails here as well, but its error is not looked at: the resolver exists regardless,
  // and its own failure is what is tested.
  auto offline = newJellyfinLinear(Context::background(), away);
  p.canonicalId = "jellyfin:movie:m1";
  auto r = offline.resolver->LinearResolve(Context::background(), p, {});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(ErrLinearMissingMedia));
  EXPECT_TRUE(r.error().is(kMediaTransportError));
}

}  // namespace
}  // namespace tq::search
