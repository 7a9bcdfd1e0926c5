#include "platform/http/resolver.h"

#include <chrono>

#include <gtest/gtest.h>

#include "platform/testing/thread_starts.h"

namespace tq::http {
namespace {

// A lookup under a deadline runs getaddrinfo on a thread of its own. When
// that thread cannot start (a task limit on a loaded machine), the lookup
// fails as a lookup, never by throwing out of the resolver, and its place
// among the lookups in flight goes back: once threads start again, lookups
// work as before.
TEST(SystemResolver, ALookupWhoseThreadCannotStartFailsAndGivesItsPlaceBack) {
  {
    tq::testing::RefuseThreadStarts refuse(0);
    for (int i = 0; i < kMaxLookupsInFlight + 1; ++i) {
      auto got = systemResolver()->lookupIp(Context::withTimeout(Context::background(), std::chrono::seconds(5)),
                                            "localhost");
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().is(kLookup)) << got.error().text();
    }
    EXPECT_EQ(refuse.refused(), static_cast<size_t>(kMaxLookupsInFlight + 1));
  }
  auto got = systemResolver()->lookupIp(Context::withTimeout(Context::background(), std::chrono::seconds(5)),
                                        "localhost");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_FALSE(got->empty());
}

}  // namespace
}  // namespace tq::http
