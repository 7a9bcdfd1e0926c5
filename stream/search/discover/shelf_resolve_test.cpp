/*
 * Tests shelf resolution against a local server that plays both the archive's search and the
 * indexer's health check. The choosing functions run straight from case tables, with documents
 * sent through the real JSON decoder; the lookups, rows and whole shelves run through a Fixture
 * that wires a resolver to the fakes. Handlers run on the server's threads, so a test scripts its
 * replies before it makes a call. The last tests cover the threading: refused thread starts, and
 * the bound on lookups shared by concurrent calls.
 */
#include "search/discover/shelf_resolve.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/log.h"
#include "platform/json/value.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/inflight_hold.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/thread_starts.h"
#include "platform/text/strings.h"
#include "platform/url/query.h"
#include "search/archive/archive.h"
#include "search/model/match.h"

namespace tq::search {
namespace {

using tq::testing::FakeServer;
using namespace std::chrono_literals;

// The case tables fill this by position, so the order of the fields matters. The year is spliced
// in unquoted, which lets a case give a number, a quoted date or null.
struct docSpec {
  std::string identifier, title, emulator;
  int64_t downloads = 0;
  std::string year = "null";  // raw JSON
  std::vector<std::string> collections;
};

// Values are inserted without escaping, so they must not contain quotes or backslashes. The
// doubled braces are fmt's way to write literal ones.
std::string docJson(const docSpec& d) {
  std::string cols = "[";
  // The first entry opens with a quote alone and later ones with a comma too, so {"a", "b"}
  // becomes ["a","b"] and no entries give [].
  for (size_t i = 0; i < d.collections.size(); ++i) cols += (i ? ",\"" : "\"") + d.collections[i] + "\"";
  cols += "]";
  return fmt::format(R"({{"identifier":"{}","title":"{}","emulator":"{}","downloads":{},"year":{},"collection":{}}})",
                     d.identifier, d.title, d.emulator, d.downloads, d.year, cols);
}

// numFound always equals the number of documents listed, so the answer reads as complete on its
// one page.
std::string answer(const std::vector<docSpec>& docs) {
  std::string out = R"({"response":{"numFound":)" + std::to_string(docs.size()) + R"(,"docs":[)";
  for (size_t i = 0; i < docs.size(); ++i) out += (i ? "," : "") + docJson(docs[i]);
  return out + "]}}";
}

// Goes through the decoder instead of filling the fields by hand, so the cases also cover how raw
// years and collections are read. A failed decode is reported with its JSON, and the test carries
// on.
archiveDoc parsedDoc(const docSpec& d) {
  archiveDoc doc;
  auto st = json::decodeWhole(docJson(d), doc, json::kUnlimited);
  EXPECT_TRUE(st) << docJson(d);
  return doc;
}

// The archive's search endpoint and the indexer's health endpoint. The
// archive answers each lookup through `respond` and counts the lookups in
// flight. Declare what the handlers read before the server.
struct FakeUpstreams {
  // Guards respond and healthStatus, which the handlers read on the server's threads.
  std::mutex mu;
  // Until a test replaces it, every lookup succeeds with no documents.
  std::function<std::pair<int, std::string>(const std::string& q)> respond = [](const std::string&) {
    return std::pair<int, std::string>{200, answer({})};
  };
  int healthStatus = 200;
  // Lookups in flight; when armed, a lookup is held until the gate is full.
  tq::testing::InFlightHold inFlight;
  FakeServer srv;  // last: stops before the members above go

  FakeUpstreams() {
    srv.handle("/advancedsearch.php", [this](http::ResponseWriter& w, http::Request& r) {
      std::pair<int, std::string> out;
      // Entered before mu is taken: a lookup held here while owning the mutex would stop the ones
      // behind it from finishing.
      inFlight.enter();
      {
        // The lock is kept while respond runs, so scripted replies run one at a time and need no
        // locking of their own.
        std::unique_lock<std::mutex> lock(mu);
        out = respond(r.queryValue("q"));
      }
      // Left before the answer is written. Otherwise the client could free its gate place and
      // start another lookup while this one still counted, and the peak would read too high.
      inFlight.leave();
      w.header().set("Content-Type", "application/json");
      w.writeHeader(out.first);
      (void)w.write(out.second);
    });
    srv.handle("/api/v1/health", [this](http::ResponseWriter& w, http::Request&) {
      int status;
      {
        std::lock_guard<std::mutex> lock(mu);
        status = healthStatus;
      }
      w.writeHeader(status);
      (void)w.write("{}");
    });
  }
};

using LogLines = tq::testing::LogCapture;

// A resolver over the fakes; `held` lists titles the recent results hold.
struct Fixture {
  // Declared first because the archive and indexer clients are built from its URL, and destroyed
  // last, after the resolver that points to them.
  FakeUpstreams up;
  // A fixed clock keeps the bound on item years the same whenever the tests run.
  FakeClock clock{SystemTime(std::chrono::seconds(1'765'800'000))};  // 2025
  ArchiveClient archive{archiveSettings{.base = up.srv.url() + "/"}};
  IndexerClient indexer;
  std::vector<std::string> held;
  std::mutex heldMu;  // guards heldAsked: shelves resolve on tasks of their own
  std::vector<std::pair<std::string, std::string>> heldAsked;
  shelfResolver resolver;

  // An empty key makes the indexer count as not configured; the tests use that to reach the other
  // branch.
  explicit Fixture(std::string indexerKey = "ixkey")
      : indexer(up.srv.url(), std::move(indexerKey)),
        resolver(shelfResolverDeps{
            .indexer = &indexer,
            .archive = &archive,
            .localCards =
                [this](std::string_view title, std::string_view kind, size_t limit) {
                  EXPECT_EQ(limit, 12u);
                  {
                    std::lock_guard<std::mutex> lock(heldMu);
                    heldAsked.emplace_back(title, kind);
                  }
                  // Every held title is returned whatever was asked, so it is alreadyHeld's own
                  // title score that has to tell them apart.
                  std::vector<card> out;
                  for (const auto& h : held) {
                    card c;
                    c.title = h;
                    c.sources.push_back(source{.title = h + " 1080p"});
                    out.push_back(c);
                  }
                  // A card without any way to obtain it never counts.
                  card empty;
                  // This card has exactly the title asked for, so if alreadyHeld stopped looking
                  // at sources, every title would come out as held.
                  empty.title = std::string(title);
                  out.push_back(empty);
                  return out;
                },
            .clock = &clock,
        }) {}
};

// With play left empty the entry still has to be resolved; a shelf whose entries all have one is
// passed through.
discoverItm item(std::string title, int64_t year, std::string mediaType, std::string play = "") {
  discoverItm it;
  it.title = std::move(title);
  it.year = year;
  it.mediaType = std::move(mediaType);
  it.play = std::move(play);
  return it;
}

TEST(PickBest, ChoosesOnlyTheWorkItself) {
  struct Case {
    const char* name;
    std::string wanted;
    int64_t year;
    std::vector<docSpec> docs;
    std::string want;  // chosen identifier, "" for none
  };
  // The cases sit on both sides of each limit. NES ends in 1995, so with two years added 1997 is
  // chosen and 1998 is not; undated items serve a wanted 2006 but not 2007; a year apart passes
  // and two do not. The collection is given as " Movie_Trailers " to show that case and spaces are
  // ignored, and the 1850 item passes because no year was wanted.
  const std::vector<Case> cases{
      {"exact title", "Super Metroid", 1994, {{"sm", "Super Metroid", "snes", 10, "1994"}}, "sm"},
      {"title too far", "Super Metroid", 0, {{"mf", "Metroid Fusion", "gba", 10}}, ""},
      {"blank title", "Super Metroid", 0, {{"sm", "  ", "snes", 10}}, ""},
      {"no identifier", "Super Metroid", 0, {{"", "Super Metroid", "snes", 10}}, ""},
      {"trailer collection", "Alien", 1979, {{"alien-t", "Alien", "", 10, "1979", {" Movie_Trailers "}}}, ""},
      {"derivative title", "Super Metroid", 0, {{"smh", "Super Metroid (Hack)", "snes", 10}}, ""},
      {"derivative identifier", "Super Metroid", 0, {{"super-metroid-demo", "Super Metroid", "snes", 10}}, ""},
      {"era over", "Pokemon Yellow", 1998, {{"py", "Pokemon Yellow", "nes", 10}}, ""},
      {"era plus two", "Pokemon Yellow", 1997, {{"py", "Pokemon Yellow", "nes", 10}}, "py"},
      {"undated item, old wanted", "Doom", 2006, {{"d", "Doom", "", 10}}, "d"},
      {"undated item, recent wanted", "Doom", 2007, {{"d", "Doom", "", 10}}, ""},
      {"no wanted year", "Doom", 0, {{"d", "Doom", "", 10, "1850"}}, "d"},
      {"year off by one", "Doom", 1994, {{"d", "Doom", "", 10, "1993"}}, "d"},
      {"year off by two", "Doom", 1995, {{"d", "Doom", "", 10, "1993"}}, ""},
      {"year from text", "Doom", 1993, {{"d", "Doom", "", 10, "\"1993-12-10\""}}, "d"},
      {"future year reads the title", "Doom", 1993, {{"d", "Doom (1993)", "", 10, "2999"}}, "d"},
      {"more downloads win a tie",
       "Doom",
       0,
       {{"d1", "Doom", "", 10}, {"d2", "Doom", "", 50}, {"d3", "Doom", "", 20}},
       "d2"},
      {"equal downloads keep the first", "Doom", 0, {{"d1", "Doom", "", 10}, {"d2", "Doom", "", 10}}, "d1"},
  };
  for (const auto& c : cases) {
    std::vector<archiveDoc> docs;
    for (const auto& d : c.docs) docs.push_back(parsedDoc(d));
    // The current year is given as a constant, so that 2999 counts as impossible while the years
    // in the other cases stay plausible.
    auto got = pickBest(c.wanted, c.year, docs, 2025);
    EXPECT_EQ(got ? got->identifier : "", c.want) << c.name;
    // Holds for every choice, whichever rule the case is about: the score reaches the threshold
    // and the title is trimmed.
    if (got) {
      EXPECT_GE(got->score, 0.9) << c.name;
      EXPECT_EQ(got->title, std::string(text::trimSpace(got->title))) << c.name;
    }
  }
}

TEST(PickBest, RecordsTheChoice) {
  // The title is padded to show that the recorded one is the trimmed form, not the document's own
  // text.
  auto got = pickBest("Super Metroid", 0, {parsedDoc({"sm", " Super Metroid ", "snes", 42})}, 2025);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->identifier, "sm");
  EXPECT_EQ(got->title, "Super Metroid");
  EXPECT_EQ(got->emulator, "snes");
  EXPECT_EQ(got->downloads, 42);
}

TEST(MachineCouldHold, ByEraEndPlusTwo) {
  struct Case {
    std::string emulator;
    int64_t year;
    bool want;
  };
  // " NES " with 1998 must be false: without trimming and lower-casing, the name would be unknown
  // and the answer true. SNES ends in 1999, so 2001 is the last year that passes.
  const std::vector<Case> cases{
      {"nes", 1997, true}, {"nes", 1998, false}, {" NES ", 1998, false}, {"nes", 0, true},
      {"nes", -3, true},   {"snes", 2001, true}, {"snes", 2002, false}, {"", 2020, true},
      {"unknown-emu", 2020, true},
  };
  for (const auto& c : cases) EXPECT_EQ(machineCouldHold(c.emulator, c.year), c.want) << c.emulator << " " << c.year;
}

TEST(ResolveScope, ByMediaType) {
  const auto& scopes = archiveScopes();
  struct Case {
    std::string mediaType;
    std::optional<std::string> want;
  };
  // Scopes that come from the shared table are compared with that table, so a change there needs
  // no change here; the game and video scopes are spelled out because resolveScope builds them
  // itself.
  const std::vector<Case> cases{
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"audio", std::nullopt},
      {"text", scopes.at("literature")},
      {" Game ", "emulator:[* TO *] AND mediatype:(software)"},
      {"game", "emulator:[* TO *] AND mediatype:(software)"},
      {"comic", scopes.at("comic")},
      {"movie",
       "collection:(feature_films OR silent_films OR animationandcartoons OR short_films OR classic_tv OR "
       "prelinger) AND mediatype:(movies) AND format:(MPEG4)"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveScope(c.mediaType), c.want) << "'" << c.mediaType << "'";
  // All three names lead to the video domain and must give the same scope.
  EXPECT_EQ(resolveScope("tv"), resolveScope("movie"));
  EXPECT_EQ(resolveScope("video"), resolveScope("movie"));
}

TEST(IndexerHealth, EveryOutcomeIsAState) {
  {
    Fixture f("");
    auto st = f.resolver.indexerHealth(Context::background());
    EXPECT_FALSE(st.configured);
    EXPECT_FALSE(st.reachable);
    EXPECT_EQ(st.detail,
              "no torrent indexer is configured, so the Internet Archive is the whole catalogue on this instance");
    // Without a key the state is decided locally, so the server must not have been asked.
    EXPECT_TRUE(f.up.srv.requests().empty());
  }
  struct Case {
    int status;
    bool reachable;
    std::string detail;
  };
  // An answer other than 200 still proves an indexer is configured, so just reachable and the
  // sentence change.
  for (const Case& c : {Case{200, true, ""},
                        Case{503, false, "the torrent indexer answered 503, so some titles cannot be checked"},
                        Case{401, false, "the torrent indexer answered 401, so some titles cannot be checked"}}) {
    Fixture f;
    f.up.healthStatus = c.status;
    auto st = f.resolver.indexerHealth(Context::background());
    EXPECT_TRUE(st.configured);
    EXPECT_EQ(st.reachable, c.reachable) << c.status;
    EXPECT_EQ(st.detail, c.detail);
    auto reqs = f.up.srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/api/v1/health");
    EXPECT_EQ(reqs[0].header.get("X-Api-Key"), "ixkey");
  }
  {
    std::string gone;
    {
      // The server is destroyed at the end of this block, which leaves a well-formed URL where
      // nothing answers.
      FakeServer closed;
      gone = closed.url();
    }
    IndexerClient ix(gone, "ixkey");
    // Only the indexer is supplied, since the health check uses no archive, cards or clock.
    shelfResolver r(shelfResolverDeps{.indexer = &ix});
    auto st = r.indexerHealth(Context::background());
    EXPECT_TRUE(st.configured);
    EXPECT_FALSE(st.reachable);
    EXPECT_EQ(st.detail, "the torrent indexer is not answering, so some titles cannot be checked until it is back");
  }
  {
    // A URL without a host is refused before any connection is tried, which gives the other
    // failure sentence.
    IndexerClient ix("http://", "ixkey");
    shelfResolver r(shelfResolverDeps{.indexer = &ix});
    auto st = r.indexerHealth(Context::background());
    EXPECT_TRUE(st.configured);
    EXPECT_FALSE(st.reachable);
    EXPECT_EQ(st.detail, "the torrent indexer could not be asked");
  }
}

TEST(ArchiveLookup, AsksForTheBatchWithinTheScope) {
  Fixture f;
  auto docs = f.resolver.archiveLookup(Context::background(), {"Doom", "Quake"}, "mediatype:(software)");
  ASSERT_TRUE(docs) << docs.error().text();
  auto reqs = f.up.srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header.get("User-Agent"), f.archive.userAgent());
  // The query is parsed back, so these checks compare values and do not depend on how they were
  // escaped.
  auto q = url::parseQuery(reqs[0].rawQuery);
  EXPECT_EQ(q["q"], std::vector<std::string>{archiveTitleBatch({"Doom", "Quake"}) + " AND mediatype:(software)"});
  EXPECT_EQ(q["fl[]"], (std::vector<std::string>{"identifier", "title", "emulator", "downloads", "year", "collection"}));
  EXPECT_EQ(q["rows"], std::vector<std::string>{"300"});
  EXPECT_EQ(q["page"], std::vector<std::string>{"1"});
  EXPECT_EQ(q["output"], std::vector<std::string>{"json"});
  EXPECT_EQ(q["sort[]"], std::vector<std::string>{"downloads desc"});
  // Keys go out sorted.
  EXPECT_EQ(reqs[0].rawQuery.rfind("fl%5B%5D=identifier&", 0), 0u) << reqs[0].rawQuery;

  // Titles without a word ask nothing.
  auto none = f.resolver.archiveLookup(Context::background(), {"", "!!"}, "mediatype:(software)");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The count is still the one from the first lookup, so the wordless titles made no request.
  EXPECT_EQ(f.up.srv.requests().size(), 1u);
}

TEST(ArchiveLookup, FailuresNameTheLookup) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // prefix of the error
  };
  // The first case fails in the fetch by its status; the second arrives with 200 and fails in the
  // decoder. Both errors must begin with the name of the lookup.
  for (const Case& c : {Case{503, "busy", "Internet Archive lookup: status 503"},
                        Case{200, "<html>", "Internet Archive lookup: "}}) {
    Fixture f;
    f.up.respond = [&](const std::string&) { return std::pair<int, std::string>{c.status, c.body}; };
    auto docs = f.resolver.archiveLookup(Context::background(), {"Doom"}, "x");
    ASSERT_FALSE(docs);
    EXPECT_EQ(docs.error().text().rfind(c.want, 0), 0u) << docs.error().text();
  }
  // An ended context takes no place and asks nothing.
  Fixture f;
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  auto docs = f.resolver.archiveLookup(ctx, {"Doom"}, "x");
  ASSERT_FALSE(docs);
  EXPECT_TRUE(docs.error().is(kCanceled));
  EXPECT_TRUE(f.up.srv.requests().empty());
}

TEST(ResolveRow, FoundHeldUncheckedOrDropped) {
  // The same shelf is resolved with and without an indexer; only the entry found nowhere may
  // differ between the two runs.
  for (bool configured : {true, false}) {
    Fixture f(configured ? "ixkey" : "");
    // Every query gets the same two documents, so matching them to the right entries is left to
    // the resolver.
    f.up.respond = [](const std::string&) {
      return std::pair<int, std::string>{
          200, answer({{"smb3", "Super Mario Bros. 3", "nes", 900, "1990"}, {"doom-dos", "Doom", "dosbox", 500, "1993"}})};
    };
    f.held = {"Chrono Trigger"};
    indexerState ix{.configured = configured};
    discoverRow shelf{"Top rated games", "games-top",
                      {item("Super Mario Bros. 3", 1990, "game"), item("Chrono Trigger", 1995, "game"),
                       item("Doom", 1993, "game"), item("Unknown Game", 2020, "game")}};
    auto out = f.resolver.resolveRow(Context::background(), ix, shelf);
    EXPECT_EQ(out.title, "Top rated games");
    EXPECT_EQ(out.key, "games-top");
    // "Unknown Game" is kept as the fourth entry while an indexer could still have it, and dropped
    // when there is none.
    ASSERT_EQ(out.items.size(), configured ? 4u : 3u);
    EXPECT_EQ(out.items[0].play, f.archive.base() + "details/smb3#ejs");
    EXPECT_EQ(out.items[0].state, "");
    EXPECT_EQ(out.items[0].source, "Internet Archive");
    EXPECT_EQ(out.items[1].title, "Chrono Trigger");
    EXPECT_EQ(out.items[1].state, "found");
    EXPECT_EQ(out.items[1].source, "indexer");
    EXPECT_EQ(out.items[1].play, "");
    // An emulator without a browser core links to the plain item page.
    EXPECT_EQ(out.items[2].play, f.archive.base() + "details/doom-dos");
    if (configured) {
      EXPECT_EQ(out.items[3].title, "Unknown Game");
      EXPECT_EQ(out.items[3].state, "unchecked");
      EXPECT_EQ(out.items[3].source, "");
      EXPECT_EQ(out.items[3].play, "");
    }
    // The held test asks by the canonical kind.
    ASSERT_FALSE(f.heldAsked.empty());
    EXPECT_EQ(f.heldAsked[0].second, "game");
  }
}

TEST(ResolveRow, KindWithoutScopeMakesNoLookup) {
  Fixture f;
  // The blank first entry shows that the kind comes from the first entry that has one, here
  // "audio", which has no archive scope.
  discoverRow shelf{"Audio", "a", {item("", 0, ""), item("Some Song", 0, "audio")}};
  auto out = f.resolver.resolveRow(Context::background(), indexerState{.configured = true}, shelf);
  ASSERT_EQ(out.items.size(), 2u);
  EXPECT_EQ(out.items[1].state, "unchecked");
  EXPECT_TRUE(f.up.srv.requests().empty());
}

TEST(ResolveTitles, SameBaseSharesTheBetterTarget) {
  Fixture f;
  f.up.respond = [](const std::string&) {
    return std::pair<int, std::string>{200, answer({{"quake-1", "Quake", "", 10}})};
  };
  // Case and punctuation vanish in the base, so the two titles must end as a single key.
  auto found = f.resolver.resolveTitles(Context::background(), {{"Quake", 0}, {"QUAKE!", 0}},
                                        "mediatype:(software)");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.begin()->first, decompose("Quake").Base);
  EXPECT_EQ(found.begin()->second.identifier, "quake-1");
}

TEST(ResolveDiscoverRows, PlayableShelvesPassAndEmptyOnesGo) {
  Fixture f("");
  discoverRow playable{"Archive", "ia-games", {item("A", 0, "game", "http://x/a"), item("B", 0, "game", "http://x/b")}};
  discoverRow gone{"Games", "games-top", {item("Nobody Has This", 2001, "game")}};
  discoverRow films{"Films", "top-movies", {item("Nosferatu", 1922, "movie")}};
  f.up.respond = [](const std::string& q) {
    // The scope within the query tells the film shelf from the game shelf, so only the film gets a
    // document.
    if (q.find("mediatype:(movies)") == std::string::npos) return std::pair<int, std::string>{200, answer({})};
    return std::pair<int, std::string>{200, answer({{"nosferatu", "Nosferatu", "", 99, "1922"}})};
  };
  auto out = f.resolver.resolveDiscoverRows(Context::background(), {playable, gone, films}, indexerState{});
  // The game has no document, no held card and no indexer, so its shelf ends up empty and goes;
  // the other two keep their order.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].key, "ia-games");
  EXPECT_EQ(out[0].items[0].play, "http://x/a");
  // An entry resolved at the archive would have its source set, so an empty one shows that this
  // shelf was copied untouched.
  EXPECT_EQ(out[0].items[0].source, "");
  EXPECT_EQ(out[1].key, "top-movies");
  EXPECT_EQ(out[1].items[0].play, f.archive.base() + "details/nosferatu");
  // Only the two shelves that needed it were looked up.
  EXPECT_EQ(f.up.srv.requestCount("/advancedsearch.php"), 2u);
}

TEST(ResolveTitles, FailedBatchIsLoggedAndFallsThrough) {
  Fixture f;
  f.up.respond = [](const std::string& q) {
    // The batch holding "Doom" fails; the other answers.
    if (q.find("doom") != std::string::npos) return std::pair<int, std::string>{500, "no"};
    return std::pair<int, std::string>{200, answer({{"quake-1", "Quake", "", 10}})};
  };
  std::vector<discoverItm> items{item("Doom", 0, "game")};
  // "Doom" and these eleven fill the first batch of twelve, which pushes "Quake" into a second one
  // that can succeed while the first fails.
  for (int i = 0; i < 11; ++i) items.push_back(item(fmt::format("Filler {}", i), 0, "game"));
  items.push_back(item("Quake", 0, "game"));
  // Capture has to start before the call, because the failure is logged while the row is being
  // resolved.
  LogLines logs;
  auto out = f.resolver.resolveRow(Context::background(), indexerState{.configured = true}, {"G", "g", items});
  ASSERT_EQ(out.items.size(), 13u);
  EXPECT_EQ(out.items[0].state, "unchecked");
  EXPECT_EQ(out.items[12].play, f.archive.base() + "details/quake-1");
  int failures = 0;
  for (const auto& l : logs.lines()) failures += l.find("discover resolve: Internet Archive lookup: status 500") != std::string::npos;
  // One failed batch gives one line, not one for each of its twelve titles.
  EXPECT_EQ(failures, 1);
}

TEST(ResolveTitles, ThreadStartsRefusedPartwayLoseNoBatch) {
  // Two shelves of three batches each, a known title in every batch: the
  // shelves and batches whose threads cannot start are looked up by the
  // threads that did.
  Fixture f;
  f.up.respond = [](const std::string&) {
    return std::pair<int, std::string>{
        200, answer({{"quake-1", "Quake", "", 10}, {"doom-1", "Doom", "", 10}, {"myst-1", "Myst", "", 10}})};
  };
  auto shelfOf = [](std::string key) {
    discoverRow r{key, key, {}};
    // 27 titles make batches of 12, 12 and 3, so positions 0, 13 and 26 fall into the first,
    // second and third; a lost batch would show as a missing address.
    for (int i = 0; i < 27; ++i) r.items.push_back(item(fmt::format("{} filler {}", key, i), 0, "game"));
    r.items[0].title = "Quake";
    r.items[13].title = "Doom";
    r.items[26].title = "Myst";
    return r;
  };
  // With 0 allowed no thread starts at all, so the calling thread has to do all the work itself.
  for (size_t allowed : {3u, 1u, 0u}) {
    std::vector<discoverRow> out;
    {
      tq::testing::RefuseThreadStarts refuse(allowed);
      // The indexer counts as configured so that the fillers stay as "unchecked" and each shelf
      // keeps its 27 entries.
      out = f.resolver.resolveDiscoverRows(Context::background(), {shelfOf("a"), shelfOf("b")}, {.configured = true});
      // Makes sure that starts really were refused; otherwise the checks below would pass without
      // testing anything.
      EXPECT_GT(refuse.refused(), 0u) << "allowed " << allowed;
    }
    ASSERT_EQ(out.size(), 2u) << "allowed " << allowed;
    for (const auto& row : out) {
      ASSERT_EQ(row.items.size(), 27u) << row.key;
      EXPECT_EQ(row.items[0].play, f.archive.base() + "details/quake-1") << row.key << " allowed " << allowed;
      EXPECT_EQ(row.items[13].play, f.archive.base() + "details/doom-1") << row.key << " allowed " << allowed;
      EXPECT_EQ(row.items[26].play, f.archive.base() + "details/myst-1") << row.key << " allowed " << allowed;
    }
  }
}

TEST(ResolveTitles, AtMostFourLookupsAtOnceAcrossCalls) {
  Fixture f;
  // Each batch is held until the gate is full, and then a while longer, so
  // that every lookup a broken gate let through would be in flight at once.
  f.up.inFlight.arm(shelfResolver::kLookupPlaces, 8, 1500ms);
  // Two shelves of 48 titles resolved at the same time: eight batches in
  // all, each held at the fake while the others queue for the gate.
  auto shelfOf = [](std::string key) {
    discoverRow r{key, key, {}};
    // 48 titles are four batches, enough for one shelf to fill the gate alone; the second shelf's
    // four must then share it.
    for (int i = 0; i < 48; ++i) r.items.push_back(item(fmt::format("{} title {}", key, i), 0, "game"));
    return r;
  };
  std::vector<discoverRow> a, b;
  // Both calls go through the same resolver, whose gate is what they have in common; a gate made
  // per call would let eight lookups run at once.
  std::thread other([&] { b = f.resolver.resolveDiscoverRows(Context::background(), {shelfOf("b")}, {.configured = true}); });
  a = f.resolver.resolveDiscoverRows(Context::background(), {shelfOf("a")}, {.configured = true});
  // Joined before anything is checked, so all eight lookups are over and the peak is final.
  other.join();
  EXPECT_EQ(f.up.srv.requestCount("/advancedsearch.php"), 8u);
  // Equality checks both directions: more than four would mean a leaking gate, fewer would mean
  // that the batches do not run side by side.
  EXPECT_EQ(f.up.inFlight.peak(), shelfResolver::kLookupPlaces);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].items.size(), 48u);
}

}  // namespace
}  // namespace tq::search
