/*
 * Runs the TMDB client against a local HTTP server and checks both what it returns and how many
 * requests it made to get there. FakeTmdb serves the search and genre routes, with replies, delays
 * and holds that a test changes between calls; its request counts show whether an answer came from
 * memory or from a new call. Time-dependent rules, such as the genre retry, the pause after a 429
 * and the call rate, run on a FakeClock that the test advances. Tests with threads first wait for
 * a counted state, then act, so that they do not depend on scheduling.
 */
#include "search/metadata/tmdb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/oneshot.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/hold_gate.h"

namespace tq::search {
namespace {

using tq::testing::FakeServer;
using namespace std::chrono_literals;

// The expected query strings below spell this value out, so a change here has to be made there
// too.
constexpr const char* kKey = "k3y";

// A TMDB stand-in. Declare what its handlers read before it.
struct FakeTmdb {
  // Guards the reply settings that the handlers copy out: searchStatus, searchBody, searchDelay,
  // retryAfter and movieGenreStatus. Tests set some of them without it, but only before the first
  // request is sent.
  std::mutex mu;
  int searchStatus = 200;
  std::string searchBody = R"({"results":[]})";
  int movieGenreStatus = 200;
  // Holds the genre lists; a caller that goes away while held is counted in
  // `abandoned`.
  tq::testing::HoldGate genres;
  std::atomic<int> abandoned{0};
  // Searches now inside a handler; maxInFlight keeps the highest value this has reached.
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  std::chrono::milliseconds searchDelay{0};
  std::string retryAfter;  // sent with every search answer when set
  // Holds the searches while held.
  tq::testing::HoldGate searchHold;
  FakeServer srv;  // last: stops before the members above go

  FakeTmdb() {
    for (const char* kind : {"movie", "tv"}) {
      srv.handle(std::string("/3/search/") + kind, [this](http::ResponseWriter& w, http::Request& r) {
        const int now = ++inFlight;
        // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends
        // either when this count is stored or when another handler has stored one at least as
        // high: with now = 3 and a stored 4, nothing is written.
        for (int seen = maxInFlight.load(); now > seen && !maxInFlight.compare_exchange_weak(seen, now);) {
        }
        std::string body, retry;
        int status;
        std::chrono::milliseconds delay;
        {
          // The settings are copied and the lock dropped before the delay and the hold. Sleeping
          // under it would let searches through one at a time, which would spoil the concurrency
          // counts, and would block a test that calls set() meanwhile.
          std::lock_guard<std::mutex> lock(mu);
          body = searchBody;
          status = searchStatus;
          delay = searchDelay;
          retry = retryAfter;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        // The result is ignored: released or given up by its caller, the search goes on to the
        // lines below, so inFlight is lowered again either way.
        searchHold.wait(*r.ctx);
        // Lowered before the reply is written. A client that has its answer may start the next
        // call at once, and counting the finished one still would push maxInFlight above the
        // number of calls the client really had open.
        --inFlight;
        if (!retry.empty()) w.header().set("Retry-After", retry);
        w.header().set("Content-Type", "application/json");
        w.writeHeader(status);
        (void)w.write(body);
      });
    }
    srv.handle("/3/genre/movie/list", [this](http::ResponseWriter& w, http::Request& r) {
      // The hold comes before the status is read, so a test may change movieGenreStatus while the
      // request is held and the new value is the one served.
      if (!waitWhileHeld(r)) return;
      int status;
      {
        std::lock_guard<std::mutex> lock(mu);
        status = movieGenreStatus;
      }
      w.writeHeader(status);
      (void)w.write(status == 200 ? R"({"genres":[{"id":28,"name":"Action"},{"id":16,"name":"Animation"}]})"
                                  : R"({"status_message":"try later"})");
    });
    srv.handle("/3/genre/tv/list", [this](http::ResponseWriter& w, http::Request& r) {
      if (!waitWhileHeld(r)) return;
      (void)w.write(R"({"genres":[{"id":16,"name":"Animated"},{"id":10765,"name":"Sci-Fi & Fantasy"}]})");
    });
  }

  void hold() { genres.hold(); }
  void release() { genres.release(); }
  // False when the caller went away while the request was held.
  bool waitWhileHeld(http::Request& r) {
    // The wait ends with true on release and false when the request's context ended first, which
    // is how a dropped connection reaches `abandoned`.
    if (genres.wait(*r.ctx)) return true;
    ++abandoned;
    return false;
  }

  // Changes status and body under one lock, so a search never pairs the new status with the old
  // body.
  void set(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu);
    searchStatus = status;
    searchBody = std::move(body);
  }

  tmdbOptions options(const tq::Clock* clock = nullptr) {
    tmdbOptions o;
    o.apiKey = kKey;
    // The "/3" matches the prefix under which the handlers are registered; the paths given to
    // list() are appended after it.
    o.base = srv.url() + "/3";
    o.imageBase = "http://img.test/t/p/";
    o.clock = clock;
    // Room for every test that is not about the gate.
    o.limits.inFlight = 64;
    o.limits.perSecond = 1'000'000;
    o.limits.burst = 1'000'000;
    return o;
  }
  // The gate's own limits, timed by `clock`; callers never wait.
  tmdbOptions gated(tq::FakeClock& clock, size_t inFlight, size_t perSecond, size_t burst) {
    tmdbOptions o = options();
    // Replaces the wide limits of options() as a whole, so fields not named here, such as maxPause
    // and pauseWithoutRetryAfter, keep the defaults of tmdbLimits. Only the gate is timed by the
    // fake clock; o.clock stays null.
    o.limits = tmdbLimits{.inFlight = inFlight, .perSecond = perSecond, .burst = burst, .maxWait = 0s};
    o.limits.clock = &clock;
    return o;
  }

  // Counts both kinds of search, so a lookup sent to the wrong route still shows up in the total.
  size_t searches() { return srv.requestCount("/3/search/movie") + srv.requestCount("/3/search/tv"); }
  // REQUIRES: at least one request has arrived. It reads the latest request of any route, not only
  // of the searches.
  std::string lastQuery() { return srv.requests().back().rawQuery; }
};

// The first result shares "dune" with the query "Dune Part" but lacks "part", so taking the first
// hit blindly would give id 1. The null poster and the unknown genre 878 check that gaps in a good
// hit are passed over.
const char* kDuneReply = R"({"results":[
  {"id":1,"title":"Dune Drifters","overview":"wrong","poster_path":"/x.jpg"},
  {"id":438631,"title":"Dune: Part One","overview":"Paul goes to Arrakis.","poster_path":null,
   "backdrop_path":"/back.jpg","vote_average":7.8,"release_date":"2021-09-15","genre_ids":[878,16,28]}]})";

TEST(TmdbMatch, NormaliseAndWords) {
  // Each punctuation mark becomes a space of its own and runs are not collapsed: the colon and the
  // space after it give the two spaces after "dune".
  EXPECT_EQ(normaliseForMatch("Dune: Part-One 2021"), "dune  part one 2021");
  // All five words have two letters or fewer, so none is left to match on.
  EXPECT_EQ(significantWords("It & Me: an Up"), std::vector<std::string>{});
  // Letters outside ASCII split words; "Am" is too short to count.
  EXPECT_EQ(significantWords("Amélie Poulain"), (std::vector<std::string>{"lie", "poulain"}));
  EXPECT_TRUE(titleConfident("Le Fabuleux Destin d'Amélie Poulain", significantWords("Amélie Poulain")));
  // "Amelie" contains "lie" but not "poulain": one matching word out of two is not enough.
  EXPECT_FALSE(titleConfident("Amelie", significantWords("Amélie Poulain")));
  // With no words to look for there is nothing to fail on, yet the answer must be no; otherwise a
  // query of short words would accept every title.
  EXPECT_FALSE(titleConfident("", {}));
  EXPECT_TRUE(titleConfident("Redundancy", {"dun"}));  // substring of a longer word
}

TEST(TmdbLookup, ChoosesFirstConfidentHitAndFillsArtwork) {
  FakeTmdb t;
  t.set(200, kDuneReply);
  tmdbClient c(t.options());
  // Loaded before the lookup so that the genre ids of the hit can be turned into names.
  c.loadGenres();
  artwork a = c.lookup(tq::Context::background(), "Dune Part", 2021, false);
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.tmdbId, 438631);
  EXPECT_EQ(a.overview, "Paul goes to Arrakis.");
  EXPECT_DOUBLE_EQ(a.rating, 7.8);
  EXPECT_EQ(a.poster, "");  // poster_path null
  EXPECT_EQ(a.backdrop, "http://img.test/t/p/w1280/back.jpg");
  EXPECT_EQ(a.released, "2021-09-15");
  EXPECT_EQ(a.mediaType, "movie");
  // 878 is unknown; 16 is named by the television list, loaded last.
  EXPECT_EQ(a.genres, (std::vector<std::string>{"Animated", "Action"}));
  // The title goes out as the caller wrote it, with the space encoded as a plus; lower-casing
  // serves matching and remembering only.
  EXPECT_EQ(t.lastQuery(), "api_key=k3y&query=Dune+Part&include_adult=false&year=2021");

  // Remembered: the same question asks TMDB no more.
  EXPECT_EQ(c.lookup(tq::Context::background(), "DUNE PART", 2021, false).tmdbId, 438631);
  EXPECT_EQ(t.searches(), 1u);
}

// The remembered answer depends on title, year and kind, with letter case ignored. Dark as a
// series of 2017, as a series without a year and as a film of 2017 make three searches; repeating
// two of them, once in lower case, adds none.
TEST(TmdbLookup, SeriesYearAndCacheKeys) {
  FakeTmdb t;
  t.set(200, R"({"results":[{"id":7,"name":"Dark","first_air_date":"2017-12-01","poster_path":"/d.jpg"}]})");
  tmdbClient c(t.options());
  auto ctx = tq::Context::background();
  artwork s = c.lookup(ctx, "Dark", 2017, true);
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.mediaType, "tv");
  EXPECT_EQ(s.released, "2017-12-01");
  EXPECT_EQ(s.poster, "http://img.test/t/p/w342/d.jpg");
  EXPECT_EQ(t.srv.requests().back().path, "/3/search/tv");
  EXPECT_EQ(t.lastQuery(), "api_key=k3y&query=Dark&include_adult=false&first_air_date_year=2017");

  c.lookup(ctx, "Dark", 0, true);  // year 0: no year filter
  EXPECT_EQ(t.lastQuery(), "api_key=k3y&query=Dark&include_adult=false");
  c.lookup(ctx, "Dark", 2017, false);  // the film is another entry
  EXPECT_EQ(t.srv.requests().back().path, "/3/search/movie");
  EXPECT_EQ(t.searches(), 3u);
  c.lookup(ctx, "dark", 2017, true);
  c.lookup(ctx, "Dark", 0, true);
  EXPECT_EQ(t.searches(), 3u);
}

// A reply that was read in full and holds no match is an answer like any other, so three lookups
// cost one search. The last case offers the very title asked for, but "It" has no word long enough
// to compare, so it stays a miss.
TEST(TmdbLookup, DefiniteMissesAreRemembered) {
  struct Case {
    const char* name;
    const char* title;
    const char* body;
  };
  const Case cases[] = {
      {"no results", "Nothing Here", R"({"results":[]})"},
      {"no confident hit", "Nothing Here", R"({"results":[{"id":3,"title":"Something Else"}]})"},
      {"only short words", "It", R"({"results":[{"id":4,"title":"It"}]})"},
  };
  for (const auto& cs : cases) {
    FakeTmdb t;
    t.set(200, cs.body);
    tmdbClient c(t.options());
    for (int i = 0; i < 3; ++i) {
      artwork a = c.lookup(tq::Context::background(), cs.title, 0, false);
      EXPECT_FALSE(a.found) << cs.name;
      // A miss still carries the kind that was asked for; only the lookups that end before any
      // search leave it empty.
      EXPECT_EQ(a.mediaType, "movie") << cs.name;
    }
    EXPECT_EQ(t.searches(), 1u) << cs.name;
  }
}

// A failure says nothing about the title, so it must not be kept as a miss. The broken reply has
// status 200 and is cut off inside the JSON, which shows that the status alone does not make an
// answer worth keeping.
TEST(TmdbLookup, PassingFailuresAreNotRemembered) {
  struct Case {
    const char* name;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"server error", 500, R"({"status_message":"oops"})"},
      {"unavailable", 503, ""},
      {"broken reply", 200, R"({"results":[{"id":)"},
  };
  for (const auto& cs : cases) {
    FakeTmdb t;
    t.set(cs.status, cs.body);
    tmdbClient c(t.options());
    EXPECT_FALSE(c.lookup(tq::Context::background(), "Dune Part", 0, false).found) << cs.name;
    // One search for one failed lookup: the client does not try again by itself within the call.
    EXPECT_EQ(t.searches(), 1u) << cs.name;
    // TMDB recovers: the next lookup asks again and its answer is kept.
    t.set(200, kDuneReply);
    EXPECT_TRUE(c.lookup(tq::Context::background(), "Dune Part", 0, false).found) << cs.name;
    EXPECT_TRUE(c.lookup(tq::Context::background(), "Dune Part", 0, false).found) << cs.name;
    // The first lookup after the recovery makes the second search and the next one is answered
    // from memory, so the total stops at two.
    EXPECT_EQ(t.searches(), 2u) << cs.name;
  }
}

TEST(TmdbLookup, CancelledAndUnreachableAreNotRemembered) {
  FakeTmdb t;
  t.set(200, kDuneReply);
  tmdbClient c(t.options());
  auto cancelled = tq::Context::withCancel(tq::Context::background());
  cancelled->cancel();
  // A context that ended before the call gives no artwork. The same question under a live context
  // must then succeed, which it could not if the cancelled attempt had been stored as a miss.
  EXPECT_FALSE(c.lookup(cancelled, "Dune Part", 0, false).found);
  EXPECT_TRUE(c.lookup(tq::Context::background(), "Dune Part", 0, false).found);

  std::string closed;
  {
    // Starts a server only to learn its address; leaving the block destroys it, so calls to that
    // address find nobody listening.
    FakeServer gone;
    closed = gone.url();
  }
  tmdbOptions o = t.options();
  o.base = closed + "/3";
  tmdbClient down(o);
  EXPECT_FALSE(down.lookup(tq::Context::background(), "Dune Part", 0, false).found);
  // The kind is filled in even when the server could not be reached.
  EXPECT_EQ(down.lookup(tq::Context::background(), "Dune Part", 0, false).mediaType, "movie");
}

TEST(TmdbLookup, TimeOutIsNotRemembered) {
  FakeTmdb t;
  t.set(200, kDuneReply);
  t.searchDelay = 400ms;
  tmdbClient c(t.options());
  // The first call's time runs out first; the second has all it needs, so a
  // slow machine cannot make it run out too.
  EXPECT_FALSE(c.lookup(tq::Context::withTimeout(tq::Context::background(), 50ms), "Dune Part", 0, false).found);
  {
    // The handler of the timed-out call may still be running on the server's thread, so the delay
    // is changed under the lock.
    std::lock_guard<std::mutex> lock(t.mu);
    t.searchDelay = 0ms;
  }
  EXPECT_TRUE(c.lookup(tq::Context::background(), "Dune Part", 0, false).found);
}

TEST(TmdbLookup, EmptyKeyOrTitleAnswersAtOnce) {
  FakeTmdb t;
  tmdbOptions o = t.options();
  o.apiKey = "";
  tmdbClient off(o);
  // An empty key turns lookups off. The empty mediaType tells this case from a miss, which would
  // say "movie".
  artwork a = off.lookup(tq::Context::background(), "Dune", 2021, false);
  EXPECT_FALSE(a.found);
  EXPECT_EQ(a.mediaType, "");
  tmdbClient on(t.options());
  EXPECT_EQ(on.lookup(tq::Context::background(), "", 0, true).mediaType, "");
  EXPECT_EQ(t.searches(), 0u);
}

TEST(TmdbGetJson, StatusAndTransportErrorsHideTheKey) {
  FakeTmdb t;
  tmdbClient c(t.options());
  tq::json::Value v;
  // The key is part of the URL, so an error that quoted the URL would carry it into logs. The
  // exact text compared below leaves no room for that.
  auto st = c.getJSON(tq::Context::background(), t.srv.url() + "/3/missing?api_key=" + kKey, v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "tmdb status 404");

  std::string closed;
  {
    FakeServer gone;
    closed = gone.url();
  }
  st = c.getJSON(tq::Context::background(), closed + "/3/x?api_key=" + kKey, v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().find(kKey), std::string::npos) << st.error().text();
  // Follows the chain of causes as well, because a lower layer's message could quote the URL even
  // when the outermost text does not.
  for (const tq::Error* e = &st.error(); e; e = e->cause()) {
    EXPECT_EQ(e->text().find(kKey), std::string::npos) << e->text();
  }
  // Hiding the key must not cost the error its kind: callers can still tell a transport failure
  // from a bad status.
  EXPECT_TRUE(st.error().is(tq::http::kTransport));
}

TEST(TmdbEnrich, FirstCardsOnlyAtMostSixAtOnce) {
  FakeTmdb t;
  t.set(200, R"({"results":[{"id":9,"title":"Film Title","poster_path":"/p.jpg"}]})");
  t.searchDelay = 20ms;
  tmdbClient c(t.options());
  std::vector<card> cards(100);
  size_t expected = 0;
  for (size_t i = 0; i < cards.size(); ++i) {
    // The number makes each title a separate question, so memory cannot answer for a skipped
    // search. One or two digits are too short to count as a word, so the single reply matches
    // every card.
    cards[i].title = "Film Title " + std::to_string(i);
    cards[i].kind = "movie";
    if (i % 10 == 3) cards[i].kind = "game";
    if (i % 10 == 5) {
      cards[i].art.found = true;
      cards[i].art.poster = "mine";
    }
    // Of the first 40 cards, four are games (3, 13, 23, 33) and four already have artwork (5, 15,
    // 25, 35), which leaves 32 searches.
    if (i < 40 && cards[i].kind != "game" && !cards[i].art.found) ++expected;
  }
  c.enrich(tq::Context::background(), cards, 40);
  EXPECT_EQ(t.searches(), expected);
  EXPECT_LE(t.maxInFlight.load(), tmdbClient::kEnrichGate);
  for (size_t i = 0; i < cards.size(); ++i) {
    if (i < 40 && i % 10 != 3 && i % 10 != 5) {
      EXPECT_TRUE(cards[i].art.found) << i;
      EXPECT_EQ(cards[i].art.poster, "http://img.test/t/p/w342/p.jpg") << i;
    } else if (i % 10 == 5) {
      // Artwork that was already found is kept, both within the first 40 cards and beyond them.
      EXPECT_EQ(cards[i].art.poster, "mine") << i;
    } else {
      EXPECT_FALSE(cards[i].art.found) << i;
    }
  }
}

// Many callers at once share the client's few lookup workers: each call does
// what no helper could take itself, finishes every card, and leaves nothing
// running on its cards once it returned (the vectors go at once; ASan
// catches a late write).
TEST(TmdbEnrich, CallersShareTheBoundedWorkersAndEndWithTheirHelpers) {
  FakeTmdb t;
  t.set(200, R"({"results":[{"id":9,"title":"Film Title","poster_path":"/p.jpg"}]})");
  t.searchDelay = 15ms;
  tmdbOptions o = t.options();
  // Two workers for eight callers: most calls get little or no help and have to look up their own
  // cards.
  o.lookupThreads = 2;
  tmdbClient c(o);
  constexpr int kCallers = 8;
  std::atomic<int> unfilled{0};
  std::vector<std::thread> callers;
  for (int k = 0; k < kCallers; ++k) {
    callers.emplace_back([&, k] {
      std::vector<card> cards(12);
      for (size_t i = 0; i < cards.size(); ++i) {
        cards[i].title = "Film Title " + std::to_string(k) + " " + std::to_string(i);
        cards[i].kind = "movie";
      }
      c.enrich(tq::Context::background(), cards, 40);
      for (const auto& cd : cards) {
        if (!cd.art.found) ++unfilled;
      }
    });
  }
  for (auto& th : callers) th.join();
  EXPECT_EQ(unfilled.load(), 0);
  // The caller and card numbers make all 8 * 12 = 96 titles distinct, so each card needs exactly
  // one search; a card taken by two threads would show as an extra one.
  EXPECT_EQ(t.searches(), size_t{kCallers * 12});
  EXPECT_LE(t.maxInFlight.load(), kCallers + 2) << "the callers themselves and the two workers";
}

TEST(TmdbEnrich, NotFoundReplacesArtwork) {
  FakeTmdb t;
  t.set(200, R"({"results":[]})");
  tmdbClient c(t.options());
  std::vector<card> cards(1);
  cards[0].title = "Unknown Film";
  cards[0].kind = "movie";
  // Overview text without `found` set does not protect the card. It is looked up, and the miss
  // replaces the whole artwork, so the old text goes and only the kind is filled in.
  cards[0].art.overview = "stale";
  c.enrich(tq::Context::background(), cards, 40);
  EXPECT_EQ(cards[0].art.overview, "");
  EXPECT_EQ(cards[0].art.mediaType, "movie");
}

TEST(TmdbList, ItemsFromResults) {
  FakeTmdb t;
  // Besides the entry without any name, the reply holds 3 + 50 + 1 = 54 usable ones, more than
  // enough to fill the list up to kListLimit.
  std::string body = R"({"results":[)";
  body += R"({"title":"","name":""},)";  // neither: skipped, not counted
  body += R"({"name":"Only Name","first_air_date":"2019-01-01","poster_path":null,"backdrop_path":"/b.jpg"},)";
  // Each field has a rival here: title is taken before name, and the stated media_type "tv" wins
  // although the entry has a title and a release_date like a film.
  body += R"({"title":"Typed","name":"x","media_type":"tv","release_date":"20x1-01-01","vote_average":6.5,"overview":"o"},)";
  body += R"({"title":"Short Date","release_date":"201"},)";
  for (int i = 0; i < 50; ++i) body += R"({"title":"Film )" + std::to_string(i) + R"(","release_date":"2000-01-01"},)";
  body += R"({"title":"Last"}]})";
  t.srv.reply("/3/trending/all/week", 200, body);
  tmdbClient c(t.options());
  auto items = c.list(tq::Context::background(), "/trending/all/week");
  ASSERT_EQ(items.size(), tmdbClient::kListLimit);
  EXPECT_EQ(t.srv.requests().back().rawQuery, "api_key=k3y&language=en-US");
  EXPECT_EQ(items[0].title, "Only Name");
  // No media_type is given; an entry with only a name and a first_air_date is taken for a series.
  EXPECT_EQ(items[0].mediaType, "tv");
  EXPECT_EQ(items[0].year, 2019);
  EXPECT_EQ(items[0].poster, "");
  EXPECT_EQ(items[0].backdrop, "http://img.test/t/p/w1280/b.jpg");
  EXPECT_EQ(items[1].title, "Typed");
  EXPECT_EQ(items[1].mediaType, "tv");
  EXPECT_EQ(items[1].year, 20);  // leading digits of "20x1"
  EXPECT_DOUBLE_EQ(items[1].rating, 6.5);
  EXPECT_EQ(items[1].overview, "o");
  // "201" is shorter than a year and gives 0, although it starts with digits, unlike "20x1-01-01",
  // which gives 20.
  EXPECT_EQ(items[2].year, 0);
  EXPECT_EQ(items[2].mediaType, "movie");
  // The fourth item is the first of the loop's films, so the nameless entry took no place in the
  // list.
  EXPECT_EQ(items[3].title, "Film 0");
  EXPECT_EQ(items[3].year, 2000);
  for (const auto& it : items) {
    EXPECT_EQ(it.play, "");
    EXPECT_EQ(it.state, "");
    EXPECT_FALSE(it.external.has_value());
  }
}

TEST(TmdbList, PathWithQueryAndFailures) {
  FakeTmdb t;
  t.srv.reply("/3/discover/movie", 200, R"({"results":[{"title":"A"}]})");
  tmdbClient c(t.options());
  auto items = c.list(tq::Context::background(), "/discover/movie?with_genres=28");
  ASSERT_EQ(items.size(), 1u);
  // The path already has a query, so the key and the language are joined to it with an ampersand;
  // a second question mark would have become part of the genre value.
  EXPECT_EQ(t.srv.requests().back().rawQuery, "with_genres=28&api_key=k3y&language=en-US");
  EXPECT_TRUE(c.list(tq::Context::background(), "/movie/none").empty());  // 404
  t.srv.reply("/3/movie/popular", 200, "not json");
  // A bad status and an unreadable body both end as an empty list, so callers have no error to
  // handle.
  EXPECT_TRUE(c.list(tq::Context::background(), "/movie/popular").empty());
}

TEST(TmdbGenres, FilmThenTelevisionAndEmptyKey) {
  FakeTmdb t;
  tmdbClient c(t.options());
  c.loadGenres();
  // Ids come in ascending order, whatever order the lists gave them in. The two lists have four
  // entries but share 16, so three ids remain.
  EXPECT_EQ(c.genreIDs(), (std::vector<int64_t>{16, 28, 10765}));
  EXPECT_EQ(c.genreName(28), "Action");
  EXPECT_EQ(c.genreName(16), "Animated");  // stored later, replaces the film name
  EXPECT_EQ(c.genreName(99), std::nullopt);
  EXPECT_EQ(t.srv.requests().front().rawQuery, "api_key=k3y");

  tmdbOptions o = t.options();
  o.apiKey = "";
  tmdbClient off(o);
  off.loadGenres();  // start-up would not even run it; names stay hidden anyway
  EXPECT_TRUE(off.genreIDs().empty());
  EXPECT_EQ(off.genreName(28), std::nullopt);
}

// Waits (boundedly) until `done` holds; the check runs at least once.
template <class F>
void waitUntil(F done) {
  // Gives up after about 1000 * 10 ms = 10 s and does not report it, so callers check the
  // condition again afterwards.
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
}

// Until the client has no background genre load queued or running.
void settle(tmdbClient& c) {
  // A failed ASSERT in the next step returns from this helper only; the calling test goes on to
  // its own checks.
  waitUntil([&] { return !c.genreLoadPending(); });
  ASSERT_FALSE(c.genreLoadPending());
}

TEST(TmdbGenres, FailedListIsRetriedAtMostOnceAMinute) {
  FakeTmdb t;
  t.movieGenreStatus = 500;
  tq::FakeClock clock;
  tmdbClient c(t.options(&clock));
  c.loadGenres();
  EXPECT_EQ(t.srv.requestCount("/3/genre/movie/list"), 1u);
  // The lists fail separately: the film list's 500 does not stop the television list from being
  // loaded and used.
  EXPECT_EQ(c.genreName(10765), "Sci-Fi & Fantasy");  // the television list loaded
  EXPECT_EQ(c.genreName(28), std::nullopt);

  clock.advance(59s);
  {
    std::lock_guard<std::mutex> lock(t.mu);
    t.movieGenreStatus = 200;
  }
  // 59 s after the failed load the use is answered from memory and starts nothing; the next second
  // completes the minute.
  EXPECT_EQ(c.genreName(28), std::nullopt);  // too soon to ask again
  EXPECT_FALSE(c.genreLoadPending());
  EXPECT_EQ(t.srv.requestCount("/3/genre/movie/list"), 1u);

  clock.advance(1s);
  // This call does not wait for the load it starts, so its own answer is not checked; the new name
  // is read after settle().
  c.genreName(28);  // starts the retry, answers from memory
  settle(c);
  EXPECT_EQ(c.genreName(28), "Action");
  EXPECT_EQ(t.srv.requestCount("/3/genre/movie/list"), 2u);
  clock.advance(10min);
  c.genreIDs();
  EXPECT_FALSE(c.genreLoadPending());
  EXPECT_EQ(t.srv.requestCount("/3/genre/movie/list"), 2u);  // loaded: never again
  // The retry asks only for the list that failed, so the television list stays at one request.
  EXPECT_EQ(t.srv.requestCount("/3/genre/tv/list"), 1u);
}

// A failed retry starts the minute afresh. The second try comes at 61 s; 30 s later 91 s have
// passed since the first failure, but only 30 s since the latest, so no third request is made.
TEST(TmdbGenres, RetryFailingAgainWaitsAnotherMinute) {
  FakeTmdb t;
  t.movieGenreStatus = 503;
  tq::FakeClock clock;
  tmdbClient c(t.options(&clock));
  c.loadGenres();
  clock.advance(61s);
  EXPECT_EQ(c.genreName(28), std::nullopt);
  settle(c);
  EXPECT_EQ(c.genreName(28), std::nullopt);
  EXPECT_EQ(t.srv.requestCount("/3/genre/movie/list"), 2u);
  EXPECT_EQ(t.srv.requestCount("/3/genre/tv/list"), 1u);  // loaded the first time: not asked again
  clock.advance(30s);
  c.genreIDs();
  EXPECT_FALSE(c.genreLoadPending());
  EXPECT_EQ(t.srv.requestCount("/3/genre/movie/list"), 2u);
}

// Which name wins is settled by the list it came from, not by the order of arrival. Id 16 is in
// both lists, and the film list arrives last here, so simple overwriting would turn "Animated"
// into "Animation".
TEST(TmdbGenres, TelevisionNameWinsWhenTheFilmListLoadsLater) {
  FakeTmdb t;
  t.movieGenreStatus = 500;
  tq::FakeClock clock;
  tmdbClient c(t.options(&clock));
  c.loadGenres();
  EXPECT_EQ(c.genreName(16), "Animated");
  {
    std::lock_guard<std::mutex> lock(t.mu);
    t.movieGenreStatus = 200;
  }
  clock.advance(61s);
  c.genreIDs();
  settle(c);
  EXPECT_EQ(c.genreName(28), "Action");    // the film list arrived
  EXPECT_EQ(c.genreName(16), "Animated");  // but did not replace the television name
  EXPECT_EQ(c.genreIDs(), (std::vector<int64_t>{16, 28, 10765}));
}

TEST(TmdbGenres, UsersAnswerFromMemoryWhileTheLoadHangs) {
  FakeTmdb t;
  t.hold();
  tq::FakeClock clock;
  auto c = newTMDB(t.options(&clock));
  // Waits until the background load has reached the server and is held there; before that the
  // users below might run with no load in progress.
  waitUntil([&] { return t.srv.requestCount("/3/genre/movie/list") == 1; });
  ASSERT_EQ(t.srv.requestCount("/3/genre/movie/list"), 1u);

  // Callers on several threads, well past the retry interval, while the
  // first load hangs: every one answers with what is known (nothing), and
  // none starts a second load.
  std::vector<std::thread> users;
  std::atomic<int> answeredEmpty{0};
  for (int i = 0; i < 4; ++i) {
    users.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        // Each of the 4 threads makes 20 rounds, so 80 empty answers mean that no call blocked or
        // saw a partial list. Every round moves the clock two minutes, past the retry interval, so
        // only the load in progress keeps a second one from starting.
        if (c->genreIDs().empty() && !c->genreName(16)) ++answeredEmpty;
        clock.advance(2min);
      }
    });
  }
  for (auto& u : users) u.join();
  EXPECT_EQ(answeredEmpty.load(), 80);
  EXPECT_TRUE(c->genreLoadPending());
  EXPECT_EQ(t.srv.requestCount("/3/genre/movie/list"), 1u);
  // The lists are asked for one after the other: while the film list hangs, the television list
  // has not been requested.
  EXPECT_EQ(t.srv.requestCount("/3/genre/tv/list"), 0u);

  t.release();
  settle(*c);
  EXPECT_EQ(c->genreIDs(), (std::vector<int64_t>{16, 28, 10765}));
  EXPECT_EQ(c->genreName(16), "Animated");
  EXPECT_EQ(t.srv.requestCount("/3/genre/movie/list"), 1u);
  EXPECT_EQ(t.srv.requestCount("/3/genre/tv/list"), 1u);
}

TEST(TmdbGenres, DroppingTheClientEndsAHangingLoad) {
  FakeTmdb t;
  t.hold();
  auto c = newTMDB(t.options());
  waitUntil([&] { return t.srv.requestCount("/3/genre/movie/list") == 1; });
  ASSERT_EQ(t.srv.requestCount("/3/genre/movie/list"), 1u);
  // A weak pointer watches without keeping the client alive, so it would show a background load
  // that held a reference of its own.
  std::weak_ptr<tmdbClient> watch = c;
  c.reset();
  // Nothing else holds the client: it is gone, and with it the load, whose
  // request was given up rather than left waiting.
  EXPECT_TRUE(watch.expired());
  waitUntil([&] { return t.abandoned.load() == 1; });
  EXPECT_EQ(t.abandoned.load(), 1);
  // The load ended with its first request; it did not go on to the second list after giving up the
  // first.
  EXPECT_EQ(t.srv.requestCount("/3/genre/tv/list"), 0u);
  t.release();
}

TEST(TmdbGenres, NewClientLoadsInTheBackground) {
  FakeTmdb t;
  auto c = newTMDB(t.options());
  // Either the background task or this use loads the lists; each only once.
  for (int i = 0; i < 500 && t.srv.requestCount("/3/genre/tv/list") == 0; ++i) std::this_thread::sleep_for(10ms);
  // The request count rises when the server is asked, before the names are stored, so the ids are
  // waited for separately.
  for (int i = 0; i < 500 && c->genreIDs().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c->genreIDs().size(), 3u);
  EXPECT_EQ(t.srv.requestCount("/3/genre/movie/list"), 1u);
  EXPECT_EQ(t.srv.requestCount("/3/genre/tv/list"), 1u);
}

// The process-wide bound on calls to TMDB, counted at the fake.

const char* kFilmReply = R"({"results":[{"id":9,"title":"Film Number","poster_path":"/p.jpg"}]})";

// A title of its own for every i below 100 that the film reply matches.
std::string distinct(int i) { return "Film Number " + std::to_string(i); }

TEST(TmdbGate, NeverMoreCallsInFlightThanTheCap) {
  FakeTmdb t;
  t.set(200, kFilmReply);
  tq::FakeClock clock;
  // Rate and burst are far above what the test uses, so the cap of 8 in flight is the only limit
  // that can refuse a call.
  tmdbClient c(t.gated(clock, 8, 1'000'000, 1'000'000));
  t.searchHold.hold();
  constexpr int kCallers = 20;
  std::atomic<int> returned{0}, found{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      if (c.lookup(tq::Context::background(), distinct(i), 0, false).found) ++found;
      ++returned;
    });
  }
  // The callers beyond the cap find no room and go without at once.
  waitUntil([&] { return returned.load() == kCallers - 8 && t.searches() == 8; });
  EXPECT_EQ(returned.load(), kCallers - 8);
  EXPECT_EQ(t.searches(), 8u);
  EXPECT_EQ(t.inFlight.load(), 8);
  t.searchHold.release();
  for (auto& th : callers) th.join();
  EXPECT_EQ(t.maxInFlight.load(), 8);
  EXPECT_EQ(found.load(), 8);
  // Those that found no room are not remembered: asked again, they call.
  for (int i = 0; i < kCallers; ++i) EXPECT_TRUE(c.lookup(tq::Context::background(), distinct(i), 0, false).found);
  // Eight titles are answered from memory and the twelve refused ones make a call each: 8 + 12 =
  // 20, one search per title.
  EXPECT_EQ(t.searches(), size_t{kCallers});
}

TEST(TmdbGate, A429StopsEveryCallUntilItsRetryAfterHasPassed) {
  struct Case {
    const char* name;
    const char* retryAfter;
    std::chrono::seconds pause;
  };
  // Plain seconds are used as given. A missing header and a date both fall back to the pause of 5
  // s, and 86400 s is cut to the longest pause, 10 minutes or 600 s.
  const Case cases[] = {
      {"seconds", "30", 30s},
      {"none", "", 5s},
      {"a date", "Wed, 21 Oct 2015 07:28:00 GMT", 5s},
      {"longer than the cap", "86400", 600s},
  };
  for (const auto& cs : cases) {
    FakeTmdb t;
    tq::FakeClock clock;
    tmdbClient c(t.gated(clock, 8, 1000, 1000));
    {
      std::lock_guard<std::mutex> lock(t.mu);
      t.searchStatus = 429;
      t.searchBody = "";
      t.retryAfter = cs.retryAfter;
    }
    // The list would succeed if it were asked for, so an empty one below can only mean that the
    // gate refused the call.
    t.srv.reply("/3/movie/popular", 200, R"({"results":[{"title":"A"}]})");
    auto ctx = tq::Context::background();
    EXPECT_FALSE(c.lookup(ctx, "Dune Part", 0, false).found) << cs.name;
    EXPECT_EQ(t.searches(), 1u) << cs.name;
    {
      std::lock_guard<std::mutex> lock(t.mu);
      t.searchStatus = 200;
      t.searchBody = kDuneReply;
      t.retryAfter = "";
    }
    // Stops one second short of the end; together with the advance by 1 s further down this pins
    // the pause to the second.
    clock.advance(cs.pause - 1s);
    // No call of any caller, for any title, until the pause is over.
    EXPECT_FALSE(c.lookup(ctx, "Dune Part", 0, false).found) << cs.name;
    EXPECT_FALSE(c.lookup(ctx, "Other Title", 0, false).found) << cs.name;
    EXPECT_TRUE(c.list(ctx, "/movie/popular").empty()) << cs.name;
    // Counts requests on every route: the search that got the 429 is still the only one.
    EXPECT_EQ(t.srv.requests().size(), 1u) << cs.name;
    clock.advance(1s);
    EXPECT_TRUE(c.lookup(ctx, "Dune Part", 0, false).found) << cs.name;
    EXPECT_EQ(c.list(ctx, "/movie/popular").size(), 1u) << cs.name;
    // The second search is "Dune Part" asked again, so neither the 429 nor the refusals during the
    // pause were remembered as misses.
    EXPECT_EQ(t.searches(), 2u) << cs.name;
  }
}

TEST(TmdbGate, AFloodOfDistinctTitlesMakesAtMostTheRateEachSecond) {
  FakeTmdb t;
  t.set(200, kFilmReply);
  tq::FakeClock clock;
  // At 40 a second a call costs 25 ms of credit, and the bucket holds 8 * 25 = 200 ms. The fake
  // clock stands still between advances, so the counts below are exact however slowly the test
  // runs.
  tmdbClient c(t.gated(clock, 8, 40, 8));
  // Runs on across all floods, so no title is asked twice and memory never hides a call.
  int asked = 0;
  auto flood = [&](int n) {
    for (int i = 0; i < n; ++i) c.lookup(tq::Context::background(), "Flood Title " + std::to_string(asked++), 0, false);
  };
  flood(100);
  EXPECT_EQ(t.searches(), 8u) << "the burst";
  for (int step = 0; step < 40; ++step) {
    // Earns credit for one call; the first of the ten lookups spends it and the other nine are
    // refused at once.
    clock.advance(25ms);
    flood(10);
  }
  EXPECT_EQ(t.searches(), 8u + 40u) << "one call per 25 ms: 48 in the second";
  // An idle second earns the burst back, never a second's calls at once.
  clock.advance(1s);
  // The idle second would be worth 40 calls, but the credit stops at 200 ms, so only 8 of these
  // 100 get through.
  flood(100);
  EXPECT_EQ(t.searches(), 8u + 40u + 8u);
}

// A pass that found no room once waits no more: its other cards go without
// artwork at once instead of each waiting in turn.
TEST(TmdbGate, AnEnrichPassWaitsForRoomOnceThenGoesWithout) {
  FakeTmdb t;
  t.set(200, kFilmReply);
  tq::FakeClock clock;
  tmdbOptions o = t.gated(clock, 8, 1, 2);  // two calls, then one a second
  // Half a second is less than the one second a new token takes, so once the two first calls are
  // spent a waiter can only give up.
  o.limits.maxWait = 500ms;
  tmdbClient c(o);
  std::vector<card> cards(12);
  for (size_t i = 0; i < cards.size(); ++i) {
    cards[i].title = distinct(static_cast<int>(i));
    cards[i].kind = "movie";
  }
  OneShot done;
  std::thread pass([&] {
    c.enrich(tq::Context::background(), cards, 40);
    done.fire();
  });
  // All of the pass's lookups that may run at once are now waiting, so moving the clock ends every
  // first wait together. Moving it earlier would leave late ones with a fresh wait of their own.
  waitUntil([&] { return c.waitingForRoom() == static_cast<size_t>(tmdbClient::kEnrichGate); });
  EXPECT_EQ(c.waitingForRoom(), static_cast<size_t>(tmdbClient::kEnrichGate));
  clock.advance(500ms);  // every waiter gives up; no token has come
  const bool ended = done.waitUntil(std::chrono::steady_clock::now() + 10s);
  EXPECT_TRUE(ended) << "the rest of the pass waited again";
  // Runs only when the check above failed. A pass still waiting on the fake clock would never end
  // by itself and join() would hang, so the clock is moved on until it is done.
  while (!done.fired()) {
    clock.advance(1s);
    std::this_thread::sleep_for(20ms);
  }
  pass.join();
  EXPECT_EQ(t.searches(), 2u);
  int found = 0;
  for (const auto& cd : cards) {
    if (cd.art.found) ++found;
    // Cards that went without a call still get their kind, like any other miss.
    EXPECT_EQ(cd.art.mediaType, "movie");
  }
  EXPECT_EQ(found, 2);
}

}  // namespace
}  // namespace tq::search
