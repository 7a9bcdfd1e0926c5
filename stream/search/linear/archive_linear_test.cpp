// The archive channel source against a fake archive: the helpers' rules, a
// first build with its filters and log lines, the limit of six metadata reads
// at once, partial catalogues, the back-off under an injected clock, the two
// kinds of build that must not replace a good catalogue, the resolver's
// range probe through a redirect, and the seeded channels.
#include "search/linear/archive_linear.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/core/clock.h"
#include "platform/json/decode.h"
#include "platform/sys/file.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/thread_starts.h"
#include "platform/url/query.h"
#include "search/archive/body_limit.h"
#include "search/linear/archive_resolver.h"
#include "search/linear/archive_setup.h"
#include "search/linear/archive_test_support.h"
#include "search/linear/engine.h"
#include "search/linear/errors.h"
#include "search/linear/nostalgia.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;
using testing::archiveDocJson;
using testing::archiveMetaJson;
using testing::archiveSearchJson;
using testing::FakeArchive;

// Makes a new client on each call, so two libraries in one test share the fake server but no
// client.
std::shared_ptr<ArchiveClient> clientFor(FakeArchive& fake) {
  return std::make_shared<ArchiveClient>(archiveLinearSettings(fake.base()));
}

// The library keeps the clock's address, so a test must declare its clock first. The deadline runs
// in real time even when the clock is a fake one.
archiveLinearLibraryPtr cartoons(FakeArchive& fake, const Clock* clock = nullptr,
                                 std::chrono::nanoseconds deadline = 20min) {
  archiveLinearOptions o;
  o.archive = clientFor(fake);
  o.clock = clock;
  o.buildDeadline = deadline;
  return newArchiveLinearLibrary(archiveLinearCollections().front(), o);
}

std::vector<std::string> ids(const std::vector<LinearItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.CanonicalID);
  return out;
}

// A collection of n plain items "i0" ... with their metadata.
void plainCollection(FakeArchive& fake, int n) {
  // Takes the fake's lock itself, so call it without holding that lock.
  std::lock_guard lock(fake.mu);
  std::vector<std::string> docs;
  for (int i = 0; i < n; ++i) {
    // Some tests read the number after the "i" back to decide which items to hold, so the ids must
    // keep this form.
    const std::string id = "i" + std::to_string(i);
    docs.push_back(archiveDocJson(id, "Item " + std::to_string(i)));
    fake.meta[id] = archiveMetaJson(id);
  }
  fake.searches[""] = archiveSearchJson(docs);
}

TEST(ArchiveLinearRules, Licences) {
  struct Case {
    std::string licence;
    bool pd;
  } cases[] = {
      {"http://www.creativecommons.org/publicdomain/zero/1.0/", true},
      {" HTTPS://creativecommons.org/publicdomain/mark/1.0/ ", true},
      {"creativecommons.org/licenses/publicdomain/", true},
      {"https://creativecommons.org/share-your-work/public-domain/cc0/", true},
      {"http://www.creativecommons.org/licenses/by/4.0/", false},
      {"https://example.org/publicdomain/", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(archiveLinearIsPD(c.licence), c.pd) << c.licence;
}

// Rank decides before position, but a file without a usable length has no rank at all. In the
// second case the "h.264 IA" file would win with rank 0, yet "n/a" rules it out and the rank 3
// file is taken, with "1:00" read as 60 seconds.
TEST(ArchiveLinearRules, FileChoice) {
  struct Case {
    std::string name;
    std::vector<archiveMetaFile> files;
    std::string want;
    int64_t seconds;
  } cases[] = {
      {"best format wins over an earlier one",
       {{"a.mp4", "h.264", "600"}, {"b.mp4", "h.264 IA", "599"}},
       "b.mp4",
       599},
      {"unreadable length passes to the next format",
       {{"a.mp4", "h.264 IA", "n/a"}, {"b.mp4", "512Kb MPEG4", "1:00"}},
       "b.mp4",
       60},
      {"first of one format", {{" a.mp4 ", "MPEG4", "10"}, {"b.mp4", "MPEG4", "20"}}, "a.mp4", 10},
      {"never a file in a folder", {{"sub/a.mp4", "h.264 IA", "600"}, {"c.mp4", "MPEG4", "5"}}, "c.mp4", 5},
      {"unplayable formats only", {{"a.ogv", "Ogg Video", "600"}, {"", "h.264", "600"}}, "", 0},
  };
  for (const auto& c : cases) {
    const archiveLinearFile got = archiveLinearPickFile(c.files);
    EXPECT_EQ(got.name, c.want) << c.name;
    EXPECT_EQ(got.seconds, c.seconds) << c.name;
    // An empty expected name stands for no pick, so found has to agree with it.
    EXPECT_EQ(got.found, !c.want.empty()) << c.name;
  }
}

TEST(ArchiveLinearRules, IdsAndAddresses) {
  struct Case {
    std::string id;
    bool ok;
    std::string identifier, file;
  } cases[] = {
      {" ia:popeye/part 1.mp4 ", true, "popeye", "part 1.mp4"},
      {"ia:a/b/c.mp4", true, "a", "b/c.mp4"},
      {"ia:popeye/", false, "", ""},
      {"ia:/x.mp4", false, "", ""},
      {"ia:popeye", false, "", ""},
      {"jellyfin:abc", false, "", ""},
  };
  for (const auto& c : cases) {
    const archiveLinearID got = parseArchiveLinearID(c.id);
    EXPECT_EQ(got.ok, c.ok) << c.id;
    // The parts are compared for accepted ids alone, because a refused one may still have them
    // filled: "ia:popeye/" leaves "popeye" in identifier.
    if (c.ok) {
      EXPECT_EQ(got.identifier, c.identifier);
      EXPECT_EQ(got.file, c.file);
    }
  }
  // The slash inside the file name must come out as %2F, keeping the name in a single path
  // segment.
  EXPECT_EQ(archiveLinearURL("https://archive.org/", "a b", "x/y z.mp4"),
            "https://archive.org/download/a%20b/x%2Fy%20z.mp4");
}

TEST(ArchiveLinearRules, BackoffDoublesToItsCapWithoutOverflow) {
  // The index is the number of failures in a row: none waits 0 seconds, five wait 16 minutes, and
  // the sixth would be 32 minutes but meets the cap of 30.
  const std::vector<std::chrono::seconds> want = {0s, 60s, 2min, 4min, 8min, 16min, 30min, 30min};
  for (int64_t f = 0; f < static_cast<int64_t>(want.size()); ++f) EXPECT_EQ(archiveLinearBackoff(f), want[f]) << f;
  // Computed directly, 63 failures would shift by 62 bits and multiply by 60, which does not fit
  // in 64 bits. These counts must take the early return instead.
  for (int64_t f : {int64_t{63}, int64_t{64}, int64_t{1000}, std::numeric_limits<int64_t>::max()}) {
    EXPECT_EQ(archiveLinearBackoff(f), 30min) << f;
  }
}

TEST(ArchiveLinearRules, StreamOnly) {
  struct Case {
    std::string metadata;
    bool streamOnly;
  } cases[] = {
      {R"({"collection":["classic_cartoons"," Stream_Only "]})", true},
      {R"({"collection":"STREAM_ONLY"})", true},
      {R"({"access-restricted-item":" TRUE "})", true},
      {R"({"access-restricted-item":true})", true},
      {R"({"access-restricted-item":false,"collection":["classic_cartoons"]})", false},
      {R"({"access-restricted-item":"no"})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    archiveLinearMeta meta;
    // Goes through the JSON decoder because the shapes are part of the rule: the collection may be
    // one string or a list, and the restriction a boolean or text.
    ASSERT_TRUE(json::decodeWhole(R"({"metadata":)" + c.metadata + "}", meta, json::kUnlimited)) << c.metadata;
    EXPECT_EQ(meta.streamOnly(), c.streamOnly) << c.metadata;
  }
}

// Thirteen search rows end as four items in search order. Three rows fall away in the search and
// ten get a metadata read; one of those reads fails, well under the half that is tolerated. Ten
// results are also too few for a partial catalogue, so readers go from the loading error straight
// to the finished list.
TEST(ArchiveLinearLibrary, FirstBuildFiltersAndPublishes) {
  FakeArchive fake;
  const std::string adultCollection = R"("collection":["classic_cartoons","VintageErotica"])";
  fake.searches[""] = archiveSearchJson({
      archiveDocJson("popeye", " Popeye Meets Sinbad ", testing::kPDLicence,
                     R"("year":"1936-11-27","collection":"classic_cartoons")"),
      archiveDocJson("popeye", "Popeye again"),                           // a repeat
      archiveDocJson("", "No identifier"),                                 // no identifier
      archiveDocJson("licensed", "Licensed", "https://creativecommons.org/licenses/by/4.0/"),  // not public domain
      archiveDocJson("betty", "", testing::kPDLicence),                    // title from the metadata
      archiveDocJson("noname", ""),                                        // title from the identifier
      archiveDocJson("gone", "Gone"),                                      // metadata 404
      archiveDocJson("streamed", "Streamed"),                              // stream only
      archiveDocJson("restricted", "Restricted licence"),                  // licence of the item fails
      archiveDocJson("adult-title", "XXX Cartoon"),
      archiveDocJson("porn-reel", "Reel"),                                 // adult identifier
      archiveDocJson("collected", "Collected", testing::kPDLicence, adultCollection),
      archiveDocJson("nofile", "No file"),
  });
  // The search row's 1936 must win over this 1900. The length 1:02:03.5 is 3600 + 120 + 3 = 3723
  // seconds, with the fraction dropped.
  fake.meta["popeye"] = archiveMetaJson("popeye", "1:02:03.5", R"("year":"1900")");
  // Supplies the title that the search row left blank, with padding to be trimmed, and a year
  // written as a JSON number.
  fake.meta["betty"] = archiveMetaJson("betty", "300", R"("title":" Betty Boop ","year":1933)");
  // An item licence that is present but empty must not drop the item, and with no year the first
  // four characters of the date give 1941.
  fake.meta["noname"] = archiveMetaJson("noname", "300", R"("date":"1941-02-03","licenseurl":"")");
  fake.meta["streamed"] = archiveMetaJson("streamed", "300", R"("collection":["stream_only"])");
  fake.meta["restricted"] = archiveMetaJson("restricted", "300", R"("licenseurl":"https://example.org/mine")");
  // These three get good metadata so that it is the adult filter, and not a failed read, that
  // removes them.
  for (const char* id : {"adult-title", "porn-reel", "collected"}) fake.meta[id] = archiveMetaJson(id);
  fake.meta["nofile"] = R"({"metadata":{"identifier":"nofile"},"files":[{"name":"nofile.txt","format":"Text"}]})";
  // Holds the build at its search, so the first read below is sure to find nothing cached.
  fake.holdSearch = true;

  tq::testing::LogCapture log;
  auto lib = cartoons(fake);
  EXPECT_EQ(lib->LinearLibraryID(), "Cartoons");
  EXPECT_EQ(lib->LinearProviderID(), "archive");
  // Nothing yet: the reader is told the catalogue is still loading, at once.
  auto first = lib->LinearItems(Context::background());
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is(ErrLinearSourceWarming));
  EXPECT_EQ(first.error().text(),
            "Internet Archive Cartoons: this source is still loading its catalogue from Internet Archive; the channel "
            "will fill in shortly");
  fake.release();
  // Joins the build that the read above started, which is why one search is expected in all. The
  // time limit turns a hang into a test failure.
  ASSERT_TRUE(lib->Warm(Context::withTimeout(Context::background(), 20s)));

  auto items = lib->LinearItems(Context::background());
  ASSERT_TRUE(items) << items.error().text();
  // The item without a playable file stays in the list with nothing after its slash and a duration
  // of 0.
  EXPECT_EQ(ids(*items), (std::vector<std::string>{"ia:popeye/popeye.mp4", "ia:betty/betty.mp4",
                                                   "ia:noname/noname.mp4", "ia:nofile/"}));
  const LinearItem& p = (*items)[0];
  EXPECT_EQ(p.Title, "Popeye Meets Sinbad");
  EXPECT_EQ(p.Year, 1936);
  EXPECT_EQ(p.durationSeconds, 3723);
  EXPECT_EQ(p.Domain, "video");
  EXPECT_EQ(p.Type, "movie");
  EXPECT_EQ(p.Artwork, fake.base() + "services/img/popeye");
  EXPECT_EQ(p.ProviderID, "archive");
  EXPECT_EQ(p.ProviderItemID, "popeye");
  EXPECT_EQ(p.genres, (std::vector<std::string>{"Animation"}));
  EXPECT_EQ(p.collection, "Cartoons");
  EXPECT_EQ(p.libraryId, "Cartoons");
  EXPECT_EQ(p.rating, "Public Domain");
  EXPECT_EQ((*items)[1].Title, "Betty Boop");
  EXPECT_EQ((*items)[1].Year, 1933);
  EXPECT_EQ((*items)[2].Title, "noname");
  EXPECT_EQ((*items)[2].Year, 1941);
  EXPECT_EQ((*items)[3].durationSeconds, 0);
  EXPECT_TRUE(log.waitFor("Internet Archive Cartoons: 1 of 4 candidates have no usable duration and will not be scheduled"));
  // How long the build took follows; a loaded machine may need seconds.
  EXPECT_TRUE(log.waitFor("Internet Archive Cartoons: 3 programmes ("));

  // One search, asked the way the archive expects, with the User-Agent.
  ASSERT_EQ(fake.searchQueries.size(), 1u);
  const url::Values q = url::parseQuery(fake.searchQueries[0]);
  EXPECT_EQ(url::firstValue(q, "q"),
            "(collection:(classic_cartoons OR vintage_cartoons OR more_animation) AND mediatype:(movies)) AND "
            "licenseurl:(*publicdomain* OR *publicdomain\\/mark* OR *creativecommons.org\\/publicdomain*)");
  EXPECT_EQ(q.at("fl[]"), (std::vector<std::string>{"identifier", "title", "year", "downloads", "licenseurl", "collection"}));
  EXPECT_EQ(url::firstValue(q, "sort[]"), "downloads desc");
  EXPECT_EQ(url::firstValue(q, "rows"), "220");
  EXPECT_EQ(url::firstValue(q, "page"), "1");
  EXPECT_EQ(url::firstValue(q, "output"), "json");
  // The raw text is checked as well, since the parsed form does not show that the brackets are
  // escaped or that the fl[] parameters come first.
  EXPECT_EQ(fake.searchQueries[0].rfind("fl%5B%5D=identifier&fl%5B%5D=title", 0), 0u) << fake.searchQueries[0];
  for (const auto& r : fake.srv.requests()) EXPECT_EQ(r.header.get("User-Agent"), "vesk.it/1.0 (+https://vesk.it)");
  // The metadata of the repeat, the unnamed and the unlicensed rows is never asked.
  EXPECT_EQ(fake.srv.requestCount("/metadata/popeye"), 1u);
  EXPECT_EQ(fake.srv.requestCount("/metadata/licensed"), 0u);

  // A fresh catalogue is not built again.
  ASSERT_TRUE(lib->Warm(Context::background()));
  EXPECT_EQ(fake.srv.requestCount("/advancedsearch.php"), 1u);
}

TEST(ArchiveLinearLibrary, AtMostSixMetadataReadsAtOnce) {
  FakeArchive fake;
  plainCollection(fake, 30);
  {
    // Every reply waits until six are in flight, so a seventh would show.
    std::lock_guard lock(fake.mu);
    fake.holdUntilInFlight = 6;
    // Keeps replies open a little longer, giving a seventh read time to arrive and be counted.
    fake.metaDelay = 20ms;
  }
  auto lib = cartoons(fake);
  ASSERT_TRUE(lib->Warm(Context::withTimeout(Context::background(), 30s)));
  // Holding the fake's lock during the read below is harmless, because a fresh catalogue causes no
  // request.
  std::lock_guard lock(fake.mu);
  // Equality checks both sides: the limit is not passed, and the workers do reach it.
  EXPECT_EQ(fake.maxInFlight, 6);
  EXPECT_EQ(lib->LinearItems(Context::background())->size(), 30u);
}

TEST(ArchiveLinearLibrary, PartialCataloguesFromTheTwelfthItem) {
  FakeArchive fake;
  plainCollection(fake, 60);
  FakeClock clock;
  // Items after the twelfth wait.
  auto holdLate = [](const std::string& id) { return std::stoi(id.substr(1)) >= 12; };
  {
    std::lock_guard lock(fake.mu);
    // Items i0 to i11 are answered and the workers then stick on held ones, so the count of
    // finished items stops at exactly 12, the first snapshot point.
    fake.holdMeta = holdLate;
  }
  auto lib = cartoons(fake, &clock);
  // Polls for up to about four seconds and passes over the loading error. On a timeout it returns
  // an empty list, which the size check after it reports.
  auto waitForItems = [&](size_t n) {
    for (int i = 0; i < 400; ++i) {
      auto items = lib->LinearItems(Context::background());
      if (items && items->size() >= n) return *items;
      std::this_thread::sleep_for(10ms);
    }
    return std::vector<LinearItem>{};
  };
  const std::vector<LinearItem> partial = waitForItems(12);
  ASSERT_EQ(partial.size(), 12u);
  // The snapshot follows the search order, although the workers may finish in another one.
  EXPECT_EQ(partial.front().CanonicalID, "ia:i0/i0.mp4");
  EXPECT_EQ(partial.back().CanonicalID, "ia:i11/i11.mp4");
  fake.release();
  ASSERT_TRUE(lib->Warm(Context::withTimeout(Context::background(), 30s)));
  EXPECT_EQ(lib->LinearItems(Context::background())->size(), 60u);

  // Six hours on, the rebuild's shorter partial catalogue does not replace
  // the complete one.
  {
    std::lock_guard lock(fake.mu);
    fake.holdMeta = holdLate;
  }
  // Exactly six hours is enough, since a catalogue is fresh only while its age is below maxAge.
  clock.advance(6h);
  (void)lib->LinearItems(Context::background());
  // A second request for i11 shows that the rebuild has reached its twelfth item.
  for (int i = 0; i < 200 && fake.srv.requestCount("/metadata/i11") < 2; ++i) std::this_thread::sleep_for(10ms);
  // The request is counted before the item is finished, so a moment more is left for the snapshot
  // of 12 to be offered and turned away against the 60 already there.
  std::this_thread::sleep_for(50ms);
  auto during = lib->LinearItems(Context::background());
  ASSERT_TRUE(during);
  EXPECT_EQ(during->size(), 60u);
  fake.release();
  ASSERT_TRUE(lib->Warm(Context::withTimeout(Context::background(), 30s)));
  // One search for the first build and one for the rebuild: the reads made while each was running
  // started nothing more.
  EXPECT_EQ(fake.srv.requestCount("/advancedsearch.php"), 2u);
}

TEST(ArchiveLinearLibrary, FailedBuildsBackOff) {
  FakeArchive fake;
  plainCollection(fake, 2);
  fake.searchStatus = 503;
  FakeClock clock;
  tq::testing::LogCapture log;
  auto lib = cartoons(fake, &clock);
  const auto searches = [&] { return fake.srv.requestCount("/advancedsearch.php"); };

  // Each wait is paired with its text in the log line. The cap is listed twice to show that it
  // holds after it is first reached.
  const std::vector<std::pair<std::chrono::seconds, std::string>> waits = {
      {60s, "1m0s"}, {2min, "2m0s"}, {4min, "4m0s"}, {8min, "8m0s"}, {16min, "16m0s"}, {30min, "30m0s"}, {30min, "30m0s"}};
  for (size_t i = 0; i < waits.size(); ++i) {
    // A build is due in each round, because the round before moved the clock exactly to the end of
    // its back-off.
    auto warmed = lib->Warm(Context::withTimeout(Context::background(), 20s));
    ASSERT_FALSE(warmed);
    EXPECT_EQ(warmed.error().text(), "Internet Archive Cartoons: search: status 503");
    EXPECT_EQ(searches(), i + 1);
    // The duration is 0s because the fake clock stands still while the build runs.
    EXPECT_TRUE(log.waitFor(fmt::format("Internet Archive Cartoons: refresh failed after 0s (attempt {}), retrying in "
                                        "{}: search: status 503",
                                        i + 1, waits[i].second)));
    // The failure is what readers get, not the still-loading error.
    auto items = lib->LinearItems(Context::background());
    ASSERT_FALSE(items);
    EXPECT_FALSE(items.error().is(ErrLinearSourceWarming));
    // Not one second early.
    clock.advance(waits[i].first - 1s);
    // With no build due, Warm returns the stored error without waiting, so it needs no time limit.
    EXPECT_FALSE(lib->Warm(Context::background()));
    EXPECT_EQ(searches(), i + 1);
    // Brings the clock to the very moment of the next try, which already counts as due.
    clock.advance(1s);
  }

  // A success clears the back-off: the next failure, six hours later, waits a minute again.
  {
    std::lock_guard lock(fake.mu);
    fake.searchStatus = 200;
  }
  // The last step of the loop made this build due, so it is search number eight.
  ASSERT_TRUE(lib->Warm(Context::withTimeout(Context::background(), 20s)));
  EXPECT_EQ(lib->LinearItems(Context::background())->size(), 2u);
  {
    std::lock_guard lock(fake.mu);
    fake.searchStatus = 500;
  }
  clock.advance(6h - 1s);
  // One second short of six hours the catalogue is still fresh, so the failing status set above is
  // not met yet.
  ASSERT_TRUE(lib->Warm(Context::background()));
  EXPECT_EQ(searches(), waits.size() + 1);
  clock.advance(1s);
  // The old catalogue stays through the failure.
  EXPECT_TRUE(lib->Warm(Context::withTimeout(Context::background(), 20s)));
  EXPECT_EQ(searches(), waits.size() + 2);
  // Attempt 1 after seven earlier failures shows that the success reset the count.
  EXPECT_TRUE(log.waitFor("(attempt 1), retrying in 1m0s: search: status 500"));
  EXPECT_EQ(lib->LinearItems(Context::background())->size(), 2u);
}

TEST(ArchiveLinearLibrary, ABuildWhoseThreadCannotStartIsLeftToTheNextRead) {
  FakeArchive fake;
  plainCollection(fake, 2);
  FakeClock clock;
  tq::testing::LogCapture log;
  auto lib = cartoons(fake, &clock);
  {
    // With 0, the very first thread start is refused, which here is the build's own.
    tq::testing::RefuseThreadStarts refuse(0);
    // Readers are told what they are told while a build runs.
    auto items = lib->LinearItems(Context::background());
    ASSERT_FALSE(items);
    EXPECT_TRUE(items.error().is(ErrLinearSourceWarming)) << items.error().text();
    // The same refusal reaches the two callers differently: a reader is told the source is
    // loading, while Warm reports why the build could not start.
    auto warmed = lib->Warm(Context::background());
    ASSERT_FALSE(warmed);
    EXPECT_EQ(warmed.error().text().rfind("Internet Archive Cartoons: cannot start the build: ", 0), 0u)
        << warmed.error().text();
    // One refusal for the read and one for Warm. The second attempt happens because the first left
    // no back-off behind.
    EXPECT_EQ(refuse.refused(), 2u);
  }
  EXPECT_TRUE(log.waitFor("Internet Archive Cartoons: cannot start the build: thread start refused"));
  EXPECT_EQ(fake.srv.requestCount("/advancedsearch.php"), 0u);
  // Not a failed build: no back-off, the clock has not moved and the next
  // read builds.
  ASSERT_TRUE(lib->Warm(Context::withTimeout(Context::background(), 20s)));
  auto items = lib->LinearItems(Context::background());
  ASSERT_TRUE(items) << items.error().text();
  EXPECT_EQ(items->size(), 2u);
}

TEST(ArchiveLinearLibrary, MetadataWorkersThatCannotStartLeaveTheirShareToTheOthers) {
  FakeArchive fake;
  plainCollection(fake, 8);
  auto lib = cartoons(fake);
  {
    // The build's own thread and one worker start; the next is refused.
    tq::testing::RefuseThreadStarts refuse(2);
    ASSERT_TRUE(lib->Warm(Context::withTimeout(Context::background(), 20s)));
    // Six workers would take five helpers beside the build's own thread. A single refusal means
    // that no further helper is asked for after the first one fails to start.
    EXPECT_EQ(refuse.refused(), 1u);
  }
  auto items = lib->LinearItems(Context::background());
  ASSERT_TRUE(items) << items.error().text();
  // Two workers are enough for all eight items, since each takes the next result until none is
  // left.
  EXPECT_EQ(items->size(), 8u);
}

TEST(ArchiveLinearLibrary, ABuildWithoutAnyMetadataKeepsTheGoodCatalogue) {
  FakeArchive fake;
  plainCollection(fake, 3);
  FakeClock clock;
  tq::testing::LogCapture log;
  auto lib = cartoons(fake, &clock);
  ASSERT_TRUE(lib->Warm(Context::withTimeout(Context::background(), 20s)));
  {
    std::lock_guard lock(fake.mu);
    // The search still works, so the rebuild gets its three results and then fails on every
    // metadata read.
    for (const char* id : {"i0", "i1", "i2"}) fake.metaStatus[id] = 503;
  }
  clock.advance(6h);
  ASSERT_TRUE(lib->Warm(Context::withTimeout(Context::background(), 20s)));
  // The text stops at "metadata i" because the workers race, and any of the three items may be the
  // first to fail.
  EXPECT_TRUE(log.waitFor("Internet Archive Cartoons: refresh failed after 0s (attempt 1), retrying in 1m0s: 3 of the "
                          "3 metadata reads failed, the first with: metadata i"));
  auto items = lib->LinearItems(Context::background());
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 3u);
  // It counts as a failure: no new build for a minute.
  clock.advance(59s);
  (void)lib->LinearItems(Context::background());
  // The two searches are the first build and the failed rebuild; at 59 seconds the back-off of 60
  // still holds.
  EXPECT_EQ(fake.srv.requestCount("/advancedsearch.php"), 2u);

  // Without a catalogue to keep, readers and the warm-up get the failure.
  auto fresh = cartoons(fake, &clock);
  // Back-off belongs to a library object, so this new one builds at once although the other is
  // still waiting.
  auto warmed = fresh->Warm(Context::withTimeout(Context::background(), 20s));
  ASSERT_FALSE(warmed);
  EXPECT_NE(warmed.error().text().find("3 of the 3 metadata reads failed"), std::string::npos);
  auto none = fresh->LinearItems(Context::background());
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().is(ErrLinearSourceWarming));
}

// A rebuild where most metadata reads fail (throttling, say) is a failed
// build; one where a few fail is an ordinary, smaller catalogue.
TEST(ArchiveLinearLibrary, ARebuildWithMostMetadataFailingKeepsTheGoodCatalogue) {
  // The limit is more than half. Three failures of four give 6 > 4, and the old four items stay;
  // two give 4 > 4, which is false, so the new catalogue of two replaces them.
  struct Case {
    int failing;       // of 4
    size_t itemsAfter;  // catalogue size after the rebuild
    bool backsOff;
  } cases[] = {{3, 4, true}, {2, 2, false}, {1, 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    FakeArchive fake;
    plainCollection(fake, 4);
    FakeClock clock;
    tq::testing::LogCapture log;
    auto lib = cartoons(fake, &clock);
    ASSERT_TRUE(lib->Warm(Context::withTimeout(Context::background(), 20s)));
    {
      std::lock_guard lock(fake.mu);
      for (int i = 0; i < c.failing; ++i) fake.metaStatus["i" + std::to_string(i)] = 503;
    }
    clock.advance(6h);
    ASSERT_TRUE(lib->Warm(Context::withTimeout(Context::background(), 20s)));
    EXPECT_EQ(lib->LinearItems(Context::background())->size(), c.itemsAfter);
    if (c.backsOff) {
      EXPECT_TRUE(log.waitFor(fmt::format("Internet Archive Cartoons: refresh failed after 0s (attempt 1), retrying in "
                                          "1m0s: {} of the 4 metadata reads failed, the first with: metadata i",
                                          c.failing)));
    }
    // A failed build waits out its back-off; a good one is kept six hours.
    {
      std::lock_guard lock(fake.mu);
      // Reads work again from here on, so a third build, where there is one, succeeds.
      fake.metaStatus.clear();
    }
    clock.advance(59s);
    // After 59 seconds neither case may build: one is still in its back-off, the other has a fresh
    // catalogue.
    ASSERT_TRUE(lib->Warm(Context::background()));
    EXPECT_EQ(fake.srv.requestCount("/advancedsearch.php"), 2u);
    clock.advance(1s);
    ASSERT_TRUE(lib->Warm(Context::withTimeout(Context::background(), 20s)));
    // At 60 seconds the failed case searches a third time, while the accepted catalogue still has
    // most of its six hours left.
    EXPECT_EQ(fake.srv.requestCount("/advancedsearch.php"), c.backsOff ? 3u : 2u);
  }
}

TEST(ArchiveLinearLibrary, AnOversizedSearchAnswerIsRefusedAndTheCatalogueStays) {
  FakeArchive fake;
  plainCollection(fake, 3);
  FakeClock clock;
  tq::testing::LogCapture log;
  auto lib = cartoons(fake, &clock);
  ASSERT_TRUE(lib->Warm(Context::withTimeout(Context::background(), 20s)));
  {
    std::lock_guard lock(fake.mu);
    // One byte over the limit, and nothing but spaces, so the refusal has to come from the size.
    // The 220 must match the row count that the library asks for.
    fake.searches[""] = std::string(archiveSearchBodyLimit(220) + 1, ' ');
  }
  clock.advance(6h);
  ASSERT_TRUE(lib->Warm(Context::withTimeout(Context::background(), 60s)));
  EXPECT_TRUE(log.waitFor("Internet Archive Cartoons: refresh failed after 0s (attempt 1), retrying in 1m0s: search: "
                          "the answer is larger than 3.5 MiB"));
  EXPECT_EQ(lib->LinearItems(Context::background())->size(), 3u);
}

// The partial catalogues of a build say so; the finished one does not.
TEST(ArchiveLinearLibrary, PartialCataloguesSaySo) {
  FakeArchive fake;
  plainCollection(fake, 20);
  {
    std::lock_guard lock(fake.mu);
    // Twenty items give a single snapshot, at the twelfth; the next would need 52. The partial
    // list therefore has exactly 12 items for as long as the rest are held.
    fake.holdMeta = [](const std::string& id) { return std::stoi(id.substr(1)) >= 12; };
  }
  auto lib = cartoons(fake);
  std::optional<LinearCatalogue> partial;
  for (int i = 0; i < 400 && !partial; ++i) {
    // Errors are passed over here, because the library answers with the loading error until the
    // snapshot is published.
    if (auto got = lib->LinearCatalogueNow(Context::background()); got && !got->items.empty()) partial = *got;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->items.size(), 12u);
  EXPECT_TRUE(partial->partial);
  fake.release();
  ASSERT_TRUE(lib->Warm(Context::withTimeout(Context::background(), 30s)));
  auto whole = lib->LinearCatalogueNow(Context::background());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->items.size(), 20u);
  // Finishing the build clears the flag along with replacing the list.
  EXPECT_FALSE(whole->partial);
}

TEST(ArchiveLinearLibrary, ABuildCutShortKeepsTheGoodCatalogue) {
  FakeArchive fake;
  plainCollection(fake, 3);
  FakeClock clock;
  tq::testing::LogCapture log;
  // The first build has to finish within the deadline; the second is held
  // until the deadline has cut it short.
  auto lib = cartoons(fake, &clock, 3s);
  ASSERT_TRUE(lib->Warm(Context::withTimeout(Context::background(), 20s)));
  {
    std::lock_guard lock(fake.mu);
    // Every reply is held and the test never releases them, so the deadline is what ends this
    // build.
    fake.holdMeta = [](const std::string&) { return true; };
  }
  clock.advance(6h);
  // The limit of 20 seconds is well above the build's deadline of 3, so Warm sees the build end
  // and does not give up first.
  ASSERT_TRUE(lib->Warm(Context::withTimeout(Context::background(), 20s)));
  // The counts that follow in the message are left out of the check.
  EXPECT_TRUE(log.waitFor("(attempt 1), retrying in 1m0s: cut short after"));
  EXPECT_EQ(lib->LinearItems(Context::background())->size(), 3u);
}

TEST(ArchiveLinearLibrary, AnEmptySearchFails) {
  FakeArchive fake;
  // The only row has a licence on another host. The search itself succeeds, but its filter leaves
  // nothing, and an empty result is a failure so that it cannot replace a good catalogue.
  fake.searches[""] = archiveSearchJson({archiveDocJson("x", "X", "https://example.org/")});
  auto lib = cartoons(fake);
  auto warmed = lib->Warm(Context::withTimeout(Context::background(), 20s));
  ASSERT_FALSE(warmed);
  EXPECT_EQ(warmed.error().text(), "Internet Archive Cartoons: the collection returned no public-domain items");
  {
    std::lock_guard lock(fake.mu);
    fake.searches[""] = "not json";
  }
  // A bad reply is a build error too (after the back-off, which the real clock will not reach here).
  auto other = cartoons(fake);
  auto bad = other->Warm(Context::withTimeout(Context::background(), 20s));
  ASSERT_FALSE(bad);
  // Checks the start of the text alone, leaving the decoder's own wording open.
  EXPECT_EQ(bad.error().text().rfind("Internet Archive Cartoons: search: ", 0), 0u) << bad.error().text();
}

// The fixed title is the one quoted in the resolver's error messages below.
Program programOf(std::string canonicalId) {
  Program p;
  p.canonicalId = std::move(canonicalId);
  p.title = "Popeye";
  return p;
}

TEST(ArchiveLinearResolver, ProbesThroughTheRedirectOnce) {
  FakeArchive fake;
  archiveLinearResolver resolver(clientFor(fake));
  const std::string address = fake.base() + "download/popeye/part%201.mp4";
  // The offset is cut to whole seconds for the address: 125.9 becomes #t=125.
  auto got = resolver.LinearResolve(Context::background(), programOf("ia:popeye/part 1.mp4"), {.offsetSeconds = 125.9});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->url, address + "#t=125");
  EXPECT_EQ(got->mimeType, "video/mp4");
  EXPECT_TRUE(got->directPlay);
  EXPECT_TRUE(got->seekable);
  auto probes = fake.storage.requests();
  ASSERT_EQ(probes.size(), 1u);
  // The path is recorded in decoded form, so the %20 of the address shows as a space. That it
  // arrived at the storage server shows the redirect was followed.
  EXPECT_EQ(probes[0].path, "/ia800/download/popeye/part 1.mp4");
  // Asks for the first 1024 bytes, enough to learn whether ranges are served without fetching the
  // film.
  EXPECT_EQ(probes[0].header.get("Range"), "bytes=0-1023");
  EXPECT_EQ(probes[0].header.get("User-Agent"), "vesk.it/1.0 (+https://vesk.it)");

  // The answer is kept; under a second the address stays bare.
  auto again = resolver.LinearResolve(Context::background(), programOf("ia:popeye/part 1.mp4"), {.offsetSeconds = 0.5});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->url, address);
  EXPECT_TRUE(again->seekable);
  // Still one request: the second answer, including that the file can be sought in, came from the
  // remembered probe.
  EXPECT_EQ(fake.storage.requests().size(), 1u);
}

// A plain 200 means the file is there but ranges are not served, so it plays without seeking. A
// 206 that lacks its Content-Range is treated as an error, just like the 404.
TEST(ArchiveLinearResolver, ProbeOutcomes) {
  struct Case {
    int status;
    bool contentRange;
    std::string error;  // empty: succeeds, not seekable
    size_t probesAfterTwo;
  } cases[] = {
      {200, false, "", 1},
      {206, false, "Internet Archive could not serve \"Popeye\": status 206", 2},
      {404, false, "Internet Archive could not serve \"Popeye\": status 404", 2},
  };
  for (const auto& c : cases) {
    FakeArchive fake;
    fake.storageStatus = c.status;
    fake.storageContentRange = c.contentRange;
    archiveLinearResolver resolver(clientFor(fake));
    for (int i = 0; i < 2; ++i) {
      auto got = resolver.LinearResolve(Context::background(), programOf("ia:popeye/p.mp4"), {.offsetSeconds = 30});
      if (c.error.empty()) {
        ASSERT_TRUE(got) << got.error().text();
        // The offset of 30 seconds is left out of the address, because the file cannot be sought
        // in.
        EXPECT_EQ(got->url, fake.base() + "download/popeye/p.mp4");
        EXPECT_FALSE(got->seekable);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.error);
        // Even a 404 from the probe is kept apart from missing media, which is the answer for ids
        // the archive never scheduled.
        EXPECT_FALSE(got.error().is(ErrLinearMissingMedia));
      }
    }
    // Two calls make one probe when the answer is a success, which is remembered, and two when it
    // is a failure, which is not.
    EXPECT_EQ(fake.storage.requests().size(), c.probesAfterTwo) << c.status;
  }
}

TEST(ArchiveLinearResolver, ForeignProgrammesAreMissingMedia) {
  FakeArchive fake;
  archiveLinearResolver resolver(clientFor(fake));
  // The last id is what the library gives an item without a playable file, so such an item is
  // refused here as well.
  for (const std::string id : {"jellyfin:abc", "plex:/library/metadata/1", "ia:popeye", "ia:popeye/"}) {
    auto got = resolver.LinearResolve(Context::background(), programOf(id), {});
    ASSERT_FALSE(got) << id;
    EXPECT_TRUE(got.error().is(ErrLinearMissingMedia)) << id;
    EXPECT_EQ(got.error().text(), "the media for this programme is missing: \"" + id +
                                      "\" was not scheduled from Internet Archive");
  }
  // The refusal rests on the id alone and sends nothing to the archive.
  EXPECT_TRUE(fake.srv.requests().empty());
}

// Joins id and number into one string, so a single comparison covers ids, numbers and their order.
std::vector<std::string> channelIds(const LinearEngine& engine) {
  std::vector<std::string> out;
  for (const auto& c : engine.ChannelDefs()) out.push_back(fmt::format("{}#{}", c.id, c.number));
  return out;
}

TEST(NostalgiaChannels, SeededOnceAndRememberedAcrossStarts) {
  tq::testing::TempDir dir;
  const std::vector<std::string> both = {"nostalgia-cartoons", "nostalgia-classic-tv"};
  {
    auto engine = NewLinearEngine(dir.path());
    // The return value lists the channels created by this call, not the ones that exist.
    EXPECT_EQ(SeedNostalgiaChannels(*engine), both);
    EXPECT_EQ(channelIds(*engine), (std::vector<std::string>{"nostalgia-cartoons#901", "nostalgia-classic-tv#902"}));
    const LinearChannel c = *engine->Channel("nostalgia-classic-tv");
    EXPECT_EQ(c.name, "Nostalgia Classic TV");
    EXPECT_EQ(c.sourceProvider, "archive");
    EXPECT_EQ(c.sourceLibraries, (std::vector<std::string>{"Classic TV"}));
    EXPECT_EQ(c.scheduleStrategy, "CYCLIC_SHUFFLE");
    EXPECT_EQ(c.timezone, "America/Chicago");
    EXPECT_EQ(c.epgDays, 3);
    EXPECT_EQ(c.seed, 20260809);
    EXPECT_EQ(c.rules.match, "all");
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(readFile(dir.path() + "/seeded.json").value(), R"(["nostalgia-cartoons","nostalgia-classic-tv"])");
    // Deleted inside this scope, so the first engine is gone before the next one opens the same
    // directory.
    ASSERT_TRUE(engine->DeleteChannel("nostalgia-cartoons"));
  }
  // The owner's deletion sticks.
  auto engine = NewLinearEngine(dir.path());
  // The deleted channel is missing from the engine, but seeded.json still names it, so it is not
  // created again.
  EXPECT_TRUE(SeedNostalgiaChannels(*engine).empty());
  EXPECT_EQ(channelIds(*engine), (std::vector<std::string>{"nostalgia-classic-tv#902"}));

  // Without a state directory nothing is remembered.
  for (int start = 0; start < 2; ++start) EXPECT_EQ(SeedNostalgiaChannels(*NewLinearEngine("")), both);
}

// A first start that ended after saving a seed channel but before recording
// it: the next start records it, so the owner's delete of it sticks.
TEST(NostalgiaChannels, ASavedButUnrecordedSeedChannelIsRecorded) {
  tq::testing::TempDir dir;
  {
    auto engine = NewLinearEngine(dir.path());
    // Saves the channel directly and not through the seeding call, which leaves it without an
    // entry in seeded.json.
    ASSERT_TRUE(engine->SaveChannel(nostalgiaChannels().front()));
  }
  {
    auto engine = NewLinearEngine(dir.path());
    // The channel that already existed is not reported as created, yet the file must list both
    // afterwards.
    EXPECT_EQ(SeedNostalgiaChannels(*engine), (std::vector<std::string>{"nostalgia-classic-tv"}));
    EXPECT_EQ(readFile(dir.path() + "/seeded.json").value(), R"(["nostalgia-cartoons","nostalgia-classic-tv"])");
    ASSERT_TRUE(engine->DeleteChannel("nostalgia-cartoons"));
  }
  auto engine = NewLinearEngine(dir.path());
  // Without the entry added by the second start, the deleted channel would look new here and come
  // back.
  EXPECT_TRUE(SeedNostalgiaChannels(*engine).empty());
  EXPECT_EQ(channelIds(*engine), (std::vector<std::string>{"nostalgia-classic-tv#902"}));
}

TEST(NostalgiaChannels, ANumberClashIsLoggedAndTriedAgain) {
  tq::testing::TempDir dir;
  tq::testing::LogCapture log;
  {
    auto engine = NewLinearEngine(dir.path());
    LinearChannel mine;
    mine.id = "mine";
    // The number that the first seeded channel needs.
    mine.number = 901;
    mine.name = "Mine";
    mine.sourceProvider = "plex";
    ASSERT_TRUE(engine->SaveChannel(mine));
    // A clash costs that one channel; seeding goes on to the next.
    EXPECT_EQ(SeedNostalgiaChannels(*engine), (std::vector<std::string>{"nostalgia-classic-tv"}));
    EXPECT_TRUE(log.waitFor("nostalgia: could not create \"nostalgia-cartoons\": channel number 901 is already used by "
                            "\"Mine\""));
    // The channel that could not be made is not recorded, which is what lets a later start try it
    // again.
    EXPECT_EQ(readFile(dir.path() + "/seeded.json").value(), R"(["nostalgia-classic-tv"])");
    // Frees number 901 for the next start.
    ASSERT_TRUE(engine->DeleteChannel("mine"));
  }
  auto engine = NewLinearEngine(dir.path());
  EXPECT_EQ(SeedNostalgiaChannels(*engine), (std::vector<std::string>{"nostalgia-cartoons"}));
  // The cartoons channel comes first in the file although it was recorded last.
  EXPECT_EQ(readFile(dir.path() + "/seeded.json").value(), R"(["nostalgia-cartoons","nostalgia-classic-tv"])");
}

}  // namespace
}  // namespace tq::search
