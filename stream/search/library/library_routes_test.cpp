/*
 * Drives the library handlers with made-up requests against a memory-only store on a fake clock,
 * and compares status, headers and exact body text. The fixture's call builds a request, runs one
 * handler and returns the recording; tests then look into the same store to see what the request
 * changed or left alone. Time moves only when a test advances the clock, so the expected addedAt
 * and updatedAt values are fixed numbers. The last test bypasses call and runs a handler on its
 * own thread, to show when a list has to wait for a build place.
 */
#include "search/library/library_routes.h"

// Records are built with designated initializers naming only the members a
// case is about; the rest are meant to stay at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/core/clock.h"
#include "platform/testing/eventually.h"
#include "platform/testing/recorder.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;
using tq::testing::makeRequest;
using tq::testing::ResponseRecorder;

// The watchlist route without a bound on its builds.
void watchlist(libraryStore& lib, http::ResponseWriter& w, http::Request& r, const std::string& user) {
  // Dropping the builds argument gives this the same signature as the other handlers, so it fits
  // handlerFn and the case tables.
  handleLibrary(lib, nullptr, w, r, user);
}

// GoogleTest makes a new fixture for each test, so the store starts empty and clean and the clock
// starts at the same second every time.
class LibraryRoutes : public ::testing::Test {
 protected:
  using handlerFn = void (*)(libraryStore&, http::ResponseWriter&, http::Request&, const std::string&);

  ResponseRecorder call(handlerFn h, std::string_view method, std::string_view target, std::string body = {},
                        const std::string& user = "alice") {
    ResponseRecorder rec;
    auto r = makeRequest(method, target, std::move(body));
    h(store, rec, r, user);
    return rec;
  }

  FakeClock clock;  // starts at 1700000000
  // The empty path keeps the store in memory. It is built on clock, so clock has to be declared
  // first.
  libraryStore store{"", clock};
};

TEST_F(LibraryRoutes, WatchlistAddListDelete) {
  auto added = call(watchlist, "POST", "/api/v1/library",
                    R"({"key":"  Tt0111161 ","title":"The Shawshank Redemption","year":1994,"kind":"movie",)"
                    R"("poster":"https://img/p.jpg","isSeries":false})");
  EXPECT_EQ(added.status(), 200);
  // The answer carries the normalised key: "  Tt0111161 " was trimmed and lower-cased.
  EXPECT_EQ(added.body(), "{\"key\":\"tt0111161\",\"ok\":true}\n");
  EXPECT_EQ(added.headers().get("Content-Type"), "application/json");

  clock.advance(10s);
  // The addedAt of 5 is kept although the clock now reads 1700000010, so this later addition sorts
  // after the film stamped 1700000000.
  call(watchlist, "POST", "/api/v1/library", R"({"key":"show","title":"A Show","isSeries":true,"addedAt":5})");
  // Stamped by the store with the advanced clock, which is where updatedAt 1700000010 in the
  // expected row comes from.
  store.setProgress("alice", {.Key = "show", .Position = 40, .Duration = 100});

  auto listed = call(watchlist, "GET", "/api/v1/library");
  EXPECT_EQ(listed.status(), 200);
  // Newest first; the row with stored progress carries it, the other has no
  // "progress" member at all.
  EXPECT_EQ(listed.body(),
            R"({"items":[{"key":"tt0111161","title":"The Shawshank Redemption","year":1994,"kind":"movie",)"
            R"("poster":"https://img/p.jpg","addedAt":1700000000},)"
            R"({"key":"show","title":"A Show","isSeries":true,"addedAt":5,)"
            R"("progress":{"key":"show","position":40,"duration":100,"updatedAt":1700000010}}]})"
            "\n");

  // Another user sees nothing of it.
  EXPECT_EQ(call(watchlist, "GET", "/api/v1/library", "", "bob").body(), "{\"items\":[]}\n");

  // %20 decodes to a space, so this key normalises to tt0111161 and matches the item added above.
  auto deleted = call(watchlist, "DELETE", "/api/v1/library?key=%20TT0111161");
  EXPECT_EQ(deleted.status(), 200);
  EXPECT_EQ(deleted.body(), "{\"ok\":true}\n");
  // A key that was never added gets the same answer as one that was.
  EXPECT_EQ(call(watchlist, "DELETE", "/api/v1/library?key=never-added").body(), "{\"ok\":true}\n");
  ASSERT_EQ(store.list("alice").size(), 1u);
  EXPECT_EQ(store.list("alice")[0].Key, "show");
}

TEST_F(LibraryRoutes, BadRequests) {
  // The cases cover keys that are blank or missing, bodies that are no JSON or have the wrong
  // shape, and numbers written as strings. The body of 70000 spaces ends in a valid object, so it
  // is its length that gets it refused.
  struct Case {
    handlerFn h;
    std::string method, target, body, error;
  } cases[] = {
      {watchlist, "POST", "/api/v1/library", R"({"key":"   ","title":"x"})", "key is required"},
      {watchlist, "POST", "/api/v1/library", R"({"title":"x"})", "key is required"},
      {watchlist, "POST", "/api/v1/library", "not json", "malformed body"},
      {watchlist, "POST", "/api/v1/library", "", "malformed body"},
      {watchlist, "POST", "/api/v1/library", R"({"key":"k","year":"1994"})", "malformed body"},
      {watchlist, "POST", "/api/v1/library", std::string(70000, ' ') + "{\"key\":\"k\"}", "malformed body"},
      {watchlist, "DELETE", "/api/v1/library", "", "key is required"},
      {watchlist, "DELETE", "/api/v1/library?key=%20%20", "", "key is required"},
      {handleProgress, "GET", "/api/v1/progress", "", "key is required"},
      {handleProgress, "PUT", "/api/v1/progress", R"({"position":3})", "key is required"},
      {handleProgress, "POST", "/api/v1/progress", "[1,2]", "malformed body"},
      {handleProgress, "PUT", "/api/v1/progress", R"({"key":"k","position":"3"})", "malformed body"},
  };
  // One store serves all the cases, so a single request that slipped through would show in the two
  // checks after the loop.
  for (const auto& c : cases) {
    auto rec = call(c.h, c.method, c.target, c.body);
    EXPECT_EQ(rec.status(), 400) << c.method << " " << c.target << " " << c.body.substr(0, 40);
    EXPECT_EQ(rec.body(), "{\"error\":\"" + c.error + "\"}\n") << c.method << " " << c.target;
  }
  EXPECT_TRUE(store.list("alice").empty());
  // An empty list alone would not reveal a stored progress record or an accepted remove; the dirty
  // flag does.
  EXPECT_FALSE(store.dirty());
}

// HEAD is among the refused methods: the watchlist handler does not treat it as a GET.
TEST_F(LibraryRoutes, WrongMethodsAnswer405WithAllow) {
  struct Case {
    handlerFn h;
    std::string method, allow;
  } cases[] = {
      {watchlist, "PATCH", "GET, POST, DELETE"},
      {watchlist, "PUT", "GET, POST, DELETE"},
      {watchlist, "HEAD", "GET, POST, DELETE"},
      {handleProgress, "PATCH", "GET, PUT, POST"},
      {handleProgress, "DELETE", "GET, PUT, POST"},
  };
  for (const auto& c : cases) {
    // The query and the body both carry a usable key, so only the method can be the reason for the
    // refusal.
    auto rec = call(c.h, c.method, "/x?key=k", R"({"key":"k"})");
    EXPECT_EQ(rec.status(), 405) << c.method;
    EXPECT_EQ(rec.headers().get("Allow"), c.allow) << c.method;
    EXPECT_EQ(rec.body(), "{\"error\":\"method not allowed\"}\n") << c.method;
  }
  EXPECT_FALSE(store.dirty());
}

TEST_F(LibraryRoutes, ProgressStoreAndRead) {
  EXPECT_EQ(call(handleProgress, "GET", "/api/v1/progress?key=k").body(), "{\"progress\":null}\n");

  // The cases run in order on one key and build on each other: "K " in the first and "k" in the
  // rest are the same record. Position -5 is stored as 0. With a duration of 100, 92 counts as
  // finished and 91.9 does not.
  struct Case {
    std::string method, body, answer;
    double storedPosition, storedDuration;
  } cases[] = {
      {"PUT", R"({"key":"K ","position":-5,"duration":100})", R"({"finished":false,"ok":true})", 0, 100},
      {"PUT", R"({"key":"k","position":92,"duration":100})", R"({"finished":true,"ok":true})", 92, 100},
      {"POST", R"({"key":"k","position":91.9,"duration":100})", R"({"finished":false,"ok":true})", 91.9, 100},
      // No duration in the request: never finished, though the stored 100 is kept.
      {"POST", R"({"key":"k","position":99})", R"({"finished":false,"ok":true})", 99, 100},
  };
  for (const auto& c : cases) {
    auto rec = call(handleProgress, c.method, "/api/v1/progress", c.body);
    EXPECT_EQ(rec.status(), 200) << c.body;
    EXPECT_EQ(rec.body(), c.answer + "\n") << c.body;
    // Read from the store rather than the answer, because the answer only says whether the
    // position counts as finished.
    auto stored = store.progressFor("alice", "k");
    ASSERT_TRUE(stored.has_value()) << c.body;
    EXPECT_EQ(stored->Position, c.storedPosition) << c.body;
    EXPECT_EQ(stored->Duration, c.storedDuration) << c.body;
  }

  clock.advance(3s);
  // The updatedAt of 1 in the body is ignored: the record read back has 1700000003, the clock's
  // start plus the three seconds.
  call(handleProgress, "PUT", "/api/v1/progress",
       R"({"key":"k","title":"T","position":50,"duration":100,"updatedAt":1,"device":"tv"})");
  EXPECT_EQ(call(handleProgress, "GET", "/api/v1/progress?key=%20K").body(),
            R"({"progress":{"key":"k","title":"T","position":50,"duration":100,"updatedAt":1700000003,"device":"tv"}})"
            "\n");
}

// A leading plus is accepted, so "+7" is 7, but a leading space or a fraction is not. The
// twenty-digit number does not fit an int and falls back to 20 like other unusable text.
TEST(ContinueLimit, WholeNumbersFromOneToAHundred) {
  const std::pair<std::string, int> cases[] = {
      {"", 20}, {"0", 20}, {"101", 20}, {"abc", 20}, {"-3", 20}, {"1.5", 20}, {" 5", 20},
      {"1", 1}, {"5", 5},  {"100", 100}, {"+7", 7}, {"99999999999999999999", 20},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(continueLimit(raw), want) << raw;
}

TEST_F(LibraryRoutes, ContinueWatchingLimits) {
  // 120 entries are more than the highest limit of 100, so the counts below come from the limit
  // and not from running out of entries. Position 60 without a duration counts as in progress, and
  // the one-second steps give each entry its own place in the order.
  for (int i = 0; i < 120; ++i) {
    store.setProgress("alice", {.Key = "k" + std::to_string(i), .Position = 60});
    clock.advance(1s);
  }
  struct Case {
    std::string target;
    size_t count;
  } cases[] = {
      {"/api/v1/continue", 20},           {"/api/v1/continue?limit=0", 20},  {"/api/v1/continue?limit=101", 20},
      {"/api/v1/continue?limit=abc", 20}, {"/api/v1/continue?limit=100", 100}, {"/api/v1/continue?limit=3", 3},
  };
  for (const auto& c : cases) {
    auto rec = call(handleContinue, "GET", c.target);
    EXPECT_EQ(rec.status(), 200);
    size_t count = 0;
    // Each entry has one "key" member and no titles are set, so counting the quoted name counts
    // the entries.
    for (size_t at = rec.body().find("\"key\""); at != std::string::npos; at = rec.body().find("\"key\"", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, c.count) << c.target;
  }
  // Most recent first, any method.
  auto rec = call(handleContinue, "POST", "/api/v1/continue?limit=2");
  // The last write was i = 119, made after 119 one-second steps, hence k119 with updatedAt
  // 1700000119 at the head.
  EXPECT_EQ(rec.body(),
            R"({"items":[{"key":"k119","position":60,"duration":0,"updatedAt":1700000119},)"
            R"({"key":"k118","position":60,"duration":0,"updatedAt":1700000118}]})"
            "\n");
  EXPECT_EQ(call(handleContinue, "GET", "/api/v1/continue", "", "bob").body(), "{\"items\":[]}\n");
}

// Once the store is closed for shutdown a change is not answered as done.
TEST_F(LibraryRoutes, ChangesAfterTheCloseAreRefused) {
  // Closing a memory-only store succeeds although there is no file to write; from here on it
  // refuses changes.
  ASSERT_TRUE(store.close().has_value());
  struct Case {
    handlerFn handler;
    std::string method, target, body;
  } cases[] = {
      {watchlist, "POST", "/api/v1/library", R"({"key":"k","title":"T"})"},
      {watchlist, "DELETE", "/api/v1/library?key=k", ""},
      {handleProgress, "PUT", "/api/v1/progress", R"({"key":"k","position":40})"},
  };
  // Each request is well formed with a usable key, so it gets past the 400 checks and reaches the
  // store, whose error text becomes the body of the 503.
  for (const auto& c : cases) {
    auto rec = call(c.handler, c.method, c.target, c.body);
    EXPECT_EQ(rec.status(), 503) << c.method << " " << c.target;
    EXPECT_EQ(rec.body(), "{\"error\":\"the library is closed: the server is shutting down\"}\n") << c.method;
  }
  // Reads still answer.
  EXPECT_EQ(call(watchlist, "GET", "/api/v1/library").status(), 200);
}

// A long watchlist is listed under a place of the bound, a short one is not.
TEST_F(LibraryRoutes, ALongListWaitsForAPlaceAndIsTheListMadeAlone) {
  // Forty titles of 10000 characters make a list of over 400000 bytes, long enough to need a
  // place, while bob's single short item is not.
  for (int i = 0; i < 40; ++i) {
    store.add("alice", {.Key = "k" + std::to_string(i), .Title = std::string(10000, 't'), .AddedAt = i + 1});
  }
  store.add("bob", {.Key = "one", .Title = "One"});
  // Taken without a bound, as the reference for the body that the waiting request must produce
  // later.
  const std::string alone = call(watchlist, "GET", "/api/v1/library").body();

  // With a single place, one holder is enough to make the next large build wait.
  http::AnswerBuilds builds(1);
  ResponseRecorder holder;
  auto held = builds.enter(holder, makeRequest("GET", "/other"), http::kSmallBuildBytes);
  // If the holder had been let through without a place, nothing would block the lister and the
  // test would prove nothing.
  ASSERT_TRUE(held && held->holdsPlace());
  ResponseRecorder waited;
  // Declared after held, so on an early return the thread is joined before held is destroyed. The
  // context's timeout then ends the wait that would otherwise keep the join from finishing.
  std::jthread lister([&] {
    auto r = makeRequest("GET", "/api/v1/library");
    r.ctx = Context::withTimeout(Context::background(), 30s);  // a wait never ended fails the test
    r.writeDeadline = std::chrono::steady_clock::now() + 1h;
    handleLibrary(store, &builds, waited, r, "alice");
  });
  // The lister has to be queued before the short list is tried; otherwise the short one might pass
  // merely because it came first.
  ASSERT_TRUE(testing::eventually([&] { return builds.places().waiting() == 1; }));
  ResponseRecorder small;
  auto r = makeRequest("GET", "/api/v1/library");
  handleLibrary(store, &builds, small, r, "bob");
  EXPECT_EQ(small.status(), 200);
  // Status 0 means that nothing has been written to the recorder: the long list is still waiting
  // while the short one is already answered.
  EXPECT_EQ(waited.status(), 0);

  held->release();
  // Joined before waited is read, since the lister's thread writes to that recorder.
  lister.join();
  EXPECT_EQ(waited.status(), 200);
  EXPECT_EQ(waited.body(), alone);
  // The place taken by the lister is given back once its answer is done.
  EXPECT_EQ(builds.places().held(), 0);
}

}  // namespace
}  // namespace tq::search
