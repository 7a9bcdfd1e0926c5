/*
 * Runs the JSON reply writer and the body decoder on recorded responses and made requests, and
 * pins both byte-count formats with tables. The reply tests compare whole bodies, so a change in
 * escaping, key order or the closing line feed shows up here.
 */
#include "search/base/json_reply.h"

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/recorder.h"

namespace tq::search {
namespace {

using tq::testing::makeRequest;
using tq::testing::ResponseRecorder;

TEST(WriteJSON, ErrorMapWithHeadersAndOneLineFeed) {
  ResponseRecorder w;
  // Set beforehand to show that the reply replaces an earlier value; the count of one below rules
  // out a second header line.
  w.header().set("Cache-Control", "no-store");
  writeJSON(w, 404, std::map<std::string, std::string>{{"error", "not found"}});
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "{\"error\":\"not found\"}\n");
  EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
  EXPECT_EQ(w.headers().get("Cache-Control"), "public, max-age=60");
  EXPECT_EQ(w.headers().values("Cache-Control").size(), 1u);
}

TEST(WriteJSON, SortedKeysEscapedTagsAndLists) {
  ResponseRecorder w;
  std::map<std::string, std::vector<std::string>> value;
  value["providers"] = {"<b>x</b>"};
  // An empty list must come out as [] rather than null. The map sorts its keys, so "domains" leads
  // although it was added second.
  value["domains"] = {};
  writeJSON(w, 200, value);
  EXPECT_EQ(w.body(), "{\"domains\":[],\"providers\":[\"\\u003cb\\u003ex\\u003c/b\\u003e\"]}\n");
}

TEST(WriteJSON, UnencodableValueAnswers500) {
  ResponseRecorder w;
  // JSON has no NaN, so the encoding fails; the 200 passed in must not be sent before that is
  // known.
  std::map<std::string, double> value{{"x", std::nan("")}};
  writeJSON(w, 200, value);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "{\"error\":\"internal error\"}\n");
}

TEST(DecodeBody, LimitAndFirstValue) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  };
  // This body is 70,008 bytes, so the 65,536-byte limit cuts it inside the string and the closing
  // quote is never seen.
  std::string big = "{\"a\":\"" + std::string(70000, 'x') + "\"}";
  // Also over the limit, but the whole value is in the first two bytes, so the cut only removes
  // blanks.
  std::string spaced = "{}" + std::string(100000, ' ');
  std::vector<Case> cases = {
      {"empty body", "", false},
      {"70,000-byte object cut by the limit", big, false},
      {"object followed by 100 kB of spaces", spaced, true},
      {"trailing garbage after the first value", "{\"a\":1} junk", true},
      {"syntax error", "{\"a\":", false},
  };
  for (const auto& c : cases) {
    auto r = makeRequest("POST", "/x", c.body);
    std::map<std::string, json::Value> dest;
    EXPECT_EQ(decodeBody(r, dest).has_value(), c.ok) << c.name;
  }
}

TEST(DecodeBody, TypeMismatchFails) {
  // The syntax is valid; only the text member, which cannot fill an int, makes this fail.
  auto r = makeRequest("POST", "/x", "{\"a\":\"text\"}");
  std::map<std::string, int> dest;
  EXPECT_FALSE(decodeBody(r, dest).has_value());
}

// Negative counts are below 1024 and so print as plain bytes. The largest int64_t, 2^63 - 1,
// becomes 2^63 as a double, and 2^63 / 2^60 prints as 8.0.
TEST(HumanSize, Table) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {-5, "-5 B"},
      {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},  // 1.25 rounds to even
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {5368709120, "5.0 GiB"},
      {std::numeric_limits<int64_t>::max(), "8.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanSize(c.n), c.want) << c.n;
}

// The last two rows lie where humanSize would move on to PiB; here the unit stays TiB and the
// number grows, so 5 * 2^50 is "5120.0 TiB".
TEST(HumanBytes, Table) {
  struct Case {
    int64_t count;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {-4096, "-4096 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},  // 1.25 rounds to even
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},  // below 1 MiB stays in KiB, rounded up in print
      {1048576, "1.0 MiB"},
      {2097152, "2.0 MiB"},
      {536870912, "512.0 MiB"},
      {int64_t{3} << 30, "3.0 GiB"},
      {int64_t{1} << 40, "1.0 TiB"},
      {int64_t{1} << 50, "1024.0 TiB"},
      {int64_t{5} << 50, "5120.0 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.count), c.want) << c.count;
}

}  // namespace
}  // namespace tq::search
