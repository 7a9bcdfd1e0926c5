// What a hostile media manager's answer costs: one past the call's limit
// fails the call once the limit is read, plain or compressed, and one within
// it made of empty elements costs a small multiple of the limit.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/testing/hostile_bodies.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/heap_peak.h"
#include "search/managers/lidarr.h"
#include "search/managers/radarr.h"
#include "search/managers/sonarr.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;

ContextPtr ctx() { return Context::withTimeout(Context::background(), 60s); }

// The limits of the calls: every title held, a lookup or a page, one title.
constexpr size_t kLibrary = 64u << 20, kList = 16u << 20, kRecord = 4u << 20;

// A manager whose paths answer calm, empty replies unless a test routes one.
struct HostileArr {
  tq::testing::FakeServer srv;

  HostileArr() {
    srv.fallback([](http::ResponseWriter& w, http::Request& r) {
      w.header().set("Content-Type", "application/json");
      (void)w.write(r.url.path.ends_with("/queue") ? R"({"totalRecords":0,"records":[]})" : "[]");
    });
  }
  arrConfig config() {
    arrConfig cfg;
    cfg.BaseURL = srv.url();
    cfg.APIKey = "k";
    return cfg;
  }
};

struct Call {
  const char* name;
  std::vector<const char*> paths;  // answered by the hostile body
  size_t limit;
  std::function<Status(const arrConfig&)> run;
};

template <class R>
Status statusOf(const Result<R>& r) {
  return r ? Status() : Status(fail(r.error()));
}

std::vector<Call> lookupsAndLibraries() {
  return {
      {"Radarr's lookup", {"/api/v3/movie/lookup"}, kList,
       [](const arrConfig& c) { return statusOf(radarrProvider(c).Search(ctx(), "heat", "")); }},
      {"Radarr's library", {"/api/v3/movie"}, kLibrary,
       [](const arrConfig& c) { return statusOf(radarrProvider(c).Library(ctx(), "")); }},
      {"Radarr's queue", {"/api/v3/queue"}, kList,
       [](const arrConfig& c) { return statusOf(radarrProvider(c).Activity(ctx())); }},
      {"Sonarr's lookup", {"/api/v3/series/lookup"}, kList,
       [](const arrConfig& c) { return statusOf(sonarrProvider(c).Search(ctx(), "dark", "")); }},
      {"Sonarr's held series", {"/api/v3/series"}, kRecord,
       [](const arrConfig& c) { return statusOf(sonarrProvider(c).LibraryStatus(ctx(), "tvdb:series:73")); }},
      {"Lidarr's lookups", {"/api/v1/artist/lookup", "/api/v1/album/lookup"}, kList,
       [](const arrConfig& c) { return statusOf(lidarrProvider(c).Search(ctx(), "low", "")); }},
  };
}

TEST(ArrBounds, AnAnswerPastItsLimitFailsTheCallOnceTheLimitIsRead) {
  for (const bool gzip : {false, true}) {
    for (const Call& c : lookupsAndLibraries()) {
      const std::string name = fmt::format("{}, {}", c.name, gzip ? "compressed" : "plain");
      HostileArr arr;
      for (const char* path : c.paths) arr.srv.handle(path, tq::testing::endlessBody(gzip));
      const arrConfig cfg = arr.config();
      Status st;
      size_t held = 0;
      {
        tq::testing::HeapPeak peak;
        st = c.run(cfg);
        held = peak.bytes();
      }
      ASSERT_FALSE(st) << name;
      EXPECT_NE(st.error().text().find(fmt::format("reply past {} bytes", c.limit)), std::string::npos)
          << name << ": " << st.error().text();
      // Each body grows by doubling up to its limit, and no further.
      EXPECT_LT(held, c.paths.size() * c.limit * 2 + (8u << 20)) << name;
    }
  }
}

TEST(ArrBounds, AnAnswerOfEmptyElementsCostsASmallMultipleOfItsLimit) {
  struct Case {
    const char* name;
    const char* path;
    size_t limit;
    const char *prefix, *suffix;
    size_t items;  // what the call answers
    std::function<Result<size_t>(const arrConfig&)> run;
  } cases[] = {
      {"Radarr's lookup", "/api/v3/movie/lookup", kList, "[", "]", 1000,
       [](const arrConfig& c) -> Result<size_t> {
         auto got = radarrProvider(c).Search(ctx(), "heat", "");
         if (!got) return fail(got.error());
         return got->size();
       }},
      {"Radarr's library", "/api/v3/movie", kLibrary, "[", "]", 100000,
       [](const arrConfig& c) -> Result<size_t> {
         auto got = radarrProvider(c).Library(ctx(), "");
         if (!got) return fail(got.error());
         return got->size();
       }},
      {"Sonarr's queue", "/api/v3/queue", kList, R"({"records":[)", "]}", 1000,
       [](const arrConfig& c) -> Result<size_t> {
         auto got = sonarrProvider(c).Activity(ctx());
         if (!got) return fail(got.error());
         return got->size();
       }},
  };
  for (const Case& c : cases) {
    HostileArr arr;
    arr.srv.handle(c.path, tq::testing::servedInPieces(tq::testing::emptyElements(c.prefix, c.suffix, c.limit - 64)));
    const arrConfig cfg = arr.config();
    Result<size_t> got = 0;
    size_t held = 0;
    {
      tq::testing::HeapPeak peak;
      got = c.run(cfg);
      held = peak.bytes();
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.items) << c.name;
    // The body itself, and the records kept of it.
    EXPECT_LT(held, c.limit * 3) << c.name;
  }
}

// A record sent back is the first one's own text: the rest of a long answer
// is neither read nor copied.
TEST(ArrBounds, ARecordSentBackCostsItsOwnText) {
  HostileArr arr;
  std::string held = R"({"id":12,"title":"Heat","tmdbId":949,"monitored":false,"path":"/films/Heat"})";
  arr.srv.handle("/api/v3/movie", tq::testing::servedInPieces(tq::testing::emptyElements("[" + held + ",", "]", kRecord - 64)));
  arr.srv.handle("/api/v3/command", [](http::ResponseWriter& w, http::Request&) { (void)w.write("{}"); });
  std::string put;
  std::mutex mu;
  arr.srv.handle("/api/v3/movie/12", [&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    put = r.readBody(1 << 20).value_or("");
    (void)w.write(put);
  });
  radarrProvider p(arr.config());
  size_t peakBytes = 0;
  Result<RequestResult> got = RequestResult{};
  {
    tq::testing::HeapPeak peak;
    got = p.Request(ctx(), MediaItem{.CanonicalID = "tmdb:movie:949"}, RequestOptions{.Monitor = true});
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
