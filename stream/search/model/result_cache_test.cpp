/*
 * Checks the cache at exact instants by moving a fake clock by hand, so expiry, keeping and
 * eviction need no sleeping. Entries go in through putCached, time is advanced, and getCached,
 * getAny, size and bytes show what is left. The claim tests open, share and close single-flight
 * claims, first from one thread in a fixed order and then from many threads at once. Tests where
 * no entry has to age use the default clock. Destruction order matters throughout: a claim
 * releases in its destructor, so each cache is declared before its claims.
 */
#include "search/model/result_cache.h"

#include <array>
#include <atomic>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace tq::search {
namespace {

using namespace std::chrono_literals;

// Key and title hold the same text, so a test can tell from the title which stored list it got
// back.
std::vector<card> cardsNamed(std::initializer_list<const char*> titles) {
  std::vector<card> out;
  for (const char* t : titles) {
    card c;
    c.key = t;
    c.title = t;
    out.push_back(c);
  }
  return out;
}

// Zero and negative lifetimes both fall back to the default. An entry stored at 0 expires at
// 45min: a read at exactly 45min still hits, because getCached misses only when now is greater
// than the expiry, and one nanosecond later it misses.
TEST(ResultCache, LifetimeDefaultsTo45Minutes) {
  for (auto ttl : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5s)}) {
    FakeClock clock;
    ResultCache cache(ttl, clock);
    EXPECT_EQ(cache.effectiveTtl(), 45min);
    cache.putCached("k", cardsNamed({"a"}));
    clock.advance(45min);
    EXPECT_NE(cache.getCached("k"), nullptr) << "fresh until the expiry itself";
    clock.advance(1ns);
    EXPECT_EQ(cache.getCached("k"), nullptr);
  }
}

// Ten minutes and one second after the store the entry is stale for getCached, yet getAny still
// serves it because it ignores the expiry and no sweep has run.
TEST(ResultCache, ConfiguredLifetime) {
  FakeClock clock;
  ResultCache cache(10min, clock);
  cache.putCached("k", cardsNamed({"a"}));
  clock.advance(10min + 1s);
  EXPECT_EQ(cache.getCached("k"), nullptr);
  EXPECT_NE(cache.getAny("k"), nullptr);
}

TEST(ResultCache, MissingKeyIsAMiss) {
  FakeClock clock;
  ResultCache cache(0ns, clock);
  EXPECT_EQ(cache.getCached("nope"), nullptr);
  EXPECT_EQ(cache.getAny("nope"), nullptr);
  EXPECT_EQ(cache.size(), 0u);
}

// A stored empty list is a valid answer of no cards, so getCached returns a non-null pointer to
// it. getAny is the fallback for stale cards and treats an empty list as nothing to show.
TEST(ResultCache, EmptyListIsAHitForGetCachedOnly) {
  FakeClock clock;
  ResultCache cache(0ns, clock);
  cache.putCached("k", {});
  CardListPtr got = cache.getCached("k");
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(cache.getAny("k"), nullptr);
}

// Comparing the raw pointers proves that both readers get the same list object, not equal copies.
TEST(ResultCache, ReadersShareTheStoredList) {
  FakeClock clock;
  ResultCache cache(0ns, clock);
  cache.putCached("k", cardsNamed({"a", "b"}));
  CardListPtr fresh = cache.getCached("k");
  CardListPtr any = cache.getAny("k");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh.get(), any.get());
  EXPECT_EQ(fresh->size(), 2u);
}

// The first store expires at 10min and the second, made at 8min, at 18min. The read at 16min
// therefore hits only if the replacement also renewed the expiry. The old list survives because
// the cache drops just its own reference to it.
TEST(ResultCache, PutReplacesListAndExpiry) {
  FakeClock clock;
  ResultCache cache(10min, clock);
  cache.putCached("k", cardsNamed({"old"}));
  CardListPtr old = cache.getCached("k");
  clock.advance(8min);
  cache.putCached("k", cardsNamed({"new"}));
  clock.advance(8min);  // past the first expiry, within the second
  CardListPtr got = cache.getCached("k");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ((*got)[0].title, "new");
  EXPECT_EQ((*old)[0].title, "old") << "a reader's list outlives its replacement";
  EXPECT_EQ(cache.size(), 1u);
}

// The entry expires at 45min. At 75min it is stale but kept. At 24h45min the sweep's cutoff equals
// the expiry, and the strict comparison still keeps it; one second more removes it.
TEST(ResultCacheSweep, ExpiredEntryLivesADayPastExpiry) {
  FakeClock clock;
  ResultCache cache(0ns, clock);
  cache.putCached("k", cardsNamed({"a"}));
  clock.advance(45min + 30min);
  EXPECT_EQ(cache.getCached("k"), nullptr);
  EXPECT_NE(cache.getAny("k"), nullptr);
  EXPECT_EQ(cache.sweepExpired(), 0u);
  EXPECT_NE(cache.getAny("k"), nullptr);

  clock.advance(24h - 30min);  // exactly 24 hours past expiry: kept
  EXPECT_EQ(cache.sweepExpired(), 0u);
  clock.advance(1s);
  EXPECT_EQ(cache.sweepExpired(), 1u);
  EXPECT_EQ(cache.getAny("k"), nullptr);
  EXPECT_EQ(cache.size(), 0u);
}

// One card under `key` whose source title is 4,000 bytes long, so that every
// entry with a key of the same length counts the same bytes.
std::vector<card> bulkyCards(const std::string& key) {
  std::vector<card> out(1);
  out[0].key = key;
  out[0].sources.emplace_back().title = std::string(4000, 't');
  return out;
}

// The bytes one bulky entry counts.
size_t bulkyEntryBytes() {
  // Measured through a real store, because the count covers the key's length as well as the cards.
  // Budgets built from it hold for other two-character keys too.
  ResultCache probe(10min);
  probe.putCached("k0", bulkyCards("k0"));
  return probe.bytes();
}

TEST(ResultCacheBudget, PastTheBudgetTheOldestEntriesGoFirst) {
  const size_t one = bulkyEntryBytes();
  ASSERT_GT(one, 4000u);
  FakeClock clock;
  // Room for three and a half bulky entries: a fourth always overflows, while the spare half
  // leaves space for the small list stored further down. Storing k3 drops k0, and storing k4 drops
  // k1.
  ResultCache cache(10min, clock, 3 * one + one / 2);
  for (int i = 0; i < 5; ++i) {
    cache.putCached("k" + std::to_string(i), bulkyCards("k" + std::to_string(i)));
    clock.advance(1s);
  }
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.bytes(), 3 * one);
  EXPECT_EQ(cache.getAny("k0"), nullptr);
  EXPECT_EQ(cache.getAny("k1"), nullptr);
  for (const char* kept : {"k2", "k3", "k4"}) EXPECT_NE(cache.getCached(kept), nullptr) << kept;

  // A replaced entry counts only its new list and becomes the newest.
  cache.putCached("k2", cardsNamed({"small"}));
  EXPECT_LT(cache.bytes(), 3 * one);
  // k5 fits beside k3, k4 and the small k2, but k6 overflows and the oldest, k3, goes. Had k2 kept
  // its first place in the store order, it would have been dropped before k3.
  cache.putCached("k5", bulkyCards("k5"));
  cache.putCached("k6", bulkyCards("k6"));
  EXPECT_EQ(cache.getAny("k3"), nullptr) << "stored before the replacement of k2";
  EXPECT_NE(cache.getAny("k2"), nullptr);
  EXPECT_LE(cache.bytes(), 3 * one + one / 2);

  // The sweep gives the bytes back.
  clock.advance(10min + 24h + 1s);
  // k2, k4, k5 and k6 remain. The clock has moved one second beyond the keeping time of the latest
  // stored, so a single sweep takes them all.
  ASSERT_EQ(cache.size(), 4u);
  EXPECT_EQ(cache.sweepExpired(), 4u);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

// Eviction stops when the oldest remaining entry is the one just stored. Storing k1 therefore
// drops k0 and then ends with the total still at twice the budget or more.
TEST(ResultCacheBudget, AnEntryLargerThanTheBudgetStaysAlone) {
  const size_t one = bulkyEntryBytes();
  ResultCache cache(10min, systemClock(), one / 2);
  cache.putCached("k0", bulkyCards("k0"));
  EXPECT_NE(cache.getCached("k0"), nullptr) << "the newest answer is kept";
  cache.putCached("k1", bulkyCards("k1"));
  EXPECT_EQ(cache.getAny("k0"), nullptr);
  EXPECT_NE(cache.getCached("k1"), nullptr);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.bytes(), one);
}

TEST(ResultCacheSweep, OnlyEveryFifthTickSweepsTheCache) {
  FakeClock clock;
  ResultCache cache(0ns, clock);
  cache.putCached("old", cardsNamed({"a"}));
  // The old entry is now an hour past its 24 hours of keeping, so any cache sweep would remove it.
  // That it survives ticks 1 to 4 shows those ticks swept jobs alone.
  clock.advance(45min + 25h);
  cache.putCached("new", cardsNamed({"b"}));
  int jobSweeps = 0;
  for (uint64_t tick = 1; tick <= 4; ++tick) {
    cache.evictTick(tick, [&] { ++jobSweeps; });
    EXPECT_EQ(cache.size(), 2u) << "tick " << tick;
  }
  cache.evictTick(5, [&] { ++jobSweeps; });
  EXPECT_EQ(jobSweeps, 5);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(cache.getCached("new"), nullptr);
}

// The loop's ticks follow the real steady clock, while expiry follows the fake one, so the 1ms
// period passes although the fake clock stands still.
TEST(ResultCacheSweep, LoopTicksUntilCancelled) {
  FakeClock clock;
  ResultCache cache(0ns, clock);
  cache.putCached("old", cardsNamed({"a"}));
  clock.advance(48h);
  auto ctx = Context::withCancel(Context::background());
  std::atomic<int> jobSweeps{0};
  std::thread loop([&] {
    cache.evictLoop(ctx, [&] {
      // Cancelling here does not cut the tick short: evictTick runs the jobs first and then sweeps
      // the cache, and the loop looks at the context again only before the next tick.
      if (++jobSweeps == 5) ctx->cancel();
    }, 1ms);
  });
  loop.join();  // returns once cancelled
  EXPECT_EQ(jobSweeps.load(), 5);
  EXPECT_EQ(cache.size(), 0u) << "the fifth tick swept the cache";
}

TEST(ResultCache, ForEachEntryGivesStoredTimes) {
  FakeClock clock;
  ResultCache cache(0ns, clock);
  const SteadyTime t0 = clock.steadyNow();
  cache.putCached("a", cardsNamed({"a"}));
  clock.advance(1h);
  cache.putCached("b", cardsNamed({"b1", "b2"}));
  std::map<size_t, SteadyTime> seen;
  cache.forEachEntry([&](const CardListPtr& cards, SteadyTime storedAt) {
    // Keyed by list length, since the visitor gets no key and no order is promised: one card means
    // entry a, two cards entry b.
    seen[cards->size()] = storedAt;
    return true;
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], t0);
  EXPECT_EQ(seen[2], t0 + 1h);

  int visits = 0;
  cache.forEachEntry([&](const CardListPtr&, SteadyTime) {
    ++visits;
    return false;
  });
  EXPECT_EQ(visits, 1);
}

// Nothing is stored between the claims, so the claim after the release finds no fresh entry and
// opens anew with its own signal. A released claim keeps its signal pointer, which is why it can
// still be read.
TEST(ResultCacheClaim, SecondCallerSharesTheSignal) {
  ResultCache cache(0ns);
  FlightClaim a = cache.claim("k");
  FlightClaim b = cache.claim("k");
  EXPECT_TRUE(a.first());
  EXPECT_FALSE(b.first());
  EXPECT_EQ(a.signal(), b.signal());
  EXPECT_TRUE(cache.claimed("k"));
  EXPECT_FALSE(a.signal()->fired());

  a.release();
  EXPECT_TRUE(a.signal()->fired());
  EXPECT_TRUE(b.signal()->fired());
  EXPECT_FALSE(cache.claimed("k"));

  FlightClaim c = cache.claim("k");
  EXPECT_TRUE(c.first());
  EXPECT_NE(c.signal(), a.signal());
  EXPECT_FALSE(c.signal()->fired());
}

TEST(ResultCacheClaim, FreshKeyNeedsNoFetch) {
  FakeClock clock;
  ResultCache cache(10min, clock);
  cache.putCached("k", cardsNamed({"a"}));
  // The claim is opened and closed again inside this call, once the cache turns out to hold a
  // fresh entry. The caller gets a follower's claim whose wait would return at once.
  FlightClaim late = cache.claim("k");
  EXPECT_FALSE(late.first());
  EXPECT_TRUE(late.signal()->fired());
  EXPECT_FALSE(cache.claimed("k"));
  EXPECT_NE(cache.getAny("k"), nullptr);

  clock.advance(11min);  // expired: a fetch is due again
  FlightClaim again = cache.claim("k");
  EXPECT_TRUE(again.first());
  EXPECT_FALSE(again.signal()->fired());
}

TEST(ResultCacheClaim, KeysAreIndependent) {
  ResultCache cache(0ns);
  FlightClaim a = cache.claim("a");
  FlightClaim b = cache.claim("b");
  EXPECT_TRUE(a.first());
  EXPECT_TRUE(b.first());
  a.release();
  EXPECT_FALSE(b.signal()->fired());
  EXPECT_TRUE(cache.claimed("b"));
}

// A signal that matches no open claim is not raised, and a null one returns before the table is
// looked at.
TEST(ResultCacheClaim, ReleaseWithoutOpenClaimDoesNothing) {
  ResultCache cache(0ns);
  auto stray = std::make_shared<OneShot>();
  cache.release("never", stray);
  cache.release("never", nullptr);
  EXPECT_FALSE(cache.claimed("never"));
  EXPECT_FALSE(stray->fired());
}

TEST(ResultCacheClaim, StaleReleaseLeavesANewerClaimOpen) {
  ResultCache cache(0ns);
  FlightClaim first = cache.claim("k");
  auto oldSignal = first.signal();
  first.release();
  FlightClaim second = cache.claim("k");
  ASSERT_TRUE(second.first());

  // The table now holds the second claim's signal, so the pointer comparison rejects the old one.
  // The next line stops earlier, as the first release already cleared the claim's cache pointer.
  cache.release("k", oldSignal);  // a late, repeated release of the old claim
  first.release();                // and the same through the claim itself
  EXPECT_TRUE(cache.claimed("k"));
  EXPECT_FALSE(second.signal()->fired());
}

TEST(ResultCacheClaim, FollowerCannotRelease) {
  ResultCache cache(0ns);
  FlightClaim lead = cache.claim("k");
  {
    FlightClaim follower = cache.claim("k");
    follower.release();
  }  // and its destructor releases nothing either
  EXPECT_TRUE(cache.claimed("k"));
  EXPECT_FALSE(lead.signal()->fired());
}

TEST(ResultCacheClaim, DestroyedClaimReleases) {
  ResultCache cache(0ns);
  // Held outside the block so the signal can be examined after both claims are gone.
  std::shared_ptr<OneShot> signal;
  {
    FlightClaim lead = cache.claim("k");
    signal = lead.signal();
    FlightClaim moved = std::move(lead);  // the moved-from claim must not release twice
    EXPECT_TRUE(cache.claimed("k"));
  }
  EXPECT_TRUE(signal->fired());
  EXPECT_FALSE(cache.claimed("k"));
}

// The context has ended before the wait starts and the signal is unraised, so the wait answers
// false instead of blocking.
TEST(ResultCacheClaim, WaitEndsWithTheCallersContext) {
  ResultCache cache(0ns);
  FlightClaim lead = cache.claim("k");
  FlightClaim follower = cache.claim("k");
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  EXPECT_FALSE(follower.wait(ctx));
  EXPECT_TRUE(cache.claimed("k")) << "a follower giving up leaves the claim open";
}

// Many callers of one key at once: exactly one fetches, everybody else
// waits on the same signal and then finds the stored cards.
TEST(ResultCacheClaim, ConcurrentCallersShareOneFetch) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 40;
  ResultCache cache(0ns);
  for (int round = 0; round < kRounds; ++round) {
    // The explicit length keeps the zero byte, which a plain C string would end at. A new key each
    // round stops an earlier round's cards from answering.
    const std::string key = std::string("q\0", 2) + std::to_string(round);
    std::atomic<int> fetches{0};
    std::atomic<int> found{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        FlightClaim c = cache.claim(key);
        if (c.first()) {
          ++fetches;
          // Must come before the release: followers woken by the signal read the cache straight
          // away and would find nothing. A thread that claims after the release finds these cards
          // fresh and becomes a follower too.
          cache.putCached(key, cardsNamed({"fetched"}));
          c.release();
          ++found;
          return;
        }
        // A safety bound against a hang, not a timing assertion.
        auto ctx = Context::withTimeout(Context::background(), 60s);
        if (!c.wait(ctx)) return;
        CardListPtr got = cache.getAny(key);
        if (got && got->size() == 1 && (*got)[0].title == "fetched") ++found;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(fetches.load(), 1) << "round " << round;
    EXPECT_EQ(found.load(), kThreads) << "round " << round;
    EXPECT_FALSE(cache.claimed(key));
  }
}

// Claims, releases and reads of many keys from many threads: every claim
// that is opened is closed, and no key is ever claimed by two at once.
TEST(ResultCacheClaim, ConcurrentChurnKeepsClaimsExclusive) {
  constexpr int kThreads = 8;
  constexpr int kIterations = 500;
  FakeClock clock;
  ResultCache cache(0ns, clock);
  std::array<std::atomic<int>, 4> holders{};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIterations; ++i) {
        // Threads start at different offsets, so at equal i each of the four keys is shared by two
        // of the eight threads.
        const int k = (i + t) % 4;
        const std::string key = "key" + std::to_string(k);
        FlightClaim c = cache.claim(key);
        if (c.first()) {
          if (holders[k].fetch_add(1) != 0) ++overlaps;
          if (i % 3 != 0) cache.putCached(key, cardsNamed({"x"}));  // some fetches fail
          // Has to happen while the claim is still open. If the count fell after the release, the
          // next opener could see it above zero and report a false overlap.
          holders[k].fetch_sub(1);
          clock.advance(1h);  // lets entries expire, so claims keep being opened
        } else {
          (void)cache.getAny(key);
          (void)cache.size();
        }
      }  // each claim is released by its destructor
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  for (int k = 0; k < 4; ++k) EXPECT_FALSE(cache.claimed("key" + std::to_string(k)));
}

TEST(SearchKey, CanonicalKindZeroByteLowerQuery) {
  // 16 is 5 for the kind, 1 for the zero byte and 10 for the query. Below, ü and ï take two bytes
  // each in UTF-8, giving 9.
  EXPECT_EQ(searchKey("movies", "The MATRIX"), std::string("video\0the matrix", 16));
  EXPECT_EQ(searchKey("", "Ünïcode"), std::string("\0ünïcode", 1 + 9));
}

}  // namespace
}  // namespace tq::search
