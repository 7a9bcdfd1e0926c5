// The calls of a service's client against hostile answers: each runs against
// a fake whose other paths answer calmly, and the test checks how it ended and
// the most the program held meanwhile. This header includes heap_peak.h, so
// its rule holds: include it in one test file of a program only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/heap_peak.h"
#include "platform/testing/hostile_bodies.h"

namespace tq::testing {

// A deadline no call of these tests comes near.
inline ContextPtr callDeadline() { return Context::withTimeout(Context::background(), std::chrono::seconds(60)); }

// One call of a client: the paths the hostile body answers, the limit the
// call reads each within, and for the list it reads the empty elements'
// prefix and suffix and how many items the call then answers; `run` makes the
// call against the fake at a base URL and gives how many items it answered.
struct HostileCall {
  std::string name;
  std::vector<std::string> paths;
  size_t limit = 0;
  std::string prefix, suffix;
  size_t items = 0;
  std::function<Result<size_t>(const std::string& base)> run;
};

// How many items a call answered: a list's length, or one for one record.
template <class T>
Result<size_t> countOf(const Result<std::vector<T>>& r) {
  if (!r) return fail(r.error());
  return r->size();
}
template <class T>
Result<size_t> countOf(const Result<T>& r) {
  if (!r) return fail(r.error());
  return size_t{1};
}

// A fake's calm answer, as JSON, to a path no test makes hostile.
using CalmAnswers = std::function<std::string(std::string_view path)>;

inline void answerCalmly(FakeServer& fake, CalmAnswers calm) {
  fake.fallback([calm = std::move(calm)](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Content-Type", "application/json");
    (void)w.write(calm(r.url.path));
  });
}

// The call's outcome and the most held while it ran, its fake made beforehand.
inline std::pair<Result<size_t>, size_t> heldBy(const HostileCall& c, const FakeServer& fake) {
  Result<size_t> got = 0;
  size_t held = 0;
  {
    HeapPeak peak;
    got = c.run(fake.url());
    held = peak.bytes();
  }
  return {std::move(got), held};
}

// An endless answer, plain or compressed, on the call's paths fails it with
// "reply past LIMIT bytes", and each body grew by doubling up to its limit
// and no further.
inline void expectEachFailsPastItsLimit(const CalmAnswers& calm, const std::vector<HostileCall>& calls) {
  for (const bool gzip : {false, true}) {
    for (const HostileCall& c : calls) {
      const std::string name = fmt::format("{}, {}", c.name, gzip ? "compressed" : "plain");
      FakeServer fake;
      answerCalmly(fake, calm);
      for (const std::string& path : c.paths) fake.handle(path, endlessBody({.gzip = gzip}));
      const auto [got, held] = heldBy(c, fake);
      ASSERT_FALSE(got) << name;
      EXPECT_NE(got.error().text().find(fmt::format("reply past {} bytes", c.limit)), std::string::npos)
          << name << ": " << got.error().text();
      EXPECT_LT(held, c.paths.size() * c.limit * 2 + (8u << 20)) << name;
    }
  }
}

// A list of empty elements just within the call's limit on its paths, its
// length declared: the call answers its items, holding less than
// `timesLimit` times the limit.
inline void expectEmptyElementsCostLessThan(const CalmAnswers& calm, const std::vector<HostileCall>& calls,
                                            size_t timesLimit) {
  for (const HostileCall& c : calls) {
    FakeServer fake;
    answerCalmly(fake, calm);
    for (const std::string& path : c.paths) {
      fake.handle(path, servedInPieces(emptyElements(c.prefix, c.suffix, c.limit - 64), {.declareLength = true}));
    }
    const auto [got, held] = heldBy(c, fake);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.items) << c.name;
    EXPECT_LT(held, c.limit * timesLimit) << c.name;
  }
}

}  // namespace tq::testing
