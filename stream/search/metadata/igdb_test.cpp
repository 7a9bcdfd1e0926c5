/*
 * Runs igdbClient against FakeIgdb, a local server that plays both the token endpoint and the
 * games endpoint, with a FakeClock so that token expiry and the three-year limit come out exact. A
 * client case fills in the fake's answers, calls the client, and then checks the result together
 * with the requests or token exchanges the fake counted. The helpers game and list build the JSON
 * answers, and shelfOf matches an incoming query to the answer prepared for its shelf. The last
 * cases call dedupeShelves, igdbYear and threeYearsBefore directly, without a server.
 */
#include "search/metadata/igdb.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/log.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/thread_starts.h"

namespace tq::search {
namespace {

using tq::testing::FakeServer;
using namespace std::chrono_literals;

// One game as JSON. An empty image leaves the whole cover key out, so the reader meets a missing
// object and not an empty image_id. Names go in unescaped and must not contain quotes or
// backslashes.
std::string game(std::string_view name, std::string_view image, double rating, int64_t released) {
  std::string cover = image.empty() ? "" : fmt::format(R"(,"cover":{{"id":1,"image_id":"{}"}})", image);
  return fmt::format(
      R"({{"id":7,"name":"{}","summary":"about {}","total_rating":{},"total_rating_count":500,)"
      R"("first_release_date":{},"platforms":[{{"abbreviation":"PC","name":"PC"}}]{}}})",
      name, name, rating, released, cover);
}

std::string list(const std::vector<std::string>& games) {
  std::string out = "[";
  for (size_t i = 0; i < games.size(); ++i) out += (i ? "," : "") + games[i];
  return out + "]";
}

// Which shelf a query text asks for, by its rating-count threshold.
std::string shelfOf(std::string_view body) {
  // These texts must follow the thresholds in igdbRows. A query that matches none of them becomes
  // "?", for which the tests prepare no answer, so the fake replies 404. The space after 80 keeps
  // a longer number that starts with 80 from matching.
  if (body.find("total_rating_count > 400") != std::string_view::npos) return "top";
  if (body.find("total_rating_count > 80 ") != std::string_view::npos) return "popular";
  if (body.find("total_rating_count > 120") != std::string_view::npos) return "classics";
  return "?";
}

// The Twitch token endpoint and IGDB's games endpoint. Declare what the
// handlers read before the server.
struct FakeIgdb {
  // The handlers run on the server's threads while the test reads the counters, so both sides
  // lock. Tests fill in the answers before the first request.
  std::mutex mu;
  // Token answers in turn; the last one repeats.
  std::vector<std::pair<int, std::string>> tokenAnswers{{200, R"({"access_token":"t1","expires_in":3600})"}};
  // Counts the exchanges and is also the index of the next token answer.
  size_t tokenCalls = 0;
  // Shelf -> status and body.
  std::map<std::string, std::pair<int, std::string>> shelves;
  // Tokens that IGDB refuses with 401.
  std::vector<std::string> refused;
  // Authorization headers in order of arrival, including those that were refused.
  std::vector<std::string> bearerSeen;
  FakeServer srv;  // last: stops before the members above go

  FakeIgdb() {
    srv.handle("/oauth2/token", [this](http::ResponseWriter& w, http::Request&) {
      std::pair<int, std::string> answer;
      {
        std::lock_guard<std::mutex> lock(mu);
        // Clamped to the last entry, so tokenAnswers must hold at least one. The answer is copied
        // under the lock and written after it is released.
        answer = tokenAnswers[std::min(tokenCalls, tokenAnswers.size() - 1)];
        ++tokenCalls;
      }
      w.writeHeader(answer.first);
      (void)w.write(answer.second);
    });
    srv.handle("/v4/games", [this](http::ResponseWriter& w, http::Request& r) {
      const std::string body = r.readBody(1 << 20).value_or("");
      const std::string auth = r.header.get("Authorization");
      // What a shelf gets when the test prepared nothing for it; the client sees a failed status.
      std::pair<int, std::string> answer{404, "[]"};
      {
        std::lock_guard<std::mutex> lock(mu);
        bearerSeen.push_back(auth);
        bool refuse = false;
        // Refusal is decided before the shelf is looked up, so a refused token gets 401 even where
        // an answer is prepared.
        for (const auto& t : refused) refuse = refuse || auth == "Bearer " + t;
        if (refuse) {
          answer = {401, R"({"message":"Authorization Failure"})"};
        } else if (auto it = shelves.find(shelfOf(body)); it != shelves.end()) {
          answer = it->second;
        }
      }
      w.writeHeader(answer.first);
      (void)w.write(answer.second);
    });
  }

  size_t tokens() {
    std::lock_guard<std::mutex> lock(mu);
    return tokenCalls;
  }

  // The base has no trailing slash, which makes post add one. The client keeps the clock as a
  // plain pointer, so a test declares the clock before the client and thereby lets it live longer.
  igdbOptions options(const Clock* clock, std::string id = "cid", std::string secret = "sec") {
    igdbOptions o;
    o.clientID = std::move(id);
    o.secret = std::move(secret);
    o.base = srv.url() + "/v4";
    o.tokenURL = srv.url() + "/oauth2/token";
    o.imageBase = "http://img.test/igdb/image/upload";
    o.clock = clock;
    return o;
  }
};

using LogLines = tq::testing::LogCapture;

std::vector<std::string> titles(const discoverRow& row) {
  std::vector<std::string> out;
  for (const auto& it : row.items) out.push_back(it.title);
  return out;
}

TEST(Igdb, WithoutCredentialsMakesNoRequest) {
  struct Case {
    std::string id, secret;
  };
  // Either credential missing is enough to stop the client, not just both.
  for (const Case& c : {Case{"", "sec"}, Case{"cid", ""}, Case{"", ""}}) {
    FakeIgdb fake;
    FakeClock clock;
    igdbClient client(fake.options(&clock, c.id, c.secret));
    EXPECT_FALSE(client.configured());
    EXPECT_TRUE(client.discoverGames(Context::background()).empty());
    // Covers the token endpoint too: the client gives up before it asks for a token.
    EXPECT_TRUE(fake.srv.requests().empty()) << "id=" << c.id << " secret=" << c.secret;
  }
}

// Follows one full build: the decoded fields, duplicates across shelves, the order of the rows and
// the exact requests sent.
TEST(Igdb, ShelvesAreReadDeduplicatedAndMapped) {
  FakeIgdb fake;
  FakeClock clock(SystemTime(std::chrono::seconds(1'765'800'000)));  // 2025-12-15
  // "No Cover" must vanish although its other fields are complete. "Half-Life" and "Portal" take
  // their titles first, so the differently cased copies in the later shelves are dropped there.
  fake.shelves["top"] = {200, list({game("Half-Life", "co1", 93.5, 911'433'600), game("No Cover", "", 90, 0),
                                    game("Portal", "co2", 90, 1'192'060'800)})};
  fake.shelves["popular"] = {200, list({game("half-life", "co9", 80, 0), game("Hades", "co3", 92, 0)})};
  // The negative date of "Tetris" checks that a time before 1970 gives year 0, just as the zero
  // date of "Hades" does.
  fake.shelves["classics"] = {200, list({game("PORTAL", "co8", 70, 0), game("Tetris", "co4", 85, -5)})};
  igdbClient client(fake.options(&clock));

  auto rows = client.discoverGames(Context::background());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].key, "games-top");
  EXPECT_EQ(rows[0].title, "Top rated games");
  EXPECT_EQ(titles(rows[0]), (std::vector<std::string>{"Half-Life", "Portal"}));
  EXPECT_EQ(rows[1].key, "games-popular");
  EXPECT_EQ(rows[1].title, "Popular games right now");
  EXPECT_EQ(titles(rows[1]), (std::vector<std::string>{"Hades"}));
  EXPECT_EQ(rows[2].key, "games-classics");
  EXPECT_EQ(rows[2].title, "Retro classics");
  EXPECT_EQ(titles(rows[2]), (std::vector<std::string>{"Tetris"}));

  const discoverItm& hl = rows[0].items[0];
  EXPECT_EQ(hl.year, 1998);
  EXPECT_EQ(hl.poster, "http://img.test/igdb/image/upload/t_cover_big/co1.jpg");
  EXPECT_EQ(hl.backdrop, "");
  EXPECT_EQ(hl.overview, "about Half-Life");
  // The fake sends 93.5 on the scale of 100; shelf entries use a scale of 10.
  EXPECT_DOUBLE_EQ(hl.rating, 9.35);
  EXPECT_EQ(hl.mediaType, "game");
  EXPECT_EQ(hl.play, "");
  EXPECT_EQ(rows[1].items[0].year, 0);
  EXPECT_EQ(rows[2].items[0].year, 0);

  // Three shelves at once share one token exchange.
  EXPECT_EQ(fake.tokens(), 1u);
  int games = 0;
  // The requests arrive in no fixed order, as the shelves run side by side, so each is recognised
  // by its path and, for the popular shelf, by its query text.
  for (const auto& req : fake.srv.requests()) {
    if (req.path == "/oauth2/token") {
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.body, "client_id=cid&client_secret=sec&grant_type=client_credentials");
      EXPECT_EQ(req.header.get("Content-Type"), "application/x-www-form-urlencoded");
      continue;
    }
    ASSERT_EQ(req.path, "/v4/games");
    ++games;
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.header.get("Client-ID"), "cid");
    EXPECT_EQ(req.header.get("Authorization"), "Bearer t1");
    EXPECT_EQ(req.header.get("Accept"), "application/json");
    EXPECT_EQ(req.header.get("Content-Type"), "");
    if (shelfOf(req.body) == "popular") {
      // Three calendar years before the clock: 2022-12-15 at the same time.
      EXPECT_NE(req.body.find("first_release_date > 1671105600;"), std::string::npos) << req.body;
    }
    // No query may go out with the placeholder still in it.
    EXPECT_EQ(req.body.find("%d"), std::string::npos);
  }
  EXPECT_EQ(games, 3);
}

// Walks the cache over its boundary with three numbered tokens, so the value returned shows which
// exchange it came from.
TEST(Igdb, TokenIsReusedUntilAMinuteBeforeItsEnd) {
  FakeIgdb fake;
  FakeClock clock;
  fake.tokenAnswers = {{200, R"({"access_token":"t1","expires_in":3600})"},
                       {200, R"({"access_token":"t2","expires_in":60})"},
                       {200, R"({"access_token":"t3","expires_in":3600})"}};
  igdbClient client(fake.options(&clock));
  auto ctx = Context::background();
  EXPECT_EQ(client.accessToken(ctx).value_or(""), "t1");
  // With 3600 seconds of life and a margin of 60, the token is reused while less than 3540 seconds
  // have passed; 3539 is the last whole second that qualifies.
  clock.advance(3539s);
  EXPECT_EQ(client.accessToken(ctx).value_or(""), "t1");
  EXPECT_EQ(fake.tokens(), 1u);
  // Now exactly 3540 seconds have passed, and the comparison is strict, so the token is no longer
  // fresh.
  clock.advance(1s);
  EXPECT_EQ(client.accessToken(ctx).value_or(""), "t2");
  // A lifetime of 60 seconds is never reused.
  EXPECT_EQ(client.accessToken(ctx).value_or(""), "t3");
  EXPECT_EQ(fake.tokens(), 3u);
}

TEST(Igdb, TokenOfAnyLifetimeServesEveryShelfOfSeveralBuilds) {
  // The largest lifetime a token answer can hold must not wrap into one
  // that has already passed.
  for (const int64_t life : {int64_t{5'184'000}, std::numeric_limits<int64_t>::max()}) {
    // 5'184'000 seconds is 60 days, well beyond the day that passes between the two builds.
    FakeIgdb fake;
    FakeClock clock;
    fake.tokenAnswers = {{200, fmt::format(R"({{"access_token":"t1","expires_in":{}}})", life)}};
    for (const char* shelf : {"top", "popular", "classics"}) fake.shelves[shelf] = {200, list({})};
    igdbClient client(fake.options(&clock));
    // Two builds of three shelves make six game requests. If the expiry wrapped into the past, the
    // cached token would look stale and the count of exchanges would rise above one.
    for (int build = 0; build < 2; ++build) {
      client.discoverGames(Context::background());
      clock.advance(24h);
    }
    EXPECT_EQ(fake.srv.requestCount("/v4/games"), 6u) << life;
    EXPECT_EQ(fake.tokens(), 1u) << life;
  }
}

// A failed exchange must return an error and leave nothing in the cache, whether the status, the
// syntax or the type of a field is at fault.
TEST(Igdb, FailedTokenExchangesAreErrorsAndNotRemembered) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string prefix;
  };
  const std::vector<Case> cases{
      {"refused", 400, R"({"message":"invalid client secret"})", "igdb token: status 400"},
      {"not json", 200, "<html>", "igdb token: "},
      {"wrong type", 200, R"({"access_token":5,"expires_in":3600})", "igdb token: "},
  };
  for (const auto& c : cases) {
    FakeIgdb fake;
    FakeClock clock;
    // The second answer is good, so the next call shows whether the failure was remembered.
    fake.tokenAnswers = {{c.status, c.body}, {200, R"({"access_token":"good","expires_in":3600})"}};
    igdbClient client(fake.options(&clock));
    auto first = client.accessToken(Context::background());
    ASSERT_FALSE(first) << c.name;
    // rfind with position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(first.error().text().rfind(c.prefix, 0), 0u) << c.name << ": " << first.error().text();
    // The secret never shows in an error.
    EXPECT_EQ(first.error().text().find("sec&"), std::string::npos) << c.name;
    // The clock has not moved: the retry happens because no token was stored, not because one
    // expired.
    EXPECT_EQ(client.accessToken(Context::background()).value_or(""), "good") << c.name;
    EXPECT_EQ(fake.tokens(), 2u) << c.name;
  }
}

TEST(Igdb, TransportFailureOfTheTokenEndpointIsAnError) {
  FakeClock clock;
  igdbOptions o;
  o.clientID = "cid";
  o.secret = "sec";
  {
    // The server lives only for this block. Its address stays in the options after it has stopped,
    // so connecting to it fails.
    FakeServer gone;
    o.tokenURL = gone.url() + "/oauth2/token";
    o.base = gone.url() + "/v4";
  }
  o.clock = &clock;
  igdbClient client(o);
  auto tok = client.accessToken(Context::background());
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().text().rfind("igdb token: ", 0), 0u);
  std::vector<igdbGame> out;
  // query hands the token error on unchanged, so the text starts with "igdb token: " and not with
  // "igdb games: ", and the games endpoint is never reached.
  auto st = client.query(Context::background(), "games", "fields name;", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("igdb token: ", 0), 0u);
}

TEST(Igdb, RefusedTokenIsFetchedAgainOnce) {
  FakeIgdb fake;
  FakeClock clock;
  fake.tokenAnswers = {{200, R"({"access_token":"t1","expires_in":3600})"},
                       {200, R"({"access_token":"t2","expires_in":3600})"}};
  // Only the first token is refused: post drops t1, fetches t2 and repeats the request within the
  // same call, so the caller sees a plain success.
  fake.refused = {"t1"};
  fake.shelves["top"] = {200, list({game("Doom", "c1", 88, 0)})};
  igdbClient client(fake.options(&clock));
  std::vector<igdbGame> games;
  auto st = client.query(Context::background(), "games", igdbRows()[0].query, games);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(games.size(), 1u);
  EXPECT_EQ(games[0].name, "Doom");
  EXPECT_EQ(games[0].cover.image_id, "c1");
  // One exchange for t1 and one for its replacement.
  EXPECT_EQ(fake.tokens(), 2u);
  // The fresh token is kept for the next request.
  ASSERT_TRUE(client.query(Context::background(), "games", igdbRows()[0].query, games));
  EXPECT_EQ(fake.tokens(), 2u);
  std::lock_guard<std::mutex> lock(fake.mu);
  // Three sends for two queries: the refused one, its repeat, and the second query, which starts
  // with t2 straight away.
  EXPECT_EQ(fake.bearerSeen, (std::vector<std::string>{"Bearer t1", "Bearer t2", "Bearer t2"}));
}

// With every token refused, the repeat must end after one round instead of fetching tokens without
// end.
TEST(Igdb, TokenRefusedTwiceEndsWithTheStatus) {
  FakeIgdb fake;
  FakeClock clock;
  fake.tokenAnswers = {{200, R"({"access_token":"t1","expires_in":3600})"},
                       {200, R"({"access_token":"t2","expires_in":3600})"}};
  fake.refused = {"t1", "t2"};
  igdbClient client(fake.options(&clock));
  std::vector<igdbGame> games;
  auto st = client.query(Context::background(), "games", "fields name;", games);
  ASSERT_FALSE(st);
  // The second 401 is reported like any other status that is not 200.
  EXPECT_EQ(st.error().text(), "igdb games: status 401");
  EXPECT_EQ(fake.tokens(), 2u);
  EXPECT_EQ(fake.srv.requestCount("/v4/games"), 2u);
}

// Only a 401 speaks against the token. A 429 is returned at once, without a repeat and without a
// new exchange.
TEST(Igdb, OtherRefusalsKeepTheToken) {
  FakeIgdb fake;
  FakeClock clock;
  fake.shelves["top"] = {429, R"({"message":"Too Many Requests"})"};
  igdbClient client(fake.options(&clock));
  std::vector<igdbGame> games;
  auto st = client.query(Context::background(), "games", igdbRows()[0].query, games);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "igdb games: status 429");
  ASSERT_FALSE(client.query(Context::background(), "games", igdbRows()[0].query, games));
  EXPECT_EQ(fake.tokens(), 1u);
  // One request for each of the two queries, so neither was repeated.
  EXPECT_EQ(fake.srv.requestCount("/v4/games"), 2u);
}

TEST(Igdb, FailingShelfIsLeftOutAndLogged) {
  FakeIgdb fake;
  FakeClock clock;
  fake.shelves["top"] = {200, list({game("Doom", "c1", 88, 0)})};
  // The middle shelf fails, which shows that the shelves on both sides of it survive and keep
  // their order.
  fake.shelves["popular"] = {500, "oops"};
  fake.shelves["classics"] = {200, list({game("Myst", "c2", 80, 0)})};
  igdbClient client(fake.options(&clock));
  // Must exist before the build, as the line to be checked is written during it.
  LogLines logs;
  auto rows = client.discoverGames(Context::background());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, "games-top");
  EXPECT_EQ(rows[1].key, "games-classics");
  std::vector<std::string> discoverLines;
  // Other code may log as well, so only the lines of the build are counted.
  for (const auto& l : logs.lines()) {
    if (l.find("discover ") != std::string::npos) discoverLines.push_back(l);
  }
  ASSERT_EQ(discoverLines.size(), 1u);
  EXPECT_NE(discoverLines[0].find("discover games-popular: igdb games: status 500"), std::string::npos)
      << discoverLines[0];
}

TEST(Igdb, ThreadStartsRefusedPartwayLoseNoShelf) {
  // The shelves whose threads cannot start are fetched by those that did,
  // or by the caller; nothing runs on after the call returns.
  for (size_t allowed : {1u, 0u}) {
    FakeIgdb fake;
    FakeClock clock;
    fake.shelves["top"] = {200, list({game("Doom", "c1", 88, 0)})};
    fake.shelves["popular"] = {200, list({game("Hades", "c2", 92, 0)})};
    fake.shelves["classics"] = {200, list({game("Myst", "c3", 80, 0)})};
    igdbClient client(fake.options(&clock));
    std::vector<discoverRow> rows;
    {
      // Limited to this block so that the refusal affects the build and not the later checks.
      tq::testing::RefuseThreadStarts refuse(allowed);
      rows = client.discoverGames(Context::background());
      // Proves that a start was really refused; without it the case could pass without testing
      // anything.
      EXPECT_GT(refuse.refused(), 0u) << "allowed " << allowed;
    }
    ASSERT_EQ(rows.size(), 3u) << "allowed " << allowed;
    EXPECT_EQ(titles(rows[0]), (std::vector<std::string>{"Doom"}));
    EXPECT_EQ(titles(rows[1]), (std::vector<std::string>{"Hades"}));
    EXPECT_EQ(titles(rows[2]), (std::vector<std::string>{"Myst"}));
  }
}

TEST(Igdb, ShelfWithoutCoversIsLeftOut) {
  FakeIgdb fake;
  FakeClock clock;
  std::vector<std::string> bare;
  // 80 is the number of games a query asks for, so this is a full answer with nothing to show. The
  // popular shelf covers the other way to end up empty, an answer without games.
  for (int i = 0; i < 80; ++i) bare.push_back(game(fmt::format("Game {}", i), "", 80, 0));
  fake.shelves["top"] = {200, list(bare)};
  fake.shelves["popular"] = {200, "[]"};
  fake.shelves["classics"] = {200, list({game("Myst", "c2", 80, 0)})};
  igdbClient client(fake.options(&clock));
  auto rows = client.discoverGames(Context::background());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, "games-classics");
}

// Builds a shelf whose title differs from its key, so a mix-up of the two would show.
discoverRow shelf(std::string key, const std::vector<std::string>& names) {
  discoverRow r{"T " + key, key, {}};
  for (const auto& n : names) r.items.push_back(discoverItm{.title = n, .mediaType = "game"});
  return r;
}

TEST(DedupeShelves, CutsAfterCountingEveryTitleAsSeen) {
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back(fmt::format("G{}", i));
  // Shelf a keeps G0 to G23 of its 30 titles. In b, "g3" repeats a kept title, "G25" one that was
  // cut, and "new" repeats "New" in the same shelf, so one game is left. The only title of c was
  // cut from a, and d was empty from the start, so both shelves disappear.
  auto out = dedupeShelves({shelf("a", many), shelf("b", {"g3", "G25", "New", "new"}), shelf("c", {"G29"}), shelf("d", {})});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].key, "a");
  ASSERT_EQ(out[0].items.size(), 24u);
  EXPECT_EQ(out[0].items[23].title, "G23");
  EXPECT_EQ(out[1].key, "b");
  EXPECT_EQ(out[1].title, "T b");
  EXPECT_EQ(titles(out[1]), (std::vector<std::string>{"New"}));
}

TEST(IgdbYear, UtcYearOfPositiveSeconds) {
  // The pair around 978'307'200 checks the turn of the year to the second: the last second of 2000
  // and the first of 2001. The values at and below 0 give 0, while 1 already counts as 1970.
  const std::vector<std::pair<int64_t, int64_t>> cases{
      {0, 0}, {-86400, 0}, {1, 1970}, {978'307'199, 2000}, {978'307'200, 2001}, {1'765'800'000, 2025},
  };
  for (auto [secs, year] : cases) EXPECT_EQ(igdbYear(secs), year) << secs;
}

TEST(ThreeYearsBefore, MovesTheCalendarBack) {
  using namespace std::chrono;
  // Both cases have a time of day other than midnight, so they also check that the hours survive
  // the step back.
  const std::vector<std::pair<int64_t, int64_t>> cases{
      // 2025-12-15 12:00:00 -> 2022-12-15 12:00:00
      {1'765'800'000, 1'671'105'600},
      // 2024-02-29 06:00:00 -> 2021-03-01 06:00:00 (no 29 February then)
      {1'709'186'400, 1'614'578'400},
  };
  for (auto [now, back] : cases) EXPECT_EQ(threeYearsBefore(SystemTime(seconds(now))), back) << now;
}

}  // namespace
}  // namespace tq::search
