#include "search/link/link_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tq::search {
namespace {

using namespace std::chrono_literals;

SharedBytes block(std::string text) { return shareBytes(std::move(text)); }
// A hit's text; nothing on a miss.
std::optional<std::string> textOf(const SharedBytes& hit) {
  return hit ? std::optional<std::string>(*hit) : std::nullopt;
}

TEST(LinkCache, FiveMinutesExactlyAsStored) {
  FakeClock clock;
  linkCache c(clock);
  EXPECT_FALSE(c.cached("https://x.test/a"));
  const auto stored = block("{\"kind\":\"video\"}");
  c.putCache("https://x.test/a", stored);
  clock.advance(5min);
  EXPECT_EQ(textOf(c.cached("https://x.test/a")), "{\"kind\":\"video\"}");
  EXPECT_EQ(c.cached("https://x.test/a"), stored) << "a hit is the stored block, not a copy";
  EXPECT_FALSE(c.cached("https://x.test/a "));  // keys are exact
  clock.advance(1ns);
  EXPECT_FALSE(c.cached("https://x.test/a"));
}

// The addresses in an answer expire on the wall clock, which may step while
// the five minutes run on the monotonic one.
TEST(LinkCache, AnEntryMissesOnceItsAddressesAreWithinAMinuteOfExpiring) {
  FakeClock clock;
  linkCache c(clock);
  const SystemTime dies = clock.now() + 30min;
  c.putCache("https://x.test/a", block("A"), dies);
  c.putCache("https://x.test/list", block("L"));  // no addresses: only the five minutes count
  c.putCache("https://x.test/dead", block("D"), clock.now() + 1min);
  EXPECT_FALSE(c.cached("https://x.test/dead")) << "a minute left is too little";

  clock.setWall(dies - 1min - 1s);
  EXPECT_EQ(textOf(c.cached("https://x.test/a")), "A");
  clock.setWall(dies - 1min);
  EXPECT_FALSE(c.cached("https://x.test/a"));
  clock.setWall(dies + 1h);
  EXPECT_FALSE(c.cached("https://x.test/a"));
  EXPECT_EQ(textOf(c.cached("https://x.test/list")), "L");

  // A fresh answer takes the dead one's place.
  c.putCache("https://x.test/a", block("A2"), clock.now() + 30min);
  EXPECT_EQ(textOf(c.cached("https://x.test/a")), "A2");
  EXPECT_EQ(c.size(), 3u);
  clock.advance(5min + 1ns);  // and the five minutes still end it
  EXPECT_FALSE(c.cached("https://x.test/a"));
}

TEST(LinkCache, ExpiredEntriesGoWhenAStoreFindsMoreThan500) {
  FakeClock clock;
  linkCache c(clock);
  for (int i = 0; i < 501; ++i) c.putCache("old" + std::to_string(i), block("x"));
  clock.advance(6min);
  c.putCache("fresh0", block("y"));  // 501 entries: more than 500, so the expired go
  EXPECT_EQ(c.size(), 1u);
  for (int i = 1; i < 500; ++i) c.putCache("fresh" + std::to_string(i), block("y"));
  clock.advance(6min);
  c.putCache("last", block("z"));  // exactly 500 before the store: nothing is swept
  EXPECT_EQ(c.size(), 501u);
}

TEST(LinkCache, TheOldestGoWhenTheByteBoundWouldBePassed) {
  FakeClock clock;
  linkCache c(clock, 8000);
  const std::string body(900, 'b');  // with its 2-byte link: 902 bytes, under an eighth (1000)
  for (int i = 0; i < 8; ++i) c.putCache("k" + std::to_string(i), block(body));
  EXPECT_EQ(c.size(), 8u);
  EXPECT_EQ(c.bytes(), 8u * 902);
  c.putCache("k8", block(body));  // 9 x 902 > 8000: k0, the oldest, goes
  EXPECT_EQ(c.size(), 8u);
  EXPECT_FALSE(c.cached("k0"));
  EXPECT_EQ(textOf(c.cached("k1")), body);
  EXPECT_EQ(textOf(c.cached("k8")), body);
  c.putCache("k1", block(body));  // stored again: now the newest, so k2 is the oldest
  c.putCache("k9", block(body));
  EXPECT_FALSE(c.cached("k2"));
  EXPECT_EQ(textOf(c.cached("k1")), body);
  EXPECT_LE(c.bytes(), 8000u);
  for (int i = 0; i < 2000; ++i) c.putCache("m" + std::to_string(i), block(body));
  EXPECT_LE(c.bytes(), 8000u);
  EXPECT_EQ(textOf(c.cached("m1999")), body);
}

TEST(LinkCache, AnAnswerAboveAnEighthOfTheBoundIsNotKept) {
  FakeClock clock;
  linkCache c(clock, 8000);
  c.putCache("small", block("s"));
  c.putCache("big", block(std::string(997, 'x')));  // 1000 bytes with its link: exactly an eighth
  EXPECT_TRUE(c.cached("big"));
  c.putCache("big", block(std::string(998, 'x')));  // one byte more: not kept, nor is the older answer
  EXPECT_FALSE(c.cached("big"));
  EXPECT_EQ(textOf(c.cached("small")), "s");  // and nothing else was pushed out for it
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.bytes(), 6u);
}

TEST(LinkCache, ConcurrentReadersAndWriters) {
  FakeClock clock;
  linkCache c(clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string key = "k" + std::to_string((i + t) % 600);
        if (auto hit = c.cached(key)) EXPECT_EQ(*hit, key);
        c.putCache(key, block(key));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(c.size(), 600u);
}

}  // namespace
}  // namespace tq::search
