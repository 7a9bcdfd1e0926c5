// What a hostile media server's answer costs: one past the call's limit fails
// the call once the limit is read, plain or compressed, and one within it
// made of empty elements costs a small multiple of the limit.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fmt/format.h>

#include "platform/testing/fake_server.h"
#include "platform/testing/heap_peak.h"
#include "platform/testing/hostile_bodies.h"
#include "search/mediaservers/jellyfin_provider.h"
#include "search/mediaservers/plex_provider.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;

ContextPtr ctx() { return Context::withTimeout(Context::background(), 60s); }

// The limits of the calls: a page of items, one item.
constexpr size_t kPage = 16u << 20, kRecord = 4u << 20;

// A server whose paths answer calm, empty replies unless a test routes one:
// Plex lists one film section.
struct HostileServer {
  tq::testing::FakeServer srv;

  HostileServer() {
    srv.fallback([](http::ResponseWriter& w, http::Request& r) {
      w.header().set("Content-Type", "application/json");
      if (r.url.path == "/library/sections") {
        (void)w.write(R"({"MediaContainer":{"Directory":[{"key":"1","type":"movie","title":"Films"}]}})");
        return;
      }
      (void)w.write(r.url.path.starts_with("/library") ? R"({"MediaContainer":{}})" : R"({"Items":[]})");
    });
  }
  jellyfinConfig jellyfin() { return jellyfinConfig{.BaseURL = srv.url(), .APIKey = "k"}; }
  plexConfig plex() { return plexConfig{.BaseURL = srv.url(), .Token = "t"}; }
};

// How many items a listing answered.
Result<size_t> countOf(const Result<std::vector<MediaItem>>& r) {
  if (!r) return fail(r.error());
  return r->size();
}
// A status answers one state.
Result<size_t> countOf(const Result<LibraryState>& r) {
  if (!r) return fail(r.error());
  return size_t{1};
}

struct Call {
  const char* name;
  const char* path;  // answered by the hostile body
  size_t limit;
  const char *prefix, *suffix;  // of a list of empty elements the call reads
  size_t items;                 // what the call answers for that list
  std::function<Result<size_t>(HostileServer&)> run;
};

std::vector<Call> calls() {
  return {
      {"Jellyfin's library", "/Items", kPage, R"({"Items":[)", "]}", 1000,
       [](HostileServer& s) { return countOf(jellyfinProvider(s.jellyfin()).Library(ctx(), "")); }},
      {"Jellyfin's item", "/Items", kRecord, R"({"Items":[)", "]}", 1,
       [](HostileServer& s) { return countOf(jellyfinProvider(s.jellyfin()).LibraryStatus(ctx(), "jellyfin:movie:a1")); }},
      {"Plex's library", "/library/sections/1/all", kPage, R"({"MediaContainer":{"Metadata":[)", "]}}", 1000,
       [](HostileServer& s) { return countOf(plexProvider(s.plex()).Library(ctx(), "")); }},
      {"Plex's item", "/library/metadata/5", kRecord, R"({"MediaContainer":{"Metadata":[)", "]}}", 1,
       [](HostileServer& s) { return countOf(plexProvider(s.plex()).LibraryStatus(ctx(), "plex:movie:5")); }},
  };
}

TEST(MediaBounds, AnAnswerPastItsLimitFailsTheCallOnceTheLimitIsRead) {
  for (const bool gzip : {false, true}) {
    for (const Call& c : calls()) {
      const std::string name = fmt::format("{}, {}", c.name, gzip ? "compressed" : "plain");
      HostileServer server;
      server.srv.handle(c.path, tq::testing::endlessBody(gzip));
      Result<size_t> got = 0;
      size_t held = 0;
      {
        tq::testing::HeapPeak peak;
        got = c.run(server);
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

TEST(MediaBounds, AnAnswerOfEmptyElementsCostsASmallMultipleOfItsLimit) {
  for (const Call& c : calls()) {
    HostileServer server;
    server.srv.handle(c.path, tq::testing::servedInPieces(tq::testing::emptyElements(c.prefix, c.suffix, c.limit - 64)));
    Result<size_t> got = 0;
    size_t held = 0;
    {
      tq::testing::HeapPeak peak;
      got = c.run(server);
      held = peak.bytes();
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.items) << c.name;
    EXPECT_LT(held, c.limit * 2) << c.name;
  }
}

}  // namespace
}  // namespace tq::search
