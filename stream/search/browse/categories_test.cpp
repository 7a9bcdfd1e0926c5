/*
 * Pins down how the browse categories are built, counted and served, with fakes in place of the
 * archive, TMDB and the catalogue. Tests that need those services set up a browseRig, load it with
 * genres, counts or failures, and take a browseEnv from it. Data then runs one way: countJobs
 * lists what to count, refreshCounts stores the results in the rig's cache, allCounts adds the
 * catalogue's works, and categoryTree turns the counts into domains, groups and categories.
 * Passing a key to rig.env() turns TMDB on; without one the genre groups and genre jobs are
 * absent.
 */
#include "search/browse/categories.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/json/value.h"
#include "platform/testing/eventually.h"
#include "platform/testing/recorder.h"
#include "platform/testing/thread_starts.h"
#include "search/browse/browse_test_fakes.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;
using testfakes::browseRig;
using testfakes::vimmGame;

// The result points into the tree, so the tree must outlive it. A missing domain gives null, which
// groupOf accepts, so lookups can be chained without a check between them.
const browseDomain* domainOf(const std::vector<browseDomain>& tree, std::string_view key) {
  for (const auto& d : tree) {
    if (d.key == key) return &d;
  }
  return nullptr;
}

const browseGroup* groupOf(const browseDomain* d, std::string_view key) {
  if (!d) return nullptr;
  for (const auto& g : d->groups) {
    if (g.key == key) return &g;
  }
  return nullptr;
}

// Copies the keys in listed order. A null group gives an empty list, so a missing group shows up
// as a failed comparison instead of a crash.
std::vector<std::string> keysOf(const browseGroup* g) {
  std::vector<std::string> out;
  if (g) {
    for (const auto& c : g->categories) out.push_back(c.key);
  }
  return out;
}

// Sums over the groups of one domain; a domain that is not in the tree counts as 0.
size_t categoriesIn(const std::vector<browseDomain>& tree, std::string_view domain) {
  size_t n = 0;
  if (const auto* d = domainOf(tree, domain)) {
    for (const auto& g : d->groups) n += g.categories.size();
  }
  return n;
}

// Each run of other characters becomes one hyphen, and none is left at either end: in "Café Noir"
// the accented letter and the blank together give the single hyphen of "caf-noir". Input without
// letters or digits gives an empty slug.
TEST(Slugify, LowerLettersDigitsAndSingleHyphens) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Action & Adventure", "action-adventure"},
      {"Sci-Fi & Fantasy", "sci-fi-fantasy"},
      {"  TV Movie  ", "tv-movie"},
      {"Café Noir", "caf-noir"},
      {"War & Politics!!", "war-politics"},
      {"1980s", "1980s"},
      {"&&&", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.in), c.want) << c.in;
}

TEST(IaCollections, TableSlugsAndQueries) {
  const auto& table = iaCollections();
  ASSERT_EQ(table.size(), 23u);
  std::set<std::string_view> slugs;
  std::map<std::string_view, int> perDomain;
  for (const auto& c : table) {
    // insert reports false for a slug already seen. Slugs must be unique across domains, because
    // the lookup takes the slug alone.
    EXPECT_TRUE(slugs.insert(c.Slug).second) << c.Slug;
    EXPECT_EQ(slugify(c.Slug), c.Slug) << "a slug is its own slug";
    // Compares addresses: the lookup has to return the table's own entry, not an equal one.
    EXPECT_EQ(iaCollectionBySlug(c.Slug), &c);
    EXPECT_FALSE(groupTitle(c.Group).empty()) << c.Group;
    ++perDomain[c.Domain];
  }
  // The per-domain numbers add up to the 23 entries checked above, so a collection moved to
  // another domain fails here even when the table keeps its size.
  EXPECT_EQ(perDomain, (std::map<std::string_view, int>{{"books", 8}, {"comics", 4}, {"movies", 5}, {"music", 5}, {"tv", 1}}));
  EXPECT_EQ(iaCollectionQuery(*iaCollectionBySlug("etree")), "collection:(etree) AND mediatype:(etree)");
  EXPECT_EQ(iaCollectionBySlug("nope"), nullptr);
}

// An empty count map means that nothing is known yet, which must not be read as zero: the whole
// table is listed, in the fixed domain order.
TEST(CategoryTree, EmptyCountsListEverythingWithoutCounts) {
  browseRig rig;
  const auto env = rig.env();
  const auto tree = categoryTree(env, {});
  std::vector<std::string> domains;
  for (const auto& d : tree) domains.push_back(d.key);
  EXPECT_EQ(domains, (std::vector<std::string>{"games", "movies", "tv", "books", "comics", "music"}));
  EXPECT_EQ(categoriesIn(tree, "games"), gameSystems().size());
  EXPECT_EQ(categoriesIn(tree, "books"), 8u);
  // Without TMDB the film and television domains hold only their archive group.
  const auto* movies = domainOf(tree, "movies");
  // Stops the test before groups[0] is read from an empty list.
  ASSERT_EQ(movies->groups.size(), 1u);
  EXPECT_EQ(movies->groups[0].key, "archive");
  EXPECT_EQ(movies->groups[0].title, "From the Internet Archive");
  for (const auto& d : tree) {
    for (const auto& g : d.groups) {
      for (const auto& c : g.categories) EXPECT_EQ(c.count, 0) << c.key;
    }
  }

  const auto* nintendo = groupOf(domainOf(tree, "games"), "nintendo");
  ASSERT_NE(nintendo, nullptr);
  const browseCategory* nes = nullptr;
  for (const auto& c : nintendo->categories) {
    if (c.key == "ia:sys:nes") nes = &c;
  }
  ASSERT_NE(nes, nullptr);
  EXPECT_EQ(nes->path, "games/nes");
  EXPECT_EQ(nes->title, "Nintendo Entertainment System");
  EXPECT_EQ(nes->badge, "NES");
  EXPECT_EQ(nes->find, "nes famicom fc nintendo entertainment system");
  EXPECT_TRUE(nes->plays);
  // Fixes the member order and what is left out: a count of 0 is not written, and the collection
  // further down also goes without badge, find and plays.
  json::JsonWriter w;
  w.value(*nes);
  EXPECT_EQ(w.str(),
            R"({"key":"ia:sys:nes","path":"games/nes","title":"Nintendo Entertainment System","badge":"NES",)"
            R"("find":"nes famicom fc nintendo entertainment system","plays":true})");
  const auto* books = groupOf(domainOf(tree, "books"), "books");
  json::JsonWriter bw;
  bw.value(books->categories[0]);
  EXPECT_EQ(bw.str(), R"({"key":"ia:col:classics","path":"books/classics","title":"Public domain classics"})");
}

TEST(CategoryTree, KnownZeroHidesUnknownStaysAndCountsOrder) {
  browseRig rig;
  const auto env = rig.env();
  // Systems are counted under their bare id ("snes") although their category key is "ia:sys:snes";
  // collections use the same key in both places. The five film entries at 0 cover the whole film
  // table, which is what makes that domain disappear.
  const systemCounts counts = {
      {"ia:col:pulp", 50},      {"ia:col:magazines", 0},  {"ia:col:scifi-books", 50},
      {"ia:col:cookbooks", 90}, {"ia:col:feature-films", 0}, {"ia:col:silent", 0},
      {"ia:col:scifi-horror", 0}, {"ia:col:cartoons", 0}, {"ia:col:prelinger", 0},
      {"snes", 7},              {"nes", 0},
  };
  const auto tree = categoryTree(env, counts);
  // Highest first, equal counts in table order; uncounted collections say
  // nothing about their size, so they stay, without a count, after them.
  EXPECT_EQ(keysOf(groupOf(domainOf(tree, "books"), "books")),
            (std::vector<std::string>{"ia:col:cookbooks", "ia:col:pulp", "ia:col:scifi-books", "ia:col:classics",
                                      "ia:col:childrens", "ia:col:manuals", "ia:col:biodiversity"}));
  // Every film collection counted 0 and no TMDB: the domain is gone.
  EXPECT_EQ(domainOf(tree, "movies"), nullptr);
  const auto nintendo = keysOf(groupOf(domainOf(tree, "games"), "nintendo"));
  // front() on an empty list is undefined, so the test has to end here if the group is missing.
  ASSERT_FALSE(nintendo.empty());
  EXPECT_EQ(nintendo.front(), "ia:sys:snes");
  EXPECT_EQ(std::count(nintendo.begin(), nintendo.end(), "ia:sys:nes"), 0);
  EXPECT_EQ(groupOf(domainOf(tree, "games"), "nintendo")->categories.front().count, 7);
}

// The fake offers its genres for film and television alike, so the name clash can be seen from
// both sides: genre 16 gives way under movies, where a collection has the slug "cartoons", and
// stays under tv, where none does.
TEST(CategoryTree, GenresOfTmdbInIdOrderUnlessACollectionHasTheName) {
  browseRig rig;
  rig.tmdb.setGenre(35, "Comedy");
  rig.tmdb.setGenre(16, "Cartoons");  // the film collection "cartoons" owns movies/cartoons
  rig.tmdb.setGenre(10765, "Sci-Fi & Fantasy");
  const auto env = rig.env("key");
  // Only the film comedy genre has a count. The other genres are unknown rather than zero, so they
  // stay listed.
  const auto tree = categoryTree(env, {{"tmdb:movie:35", 1200}});
  const auto* movieGenres = groupOf(domainOf(tree, "movies"), "genre");
  ASSERT_NE(movieGenres, nullptr);
  EXPECT_EQ(movieGenres->title, "Genres");
  EXPECT_EQ(keysOf(movieGenres), (std::vector<std::string>{"tmdb:movie:35", "tmdb:movie:10765"}));
  EXPECT_EQ(movieGenres->categories[0].path, "movies/comedy");
  EXPECT_EQ(movieGenres->categories[0].count, 1200);
  EXPECT_EQ(movieGenres->categories[1].path, "movies/sci-fi-fantasy");
  EXPECT_EQ(keysOf(groupOf(domainOf(tree, "tv"), "genre")),
            (std::vector<std::string>{"tmdb:tv:16", "tmdb:tv:35", "tmdb:tv:10765"}));
  EXPECT_EQ(domainOf(tree, "movies")->groups[1].key, "archive");
}

// The two nes works raise the stored 10 to 12, and snes, which has no stored count, starts from
// its single work. Collection counts pass through unchanged.
TEST(AllCounts, CatalogueWorksAddToSystemCounts) {
  browseRig rig;
  rig.setVimm({vimmGame("1", "Alpha", "nes"), vimmGame("2", "Beta", "nes"), vimmGame("3", "Gamma", "snes")});
  rig.cache.putCounts({{"nes", 10}, {"ia:col:pulp", 4}});
  EXPECT_EQ(allCounts(rig.env()), (systemCounts{{"ia:col:pulp", 4}, {"nes", 12}, {"snes", 1}}));
}

TEST(HandleCategories, OneMemberDomains) {
  browseRig rig;
  rig.setVimm({vimmGame("1", "Alpha", "nes")});
  rig.cache.putCounts({{"ia:col:pulp", 3}});
  const auto env = rig.env();
  // The method and unknown query parameters make no difference to the answer.
  for (const char* method : {"GET", "POST"}) {
    testing::ResponseRecorder rec;
    auto req = testing::makeRequest(method, "/api/categories?ignored=1");
    handleCategories(env, rec, req);
    EXPECT_EQ(rec.status(), 200);
    auto v = json::parseWhole(rec.body());
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(v->isObject());
    ASSERT_EQ(v->members().size(), 1u);
    EXPECT_EQ(v->members()[0].key, "domains");
    // No archive count is stored for nes, so the category is listed with its catalogue work alone.
    EXPECT_NE(rec.body().find(R"("key":"ia:sys:nes","path":"games/nes")"), std::string::npos);
    EXPECT_NE(rec.body().find(R"("key":"ia:col:pulp","path":"books/pulp","title":"Pulp magazines","count":3})"),
              std::string::npos);
  }
}

// Returns copies, so it can be called on a temporary tree, as the test below does.
std::vector<std::string> groupKeys(const std::vector<browseDomain>& tree, std::string_view domain) {
  std::vector<std::string> out;
  if (const auto* d = domainOf(tree, domain)) {
    for (const auto& g : d->groups) out.push_back(g.key);
  }
  return out;
}

TEST(HandleCategories, AnswersFromMemoryWhileTmdbHangs) {
  browseRig rig;
  rig.tmdb.setGenre(35, "Comedy");
  // The hold must be in place before the client exists, because the client starts loading genres
  // by itself.
  rig.tmdb.holdGenres();
  tmdbOptions o;
  o.apiKey = "k3y";
  o.base = rig.tmdb.base();
  o.timeout = 60s;  // longer than the hold: only the client's own design keeps the answer quick
  auto client = newTMDB(o);
  // Waits up to 1000 times 10 ms for the client's first genre request, so that what follows runs
  // while the load is known to be hanging.
  for (int i = 0; i < 1000 && rig.tmdb.srv.requestCount("/3/genre/movie/list") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(rig.tmdb.srv.requestCount("/3/genre/movie/list"), 1u);
  browseEnv env = rig.env();
  // env holds a plain pointer; client keeps ownership and must outlive the calls made through env.
  env.tmdb = client.get();

  auto categories = [&] {
    testing::ResponseRecorder rec;
    auto req = testing::makeRequest("GET", "/api/categories");
    handleCategories(env, rec, req);
    EXPECT_EQ(rec.status(), 200);
    return rec.body();
  };
  // Nothing loaded yet: the film and television domains hold only their
  // archive collections, answered without waiting for TMDB.
  const std::string during = categories();
  EXPECT_EQ(during.find("tmdb:"), std::string::npos) << during;
  EXPECT_EQ(groupKeys(categoryTree(env, {}), "movies"), (std::vector<std::string>{"archive"}));
  EXPECT_EQ(groupKeys(categoryTree(env, {}), "tv"), (std::vector<std::string>{"archive"}));
  // The TV list has not been asked for because the film list, which comes first, is still held.
  EXPECT_EQ(rig.tmdb.srv.requestCount("/3/genre/tv/list"), 0u) << "one load at a time, in film-then-TV order";

  rig.tmdb.releaseGenres();
  // The load finishes in the background, so the test polls until genre ids appear before asking
  // again.
  for (int i = 0; i < 1000 && client->genreIDs().empty(); ++i) std::this_thread::sleep_for(10ms);
  const std::string after = categories();
  EXPECT_NE(after.find(R"({"key":"tmdb:movie:35","path":"movies/comedy","title":"Comedy"})"), std::string::npos) << after;
  EXPECT_NE(after.find(R"({"key":"tmdb:tv:35","path":"tv/comedy","title":"Comedy"})"), std::string::npos) << after;
}

// The order of the jobs is part of the contract: systems in table order, then collections, then
// film genres, then TV genres.
TEST(CountJobs, SystemsCollectionsThenGenresPerKind) {
  browseRig rig;
  {
    const auto jobs = countJobs(rig.env());
    ASSERT_EQ(jobs.size(), gameSystems().size() + iaCollections().size());
    EXPECT_EQ(jobs[0].key, "nes");
    EXPECT_EQ(jobs[0].archiveQuery, systemQuery(gameSystems()[0]));
    EXPECT_EQ(jobs[gameSystems().size()].key, "ia:col:classics");
    EXPECT_EQ(jobs[gameSystems().size()].archiveQuery, "collection:(gutenberg) AND mediatype:(texts)");
  }
  rig.tmdb.setGenre(35, "Comedy");
  rig.tmdb.setGenre(18, "Drama");
  const auto jobs = countJobs(rig.env("key"));
  // Two genres counted for two kinds add four jobs at the end. Within a kind they run by id, so 18
  // comes before 35 although it was set later.
  ASSERT_EQ(jobs.size(), gameSystems().size() + iaCollections().size() + 4);
  const size_t at = jobs.size() - 4;
  EXPECT_EQ(jobs[at].key, "tmdb:movie:18");
  // The vote floor of 200 is the one the rows use, so a genre's count and its row cover the same
  // titles.
  EXPECT_EQ(jobs[at].tmdbPath, "/discover/movie?with_genres=18&vote_count.gte=200");
  EXPECT_EQ(jobs[at + 1].key, "tmdb:movie:35");
  EXPECT_EQ(jobs[at + 2].key, "tmdb:tv:18");
  EXPECT_EQ(jobs[at + 3].tmdbPath, "/discover/tv?with_genres=35&vote_count.gte=200");
}

TEST(RefreshCounts, SuccessesMergeFailuresKeepTheLastCount) {
  browseRig rig;
  rig.tmdb.setGenre(35, "Comedy");
  // 321 titles are more than one TMDB page of 20 holds, so the expected count can only come from
  // the reported total, not from the length of a page.
  rig.tmdb.setTitles(35, std::vector<std::string>(321, "t"));
  const auto env = rig.env("key");
  const iaCollection& pulp = *iaCollectionBySlug("pulp");
  const iaCollection& cook = *iaCollectionBySlug("cookbooks");
  const iaCollection& mags = *iaCollectionBySlug("magazines");
  rig.archive.setCount(iaCollectionQuery(pulp), 40);
  rig.archive.setCount(iaCollectionQuery(cook), 0);
  rig.archive.setStatus(iaCollectionQuery(mags), 500);
  // Earlier counts for one collection that will fail and one that will now count 0: the first must
  // survive, the second must be overwritten.
  rig.cache.putCounts({{"ia:col:magazines", 77}, {"ia:col:cookbooks", 5}});

  const size_t counted = refreshCounts(env, Context::background());
  const size_t jobs = countJobs(env).size();
  // Only magazines fails. An answer of 0 is a success, so cookbooks and the unset queries are
  // included in the number.
  EXPECT_EQ(counted, jobs - 1);
  const auto counts = rig.cache.allCounts();
  EXPECT_EQ(counts.at("ia:col:pulp"), 40);
  EXPECT_EQ(counts.at("ia:col:cookbooks"), 0);
  EXPECT_EQ(counts.at("ia:col:magazines"), 77);  // failed: the last count stands
  EXPECT_EQ(counts.at("tmdb:movie:35"), 321);
  EXPECT_EQ(counts.at("tmdb:tv:35"), 321);
  EXPECT_EQ(counts.at("nes"), 0);
  // The refreshed tree: counted 0 is hidden, the failed count still listed.
  const auto tree = categoryTree(env, allCounts(env));
  const auto books = keysOf(groupOf(domainOf(tree, "books"), "books"));
  // The other six book collections were counted 0 and are hidden. The kept 77 sorts ahead of the
  // fresh 40.
  EXPECT_EQ(books, (std::vector<std::string>{"ia:col:magazines", "ia:col:pulp"}));
  // The count requests ask for no documents.
  bool sawCount = false;
  // The recorded query is still percent-encoded, so the search text spells the colon and the
  // parentheses as %3A, %28 and %29.
  for (const auto& r : rig.archive.srv.requests()) {
    if (r.rawQuery.find("q=collection%3A%28pulpmagazinearchive%29") != std::string::npos) {
      EXPECT_NE(r.rawQuery.find("rows=0"), std::string::npos);
      EXPECT_NE(r.rawQuery.find("output=json"), std::string::npos);
      EXPECT_EQ(r.header.get("User-Agent"), "browse-test/1.0");
      sawCount = true;
    }
  }
  EXPECT_TRUE(sawCount);
}

// With every archive request failing, the pass reports 0 and leaves the stored map as it was,
// without adding zeros for the failed jobs.
TEST(RefreshCounts, NothingCountedChangesNothing) {
  browseRig rig;
  rig.archive.setDefaultStatus(503);
  rig.cache.putCounts({{"nes", 4}});
  EXPECT_EQ(refreshCounts(rig.env(), Context::background()), 0u);
  EXPECT_EQ(rig.cache.allCounts(), (systemCounts{{"nes", 4}}));
}

// A missing configuration and a failed request both come back as errors, so neither can be
// mistaken for a count of 0.
TEST(TmdbCount, NotConfiguredAndFailures) {
  browseRig rig;
  auto off = tmdbCount(rig.env(), Context::background(), "/discover/movie?with_genres=1");
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().text(), "tmdb not configured");
  rig.tmdb.setStatus(500);
  EXPECT_FALSE(tmdbCount(rig.env("key"), Context::background(), "/discover/movie?with_genres=1").has_value());
}

TEST(RefreshCounts, AtMostSixCountsAtOnce) {
  browseRig rig;
  const auto env = rig.env();
  const size_t jobs = countJobs(env).size();
  rig.archive.holdUntil(kCountGate, static_cast<int>(jobs));
  EXPECT_EQ(refreshCounts(env, Context::background()), jobs);
  // Equality checks both sides: the limit is never exceeded, and the pass really uses it instead
  // of counting one by one.
  EXPECT_EQ(rig.archive.maxInFlight(), kCountGate);
}

TEST(RefreshCounts, ThePassDeadlineEndsRunningAndWaitingCounts) {
  browseRig rig;
  rig.cache.putCounts({{"nes", 4}});
  rig.archive.block();
  // The deadline ends the pass once every place is taken, however long the
  // counts took to get there.
  auto pass = Context::withCancel(Context::background());
  // Starts at a value the pass cannot be expected to return, so the 0 checked later must have been
  // written by refreshCounts.
  size_t counted = 99;
  std::thread run([&] { counted = refreshCounts(rig.env(), pass); });
  // The outcome is kept and asserted only after the join: a failed ASSERT returns from the test,
  // and destroying a thread that is still joinable terminates the process.
  const bool full = tq::testing::eventually([&] { return rig.archive.calls() == kCountGate; });
  pass->expire();
  // The archive is still blocked here, so the join returns only if expiry ends both the running
  // and the waiting counts.
  run.join();
  rig.archive.release();
  ASSERT_TRUE(full) << rig.archive.calls() << " counts asked";
  EXPECT_EQ(counted, 0u);
  // Only the counts holding a place asked; the others gave up waiting.
  EXPECT_EQ(rig.archive.calls(), kCountGate);
  EXPECT_EQ(rig.cache.allCounts(), (systemCounts{{"nes", 4}}));
}

TEST(RefreshCounts, ACountWhoseThreadCannotStartFailsAloneAndThePassGoesOn) {
  browseRig rig;
  const auto env = rig.env();
  const std::vector<countJob> jobs = countJobs(env);
  // The refusals below are counted as jobs.size() - 5, which needs more than five jobs to mean
  // anything.
  ASSERT_GT(jobs.size(), 5u);
  size_t counted = 0;
  {
    // Lets five threads start and refuses the rest until the scope ends, so the second pass runs
    // without the limit.
    tq::testing::RefuseThreadStarts refuse(5);
    counted = refreshCounts(env, Context::background());
    EXPECT_EQ(refuse.refused(), jobs.size() - 5);
  }
  EXPECT_EQ(counted, 5u);
  systemCounts want;
  // The fake archive answers 0 for queries that were not set, so the five jobs that ran, the first
  // in job order, are stored as 0 and the refused ones are absent.
  for (size_t i = 0; i < 5; ++i) want[jobs[i].key] = 0;
  EXPECT_EQ(rig.cache.allCounts(), want);
  // The next pass, with threads to spare, counts everything.
  EXPECT_EQ(refreshCounts(env, Context::background()), jobs.size());
}

TEST(CountLoop, FirstPassAtOnceAndStopsWithItsContext) {
  browseRig rig;
  rig.archive.setCount(iaCollectionQuery(*iaCollectionBySlug("pulp")), 12);
  const auto env = rig.env();
  auto stop = Context::withCancel(Context::background());
  // The durations are far longer than the test, so a count seen soon means that the first pass did
  // not wait, and a prompt join means that cancelling interrupts the loop's wait.
  std::thread loop([&] { countLoop(env, stop, 20min, 12h); });
  // A limit on the polling, so a loop that never stores anything fails the test instead of hanging
  // it.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (rig.cache.allCounts().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  stop->cancel();
  loop.join();
  EXPECT_EQ(rig.cache.allCounts().at("ia:col:pulp"), 12);
  // TMDB is off in this env, so each job is exactly one archive call and the totals can be
  // compared directly.
  EXPECT_EQ(rig.archive.calls(), static_cast<int>(countJobs(env).size()));  // one pass only
}

}  // namespace
}  // namespace tq::search
