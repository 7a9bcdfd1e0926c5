/*
 * Runs the provider against a fake server that answers from registered replies, then checks what
 * the provider returns and, in most tests, which requests it sent. A reply is keyed by method,
 * path and encoded query, so the same path with another query is another entry, and registering a
 * key again replaces its reply from then on. Replies must therefore be in place before the call
 * that needs them. The sample records are tied together by their ids: TVDB id 79126 names the
 * series in canonical ids and library queries, while Sonarr's own id 5 names it in episode
 * queries, updates and the queue.
 */
#include "search/managers/sonarr.h"

#include <gtest/gtest.h>

#include <map>

#include "search/managers/arr_env.h"
#include "search/managers/arr_test_fakes.h"

namespace tq::search {
namespace {

using testing::FakeArr;
using namespace std::chrono_literals;

// Each use makes a new context with its own 20 seconds, so a stuck call ends in a failure instead
// of hanging the run, and the many calls of one test do not share a single deadline.
ContextPtr ctx() { return Context::withTimeout(Context::background(), 20s); }

// Query parameters appear sorted by name, and the text has to match exactly because it serves as
// the key of the reply. This is the plain queue read used for states; the activity listing asks
// with two more parameters and so needs its own key.
const std::string kQueue = "GET /api/v3/queue?includeUnknownSeriesItems=false&pageSize=200";
// The first read made for a TVDB id when details, a state or a request is wanted. An empty array
// in reply means the series is not held, which sends details and requests on to the lookup.
const std::string kHeldQuery = "GET /api/v3/series?tvdbId=79126";
const std::string kLookupByID = "GET /api/v3/series/lookup?term=tvdb%3A79126";

// A held series: season 1 complete, season 2 unmonitored and empty, specials;
// members this program does not read (tags, path, a season's images) ride along.
const std::string kWire =
    R"({"id":5,"title":"The Wire","year":2002,"tvdbId":79126,"network":"HBO","monitored":true,)"
    R"("path":"/tv/The Wire","tags":[1],"seasons":[)"
    R"({"seasonNumber":2,"monitored":false,"statistics":{"episodeFileCount":0,"totalEpisodeCount":12}},)"
    R"({"seasonNumber":0,"monitored":false,"images":[]},)"
    R"({"seasonNumber":1,"monitored":true,"statistics":{"episodeFileCount":13,"totalEpisodeCount":13}}],)"
    R"("statistics":{"episodeFileCount":13,"totalEpisodeCount":60},)"
    R"("images":[{"coverType":"poster","remoteUrl":"https://img/wire.jpg"}]})";
// Season 1's episodes as Sonarr lists them (out of order).
const std::string kSeason1 =
    R"([{"id":102,"seriesId":5,"seasonNumber":1,"episodeNumber":2,"title":"The Detail","hasFile":false,)"
    R"("monitored":false,"airDateUtc":"2002-06-09T01:00:00Z"},)"
    R"({"id":101,"seriesId":5,"seasonNumber":1,"episodeNumber":1,"title":"The Target","hasFile":true,)"
    R"("monitored":true,"overview":"A murder trial."}])";

// Checks how the environment becomes providers: Radarr comes before Sonarr, and a named instance
// follows the default one.
TEST(Sonarr, IdentityFromTheEnvironmentAfterRadarr) {
  // The listed instance "Anime" is upper-cased to find its variables (SONARR_ANIME_URL),
  // lower-cased for its id (sonarr-anime) and kept as written in its name (Sonarr Anime).
  auto env = testing::envOf({
      {"RADARR_URL", "http://radarr"},   {"SONARR_URL", "http://sonarr"},
      {"SONARR_INSTANCES", "Anime"},     {"SONARR_ANIME_URL", "http://anime"},
      {"SONARR_ANIME_SERIES_TYPE", " Anime "},
  });
  std::vector<ProviderPtr> got = arrProvidersFromEnv(env);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->ID(), "radarr");
  EXPECT_EQ(got[1]->ID(), "sonarr");
  EXPECT_EQ(got[1]->Name(), "Sonarr");
  EXPECT_EQ(got[2]->ID(), "sonarr-anime");
  EXPECT_EQ(got[2]->Name(), "Sonarr Anime");
  EXPECT_EQ(got[1]->Domains(), std::vector<std::string>{"video"});
  EXPECT_EQ(got[1]->Roles(), (std::vector<std::string>{"discovery", "acquisition", "library"}));
  EXPECT_EQ(got[1]->Capabilities(), (std::vector<std::string>{"health", "search", "details", "library",
                                                              "libraryStatus", "request", "activity"}));
  // The returned pointer is to the base interface, so detail support has to be discoverable by a
  // cast to the separate interface.
  EXPECT_NE(dynamic_cast<arrDetailer*>(got[1].get()), nullptr);
  // An empty configuration still yields a usable id and name, since both have fallbacks.
  sonarrProvider unnamed(arrConfig{});
  EXPECT_EQ(unnamed.ID(), "sonarr");
  EXPECT_EQ(unnamed.Name(), "Sonarr");
}

// A lookup says little about a series already held, so the search merges in a second read by
// Sonarr id. The three results cover a successful second read, a result with no Sonarr id, and a
// second read that fails.
TEST(Sonarr, SearchReadsHeldSeriesInFull) {
  FakeArr fake;
  // The id marks the series as held. With no statistics here, an episode count in the result can
  // only have come from the full record.
  const std::string lookupWire =
      R"({"id":5,"title":"The Wire","tvdbId":79126,"network":"HBO","monitored":true})";  // no statistics
  // There is no id member, so the parsed id stays 0, which stands for a series not held.
  const std::string newShow = R"({"title":"Treme","year":2010,"tvdbId":1,"network":"HBO",)"
                              R"("remotePoster":"https://img/treme.jpg"})";
  // The capital letter in the type is deliberate: the result must still get an anime canonical id,
  // so the comparison cannot depend on case.
  const std::string anime = R"({"id":9,"title":"Cowboy Bebop","tvdbId":76885,"seriesType":"Anime",)"
                            R"("monitored":true,"network":"TV Tokyo"})";
  // The key holds the trimmed and encoded query: " the wire " is sent as the+wire.
  fake.on("GET /api/v3/series/lookup?term=the+wire", "[" + lookupWire + "," + newShow + "," + anime + "]");
  fake.on("GET /api/v3/series/5", kWire);
  fake.on("GET /api/v3/series/9", "gone", 500);  // the lookup record stays
  // The queue names the series by Sonarr's id 9, not by its TVDB id, so states are joined on the
  // former.
  fake.on(kQueue, R"({"records":[{"seriesId":9,"status":"downloading"}]})");
  sonarrProvider p(fake.config());

  // A domain outside television and a blank query both give an empty list rather than an error,
  // and must do so before any request goes out; the call count below proves that.
  EXPECT_TRUE(p.Search(ctx(), "the wire", "music").value().empty());
  EXPECT_TRUE(p.Search(ctx(), "   ", "").value().empty());
  EXPECT_TRUE(fake.calls().empty());

  // These four domains are treated alike. In particular "anime" does not filter the list: the same
  // three results come back each time.
  for (const char* domain : {"", "video", "tv", "anime"}) {
    SCOPED_TRACE(domain);
    auto items = p.Search(ctx(), " the wire ", domain);
    ASSERT_TRUE(items) << items.error().text();
    ASSERT_EQ(items->size(), 3u);
    const MediaItem& wire = (*items)[0];
    EXPECT_EQ(wire.CanonicalID, "tvdb:series:79126");
    EXPECT_EQ(wire.Type, "series");
    // 13 is episodeFileCount and 60 is totalEpisodeCount of the full record.
    EXPECT_EQ(wire.Subtitle, "13 of 60 episodes");  // from the full read
    EXPECT_EQ(wire.Year, 2002);
    EXPECT_EQ(wire.Artwork, "https://img/wire.jpg");
    EXPECT_EQ(wire.ProviderItemID, "5");
    // Some files are enough for a series to count as available; 13 of 60 does not make it missing.
    EXPECT_EQ(wire.State, "available");
    const MediaItem& treme = (*items)[1];
    EXPECT_EQ(treme.CanonicalID, "tvdb:series:1");
    // Without statistics the subtitle falls back to the network.
    EXPECT_EQ(treme.Subtitle, "HBO");
    EXPECT_EQ(treme.ProviderItemID, "0");
    EXPECT_EQ(treme.State, "missing");
    EXPECT_EQ(treme.Artwork, "https://img/treme.jpg");
    const MediaItem& bebop = (*items)[2];
    EXPECT_EQ(bebop.CanonicalID, "tvdb:anime:76885");
    EXPECT_EQ(bebop.Type, "anime");
    EXPECT_EQ(bebop.Subtitle, "TV Tokyo");
    // This series has no files in its record and one queue entry, so the queue decides its state,
    // even though its full read failed with status 500.
    EXPECT_EQ(bebop.State, "downloading");
  }
  // Only held results are read again.
  EXPECT_EQ(fake.srv.requestCount("/api/v3/series/5"), 4u);
  EXPECT_EQ(fake.srv.requestCount("/api/v3/series/0"), 0u);

  // Unlike a failed full read, a failed lookup leaves nothing to show and fails the search. The
  // message gives the path without its /api/v3/ prefix or query, then the status and the reply's
  // body.
  fake.on("GET /api/v3/series/lookup?term=x", "down", 503);
  EXPECT_EQ(p.Search(ctx(), "x", "").error().text(), "GET series/lookup: status 503: down");
}

// Follows one held series through the listing and through states at series, season and episode
// level, then breaks the queue and the episode list in turn to show which failure is tolerated.
TEST(Sonarr, LibraryAndStatus) {
  FakeArr fake;
  fake.on("GET /api/v3/series", "[" + kWire + "]");
  fake.on(kHeldQuery, "[" + kWire + "]");
  fake.on("GET /api/v3/series?tvdbId=1", "[]");
  fake.on("GET /api/v3/episode?seasonNumber=1&seriesId=5", kSeason1);
  fake.on("GET /api/v3/episode?seasonNumber=2&seriesId=5", "[]");
  // Both entries belong to series 5 but to different seasons, which lets the table below tell
  // matching by season or episode apart from matching by series alone.
  fake.on(kQueue, R"({"records":[{"seriesId":5,"seasonNumber":2,"episodeId":201,"status":"queued"},)"
                  R"({"seriesId":5,"seasonNumber":1,"episodeId":102,"trackedDownloadState":"importPending"}]})");
  sonarrProvider p(fake.config());

  auto library = p.Library(ctx(), "series");
  ASSERT_TRUE(library) << library.error().text();
  ASSERT_EQ(library->size(), 1u);
  // Files win over the queue: the series has two queue entries, yet its 13 files make it
  // available.
  EXPECT_EQ((*library)[0].State, "available");
  EXPECT_TRUE(p.Library(ctx(), "music").value().empty());

  struct Case {
    const char* id;
    const char* want;
  };
  // Season 1 has 13 of 13 files and stays available despite its queue entry, while season 2 has 0
  // of 12 and takes its state from the queue, where "queued" counts as downloading. Episode 2 has
  // no file, and its "importPending" entry becomes importing. A season or episode that Sonarr does
  // not list is missing, not an error; an id of a foreign type or scheme is unknown.
  for (const Case& c : std::vector<Case>{
           {"tvdb:series:79126", "available"},
           {"tvdb:season:79126:1", "available"},
           {"tvdb:season:79126:2", "downloading"},  // unmonitored, but queued
           {"tvdb:season:79126:0", "missing"},
           {"tvdb:season:79126:7", "missing"},      // no such season
           {"tvdb:episode:79126:1:1", "available"},
           {"tvdb:episode:79126:1:2", "importing"},  // unmonitored, queued by episode id
           {"tvdb:episode:79126:1:9", "missing"},
           {"tvdb:series:1", "missing"},
           {"tvdb:movie:73", "unknown"},
           {"tmdb:series:79126", "unknown"},
       }) {
    auto got = p.LibraryStatus(ctx(), c.id);
    ASSERT_TRUE(got) << c.id << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.id;
  }
  EXPECT_EQ(fake.srv.requestCount("/api/v3/series?tvdbId=73"), 0u);
  // A season id without its number is malformed, and that is an error, unlike an id of another
  // kind, which is answered with "unknown".
  EXPECT_FALSE(p.LibraryStatus(ctx(), "tvdb:season:79126"));

  // A failing queue only takes the download states away.
  fake.on(kQueue, "no", 500);
  // The same season was "downloading" while the queue could be read; now just its 0 files are left
  // to judge by.
  EXPECT_EQ(p.LibraryStatus(ctx(), "tvdb:season:79126:2").value(), "missing");
  // The episode list's failure is the answer.
  fake.on("GET /api/v3/episode?seasonNumber=1&seriesId=5", "no", 500);
  // Whether an episode has a file is known from this list alone, so there is nothing to fall back
  // on, and reporting "missing" would hide the failure.
  EXPECT_EQ(p.LibraryStatus(ctx(), "tvdb:episode:79126:1:1").error().text(), "GET episode: status 500: no");
}

// Describes held and unheld series at all three levels, and checks the order of the children and
// the wording of refusals.
TEST(Sonarr, Details) {
  FakeArr fake;
  fake.on(kHeldQuery, "[" + kWire + "]");
  // Two series outside the library: id 1 is found by the lookup, id 2 is found nowhere, so one is
  // described from its lookup record and the other becomes an error.
  fake.on("GET /api/v3/series?tvdbId=1", "[]");
  fake.on("GET /api/v3/series/lookup?term=tvdb%3A1",
          R"([{"title":"Treme","tvdbId":1,"seasons":[{"seasonNumber":1,"monitored":true}]}])");
  fake.on("GET /api/v3/series?tvdbId=2", "[]");
  fake.on("GET /api/v3/series/lookup?term=tvdb%3A2", "[]");
  fake.on("GET /api/v3/episode?seasonNumber=1&seriesId=5", kSeason1);
  // Season 5 is absent from the series record although Sonarr lists an episode for it.
  fake.on("GET /api/v3/episode?seasonNumber=5&seriesId=5",
          R"([{"id":501,"seasonNumber":5,"episodeNumber":1,"title":"More with Less"}])");
  // With an empty queue, the states below come from files alone.
  fake.on(kQueue, R"({"records":[]})");
  // A name other than the default shows that error sentences use the configured name.
  sonarrProvider p(fake.config("sonarr-hd", "Sonarr HD"));

  auto series = p.Details(ctx(), "tvdb:series:79126");
  ASSERT_TRUE(series) << series.error().text();
  EXPECT_EQ(series->item.Title, "The Wire");
  // The record lists seasons as 2, 0, 1; the children come out as 0, 1, 2, with season 0 titled
  // "Specials".
  ASSERT_EQ(series->children.size(), 3u);
  EXPECT_EQ(series->children[0].Title, "Specials");
  EXPECT_EQ(series->children[0].CanonicalID, "tvdb:season:79126:0");
  // A season record carries no id, so its item id joins the Sonarr series id and the season
  // number.
  EXPECT_EQ(series->children[0].ProviderItemID, "5:0");
  EXPECT_EQ(series->children[1].Title, "Season 1");
  EXPECT_EQ(series->children[1].Subtitle, "The Wire \u2014 13 of 13 episodes");
  EXPECT_EQ(series->children[1].State, "available");
  EXPECT_EQ(series->children[1].Season, 1);
  // The season takes the poster of its series.
  EXPECT_EQ(series->children[1].Artwork, "https://img/wire.jpg");
  EXPECT_EQ(series->children[2].Subtitle, "The Wire \u2014 0 of 12 episodes");
  // Unmonitored, with 0 of 12 files and no queue entry, so nothing makes it available or
  // downloading.
  EXPECT_EQ(series->children[2].State, "missing");

  auto season = p.Details(ctx(), "tvdb:season:79126:1");
  ASSERT_TRUE(season) << season.error().text();
  EXPECT_EQ(season->item.CanonicalID, "tvdb:season:79126:1");
  // The reply lists episode 2 before episode 1; the children are sorted by episode number.
  ASSERT_EQ(season->children.size(), 2u);
  const MediaItem& target = season->children[0];
  EXPECT_EQ(target.CanonicalID, "tvdb:episode:79126:1:1");
  EXPECT_EQ(target.Title, "The Target");
  EXPECT_EQ(target.Subtitle, "The Wire \u2014 S01E01");
  EXPECT_EQ(target.Overview, "A murder trial.");
  // An episode has an id in Sonarr, unlike a season, and the item uses it directly.
  EXPECT_EQ(target.ProviderItemID, "101");
  EXPECT_EQ(target.State, "available");
  EXPECT_EQ(target.Episode, 1);
  EXPECT_EQ(season->children[1].Year, 2002);
  EXPECT_EQ(season->children[1].State, "missing");

  // A season the series lacks: unmonitored, no statistics, Sonarr's episodes.
  auto lacking = p.Details(ctx(), "tvdb:season:79126:5");
  ASSERT_TRUE(lacking) << lacking.error().text();
  EXPECT_EQ(lacking->item.Title, "Season 5");
  // Without statistics there are no counts to show, so the subtitle is the series title with no
  // dash after it.
  EXPECT_EQ(lacking->item.Subtitle, "The Wire");
  EXPECT_EQ(lacking->item.State, "missing");
  ASSERT_EQ(lacking->children.size(), 1u);
  EXPECT_EQ(lacking->children[0].Title, "More with Less");

  // One episode is picked out of the list read for its whole season; it has nothing beneath it.
  auto episode = p.Details(ctx(), "tvdb:episode:79126:1:2");
  ASSERT_TRUE(episode) << episode.error().text();
  EXPECT_EQ(episode->item.Title, "The Detail");
  EXPECT_TRUE(episode->children.empty());

  // Out of the library: the lookup stands for the series, seasons have no episodes.
  auto treme = p.Details(ctx(), "tvdb:season:1:1");
  ASSERT_TRUE(treme) << treme.error().text();
  EXPECT_EQ(treme->item.State, "missing");
  EXPECT_TRUE(treme->children.empty());
  // The single child is the one season named in the lookup record.
  EXPECT_EQ(p.Details(ctx(), "tvdb:series:1").value().children.size(), 1u);

  struct Bad {
    const char* id;
    const char* error;
  };
  // Episode lists are asked for by Sonarr's series id, which an unheld series lacks, so the first
  // case is refused even though the lookup knows its title. An episode absent from its season is
  // an error here, whereas its library state would simply be "missing".
  for (const Bad& c : std::vector<Bad>{
           {"tvdb:episode:1:1:1", "Sonarr HD does not have Treme yet, so its episodes are unknown"},
           {"tvdb:episode:79126:1:9", "Sonarr HD has no S01E09 of The Wire"},
           {"tvdb:series:2", "Sonarr HD knows nothing about tvdb:series:2"},
           {"tmdb:movie:949", R"(Sonarr HD cannot describe "tmdb:movie:949")"},
           // Another type under the tvdb scheme is not read as a series or an episode.
           {"tvdb:movie:79126", R"(Sonarr HD cannot describe "tvdb:movie:79126")"},
           {"tvdb:album:79126", R"(Sonarr HD cannot describe "tvdb:album:79126")"},
       }) {
    auto got = p.Details(ctx(), c.id);
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().text(), c.error);
  }
  // Each accepted id costs one library read: four successful ones for 79126, two for series 1,
  // then one for each of the first three failing cases, 4 + 2 + 3 = 9. Lookups have a path of
  // their own and are not counted.
  EXPECT_EQ(fake.srv.requestCount("/api/v3/series"), 9u);  // none for the refused ids
}

// Three queue entries with less and less information: series and episode, series alone, then
// neither.
TEST(Sonarr, Activity) {
  FakeArr fake;
  // This query has Sonarr embed the series and episode in each entry, so titles and ids need no
  // further reads; the single call checked at the end depends on it.
  fake.on("GET /api/v3/queue?includeEpisode=true&includeSeries=true&includeUnknownSeriesItems=false&pageSize=200",
          R"({"records":[
      {"seriesId":5,"title":"The.Wire.S01E02","status":"downloading","size":1000,"sizeleft":250,
       "series":{"id":5,"title":"The Wire","tvdbId":79126},
       "episode":{"id":102,"seasonNumber":1,"episodeNumber":2,"title":"The Detail"}},
      {"seriesId":9,"title":"Bebop","status":"queued","size":0,"trackedDownloadStatus":"Warning",
       "series":{"id":9,"title":"Cowboy Bebop","tvdbId":76885,"seriesType":"anime"}},
      {"title":"Unknown.Release","status":"failed","size":10,"sizeleft":20,"errorMessage":"no space",
       "trackedDownloadStatus":"warning"}]})");
  sonarrProvider p(fake.config());
  auto items = p.Activity(ctx());
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 3u);
  // The title is built from the embedded records and replaces the release name.
  EXPECT_EQ((*items)[0].Title, "The Wire \u2014 S01E02 The Detail");
  EXPECT_EQ((*items)[0].CanonicalID, "tvdb:episode:79126:1:2");
  // The finished share: (1000 - 250) / 1000 = 0.75.
  EXPECT_DOUBLE_EQ((*items)[0].Progress, 0.75);
  EXPECT_EQ((*items)[0].Domain, "video");
  EXPECT_EQ((*items)[0].ProviderID, "sonarr");
  // Without an episode the entry stands for the series, whose type gives it an anime id.
  EXPECT_EQ((*items)[1].Title, "Cowboy Bebop");
  EXPECT_EQ((*items)[1].CanonicalID, "tvdb:anime:76885");
  EXPECT_EQ((*items)[1].Stage, "queued");
  // A size of 0 gives progress 0 rather than a division by zero.
  EXPECT_EQ((*items)[1].Progress, 0);
  // The status is matched whatever its case, and with no error message a general sentence stands
  // in.
  EXPECT_EQ((*items)[1].Detail, "the download client reported a warning");
  // With no series there is only the release name to show, and no canonical id can be formed.
  EXPECT_EQ((*items)[2].Title, "Unknown.Release");
  EXPECT_EQ((*items)[2].CanonicalID, "");
  // More is left than the total size, (10 - 20) / 10 = -1, and the result is held at 0.
  EXPECT_EQ((*items)[2].Progress, 0);
  // This entry has both a warning and a message; Sonarr's own message takes precedence.
  EXPECT_EQ((*items)[2].Detail, "no space");
  EXPECT_EQ((*items)[2].Stage, "failed");
  EXPECT_EQ(fake.calls().size(), 1u);
}

// What Sonarr holds and what is asked decide the calls and the one-sentence answer.
TEST(Sonarr, RequestFlow) {
  const std::string unmonitored =
      R"({"id":7,"title":"Treme","tvdbId":1,"monitored":false,"seasons":[{"seasonNumber":1,"monitored":false}]})";
  // The lookup record has no id, as Sonarr does not hold the series yet.
  const std::string lookup = R"({"title":"Deadwood","tvdbId":72023,"seasons":[{"seasonNumber":1,"monitored":true}]})";
  // The reads made before an addition, in the order they are sent. The root folder comes first, so
  // a missing one ends the request before the profiles are read.
  const std::string rootAndProfile[] = {"GET /api/v3/rootfolder", "GET /api/v3/qualityprofile"};
  // One scenario: the id and options asked for, replies that differ from the common ones, and the
  // expected outcome. A non-empty error means the call must fail, and then accepted and detail are
  // not looked at; the calls are compared either way.
  struct Case {
    const char* name;
    std::string id;
    // A case that names its own options replaces this whole default, so it has to state Monitor
    // again.
    RequestOptions options{.Monitor = true};
    // Maps a request to its status and body.
    std::map<std::string, std::pair<int, std::string>> answers;
    bool accepted = true;
    std::string detail;
    std::string error;
    std::vector<std::string> calls;
    // (index among the writes, a text its body holds)
    std::vector<std::pair<size_t, std::string>> sent;
  };
  // Reads decide whether anything is written: a complete season (13 of 13) ends after the library
  // read. Otherwise monitoring is written before the search is started, so a failed update stops
  // before the search, while a failed search leaves the monitoring in place. For one season of a
  // new series, the addition monitors nothing, and the record it returns (id 40) is then updated
  // and searched for that season alone. Season 0 goes the same way, so it must not be mistaken for
  // "no season given". A refusal with status 400 is an answer with accepted false; other failures
  // are errors.
  const std::vector<Case> cases = {
      {.name = "a season of a held series by the options",
       .id = "tvdb:series:79126",
       .options = {.Season = 2, .Monitor = true},
       .detail = R"(Sonarr is looking for season 2 of "The Wire")",
       .calls = {kHeldQuery, "PUT /api/v3/series/5", "POST /api/v3/command"}},
      {.name = "every episode is there",
       .id = "tvdb:series:79126",
       .answers = {{kHeldQuery,
                    {200, R"([{"id":5,"title":"The Wire","tvdbId":79126,"monitored":true,)"
                          R"("statistics":{"episodeFileCount":60,"totalEpisodeCount":60}}])"}}},
       .detail = R"(every episode of "The Wire" is already in Sonarr)",
       .calls = {kHeldQuery}},
      {.name = "a complete season",
       .id = "tvdb:season:79126:1",
       .detail = R"(Season 1 of "The Wire" is already in Sonarr)",
       .calls = {kHeldQuery}},
      {.name = "a season the series lacks",
       .id = "tvdb:season:79126:4",
       .accepted = false,
       .detail = R"("The Wire" has no season 4)",
       .calls = {kHeldQuery}},
      {.name = "specials by their id; the series is monitored, the season switched on",
       .id = "tvdb:season:79126:0",
       .detail = R"(Sonarr is looking for season 0 of "The Wire")",
       .calls = {kHeldQuery, "PUT /api/v3/series/5", "POST /api/v3/command"}},
      {.name = "without monitoring nothing changes",
       .id = "tvdb:season:79126:2",
       .options = {.Monitor = false},
       .detail = "\"The Wire\" is on the shelf in Sonarr, unmonitored \u2014 nothing will be downloaded",
       .calls = {kHeldQuery}},
      {.name = "an episode already on disk",
       .id = "tvdb:episode:79126:1:1",
       .detail = R"(S01E01 of "The Wire" is already in Sonarr)",
       .calls = {kHeldQuery, "GET /api/v3/episode?seasonNumber=1&seriesId=5"}},
      {.name = "an unmonitored episode",
       .id = "tvdb:episode:79126:1:2",
       .detail = R"(Sonarr is looking for S01E02 of "The Wire")",
       .calls = {kHeldQuery, "GET /api/v3/episode?seasonNumber=1&seriesId=5", "PUT /api/v3/episode/monitor",
                 "POST /api/v3/command"}},
      {.name = "an episode Sonarr does not list",
       .id = "tvdb:series:79126",
       .options = {.Season = 1, .Episode = 9, .Monitor = true},
       .accepted = false,
       .detail = R"("The Wire" has no S01E09)",
       .calls = {kHeldQuery, "GET /api/v3/episode?seasonNumber=1&seriesId=5"}},
      {.name = "an unmonitored series is monitored whole and searched",
       .id = "tvdb:series:1",
       .answers = {{"GET /api/v3/series?tvdbId=1", {200, "[" + unmonitored + "]"}}},
       .detail = R"(Sonarr is looking for every episode of "Treme")",
       .calls = {"GET /api/v3/series?tvdbId=1", "PUT /api/v3/series/7", "POST /api/v3/command"}},
      {.name = "a monitored series is only searched",
       .id = "tvdb:series:79126",
       .answers = {{kHeldQuery, {200, R"([{"id":5,"title":"The Wire","tvdbId":79126,"monitored":true}])"}}},
       .detail = R"(Sonarr is looking for every episode of "The Wire")",
       .calls = {kHeldQuery, "POST /api/v3/command"}},
      {.name = "the search fails after monitoring: nothing rolled back",
       .id = "tvdb:series:1",
       .answers = {{"GET /api/v3/series?tvdbId=1", {200, "[" + unmonitored + "]"}},
                   {"POST /api/v3/command", {500, "busy"}}},
       .error = R"(searching for "Treme": POST command: status 500: busy)",
       .calls = {"GET /api/v3/series?tvdbId=1", "PUT /api/v3/series/7", "POST /api/v3/command"}},
      {.name = "monitoring a season fails",
       .id = "tvdb:season:79126:2",
       .answers = {{"PUT /api/v3/series/5", {500, "locked"}}},
       .error = R"(monitoring season 2 of "The Wire": PUT series/5: status 500: locked)",
       .calls = {kHeldQuery, "PUT /api/v3/series/5"}},
      {.name = "a new series, everything monitored",
       .id = "tvdb:series:72023",
       .detail = R"(added "Deadwood" to Sonarr and started looking for every episode)",
       .calls = {"GET /api/v3/series?tvdbId=72023", "GET /api/v3/series/lookup?term=tvdb%3A72023",
                 rootAndProfile[0], rootAndProfile[1], "POST /api/v3/series"},
       .sent = {{0, R"("addOptions":{"monitor":"all","searchForMissingEpisodes":true,)"}}},
      {.name = "a new series, unmonitored",
       .id = "tvdb:series:72023",
       .options = {.Monitor = false},
       .detail = "\"Deadwood\" is on the shelf in Sonarr, unmonitored \u2014 nothing will be downloaded",
       .calls = {"GET /api/v3/series?tvdbId=72023", "GET /api/v3/series/lookup?term=tvdb%3A72023",
                 rootAndProfile[0], rootAndProfile[1], "POST /api/v3/series"}},
      {.name = "a season of a new series: added unmonitored, then the season",
       .id = "tvdb:season:72023:1",
       .answers = {{"POST /api/v3/series", {201, R"({"id":40,"title":"Deadwood","tvdbId":72023,"monitored":true,)"
                                                 R"("seasons":[{"seasonNumber":1,"monitored":false}]})"}}},
       .detail = R"(Sonarr is looking for season 1 of "Deadwood")",
       .calls = {"GET /api/v3/series?tvdbId=72023", "GET /api/v3/series/lookup?term=tvdb%3A72023",
                 rootAndProfile[0], rootAndProfile[1], "POST /api/v3/series", "PUT /api/v3/series/40",
                 "POST /api/v3/command"}},
      {.name = "Specials of a new series: added unmonitored, then season 0 alone",
       .id = "tvdb:season:72023:0",
       .answers = {{"POST /api/v3/series",
                    {201, R"({"id":40,"title":"Deadwood","tvdbId":72023,"monitored":true,"seasons":[)"
                          R"({"seasonNumber":0,"monitored":false},{"seasonNumber":1,"monitored":false}]})"}}},
       .detail = R"(Sonarr is looking for season 0 of "Deadwood")",
       .calls = {"GET /api/v3/series?tvdbId=72023", "GET /api/v3/series/lookup?term=tvdb%3A72023",
                 rootAndProfile[0], rootAndProfile[1], "POST /api/v3/series", "PUT /api/v3/series/40",
                 "POST /api/v3/command"},
       .sent = {{0, R"("addOptions":{"monitor":"none","searchForMissingEpisodes":false,)"},
                {1, R"({"seasonNumber":0,"monitored":true})"},
                {1, R"({"seasonNumber":1,"monitored":false})"},
                {2, R"({"name":"SeasonSearch","seriesId":40,"seasonNumber":0})"}}},
      {.name = "Sonarr refuses the addition",
       .id = "tvdb:series:72023",
       .answers = {{"POST /api/v3/series", {400, R"( [{"errorMessage":"This series has already been added"}] )"}}},
       .accepted = false,
       .detail = R"([{"errorMessage":"This series has already been added"}])",
       .calls = {"GET /api/v3/series?tvdbId=72023", "GET /api/v3/series/lookup?term=tvdb%3A72023",
                 rootAndProfile[0], rootAndProfile[1], "POST /api/v3/series"}},
      {.name = "another failure while adding",
       .id = "tvdb:series:72023",
       .answers = {{"GET /api/v3/rootfolder", {200, "[]"}}},
       .error = "Sonarr has no accessible root folder to add into",
       .calls = {"GET /api/v3/series?tvdbId=72023", "GET /api/v3/series/lookup?term=tvdb%3A72023",
                 rootAndProfile[0]}},
      {.name = "nothing to add",
       .id = "tvdb:series:3",
       .error = "Sonarr could not find tvdb id 3",
       .calls = {"GET /api/v3/series?tvdbId=3", "GET /api/v3/series/lookup?term=tvdb%3A3"}},
      {.name = "a film's id", .id = "tmdb:movie:949", .error = R"(Sonarr can only obtain television, not "tmdb:movie:949")"},
      // Another type under the tvdb scheme is refused, not read as a series.
      {.name = "a film's type", .id = "tvdb:movie:73", .error = R"(Sonarr can only obtain television, not "tvdb:movie:73")"},
      {.name = "an album's type", .id = "tvdb:album:73", .error = R"(Sonarr can only obtain television, not "tvdb:album:73")"},
  };
  // Every case gets a new fake and provider, so recorded calls and replaced replies do not carry
  // over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeArr fake;
    fake.on(kHeldQuery, "[" + kWire + "]");
    fake.on("GET /api/v3/episode?seasonNumber=1&seriesId=5", kSeason1);
    fake.on("GET /api/v3/series?tvdbId=72023", "[]");
    fake.on("GET /api/v3/series/lookup?term=tvdb%3A72023", "[" + lookup + "]");
    fake.on("GET /api/v3/series?tvdbId=3", "[]");
    fake.on("GET /api/v3/series/lookup?term=tvdb%3A3", "[]");
    fake.on("GET /api/v3/rootfolder", R"([{"id":1,"path":"/tv","accessible":true}])");
    fake.on("GET /api/v3/qualityprofile", R"([{"id":3},{"id":2}])");
    fake.on("POST /api/v3/command", R"({"id":1})", 201);
    // Must come after the common replies, since the later registration wins. The pair holds the
    // status first, while the fake takes the body first.
    for (const auto& [request, reply] : c.answers) fake.on(request, reply.second, reply.first);
    sonarrProvider p(fake.config());
    // The canonical id is the one member of the item that is filled in, so a request must work
    // without a title or type.
    auto got = p.Request(ctx(), MediaItem{.CanonicalID = c.id}, c.options);
    if (!c.error.empty()) {
      // A fatal assertion leaves the whole test function, so the cases after a failing one do not
      // run.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Accepted, c.accepted);
      EXPECT_EQ(got->Detail, c.detail);
    }
    // Compared whole and in order, so an extra read fails the case too. The refused ids expect an
    // empty list: they are turned down before Sonarr is asked.
    EXPECT_EQ(fake.calls(), c.calls);
    // Reads are left out here, which shifts the positions: for a season of a new series, 0 is the
    // addition, 1 the update and 2 the search.
    const auto writes = fake.writes();
    for (const auto& [index, text] : c.sent) {
      // Has to be fatal, because the next line indexes with the same number.
      ASSERT_LT(index, writes.size());
      EXPECT_NE(writes[index].second.find(text), std::string::npos) << writes[index].second;
    }
  }
}

// Updates and additions carry Sonarr's own record with only the request's
// members changed, so paths, tags and unknown members survive.
TEST(Sonarr, RecordsSentBackKeepEveryMember) {
  FakeArr fake;
  fake.on(kHeldQuery, "[" + kWire + "]");
  fake.on("GET /api/v3/episode?seasonNumber=1&seriesId=5", kSeason1);
  fake.on("GET /api/v3/series?tvdbId=72023", "[]");
  // The genres and the season's images are members the provider does not read, placed here to see
  // whether they survive the trip.
  fake.on("GET /api/v3/series/lookup?term=tvdb%3A72023",
          R"([{"title":"Deadwood","tvdbId":72023,"seriesType":"standard","genres":["Western"],)"
          R"("seasons":[{"seasonNumber":1,"monitored":true,"images":[1]},{"seasonNumber":2,"monitored":true}]}])");
  fake.on("GET /api/v3/rootfolder", R"([{"id":1,"path":"/tv","accessible":true}])");
  // The configured profile makes the profile list unnecessary, and the configured type, trimmed
  // and lower-cased to "anime", must override the lookup's "standard".
  arrConfig cfg = fake.config();
  cfg.QualityProfileID = 6;
  cfg.SeriesType = " Anime ";
  sonarrProvider p(cfg);
  // The order of these four requests fixes the order of the expected writes: two for the season,
  // two for the episode, and one for each addition.
  ASSERT_TRUE(p.Request(ctx(), MediaItem{.CanonicalID = "tvdb:season:79126:2"}, RequestOptions{.Monitor = true}));
  ASSERT_TRUE(p.Request(ctx(), MediaItem{.CanonicalID = "tvdb:episode:79126:1:2"}, RequestOptions{.Monitor = true}));
  ASSERT_TRUE(p.Request(ctx(), MediaItem{.CanonicalID = "tvdb:series:72023"}, RequestOptions{.Monitor = false}));
  ASSERT_TRUE(p.Request(ctx(), MediaItem{.CanonicalID = "tvdb:series:72023"}, RequestOptions{.Monitor = true}));

  // The bodies are compared as exact text, so member order counts as well. In the update a single
  // value differs from the held record: season 2 turns from unmonitored to monitored. In the
  // additions, members the lookup already had are changed where they stand (seriesType, the
  // seasons' flags), and the others are appended, starting with id 0. Both seasons follow the
  // request: with Monitor false they are switched off, with true they stay on.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"PUT /api/v3/series/5",
       R"({"id":5,"title":"The Wire","year":2002,"tvdbId":79126,"network":"HBO","monitored":true,)"
       R"("path":"/tv/The Wire","tags":[1],"seasons":[)"
       R"({"seasonNumber":2,"monitored":true,"statistics":{"episodeFileCount":0,"totalEpisodeCount":12}},)"
       R"({"seasonNumber":0,"monitored":false,"images":[]},)"
       R"({"seasonNumber":1,"monitored":true,"statistics":{"episodeFileCount":13,"totalEpisodeCount":13}}],)"
       R"("statistics":{"episodeFileCount":13,"totalEpisodeCount":60},)"
       R"("images":[{"coverType":"poster","remoteUrl":"https://img/wire.jpg"}]})"},
      {"POST /api/v3/command", R"({"name":"SeasonSearch","seriesId":5,"seasonNumber":2})"},
      {"PUT /api/v3/episode/monitor", R"({"episodeIds":[102],"monitored":true})"},
      {"POST /api/v3/command", R"({"name":"EpisodeSearch","episodeIds":[102]})"},
      {"POST /api/v3/series",
       R"({"title":"Deadwood","tvdbId":72023,"seriesType":"anime","genres":["Western"],)"
       R"("seasons":[{"seasonNumber":1,"monitored":false,"images":[1]},{"seasonNumber":2,"monitored":false}],)"
       R"("id":0,"rootFolderPath":"/tv","qualityProfileId":6,"seasonFolder":true,"monitored":false,)"
       R"("addOptions":{"monitor":"none","searchForMissingEpisodes":false,"searchForCutoffUnmetEpisodes":false,)"
       R"("ignoreEpisodesWithFiles":false,"ignoreEpisodesWithoutFiles":false}})"},
      {"POST /api/v3/series",
       R"({"title":"Deadwood","tvdbId":72023,"seriesType":"anime","genres":["Western"],)"
       R"("seasons":[{"seasonNumber":1,"monitored":true,"images":[1]},{"seasonNumber":2,"monitored":true}],)"
       R"("id":0,"rootFolderPath":"/tv","qualityProfileId":6,"seasonFolder":true,"monitored":true,)"
       R"("addOptions":{"monitor":"all","searchForMissingEpisodes":true,"searchForCutoffUnmetEpisodes":false,)"
       R"("ignoreEpisodesWithFiles":false,"ignoreEpisodesWithoutFiles":false}})"},
  };
  EXPECT_EQ(fake.writes(), want);
  // Profile 6 came from the configuration, so neither addition had to ask Sonarr for its profiles.
  EXPECT_EQ(fake.srv.requestCount("/api/v3/qualityprofile"), 0u);
  // The key must accompany reads as well as writes.
  for (const auto& r : fake.srv.requests()) EXPECT_EQ(r.header.get("X-Api-Key"), "fake-key");
}

// A reachable server is not enough for good health: the name it reports is compared too, and
// another application at the address is told apart from a failed connection by its own state and a
// sentence naming both.
TEST(Sonarr, HealthIsTheClients) {
  FakeArr fake;
  fake.on("GET /api/v3/system/status", R"({"appName":"Radarr","version":"5.0"})");
  sonarrProvider p(fake.config());
  search::Health h = p.Health(ctx());
  EXPECT_EQ(h.State, "incompatible");
  EXPECT_EQ(h.Detail, "this address is Radarr, not Sonarr \u2014 check the port");
}

}  // namespace
}  // namespace tq::search
