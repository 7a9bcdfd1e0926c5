// What a hostile game service's answer costs: one past the call's limit fails
// the call once the limit is read, plain or compressed, and one within it
// made of empty elements costs a small multiple of the limit.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/testing/hostile_calls.h"
#include "search/games/romarr_provider.h"
#include "search/games/romm_provider.h"

namespace tq::search {
namespace {

using tq::testing::callDeadline;
using tq::testing::countOf;

// The limits of the calls: a list, one record, a token.
constexpr size_t kList = 16u << 20, kRecord = 4u << 20, kToken = 64u << 10;

// A service's paths answer calm replies unless a test routes one: RomM signs
// in, and every list is empty.
std::string calmService(std::string_view path) {
  return path == "/api/token" ? R"({"access_token":"t","expires":3600})" : R"({"items":[]})";
}
rommConfig romm(const std::string& base) { return rommConfig{.BaseURL = base, .Username = "u", .Password = "p"}; }
romarrConfig romarr(const std::string& base) { return romarrConfig{.BaseURL = base, .APIKey = "k"}; }

std::vector<tq::testing::HostileCall> calls() {
  return {
      {"RomM's library", {"/api/roms"}, kList, R"({"items":[)", "]}", 10'000,
       [](const std::string& b) { return countOf(rommProvider(romm(b)).Library(callDeadline(), "")); }},
      {"Romarr's releases", {"/api/v1/release"}, kList, R"({"items":[)", "]}", 10'000,
       [](const std::string& b) { return countOf(romarrProvider(romarr(b)).Search(callDeadline(), "zelda", "")); }},
      {"Romarr's queue", {"/api/v1/queue"}, kList, R"({"items":[)", "]}", 10'000,
       [](const std::string& b) { return countOf(romarrProvider(romarr(b)).Library(callDeadline(), "")); }},
  };
}

TEST(GameBounds, AnAnswerPastItsLimitFailsTheCallOnceTheLimitIsRead) {
  std::vector<tq::testing::HostileCall> all = calls();
  all.push_back({"RomM's item", {"/api/roms/5"}, kRecord, "", "", 0, [](const std::string& b) {
                   return countOf(rommProvider(romm(b)).LibraryStatus(callDeadline(), "romm:release:5"));
                 }});
  all.push_back({"RomM's token", {"/api/token"}, kToken, "", "", 0,
                 [](const std::string& b) { return countOf(rommProvider(romm(b)).Library(callDeadline(), "")); }});
  tq::testing::expectEachFailsPastItsLimit(calmService, all);
}

TEST(GameBounds, AnAnswerOfEmptyElementsCostsASmallMultipleOfItsLimit) {
  tq::testing::expectEmptyElementsCostLessThan(calmService, calls(), 2);
}

}  // namespace
}  // namespace tq::search
