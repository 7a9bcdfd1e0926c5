// What a hostile media manager's answer costs: one past the call's limit
// fails the call once the limit is read, plain or compressed, and one within
// it made of empty elements costs a small multiple of the limit.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/testing/hostile_calls.h"
#include "search/managers/lidarr.h"
#include "search/managers/radarr.h"
#include "search/managers/sonarr.h"

namespace tq::search {
namespace {

using tq::testing::callDeadline;
using tq::testing::countOf;

// The limits of the calls: every title held, a lookup or a page, one title.
constexpr size_t kLibrary = 64u << 20, kList = 16u << 20, kRecord = 4u << 20;

// A manager's paths answer calm, empty replies unless a test routes one.
std::string calmArr(std::string_view path) {
  return path.ends_with("/queue") ? R"({"totalRecords":0,"records":[]})" : "[]";
}

arrConfig arr(const std::string& base) {
  arrConfig cfg;
  cfg.BaseURL = base;
  cfg.APIKey = "k";
  return cfg;
}

// The calls both tests make.
std::vector<tq::testing::HostileCall> calls() {
  return {
      {"Radarr's lookup", {"/api/v3/movie/lookup"}, kList, "[", "]", 1000,
       [](const std::string& b) { return countOf(radarrProvider(arr(b)).Search(callDeadline(), "heat", "")); }},
  };
}

// The listings of every title held; a title without the id of its canonical
// id (all an empty element is) is not kept.
std::vector<tq::testing::HostileCall> libraries() {
  return {
      {"Radarr's library", {"/api/v3/movie"}, kLibrary, "[", "]", 0,
       [](const std::string& b) { return countOf(radarrProvider(arr(b)).Library(callDeadline(), "")); }},
      {"Sonarr's library", {"/api/v3/series"}, kLibrary, "[", "]", 0,
       [](const std::string& b) { return countOf(sonarrProvider(arr(b)).Library(callDeadline(), "")); }},
      {"Lidarr's library", {"/api/v1/artist"}, kLibrary, "[", "]", 0,
       [](const std::string& b) { return countOf(lidarrProvider(arr(b)).Library(callDeadline(), "")); }},
  };
}

TEST(ArrBounds, AnAnswerPastItsLimitFailsTheCallOnceTheLimitIsRead) {
  std::vector<tq::testing::HostileCall> all = calls();
  for (auto& c : libraries()) all.push_back(std::move(c));
  all.push_back({"Radarr's queue", {"/api/v3/queue"}, kList, "", "", 0,
                 [](const std::string& b) { return countOf(radarrProvider(arr(b)).Activity(callDeadline())); }});
  all.push_back({"Sonarr's lookup", {"/api/v3/series/lookup"}, kList, "", "", 0, [](const std::string& b) {
                   return countOf(sonarrProvider(arr(b)).Search(callDeadline(), "dark", ""));
                 }});
  all.push_back({"Sonarr's held series", {"/api/v3/series"}, kRecord, "", "", 0, [](const std::string& b) {
                   return countOf(sonarrProvider(arr(b)).LibraryStatus(callDeadline(), "tvdb:series:73"));
                 }});
  all.push_back({"Lidarr's lookups", {"/api/v1/artist/lookup", "/api/v1/album/lookup"}, kList, "", "", 0,
                 [](const std::string& b) { return countOf(lidarrProvider(arr(b)).Search(callDeadline(), "low", "")); }});
  tq::testing::expectEachFailsPastItsLimit(calmArr, all);
}

TEST(ArrBounds, AnAnswerOfEmptyElementsCostsASmallMultipleOfItsLimit) {
  std::vector<tq::testing::HostileCall> all = calls();
  all.push_back({"Sonarr's queue", {"/api/v3/queue"}, kList, R"({"records":[)", "]}", 1000,
                 [](const std::string& b) { return countOf(sonarrProvider(arr(b)).Activity(callDeadline())); }});
  // The body itself, and the records kept of it.
  tq::testing::expectEmptyElementsCostLessThan(calmArr, all, 3);
}

// A listing of empty titles, far more than a library's cap of them, costs its
// body and no record each.
TEST(ArrBounds, ALibraryOfTitlesWithoutIdsCostsItsBodyAlone) {
  constexpr size_t kBody = 1u << 20;
  for (const tq::testing::HostileCall& c : libraries()) {
    tq::testing::FakeServer fake;
    tq::testing::answerCalmly(fake, calmArr);
    fake.handle(c.paths.front(),
                tq::testing::servedInPieces(tq::testing::emptyElements("[", "]", kBody), {.declareLength = true}));
    const auto [got, held] = tq::testing::heldBy(c, fake);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, 0u) << c.name;
    EXPECT_LT(held, 4 * kBody) << c.name;
  }
}

// Listings of one instance asked for together hold two bodies at a time, not
// one each.
TEST(ArrBounds, ListingsAskedForTogetherHoldTwoBodiesAtATime) {
  // One title of one long member no record reads: read fast, kept as nothing.
  constexpr size_t kBody = 16u << 20;
  tq::testing::FakeServer srv;
  tq::testing::answerCalmly(srv, calmArr);
  srv.handle("/api/v3/movie", tq::testing::servedInPieces(R"([{"notes":")" + std::string(kBody, 'a') + R"("}])",
                                                          {.declareLength = true}));
  radarrProvider p(arr(srv.url()));
  constexpr int kTogether = 4;
  std::vector<Result<std::vector<MediaItem>>> got(kTogether, std::vector<MediaItem>{});
  size_t held = 0;
  {
    tq::testing::HeapPeak peak;
    std::vector<std::thread> listings;
    for (int i = 0; i < kTogether; ++i) {
      listings.emplace_back([&, i] { got[i] = p.Library(callDeadline(), ""); });
    }
    for (std::thread& t : listings) t.join();
    held = peak.bytes();
  }
  for (const auto& r : got) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->empty());
  }
  EXPECT_EQ(srv.requestCount("/api/v3/movie"), size_t{kTogether});
  EXPECT_LT(held, kArrLibraryReadsAtOnce * kBody + kBody / 2) << held;
}

// A record sent back is the first one's own text: the rest of a long answer
// is neither read nor copied.
TEST(ArrBounds, ARecordSentBackCostsItsOwnText) {
  tq::testing::FakeServer srv;
  tq::testing::answerCalmly(srv, calmArr);
  std::string held = R"({"id":12,"title":"Heat","tmdbId":949,"monitored":false,"path":"/films/Heat"})";
  srv.handle("/api/v3/movie", tq::testing::servedInPieces(tq::testing::emptyElements("[" + held + ",", "]", kRecord - 64),
                                                          {.declareLength = true}));
  srv.handle("/api/v3/command", [](http::ResponseWriter& w, http::Request&) { (void)w.write("{}"); });
  std::string put;
  std::mutex mu;
  srv.handle("/api/v3/movie/12", [&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    put = r.readBody(1 << 20).value_or("");
    (void)w.write(put);
  });
  radarrProvider p(arr(srv.url()));
  size_t peakBytes = 0;
  Result<RequestResult> got = RequestResult{};
  {
    tq::testing::HeapPeak peak;
    got = p.Request(callDeadline(), MediaItem{.CanonicalID = "tmdb:movie:949"}, RequestOptions{.Monitor = true});
    peakBytes = peak.bytes();
  }
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->Accepted) << got->Detail;
  std::lock_guard lock(mu);
  EXPECT_EQ(put, R"({"id":12,"title":"Heat","tmdbId":949,"monitored":true,"path":"/films/Heat"})");
  EXPECT_LT(peakBytes, kRecord * 3);
}

}  // namespace
}  // namespace tq::search
