/*
 * Checks how browse rows are keyed, loaded, paged, stored and answered over HTTP, with fakes
 * standing in for the Internet Archive, TMDB and the game catalogue. A test that needs outside
 * data builds its own browseRig, fills the fakes, and takes an env from it, so no state passes
 * between tests. The order runs from the small steps (path to key, key to source, mixing two
 * lists, splitting a page) through browsePage to handleRows. Paging tests count titles with
 * pageThrough and judge the counts with expectEachOnce; handler tests send their targets through
 * ask.
 */
#include "search/browse/rows.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/json/value.h"
#include "platform/testing/recorder.h"
#include "platform/url/query.h"
#include "search/browse/browse_test_fakes.h"
#include "search/browse/categories.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;
using testfakes::browseRig;
using testfakes::fakeDoc;
using testfakes::vimmGame;

// The index in each title makes it unique, which the once-only counts rely on. Calling this twice
// with the same arguments gives equal lists, so a test can load the fake from one call and build
// its expected titles from another.
std::vector<fakeDoc> docsNamed(const std::string& prefix, int n) {
  std::vector<fakeDoc> docs;
  for (int i = 0; i < n; ++i) docs.push_back({prefix + std::to_string(i), prefix + " " + std::to_string(i)});
  return docs;
}

discoverItm item(std::string title) { return discoverItm{.title = std::move(title)}; }

std::vector<discoverItm> items(const std::string& prefix, int n) {
  std::vector<discoverItm> out;
  for (int i = 0; i < n; ++i) out.push_back(item(prefix + std::to_string(i)));
  return out;
}

// The lookup result is dereferenced unchecked, so the slug must name a known collection.
std::string solrOf(std::string_view slug) { return iaCollectionQuery(*iaCollectionBySlug(slug)); }

// Pages through a row until `more` is false, counting how often each title
// shows up; fails the test on an error or a runaway.
std::map<std::string, int> pageThrough(const browseEnv& env, const std::string& key, int limit, int* pages = nullptr) {
  std::map<std::string, int> seen;
  int page = 1;
  for (;; ++page) {
    auto got = browsePage(env, Context::background(), key, limit, page);
    EXPECT_TRUE(got.has_value()) << key << " page " << page << ": " << (got ? "" : got.error().text());
    // EXPECT_TRUE records the failure but does not leave the function, so the loop has to stop
    // here before `got` is dereferenced.
    if (!got) break;
    for (const auto& it : got->row.items) ++seen[it.title];
    if (!got->more) break;
    // Tested after `more`, so a row that ends exactly on the last permitted page passes; only one
    // that still promises more there is a failure.
    if (page == kMaxRowPage) {
      ADD_FAILURE() << key << ": more pages than a client may ask for";
      break;
    }
  }
  // Written on every way out, so after an error it holds the page that failed.
  if (pages) *pages = page;
  return seen;
}

// Compares both ways: each wanted title must have been seen, and each seen title must be wanted
// and counted once. A skipped item, a repeat across a page boundary and a stray entry therefore
// fail with different messages.
void expectEachOnce(const std::map<std::string, int>& seen, const std::set<std::string>& want, const std::string& what) {
  size_t missing = 0;
  for (const auto& title : want) {
    // `missing` grows only when the title is absent, because && stops early otherwise. The first
    // three are named and the rest are just counted, so a broken row of hundreds does not flood
    // the output.
    if (!seen.contains(title) && ++missing <= 3) ADD_FAILURE() << what << ": never shown: " << title;
  }
  EXPECT_EQ(missing, 0u) << what;
  for (const auto& [title, n] : seen) {
    EXPECT_EQ(n, 1) << what << ": " << title << " shown " << n << " times";
    EXPECT_TRUE(want.contains(title)) << what << ": unexpected " << title;
  }
}

TEST(KeyForPath, PathsToRowKeys) {
  browseRig rig;
  // The genre is set without a media type, and the table expects it under both movies and tv.
  rig.tmdb.setGenre(28, "Action");
  rig.tmdb.setGenre(10765, "Sci-Fi & Fantasy");
  const auto env = rig.env("key");
  struct Case {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {"games/nes", "ia:sys:nes"},
      {"/games/nes/", "ia:sys:nes"},
      {"games/atari9000", std::nullopt},
      {"movies/feature-films", "ia:col:feature-films"},
      {"tv/classic-tv", "ia:col:classic-tv"},
      {"books/feature-films", std::nullopt},  // a collection of another domain
      {"movies/action", "tmdb:movie:28"},
      {"tv/action", "tmdb:tv:28"},
      {"tv/sci-fi-fantasy", "tmdb:tv:10765"},
      {"books/action", std::nullopt},
      {"movies/feature-films/extra", std::nullopt},
      {"movies", std::nullopt},
      {"movies//feature-films", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(keyForPath(env, c.path), c.want) << c.path;
  EXPECT_EQ(keyForPath(rig.env(), "movies/action"), std::nullopt);  // no TMDB
}

// The key that comes back is the canonical one, not the text asked for: "tmdb:tv:028" yields
// "tmdb:tv:28". Leading zeros are accepted, while a sign, a space, zero or an unknown genre number
// gives no source.
TEST(SourceFor, KeysToSources) {
  browseRig rig;
  rig.tmdb.setGenre(28, "Action");
  const auto env = rig.env("key");
  struct Case {
    std::string key;
    bool found;
    std::string canonical, mediaType, solr, tmdbPath;
  } cases[] = {
      {"ia:col:librivox", true, "ia:col:librivox", "audio", "collection:(librivoxaudio) AND mediatype:(audio)", ""},
      {"ia:col:etree", true, "ia:col:etree", "audio", "collection:(etree) AND mediatype:(etree)", ""},
      {"ia:col:pulp", true, "ia:col:pulp", "text", "collection:(pulpmagazinearchive) AND mediatype:(texts)", ""},
      {"ia:col:silent", true, "ia:col:silent", "video", "collection:(silent_films) AND mediatype:(movies)", ""},
      {"ia:sys:nes", true, "ia:sys:nes", "game", systemQuery(*systemWithID("nes")), ""},
      {"tmdb:movie:28", true, "tmdb:movie:28", "movie", "",
       "/discover/movie?with_genres=28&sort_by=popularity.desc&vote_count.gte=200"},
      {"tmdb:tv:028", true, "tmdb:tv:28", "tv", "",
       "/discover/tv?with_genres=28&sort_by=popularity.desc&vote_count.gte=200"},
      {"tmdb:movie:+28", false},
      {"tmdb:movie: 28", false},
      {"tmdb:movie:0", false},
      {"tmdb:movie:-28", false},
      {"tmdb:movie:99", false},  // not a genre TMDB knows
      {"tmdb:anime:28", false},
      {"ia:col:nope", false},
      {"ia:sys:nope", false},
      {"ia:col", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto src = sourceFor(env, c.key);
    ASSERT_EQ(src.has_value(), c.found) << c.key;
    // The assertion above has already matched presence with the table, so rows skipped here are
    // the ones meant to have no source; their remaining fields are left empty.
    if (!src) continue;
    EXPECT_EQ(src->key, c.canonical) << c.key;
    EXPECT_EQ(src->mediaType, c.mediaType) << c.key;
    EXPECT_EQ(src->solr, c.solr) << c.key;
    EXPECT_EQ(src->tmdbPath, c.tmdbPath) << c.key;
    // A source has either a Solr query or a TMDB path, and the sort order goes with the query; for
    // a TMDB row it must be empty.
    EXPECT_EQ(src->solrSort, c.solr.empty() ? "" : "downloads desc") << c.key;
  }
  EXPECT_EQ(sourceFor(env, "tmdb:movie:28")->title, "Action");
  EXPECT_EQ(sourceFor(env, "ia:sys:nes")->title, "Nintendo Entertainment System");
  EXPECT_FALSE(sourceFor(rig.env(), "tmdb:movie:28").has_value());
}

// In the table, minor entry k of m stands at k * total / m, rounded up. For 16+8 that is every
// third place; for 1+3 it is 4/3, 8/3 and 4, giving 2, 3 and 4, so the single major entry leads.
TEST(Interleave, MinorEntriesSpreadEvenly) {
  struct Case {
    int major, minor;
    std::vector<size_t> minorAt;  // 1-based positions of the minor entries
  } cases[] = {
      {16, 8, {3, 6, 9, 12, 15, 18, 21, 24}},
      {20, 4, {6, 12, 18, 24}},
      {0, 3, {1, 2, 3}},
      {5, 0, {}},
      {1, 3, {2, 3, 4}},
  };
  for (const auto& c : cases) {
    auto out = interleave(items("a", c.major), items("m", c.minor));
    ASSERT_EQ(out.size(), static_cast<size_t>(c.major + c.minor));
    std::vector<size_t> at;
    int nextMajor = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      // The first letter tells the two lists apart, so their prefixes must begin differently.
      if (out[i].title[0] == 'm') {
        at.push_back(i + 1);
      } else {
        EXPECT_EQ(out[i].title, "a" + std::to_string(nextMajor++));  // order kept
      }
    }
    EXPECT_EQ(at, c.minorAt) << c.major << "+" << c.minor;
  }
}

// The share is a third rounded down, raised to one at a limit of 2. A limit of 1 gives the
// catalogue nothing, since its one place cannot be split.
TEST(GameShare, AThirdAndAtLeastOne) {
  struct Case {
    int limit, want;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {5, 1}, {24, 8}, {100, 33}};
  for (const auto& c : cases) EXPECT_EQ(gameShare(c.limit), c.want) << c.limit;
}

TEST(BrowsePaging, CollectionRowShowsEveryItemOnce) {
  browseRig rig;
  rig.archive.setDocs(solrOf("pulp"), docsNamed("pulp", 250));
  std::set<std::string> want;
  for (const auto& d : docsNamed("pulp", 250)) want.insert(d.title);
  const auto env = rig.env();
  // The limits cover uneven and even ends: 250 items at 24 leave 10 for the eleventh page, while 5
  // divides them exactly.
  for (int limit : {24, 7, 100, 5}) {
    int pages = 0;
    expectEachOnce(pageThrough(env, "ia:col:pulp", limit, &pages), want, "limit " + std::to_string(limit));
    // Rounds up. At limit 5 this is 254 / 5 = 50, so `more` must already be false on the full
    // fiftieth page instead of leading to an empty one after it.
    EXPECT_EQ(pages, (250 + limit - 1) / limit) << limit;
  }
}

TEST(BrowsePaging, GameRowShowsEveryArchiveItemAndWorkOnce) {
  browseRig rig;
  const std::string solr = systemQuery(*systemWithID("snes"));
  std::vector<vimmEntry> games;
  std::set<std::string> want;
  for (int i = 0; i < 57; ++i) {
    // Counting from 1000 keeps the numbers at four digits, so text order and numeric order agree
    // and the work at offset 16 is number 1016.
    games.push_back(vimmGame(std::to_string(1000 + i), "Vimm Game " + std::to_string(1000 + i), "snes"));
    want.insert("Vimm Game " + std::to_string(1000 + i));
  }
  rig.setVimm(games);
  rig.archive.setDocs(solr, docsNamed("snes", 230));
  for (const auto& d : docsNamed("snes", 230)) want.insert(d.title);
  const auto env = rig.env();
  // The archive is asked for the page's share beside the catalogue's.
  auto third = browsePage(env, Context::background(), "ia:sys:snes", 24, 3);
  ASSERT_TRUE(third.has_value());
  auto reqs = rig.archive.srv.requests();
  // Looked at before the paging loop below, which adds requests of its own to the same recorder.
  ASSERT_EQ(reqs.size(), 1u);
  const auto q = url::parseQuery(reqs[0].rawQuery);
  // The catalogue's share of 24 is 8, which leaves 16 for the archive. Two earlier pages then mean
  // 2 * 16 = 32 documents and 2 * 8 = 16 works already shown.
  EXPECT_EQ(url::firstValue(q, "rows"), "16");
  EXPECT_EQ(url::firstValue(q, "page"), "3");
  ASSERT_EQ(third->row.items.size(), 24u);
  // Index 2 is the third place, where a 16+8 mix puts its first minor entry.
  EXPECT_EQ(third->row.items[2].title, "Vimm Game 1016");  // catalogue works from offset 16
  EXPECT_EQ(third->row.items[0].title, "snes 32");          // archive documents from offset 32

  for (int limit : {24, 10, 6, 100, 7}) {
    expectEachOnce(pageThrough(env, "ia:sys:snes", limit), want, "limit " + std::to_string(limit));
  }
}

TEST(BrowsePaging, GameRowWithoutCatalogueIsAllArchive) {
  browseRig rig;
  rig.archive.setDocs(systemQuery(*systemWithID("nes")), docsNamed("nes", 50));
  auto got = browsePage(rig.env(), Context::background(), "ia:sys:nes", 24, 1);
  ASSERT_TRUE(got.has_value());
  // With no works to mix in, the archive must fill all 24 places and not just the 16 it gets
  // beside a catalogue.
  EXPECT_EQ(got->row.items.size(), 24u);
  EXPECT_TRUE(got->more);
}

TEST(BrowsePaging, TmdbRowWalksTmdbPagesWithoutSkipping) {
  browseRig rig;
  rig.tmdb.setGenre(35, "Comedy");
  std::vector<std::string> titles;
  std::set<std::string> want;
  for (int i = 0; i < 203; ++i) {
    // A few results have neither title nor name: they are never shown.
    titles.push_back(i % 50 == 7 ? "" : "Comedy " + std::to_string(i));
    // Indexes 7, 57, 107 and 157 are blank, so 199 of the 203 results are wanted. Dropping a blank
    // one must not cost or repeat a neighbour when the next page starts.
    if (!titles.back().empty()) want.insert(titles.back());
  }
  rig.tmdb.setTitles(35, titles);
  const auto env = rig.env("key");
  // TMDB pages its lists by 20, so 20 lines up with its pages, 24 and 100 need several of them,
  // and 5 and 7 take only part of one.
  for (int limit : {24, 7, 100, 20, 5}) {
    expectEachOnce(pageThrough(env, "tmdb:movie:35", limit), want, "limit " + std::to_string(limit));
  }
  auto first = browsePage(env, Context::background(), "tmdb:movie:35", 24, 1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->row.title, "Comedy");
  EXPECT_EQ(first->row.items[0].mediaType, "movie");
  EXPECT_EQ(first->row.items[0].year, 1999);
  EXPECT_EQ(first->row.items[0].poster, "https://img.test/w342/p.jpg");
}

TEST(BrowsePage, StoredUnderTheCanonicalKeyForThreeHours) {
  browseRig rig;
  rig.tmdb.setGenre(35, "Comedy");
  rig.tmdb.setTitles(35, {"A", "B", "C"});
  const auto env = rig.env("key");
  auto a = browsePage(env, Context::background(), "tmdb:movie:35", 24, 1);
  ASSERT_TRUE(a.has_value());
  // Noted instead of fixed as a number, so the test does not depend on how many TMDB calls one
  // load takes.
  const int calls = rig.tmdb.discoverCalls();
  auto b = browsePage(env, Context::background(), "tmdb:movie:0035", 24, 1);
  ASSERT_TRUE(b.has_value());
  // An unchanged count shows that "0035" was answered from the row stored for "35": the key is
  // made canonical before storage is consulted.
  EXPECT_EQ(rig.tmdb.discoverCalls(), calls);
  EXPECT_EQ(b->row.key, "tmdb:movie:35");
  EXPECT_EQ(b->row.items.size(), 3u);
  EXPECT_EQ(rig.cache.rowCount(), 1u);
  // Another limit or page is a page of its own.
  ASSERT_TRUE(browsePage(env, Context::background(), "tmdb:movie:35", 2, 1).has_value());
  EXPECT_EQ(rig.cache.rowCount(), 2u);
}

// A failing TMDB row is a success without entries, unlike a failing archive collection, which is
// an error. Since nothing is stored, the next request can recover at once.
TEST(BrowsePage, FailedTmdbRowIsEmptyAndNotStored) {
  browseRig rig;
  rig.tmdb.setGenre(35, "Comedy");
  rig.tmdb.setTitles(35, {"A", "B"});
  const auto env = rig.env("key");
  rig.tmdb.setStatus(500);
  auto failed = browsePage(env, Context::background(), "tmdb:movie:35", 24, 1);
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->row.items.empty());
  EXPECT_FALSE(failed->more);
  EXPECT_EQ(rig.cache.rowCount(), 0u);
  // The env taken earlier sees this change, so the second load differs from the first only in what
  // TMDB answers.
  rig.tmdb.setStatus(200);
  auto healed = browsePage(env, Context::background(), "tmdb:movie:35", 24, 1);
  ASSERT_TRUE(healed.has_value());
  EXPECT_EQ(healed->row.items.size(), 2u);
}

TEST(BrowsePage, GameRowServesTheCatalogueAloneWhileTheArchiveFails) {
  browseRig rig;
  const std::string solr = systemQuery(*systemWithID("snes"));
  rig.setVimm({vimmGame("1", "Alpha", "snes"), vimmGame("2", "Beta", "snes")});
  rig.archive.setStatus(solr, 503);
  // Set up for the last check of this test; no catalogue work belongs to this system.
  rig.archive.setStatus(systemQuery(*systemWithID("nes")), 503);
  const auto env = rig.env();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto got = browsePage(env, Context::background(), "ia:sys:snes", 24, 1);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->row.items.size(), 2u);
    EXPECT_EQ(got->row.items[0].title, "Alpha");
    EXPECT_EQ(got->row.key, "ia:sys:snes");
    EXPECT_EQ(got->row.title, "Super Nintendo");
  }
  // Must be read before the requests below, which ask the archive too.
  EXPECT_EQ(rig.archive.calls(), 2);  // not stored: each request asks the archive again
  EXPECT_EQ(rig.cache.rowCount(), 0u);

  // Past the catalogue's works a failing archive is the row's failure.
  EXPECT_FALSE(browsePage(env, Context::background(), "ia:sys:snes", 24, 2).has_value());
  // Without any works to fall back on, even the first page fails.
  EXPECT_FALSE(browsePage(env, Context::background(), "ia:sys:nes", 24, 1).has_value());
}

TEST(BrowsePage, UnknownKeysAndFailedCollections) {
  browseRig rig;
  rig.archive.setStatus(solrOf("pulp"), 500);
  const auto env = rig.env();
  auto unknown = browsePage(env, Context::background(), "ia:col:nope", 24, 1);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "unknown row key");
  // A known key whose archive query fails is an error as well, and leaves nothing in the cache.
  EXPECT_FALSE(browsePage(env, Context::background(), "ia:col:pulp", 24, 1).has_value());
  EXPECT_EQ(rig.cache.rowCount(), 0u);
  auto noTmdb = browsePage(env, Context::background(), "tmdb:movie:35", 24, 1);
  EXPECT_FALSE(noTmdb.has_value());
}

TEST(CategoryTotal, CountsAndCatalogueWorks) {
  browseRig rig;
  rig.setVimm({vimmGame("1", "Alpha", "snes"), vimmGame("2", "Beta", "snes")});
  // Game counts are stored under the bare system id, "snes", but collection and genre counts under
  // the full row key.
  rig.cache.putCounts({{"snes", 100}, {"ia:col:pulp", 7}, {"tmdb:movie:35", 900}});
  const auto env = rig.env();
  // 100 counted archive items plus the 2 catalogue works. A category with neither gives 0, not an
  // error.
  EXPECT_EQ(categoryTotal(env, "ia:sys:snes"), 102);
  EXPECT_EQ(categoryTotal(env, "ia:sys:nes"), 0);
  EXPECT_EQ(categoryTotal(env, "ia:col:pulp"), 7);
  EXPECT_EQ(categoryTotal(env, "tmdb:movie:35"), 900);
  EXPECT_EQ(categoryTotal(env, "ia:col:cookbooks"), 0);
}

// `v` keeps its default value when the body is not one whole JSON document, so tests check what
// find returns before using it.
struct answer {
  int status = 0;
  std::string body;
  json::Value v;
};

// Calls the handler directly with a recorder, so no server or socket is involved on this side.
answer ask(const browseEnv& env, const std::string& target) {
  testing::ResponseRecorder rec;
  auto req = testing::makeRequest("GET", target);
  handleRows(env, rec, req);
  answer a{rec.status(), rec.body(), {}};
  if (auto v = json::parseWhole(rec.body())) a.v = *v;
  return a;
}

// An unreadable or out-of-range number falls back to the default and is not clamped: limit=101
// gives 24, not 100, and page=61 gives 1, not 60. The 500 documents keep page 60 at limit 5 within
// the row, as it ends at item 300.
TEST(HandleRows, LimitAndPageReading) {
  browseRig rig;
  rig.archive.setDocs(solrOf("pulp"), docsNamed("pulp", 500));
  const auto env = rig.env();
  struct Case {
    std::string query;
    std::string wantRows, wantPage;
    int64_t page;
  } cases[] = {
      {"", "24", "1", 1},
      {"&limit=0", "24", "1", 1},
      {"&limit=101", "24", "1", 1},
      {"&limit=abc", "24", "1", 1},
      {"&limit=100", "100", "1", 1},
      {"&limit=5&page=60", "5", "60", 60},
      {"&page=61", "24", "1", 1},
      {"&page=0", "24", "1", 1},
      {"&page=-2", "24", "1", 1},
  };
  for (const auto& c : cases) {
    // Makes the first recorded request belong to this case. Several cases come down to limit 24,
    // page 1, so later ones may send none, and the page in the answer is then what is checked.
    rig.archive.srv.clearRequests();
    auto a = ask(env, "/api/rows?path=books/pulp" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << " " << a.body;
    const auto reqs = rig.archive.srv.requests();
    if (!reqs.empty()) {  // a cached page asks nothing
      const auto q = url::parseQuery(reqs[0].rawQuery);
      EXPECT_EQ(url::firstValue(q, "rows"), c.wantRows) << c.query;
      EXPECT_EQ(url::firstValue(q, "page"), c.wantPage) << c.query;
    }
    ASSERT_NE(a.v.find("page"), nullptr);
    EXPECT_EQ(a.v.find("page")->numberText(), std::to_string(c.page)) << c.query;
  }
}

TEST(HandleRows, PathAnswerShapeAndErrors) {
  browseRig rig;
  rig.archive.setDocs(solrOf("pulp"), docsNamed("pulp", 3));
  rig.archive.setStatus(solrOf("cookbooks"), 500);
  // The answer's total comes from this stored count, while `more` is true because a limit of 2
  // leaves one of the three documents.
  rig.cache.putCounts({{"ia:col:pulp", 3}});
  const auto env = rig.env();

  auto ok = ask(env, "/api/rows?path=books/pulp&limit=2");
  ASSERT_EQ(ok.status, 200);
  // rfind with position 0 matches only at the start of the body. The text is compared as is, so
  // the order of the fields counts too.
  EXPECT_EQ(ok.body.rfind(R"({"more":true,"page":1,"path":"books/pulp","row":{"title":"Pulp magazines",)"
                          R"("key":"ia:col:pulp","items":[)",
                          0),
            0u)
      << ok.body;
  EXPECT_NE(ok.body.find(R"(]},"total":3})"), std::string::npos) << ok.body;

  auto empty = ask(env, "/api/rows?path=books/magazines");
  ASSERT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find(R"("items":[])"), std::string::npos) << empty.body;  // kept, without entries

  // The statuses separate whose problem it is: 400 for a request naming neither path nor key, 404
  // for a path that leads to no row, 502 for a known row whose source failed.
  struct Case {
    std::string target;
    int status;
    std::string error;
  } cases[] = {
      {"/api/rows?path=books/pulp/extra", 404, "no such category"},
      {"/api/rows?path=games/nope", 404, "no such category"},
      {"/api/rows?path=books/cookbooks", 502, "could not load that category"},
      {"/api/rows", 400, "missing path or key"},
      {"/api/rows?limit=5", 400, "missing path or key"},
  };
  for (const auto& c : cases) {
    auto a = ask(env, c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    ASSERT_NE(a.v.find("error"), nullptr) << c.target << " " << a.body;
    EXPECT_EQ(a.v.find("error")->str(), c.error) << c.target;
  }
}

TEST(HandleRows, KeysLoadFirstPagesOfAtMostEight) {
  browseRig rig;
  const std::vector<std::string> slugs = {"pulp", "magazines", "scifi-books", "cookbooks", "childrens",
                                          "manuals", "biodiversity", "classics", "four-favorites"};
  for (const auto& s : slugs) rig.archive.setDocs(solrOf(s), docsNamed(s, 30));
  rig.archive.setDocs(solrOf("manuals"), {});           // no entries: left out
  rig.archive.setStatus(solrOf("cookbooks"), 500);      // fails: left out
  const auto env = rig.env();
  // The unknown key goes first to show that it uses up one of the eight places. It and the first
  // seven slugs, up to "biodiversity", are taken; "classics" is the ninth key. The page is given
  // to show that it has no effect on rows asked for by key.
  std::string target = "/api/rows?limit=3&page=4&key=ia:col:nope";
  for (const auto& s : slugs) target += "&key=ia:col:" + s;
  auto a = ask(env, target);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_NE(a.v.find("rows"), nullptr);
  std::vector<std::string> keys;
  for (const auto& row : a.v.find("rows")->items()) {
    keys.push_back(row.find("key")->str());
    // The limit, unlike the page, does apply to each row.
    EXPECT_EQ(row.find("items")->items().size(), 3u);
  }
  // Keys past the eighth are never loaded; rows keep the request's order.
  EXPECT_EQ(keys, (std::vector<std::string>{"ia:col:pulp", "ia:col:magazines", "ia:col:scifi-books",
                                            "ia:col:childrens", "ia:col:biodiversity"}));
  for (const auto& r : rig.archive.srv.requests()) {
    const auto q = url::parseQuery(r.rawQuery);
    // Page 1 is asked for despite page=4 in the target.
    EXPECT_EQ(url::firstValue(q, "page"), "1");
    EXPECT_NE(url::firstValue(q, "q"), solrOf("classics"));
  }

  // With keys given but none usable, the answer is still 200 with an empty list, whereas an
  // unknown path is a 404.
  auto none = ask(env, "/api/rows?key=ia:col:nope");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"rows\":[]}\n");
}

}  // namespace
}  // namespace tq::search
