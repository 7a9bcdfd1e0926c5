/*
 * Exercises the Radarr provider over HTTP against a local fake that answers from strings the tests
 * set. A test fills the fake's members, builds a provider from its config, makes calls and
 * compares the results, often together with the requests the server recorded, so an extra or
 * missing call shows up too. The exact order of calls is compared only where the provider makes
 * them one after another; listings read the queue in parallel and are checked by searching the
 * recorded targets.
 */
#include "search/managers/radarr.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "platform/json/value.h"
#include "platform/testing/fake_server.h"
#include "search/managers/arr_env.h"
#include "search/managers/arr_test_fakes.h"

namespace tq::search {
namespace {

using tq::testing::FakeServer;
using namespace std::chrono_literals;

// A Radarr stand-in answering the documented shapes; every request is
// recorded by the FakeServer. Declare what the handlers read first.
struct FakeRadarr {
  // A listing sends two requests at once, so every handler takes this lock before it reads the
  // members. The tests change them only between provider calls.
  std::mutex mu;
  std::string library = "[]";                  // GET movie
  // Keyed by the bare id, such as 949, with the whole reply array as value. An id that is not in
  // the map answers an empty array with status 200, which the provider reads as "not held".
  std::map<std::string, std::string> byTmdb;   // GET movie?tmdbId=
  // Keyed by the decoded term, either a title such as "heat" or an id such as "tmdb:8195".
  std::map<std::string, std::string> lookups;  // GET movie/lookup?term=
  // With anything but 200 the handler answers the text "queue trouble" instead of JSON.
  int queueStatus = 200;
  std::string queue = R"({"totalRecords":0,"records":[]})";
  int addStatus = 201;
  // The echo gives the created film the title of the record that was sent, which the request's
  // result then shows.
  std::string addReply;  // empty: echo the body
  // From 300 on, the reply is "put refused" instead of the echoed body.
  int putStatus = 202;
  int commandStatus = 201;
  std::string rootFolders = R"([{"id":1,"path":"/films","accessible":true}])";
  // Two profiles, so the tests can tell which one is picked: the additions below expect the first,
  // id 4.
  std::string qualityProfiles = R"([{"id":4,"name":"HD"},{"id":6,"name":"4K"}])";
  FakeServer srv;  // last: stops before the members above go

  FakeRadarr() {
    // Captured by value in each handler, because the handlers run long after this constructor's
    // locals are gone.
    auto answer = [](http::ResponseWriter& w, int status, const std::string& body) {
      w.header().set("Content-Type", "application/json");
      w.writeHeader(status);
      (void)w.write(body);
    };
    srv.handle("/api/v3/movie", [this, answer](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard lock(mu);
      // Additions and listings share this path and differ only in the method.
      if (r.method == "POST") {
        std::string body = r.readBody(1 << 20).value_or("");
        answer(w, addStatus, addReply.empty() ? body : addReply);
        return;
      }
      const std::string tmdb = r.queryValue("tmdbId");
      // Without a tmdbId the request is for the whole library, with one it is for a single film.
      if (tmdb.empty()) return answer(w, 200, library);
      auto it = byTmdb.find(tmdb);
      answer(w, 200, it == byTmdb.end() ? "[]" : it->second);
    });
    srv.handle("/api/v3/movie/lookup", [this, answer](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard lock(mu);
      auto it = lookups.find(r.queryValue("term"));
      answer(w, 200, it == lookups.end() ? "[]" : it->second);
    });
    srv.handle("/api/v3/queue", [this, answer](http::ResponseWriter& w, http::Request&) {
      std::lock_guard lock(mu);
      answer(w, queueStatus, queueStatus == 200 ? queue : "queue trouble");
    });
    srv.handle("/api/v3/command", [this, answer](http::ResponseWriter& w, http::Request&) {
      std::lock_guard lock(mu);
      answer(w, commandStatus, R"({"id":1,"name":"MoviesSearch"})");
    });
    srv.handle("/api/v3/rootfolder", [this, answer](http::ResponseWriter& w, http::Request&) {
      std::lock_guard lock(mu);
      answer(w, 200, rootFolders);
    });
    srv.handle("/api/v3/qualityprofile", [this, answer](http::ResponseWriter& w, http::Request&) {
      std::lock_guard lock(mu);
      answer(w, 200, qualityProfiles);
    });
    // The path of an update ends in the film's id, so it is matched by its prefix here. Whatever
    // else has no handler gets a 404, which makes an unexpected call visible.
    srv.fallback([this, answer](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard lock(mu);
      if (r.method == "PUT" && r.url.path.starts_with("/api/v3/movie/")) {
        answer(w, putStatus, putStatus < 300 ? r.readBody(1 << 20).value_or("") : "put refused");
        return;
      }
      answer(w, 404, "");
    });
  }

  // Leaves ID, Name and RootFolder unset: the provider falls back to "radarr" and "Radarr", and an
  // addition has to ask the fake for its root folder.
  arrConfig config() {
    arrConfig cfg;
    cfg.BaseURL = srv.url();
    cfg.APIKey = "radarr-key";
    return cfg;
  }

  // Requests other than those to the queue, as "METHOD target".
  std::vector<std::string> calls() {
    // Lists every recorded request in the server's order, queue reads included.
    std::vector<std::string> out;
    for (const auto& r : srv.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

// Each call gets its own deadline of 20 seconds, so a request that hangs fails the test instead of
// blocking it.
ContextPtr ctx() { return Context::withTimeout(Context::background(), 20s); }

// A held, monitored film without file, and one Radarr does not hold.
const char* kHeldNoFile = R"({"id":12,"title":"Heat","year":1995,"tmdbId":949,"studio":"Warner Bros.",
  "overview":"A heist.","hasFile":false,"movieFileId":0,"monitored":true,
  "images":[{"coverType":"fanart","remoteUrl":"https://img/fanart.jpg"},
            {"coverType":"poster","url":"/MediaCover/12/poster.jpg","remoteUrl":"https://img/heat.jpg"}]})";
// Id 0 marks a lookup result that is not in the library. There are no images, so the artwork has
// to come from remotePoster.
const char* kNotHeld = R"({"id":0,"title":"Ronin","year":1998,"tmdbId":8195,"hasFile":false,
  "remotePoster":"https://img/ronin.jpg","monitored":false})";
// hasFile is false but a file id is set: the id alone must make the film available.
const char* kHeldWithFileId = R"({"id":13,"title":"Collateral","year":2004,"tmdbId":1538,"hasFile":false,
  "movieFileId":12,"monitored":false})";

// RADARR_URL gives the plain instance and each name in RADARR_INSTANCES one more. "Kids films"
// turns into KIDS_FILMS in its variable's name and kids-films in its id, but stays as written in
// the display name.
TEST(Radarr, IdentityFromTheEnvironment) {
  auto env = search::testing::envOf({
      {"RADARR_URL", "http://radarr"},
      {"RADARR_INSTANCES", "4k, Kids films"},
      {"RADARR_4K_URL", "http://radarr-4k"},
      {"RADARR_KIDS_FILMS_URL", "http://kids"},
  });
  std::vector<ProviderPtr> got = arrProvidersFromEnv(env);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->ID(), "radarr");
  EXPECT_EQ(got[0]->Name(), "Radarr");
  EXPECT_EQ(got[1]->ID(), "radarr-4k");
  EXPECT_EQ(got[1]->Name(), "Radarr 4k");
  EXPECT_EQ(got[2]->ID(), "radarr-kids-films");
  EXPECT_EQ(got[2]->Name(), "Radarr Kids films");
  EXPECT_EQ(got[0]->Domains(), std::vector<std::string>{"video"});
  EXPECT_EQ(got[0]->Roles(), (std::vector<std::string>{"discovery", "acquisition", "library"}));
  EXPECT_EQ(got[0]->Capabilities(), (std::vector<std::string>{"health", "search", "details", "library",
                                                              "libraryStatus", "request", "activity"}));
  Registry reg;
  for (const auto& p : got) EXPECT_TRUE(reg.Add(p)) << p->ID();
  // The registry already holds radarr-4k, so a second provider with that id must be turned away.
  EXPECT_FALSE(reg.Add(newRadarrProvider(arrConfig{.ID = "radarr-4k"})));

  // Built directly from an empty config, so it is the constructor's own fallbacks that are checked
  // here.
  radarrProvider unnamed(arrConfig{});
  EXPECT_EQ(unnamed.ID(), "radarr");
  EXPECT_EQ(unnamed.Name(), "Radarr");
}

TEST(Radarr, SearchDomainsAndItems) {
  FakeRadarr fake;
  // Stored under the trimmed term: the search for " heat " below finds it only if the blanks are
  // removed before sending.
  fake.lookups["heat"] = std::string("[") + kHeldNoFile + "," + kNotHeld + "," + kHeldWithFileId + "]";
  radarrProvider p(fake.config());

  // Another domain or a blank query asks nothing.
  EXPECT_TRUE(p.Search(ctx(), "heat", "music").value().empty());
  EXPECT_TRUE(p.Search(ctx(), "  ", "").value().empty());
  // Has to stand before the loop, whose searches do send requests.
  EXPECT_TRUE(fake.srv.requests().empty());

  // The empty domain and every name that counts as video must give the same full result.
  for (const char* domain : {"", "films", "tv", "video"}) {
    SCOPED_TRACE(domain);
    auto items = p.Search(ctx(), " heat ", domain);
    ASSERT_TRUE(items) << items.error().text();
    ASSERT_EQ(items->size(), 3u);
    const MediaItem& heat = (*items)[0];
    EXPECT_EQ(heat.CanonicalID, "tmdb:movie:949");
    EXPECT_EQ(heat.Domain, "video");
    EXPECT_EQ(heat.Type, "movie");
    EXPECT_EQ(heat.Title, "Heat");
    EXPECT_EQ(heat.Subtitle, "Warner Bros.");
    EXPECT_EQ(heat.Year, 1995);
    EXPECT_EQ(heat.Overview, "A heist.");
    // The fanart entry comes first but is passed over, and the poster's remoteUrl is preferred to
    // its local url.
    EXPECT_EQ(heat.Artwork, "https://img/heat.jpg");
    EXPECT_EQ(heat.ProviderID, "radarr");
    // Radarr's own film id, not the TMDB id 949 used in the canonical id.
    EXPECT_EQ(heat.ProviderItemID, "12");
    EXPECT_EQ(heat.State, "requested");  // held, monitored, no file, not queued
    EXPECT_EQ((*items)[1].ProviderItemID, "0");
    EXPECT_EQ((*items)[1].State, "missing");
    EXPECT_EQ((*items)[1].Artwork, "https://img/ronin.jpg");
    EXPECT_EQ((*items)[2].State, "available");  // a file id counts as a file
  }
  // The lookup and the queue read run side by side, so the targets are searched rather than
  // compared in order.
  std::vector<std::string> targets;
  for (const auto& r : fake.srv.requests()) targets.push_back(r.target);
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/api/v3/movie/lookup?term=heat"), targets.end());
  // The parameters arrive sorted by name, although kQueueQuery lists pageSize first.
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/api/v3/queue?includeUnknownMovieItems=false&pageSize=200"),
            targets.end());
}

TEST(Radarr, QueueDecidesDownloadStatesAndItsFailureOnlyRemovesThem) {
  FakeRadarr fake;
  fake.library = std::string("[") + kHeldNoFile + "]";
  // Library and LibraryStatus ask with different queries, so the same film is stored for both.
  fake.byTmdb["949"] = fake.library;
  // Two records for film 12: the first decides; records without a film are skipped.
  fake.queue = R"({"totalRecords":3,"records":[{"movieId":0,"status":"failed"},
      {"movieId":12,"status":"completed","trackedDownloadState":"importPending"},
      {"movieId":12,"status":"downloading"}]})";
  radarrProvider p(fake.config());
  auto items = p.Library(ctx(), "");
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 1u);
  // The state comes from the importPending record; the later one, with status downloading, must
  // not replace it.
  EXPECT_EQ((*items)[0].State, "importing");
  // A domain that is not video gives an empty list, not an error.
  EXPECT_TRUE(p.Library(ctx(), "game").value().empty());

  // From here on every queue read fails. The film is held and monitored but has no file, so
  // listing and status both come down to "requested".
  fake.queueStatus = 500;
  items = p.Library(ctx(), "video");
  ASSERT_TRUE(items) << items.error().text();
  EXPECT_EQ((*items)[0].State, "requested");
  auto status = p.LibraryStatus(ctx(), "tmdb:movie:949");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "requested");

  // The main call's failure is the answer, after the queue read has ended.
  fake.library = "not json";
  EXPECT_FALSE(p.Library(ctx(), ""));
}

TEST(Radarr, LibraryStatus) {
  FakeRadarr fake;
  fake.byTmdb["949"] = std::string("[") + kHeldNoFile + "]";
  fake.byTmdb["1538"] = std::string("[") + kHeldWithFileId + "]";
  // Film 12 has a paused download, which still counts as downloading. The reply has no
  // totalRecords and must be accepted all the same.
  fake.queue = R"({"records":[{"movieId":12,"status":"paused"}]})";
  radarrProvider p(fake.config());
  struct Case {
    const char* id;
    const char* want;
  };
  // The last id has the right scheme and number but the type "film"; only "movie" is taken, so it
  // is unknown and not missing.
  for (const Case& c : std::vector<Case>{{"tmdb:movie:949", "downloading"},
                                         {"tmdb:movie:1538", "available"},
                                         {"tmdb:movie:1", "missing"},
                                         {"tvdb:series:73", "unknown"},
                                         {"tmdb:film:949", "unknown"}}) {
    auto got = p.LibraryStatus(ctx(), c.id);
    ASSERT_TRUE(got) << c.id << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.id;
  }
  // The film with a file needs no queue read; ids of other kinds no call.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{
                              "GET /api/v3/movie?tmdbId=949",
                              "GET /api/v3/queue?includeUnknownMovieItems=false&pageSize=200",
                              "GET /api/v3/movie?tmdbId=1538",
                              "GET /api/v3/movie?tmdbId=1",
                          }));
  // Two parts instead of three do not parse, so this is an error where a well-formed id of another
  // kind gives "unknown".
  auto bad = p.LibraryStatus(ctx(), "tmdb:movie");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), R"("tmdb:movie" is not a canonical id (want scheme:type:id))");
  // A reply that cannot be parsed must come out as an error and not be mistaken for a film that is
  // missing.
  fake.byTmdb["949"] = "{broken";
  EXPECT_FALSE(p.LibraryStatus(ctx(), "tmdb:movie:949"));
}

TEST(Radarr, Details) {
  FakeRadarr fake;
  fake.byTmdb["949"] = std::string("[") + kHeldNoFile + "]";
  // 8195 is not among the held films, so it is found only by the second call, under the term
  // "tmdb:8195".
  fake.lookups["tmdb:8195"] = std::string("[") + kNotHeld + "]";
  // An ID and Name of its own show that both reach the items and the error texts.
  radarrProvider p(arrConfig{.ID = "radarr-4k", .Name = "Radarr 4k", .BaseURL = fake.srv.url(), .APIKey = "k"});

  auto held = p.Details(ctx(), "tmdb:movie:949");
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(held->item.Title, "Heat");
  EXPECT_EQ(held->item.ProviderID, "radarr-4k");
  EXPECT_TRUE(held->children.empty());
  auto looked = p.Details(ctx(), "tmdb:movie:8195");
  ASSERT_TRUE(looked) << looked.error().text();
  EXPECT_EQ(looked->item.Title, "Ronin");
  EXPECT_EQ(looked->item.State, "missing");

  // 5 is in neither map: both calls succeed with an empty array, and only then is the film
  // reported as unknown.
  EXPECT_EQ(p.Details(ctx(), "tmdb:movie:5").error().text(), "Radarr 4k knows nothing about tmdb:movie:5");
  // Refused for its kind before Radarr is asked.
  EXPECT_EQ(p.Details(ctx(), "tvdb:series:73").error().text(), R"(Radarr 4k cannot describe "tvdb:series:73")");
}

TEST(Radarr, Activity) {
  FakeRadarr fake;
  fake.queue = R"({"totalRecords":4,"records":[
      {"movieId":12,"title":"Heat.1995.1080p","status":"downloading","size":1000,"sizeleft":250,
       "movie":{"id":12,"title":"Heat","tmdbId":949}},
      {"movieId":13,"title":"Collateral.2004","status":"queued","size":0,"sizeleft":0,
       "trackedDownloadStatus":"Warning","movie":{"id":13,"title":"","tmdbId":1538}},
      {"movieId":0,"title":"Unknown.Release","status":"failed","size":10,"sizeleft":20,"errorMessage":"no space"},
      {"movieId":14,"title":"x","status":"completed","size":10,"sizeleft":-5}]})";
  radarrProvider p(fake.config());
  auto items = p.Activity(ctx());
  ASSERT_TRUE(items) << items.error().text();
  // Every record becomes an item, even the one with movieId 0 that queueByMovie would skip.
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ((*items)[0].CanonicalID, "tmdb:movie:949");
  EXPECT_EQ((*items)[0].Title, "Heat");
  EXPECT_EQ((*items)[0].Domain, "video");
  EXPECT_EQ((*items)[0].ProviderID, "radarr");
  EXPECT_EQ((*items)[0].Stage, "downloading");
  // 750 of 1000 are done.
  EXPECT_DOUBLE_EQ((*items)[0].Progress, 0.75);
  EXPECT_EQ((*items)[0].Detail, "");
  EXPECT_EQ((*items)[1].Title, "Collateral.2004");  // the film's title is empty
  EXPECT_EQ((*items)[1].Stage, "queued");
  // The size is 0, so there is no share to work out and the progress stays 0.
  EXPECT_EQ((*items)[1].Progress, 0);
  EXPECT_EQ((*items)[1].Detail, "the download client reported a warning");
  // This record carries no film, so there is no TMDB id to build the canonical id from.
  EXPECT_EQ((*items)[2].CanonicalID, "");
  EXPECT_EQ((*items)[2].Stage, "failed");
  EXPECT_EQ((*items)[2].Progress, 0);  // limited to 0..1
  EXPECT_EQ((*items)[2].Detail, "no space");
  // With -5 left of 10 the share would be 1.5, so here the upper limit applies.
  EXPECT_EQ((*items)[3].Progress, 1);
  EXPECT_EQ(fake.calls(), std::vector<std::string>{
                              "GET /api/v3/queue?includeMovie=true&includeUnknownMovieItems=false&pageSize=200"});
  // Listings ignore a failed queue read, but for the activity it is the answer, with method, path,
  // status and body in the text.
  fake.queueStatus = 401;
  EXPECT_EQ(p.Activity(ctx()).error().text(), "GET queue: status 401: queue trouble");
}

// The request flow: what Radarr holds decides which calls are made.
TEST(Radarr, RequestFlow) {
  // A held, unmonitored film carrying members this program does not know.
  const std::string unmonitored =
      R"({"id":12,"title":"Heat","tmdbId":949,"hasFile":false,"movieFileId":0,"monitored":false,)"
      R"("path":"/films/Heat","tags":[3],"qualityProfileId":9,"collection":{"tmdbId":1}})";
  // Carries no movieFileId, so hasFile alone has to mark the film as complete.
  const std::string withFile = R"({"id":13,"title":"Collateral","tmdbId":1538,"hasFile":true,"monitored":true})";
  const std::string lookup =
      R"({"id":0,"title":"Ronin","tmdbId":8195,"monitored":false,"genres":["Action"],"minimumAvailability":""})";
  // The defaults describe an accepted request with monitoring on, and a case names only what
  // differs. A non-empty error means the call must fail; accepted and detail are then not
  // compared.
  struct Case {
    const char* name;
    std::string id;
    bool monitor = true;
    int putStatus = 202;
    int addStatus = 201;
    std::string addReply;
    bool accepted = true;
    std::string detail;
    std::string error;
    // The full sequence of requests in order; left empty, it demands that none is sent.
    std::vector<std::string> calls;
  };
  // The id picks the path through Request: 1538 is held with a file, 949 is held without one and
  // unmonitored, 8195 is known only to the lookup, and 77 is known to neither.
  const std::vector<Case> cases = {
      {.name = "already complete",
       .id = "tmdb:movie:1538",
       .detail = R"("Collateral" is already in Radarr)",
       .calls = {"GET /api/v3/movie?tmdbId=1538"}},
      {.name = "tracked, monitoring switched on and searched",
       .id = "tmdb:movie:949",
       .detail = R"(Radarr is already tracking "Heat"; a search has been started)",
       .calls = {"GET /api/v3/movie?tmdbId=949", "PUT /api/v3/movie/12", "POST /api/v3/command"}},
      {.name = "tracked, without monitoring nothing changes",
       .id = "tmdb:movie:949",
       .monitor = false,
       .detail = R"(Radarr is already tracking "Heat")",
       .calls = {"GET /api/v3/movie?tmdbId=949"}},
      {.name = "monitoring refused: no search, nothing rolled back",
       .id = "tmdb:movie:949",
       .putStatus = 500,
       .error = R"(monitoring "Heat": PUT movie/12: status 500: put refused)",
       .calls = {"GET /api/v3/movie?tmdbId=949", "PUT /api/v3/movie/12"}},
      {.name = "added and searched",
       .id = "tmdb:movie:8195",
       .detail = R"(added "Ronin" to Radarr and started a search)",
       .calls = {"GET /api/v3/movie?tmdbId=8195", "GET /api/v3/movie/lookup?term=tmdb%3A8195",
                 "GET /api/v3/rootfolder", "GET /api/v3/qualityprofile", "POST /api/v3/movie"}},
      {.name = "added unmonitored",
       .id = "tmdb:movie:8195",
       .monitor = false,
       .detail = "added \"Ronin\" to Radarr, unmonitored \u2014 nothing will be downloaded",
       .calls = {"GET /api/v3/movie?tmdbId=8195", "GET /api/v3/movie/lookup?term=tmdb%3A8195",
                 "GET /api/v3/rootfolder", "GET /api/v3/qualityprofile", "POST /api/v3/movie"}},
      {.name = "a refusal while adding is a declined request",
       .id = "tmdb:movie:8195",
       .addStatus = 400,
       .addReply = R"(  [{"propertyName":"Path","errorMessage":"Path is already configured"}]  )",
       .accepted = false,
       .detail = R"([{"propertyName":"Path","errorMessage":"Path is already configured"}])",
       .calls = {"GET /api/v3/movie?tmdbId=8195", "GET /api/v3/movie/lookup?term=tmdb%3A8195",
                 "GET /api/v3/rootfolder", "GET /api/v3/qualityprofile", "POST /api/v3/movie"}},
      {.name = "another failure while adding is an error",
       .id = "tmdb:movie:8195",
       .addStatus = 500,
       .addReply = "boom",
       .error = "POST movie: status 500: boom",
       .calls = {"GET /api/v3/movie?tmdbId=8195", "GET /api/v3/movie/lookup?term=tmdb%3A8195",
                 "GET /api/v3/rootfolder", "GET /api/v3/qualityprofile", "POST /api/v3/movie"}},
      {.name = "nothing to find",
       .id = "tmdb:movie:77",
       .error = "Radarr could not find tmdb id 77",
       .calls = {"GET /api/v3/movie?tmdbId=77", "GET /api/v3/movie/lookup?term=tmdb%3A77"}},
      {.name = "a series id", .id = "tvdb:series:73", .error = R"(Radarr can only obtain films, not "tvdb:series:73")"},
      {.name = "not an id", .id = "949", .error = R"("949" is not a canonical id (want scheme:type:id))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and provider for each case keep the recorded calls apart. They also start with
    // nothing cached, without which a later addition would not ask for the quality profile again.
    FakeRadarr fake;
    fake.byTmdb["949"] = "[" + unmonitored + "]";
    fake.byTmdb["1538"] = "[" + withFile + "]";
    fake.lookups["tmdb:8195"] = "[" + lookup + "]";
    fake.putStatus = c.putStatus;
    fake.addStatus = c.addStatus;
    fake.addReply = c.addReply;
    radarrProvider p(fake.config());
    MediaItem item{.CanonicalID = c.id, .Domain = "video", .Type = "movie", .ProviderID = "radarr"};
    // Request reads only Monitor; a season and an episode are set to show that they change nothing
    // for a film.
    auto got = p.Request(ctx(), item, RequestOptions{.Season = 4, .Episode = 2, .Monitor = c.monitor});
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Accepted, c.accepted);
      // In the declined case the reply is padded with blanks, and the detail is expected without
      // them.
      EXPECT_EQ(got->Detail, c.detail);
    }
    // Compared for failed requests too: after a refused PUT, for example, no search command may
    // follow.
    EXPECT_EQ(fake.calls(), c.calls);
  }
}

TEST(Radarr, UpdatesSendRadarrsOwnRecordBack) {
  FakeRadarr fake;
  const std::string held =
      R"({"id":12,"title":"Heat","tmdbId":949,"hasFile":false,"monitored":false,"path":"/films/Heat",)"
      R"("tags":[3,4],"qualityProfileId":9,"collection":{"tmdbId":1,"title":"x"},"sizeOnDisk":0})";
  fake.byTmdb["949"] = "[" + held + "]";
  fake.lookups["tmdb:8195"] =
      R"([{"id":0,"title":"Ronin","tmdbId":8195,"monitored":false,"genres":["Action"],"ratings":{"imdb":7.2}}])";
  radarrProvider p(fake.config());
  // The first request takes the path of a held film (PUT, then command), the second that of an
  // addition, so one run yields all three bodies.
  ASSERT_TRUE(p.Request(ctx(), MediaItem{.CanonicalID = "tmdb:movie:949"}, RequestOptions{.Monitor = true}));
  ASSERT_TRUE(p.Request(ctx(), MediaItem{.CanonicalID = "tmdb:movie:8195"}, RequestOptions{.Monitor = true}));

  std::map<std::string, std::string> bodies;
  for (const auto& r : fake.srv.requests()) {
    // No method and path pair repeats among these requests, so no body overwrites another.
    if (r.method != "GET") bodies[r.method + " " + r.path] = r.body;
    // Checked on every request, the reads included.
    EXPECT_EQ(r.header.get("X-Api-Key"), "radarr-key");
  }
  // Only `monitored` changed; the folder, tags and the rest go back as they came.
  EXPECT_EQ(bodies["PUT /api/v3/movie/12"],
            R"({"id":12,"title":"Heat","tmdbId":949,"hasFile":false,"monitored":true,"path":"/films/Heat",)"
            R"("tags":[3,4],"qualityProfileId":9,"collection":{"tmdbId":1,"title":"x"},"sizeOnDisk":0})");
  // The command names the film by Radarr's id 12, not by its TMDB id 949.
  EXPECT_EQ(bodies["POST /api/v3/command"], R"({"name":"MoviesSearch","movieIds":[12]})");
  // The addition is the lookup's record with the addition's members set.
  EXPECT_EQ(bodies["POST /api/v3/movie"],
            R"({"id":0,"title":"Ronin","tmdbId":8195,"monitored":true,"genres":["Action"],"ratings":{"imdb":7.2},)"
            R"("rootFolderPath":"/films","qualityProfileId":4,"addOptions":{"searchForMovie":true},)"
            R"("minimumAvailability":"released"})");
}

TEST(Radarr, AdditionKeepsItsOwnAvailabilityAndTheCachedDefaults) {
  FakeRadarr fake;
  // No monitored member here, so the addition has to append it rather than change it in place.
  fake.lookups["tmdb:8195"] = R"([{"id":0,"title":"Ronin","tmdbId":8195,"minimumAvailability":"announced"}])";
  arrConfig cfg = fake.config();
  // A configured folder is used as it stands, which is why the fake's folder list is never asked
  // for below.
  cfg.RootFolder = "/configured";
  radarrProvider p(cfg);
  // The fake does not add a posted film to byTmdb, so the second round finds 8195 not held again
  // and goes through the whole addition once more.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(p.Request(ctx(), MediaItem{.CanonicalID = "tmdb:movie:8195"}, RequestOptions{.Monitor = false}));
  }
  EXPECT_EQ(fake.srv.requestCount("/api/v3/rootfolder"), 0u);
  // Two additions but one request: the provider's client keeps the profile it resolved the first
  // time.
  EXPECT_EQ(fake.srv.requestCount("/api/v3/qualityprofile"), 1u);
  for (const auto& r : fake.srv.requests()) {
    if (r.method != "POST") continue;
    // The lookup's "announced" stays in place instead of turning into "released". The members new
    // to the record follow in the order of the change list: folder, profile, monitored,
    // addOptions.
    EXPECT_EQ(r.body, R"({"id":0,"title":"Ronin","tmdbId":8195,"minimumAvailability":"announced",)"
                      R"("rootFolderPath":"/configured","qualityProfileId":4,"monitored":false,)"
                      R"("addOptions":{"searchForMovie":false}})");
  }
}

// The constructor of FakeRadarr has no handlers for these two paths, so they are set here;
// otherwise the fallback would answer 404. An empty list of health messages gives "healthy", and
// the version is passed on as Radarr wrote it.
TEST(Radarr, HealthIsTheClients) {
  FakeRadarr fake;
  fake.srv.reply("/api/v3/system/status", 200, R"({"appName":"Radarr","version":"5.2.6.8376"})");
  fake.srv.reply("/api/v3/health", 200, "[]");
  radarrProvider p(fake.config());
  search::Health h = p.Health(ctx());
  EXPECT_EQ(h.State, "healthy");
  EXPECT_EQ(h.Version, "5.2.6.8376");
}

}  // namespace
}  // namespace tq::search
