// What a hostile game service's answer costs: one past the call's limit fails
// the call once the limit is read, plain or compressed, and one within it
// made of empty elements costs a small multiple of the limit.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fmt/format.h>

#include "platform/testing/fake_server.h"
#include "platform/testing/heap_peak.h"
#include "platform/testing/hostile_bodies.h"
#include "search/games/romarr_provider.h"
#include "search/games/romm_provider.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;

ContextPtr ctx() { return Context::withTimeout(Context::background(), 60s); }

// The limits of the calls: a list, one record, a token.
constexpr size_t kList = 16u << 20, kRecord = 4u << 20, kToken = 64u << 10;

// A service whose paths answer calm replies unless a test routes one: RomM
// signs in, and every list is empty.
struct HostileService {
  tq::testing::FakeServer srv;

  HostileService() {
    srv.fallback([](http::ResponseWriter& w, http::Request& r) {
      w.header().set("Content-Type", "application/json");
      (void)w.write(r.url.path == "/api/token" ? R"({"access_token":"t","expires":3600})" : R"({"items":[]})");
    });
  }
  rommConfig romm() { return rommConfig{.BaseURL = srv.url(), .Username = "u", .Password = "p"}; }
  romarrConfig romarr() { return romarrConfig{.BaseURL = srv.url(), .APIKey = "k"}; }
};

Result<size_t> countOf(const Result<std::vector<MediaItem>>& r) {
  if (!r) return fail(r.error());
  return r->size();
}

struct Call {
  const char* name;
  const char* path;  // answered by the hostile body
  size_t limit;
  const char *prefix, *suffix;  // of a list of empty elements the call reads
  size_t items;                 // what the call answers for that list
  std::function<Result<size_t>(HostileService&)> run;
};

std::vector<Call> calls() {
  return {
      {"RomM's library", "/api/roms", kList, R"({"items":[)", "]}", 10'000,
       [](HostileService& s) { return countOf(rommProvider(s.romm()).Library(ctx(), "")); }},
      {"Romarr's releases", "/api/v1/release", kList, R"({"items":[)", "]}", 10'000,
       [](HostileService& s) { return countOf(romarrProvider(s.romarr()).Search(ctx(), "zelda", "")); }},
      {"Romarr's queue", "/api/v1/queue", kList, R"({"items":[)", "]}", 10'000,
       [](HostileService& s) { return countOf(romarrProvider(s.romarr()).Library(ctx(), "")); }},
  };
}

TEST(GameBounds, AnAnswerPastItsLimitFailsTheCallOnceTheLimitIsRead) {
  std::vector<Call> all = calls();
  all.push_back({"RomM's item", "/api/roms/5", kRecord, "", "", 0, [](HostileService& s) -> Result<size_t> {
                   auto got = rommProvider(s.romm()).LibraryStatus(ctx(), "romm:release:5");
                   if (!got) return fail(got.error());
                   return size_t{1};
                 }});
  all.push_back({"RomM's token", "/api/token", kToken, "", "", 0,
                 [](HostileService& s) { return countOf(rommProvider(s.romm()).Library(ctx(), "")); }});
  for (const bool gzip : {false, true}) {
    for (const Call& c : all) {
      const std::string name = fmt::format("{}, {}", c.name, gzip ? "compressed" : "plain");
      HostileService service;
      service.srv.handle(c.path, tq::testing::endlessBody(gzip));
      Result<size_t> got = 0;
      size_t held = 0;
      {
        tq::testing::HeapPeak peak;
        got = c.run(service);
        held = peak.bytes();
      }
      ASSERT_FALSE(got) << name;
      EXPECT_NE(got.error().text().find(fmt::format("reply past {} bytes", c.limit)), std::string::npos)
          << name << ": " << got.error().text();
      // The body grows by doubling up to its limit, and no further.
      EXPECT_LT(held, c.limit * 2 + (8u << 20)) << name;
    }
  }
}

TEST(GameBounds, AnAnswerOfEmptyElementsCostsASmallMultipleOfItsLimit) {
  for (const Call& c : calls()) {
    HostileService service;
    service.srv.handle(c.path,
                       tq::testing::servedInPieces(tq::testing::emptyElements(c.prefix, c.suffix, c.limit - 64)));
    Result<size_t> got = 0;
    size_t held = 0;
    {
      tq::testing::HeapPeak peak;
      got = c.run(service);
      held = peak.bytes();
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.items) << c.name;
    EXPECT_LT(held, c.limit * 2) << c.name;
  }
}

}  // namespace
}  // namespace tq::search
