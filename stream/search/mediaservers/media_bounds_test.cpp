// What a hostile media server's answer costs: one past the call's limit fails
// the call once the limit is read, plain or compressed, and one within it
// made of empty elements costs a small multiple of the limit.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/testing/hostile_calls.h"
#include "search/mediaservers/jellyfin_provider.h"
#include "search/mediaservers/plex_provider.h"

namespace tq::search {
namespace {

using tq::testing::callDeadline;
using tq::testing::countOf;

// The limits of the calls: a page of items, one item.
constexpr size_t kPage = 16u << 20, kRecord = 4u << 20;

// A server's paths answer calm, empty replies unless a test routes one: Plex
// lists one film section.
std::string calmServer(std::string_view path) {
  if (path == "/library/sections") {
    return R"({"MediaContainer":{"Directory":[{"key":"1","type":"movie","title":"Films"}]}})";
  }
  return path.starts_with("/library") ? R"({"MediaContainer":{}})" : R"({"Items":[]})";
}
jellyfinConfig jellyfin(const std::string& base) { return jellyfinConfig{.BaseURL = base, .APIKey = "k"}; }
plexConfig plex(const std::string& base) { return plexConfig{.BaseURL = base, .Token = "t"}; }

std::vector<tq::testing::HostileCall> calls() {
  return {
      {"Jellyfin's library", {"/Items"}, kPage, R"({"Items":[)", "]}", 1000,
       [](const std::string& b) { return countOf(jellyfinProvider(jellyfin(b)).Library(callDeadline(), "")); }},
      {"Jellyfin's item", {"/Items"}, kRecord, R"({"Items":[)", "]}", 1,
       [](const std::string& b) {
         return countOf(jellyfinProvider(jellyfin(b)).LibraryStatus(callDeadline(), "jellyfin:movie:a1"));
       }},
      {"Plex's library", {"/library/sections/1/all"}, kPage, R"({"MediaContainer":{"Metadata":[)", "]}}", 1000,
       [](const std::string& b) { return countOf(plexProvider(plex(b)).Library(callDeadline(), "")); }},
      {"Plex's item", {"/library/metadata/5"}, kRecord, R"({"MediaContainer":{"Metadata":[)", "]}}", 1,
       [](const std::string& b) { return countOf(plexProvider(plex(b)).LibraryStatus(callDeadline(), "plex:movie:5")); }},
  };
}

TEST(MediaBounds, AnAnswerPastItsLimitFailsTheCallOnceTheLimitIsRead) {
  tq::testing::expectEachFailsPastItsLimit(calmServer, calls());
}

TEST(MediaBounds, AnAnswerOfEmptyElementsCostsASmallMultipleOfItsLimit) {
  tq::testing::expectEmptyElementsCostLessThan(calmServer, calls(), 2);
}

}  // namespace
}  // namespace tq::search
