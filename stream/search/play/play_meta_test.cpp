/*
 * Checks the payload choice, the stream-only test and the summary on item JSON decoded from text,
 * and the cache on a scripted reader in place of a real archive read. Each cache test wraps a
 * local scriptedReader in the cache's read function and tells a hit from a new read by the
 * reader's `calls` count. Expiry tests step a FakeClock instead of sleeping. The concurrent tests
 * hold the reader until the needed callers are waiting, then release it, so their outcome does not
 * hang on thread timing.
 */
#include "search/play/play_meta.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/decode.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;

// A decode failure is recorded with the text that caused it, but the test goes on with whatever
// was filled in, since EXPECT does not stop it.
playItemMetadata decode(const std::string& text) {
  playItemMetadata m;
  auto st = json::decodeWhole(text, m, json::kUnlimited);
  EXPECT_TRUE(st.has_value()) << text;
  return m;
}

TEST(PlayPayload, Choice) {
  struct Case {
    std::string what, item;
    std::string name;  // "" for no payload
    int64_t size = 0;
  };
  // With three sizes of 5 the byte order decides: "B" is 0x42 and "a" is 0x61, so B.zip comes
  // before a.zip and b.zip. In the 7z, nes, zip row no file ends in 7z, g.nes settles the choice,
  // and the 900 bytes of big.zip are never weighed against its 1.
  const Case cases[] = {
      {"largest wins", R"({"metadata":{"emulator_ext":"zip"},"files":[{"name":"a.zip","size":"10"},{"name":"b.zip","size":"20"}]})",
       "b.zip", 20},
      {"equal sizes: first name in byte order",
       R"({"metadata":{"emulator_ext":"zip"},"files":[{"name":"b.zip","size":"5"},{"name":"B.zip","size":"5"},{"name":"a.zip","size":"5"}]})",
       "B.zip", 5},
      {"first extension with a candidate wins over a larger later one",
       R"({"metadata":{"emulator_ext":["7z","nes","zip"]},"files":[{"name":"big.zip","size":"900"},{"name":"g.nes","size":"1"}]})",
       "g.nes", 1},
      {"upper case and dot in the declared extension", R"({"metadata":{"emulator_ext":" .ZIP "},"files":[{"name":"Game.zip","size":"3"}]})",
       "Game.zip", 3},
      {"no readable size, no payload",
       R"({"metadata":{"emulator_ext":"zip"},"files":[{"name":"a.zip","size":""},{"name":"b.zip","size":"x"},{"name":"c.zip"}]})", "",
       0},
      {"a file named only by the extension", R"({"metadata":{"emulator_ext":"zip"},"files":[{"name":"games/.zip","size":"9"}]})", "", 0},
      {"size text with trailing bytes", R"({"metadata":{"emulator_ext":"nes"},"files":[{"name":"x/y.NES","size":" 42 bytes"}]})",
       "x/y.NES", 42},
      {"no extension declared", R"({"metadata":{},"files":[{"name":"a.zip","size":"1"}]})", "", 0},
  };
  for (const auto& c : cases) {
    auto p = choosePayload(decode(c.item));
    // An empty name stands for "no payload", so the row ends here and its size is not compared.
    if (c.name.empty()) {
      EXPECT_FALSE(p.has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.what;
    EXPECT_EQ(p->name, c.name) << c.what;
    EXPECT_EQ(p->size, c.size) << c.what;
  }
}

TEST(PlayPayload, StreamOnly) {
  struct Case {
    std::string metadata;
    bool want;
  };
  // Collection names match whole, after trimming and without regard to case: " Stream_Only "
  // counts, "streamonly" does not. The restriction may be the boolean or its text, and a key that
  // is present but null does not restrict.
  const Case cases[] = {
      {R"({"collection":["foo"," Stream_Only "]})", true},
      {R"({"collection":"stream_only"})", true},
      {R"({"access-restricted-item":" TRUE "})", true},
      {R"({"access-restricted-item":true})", true},
      {R"({"access-restricted-item":"false"})", false},
      {R"({"access-restricted-item":null})", false},
      {R"({"collection":["streamonly"]})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(streamOnly(decode(R"({"metadata":)" + c.metadata + "}")), c.want) << c.metadata;
}

TEST(PlayItemMetadata, ListTitleAndNumberSizesDecode) {
  auto m = decode(R"({"metadata":{"identifier":"x","title":["T1","T2"],"emulator":"nes"},"files":[]})");
  // A flexString given a list takes its first text, so T1 becomes the title and T2 is dropped.
  EXPECT_EQ(m.metadata.title.value, "T1");
  EXPECT_EQ(m.metadata.emulator.value, "nes");
  playItemMetadata bad;
  // The file list has no such leniency: one object where a list belongs fails the whole decode.
  EXPECT_FALSE(json::decodeWhole(R"({"files":{"name":"x"}})", bad, json::kUnlimited).has_value());
}

// A scripted metadata reader: counts calls, answers from a table, and can
// hold its answers until released.
struct scriptedReader {
  // Guards `held`. The `ok` table and `title` are read outside it, so tests change those two only
  // while no read is running.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  std::atomic<int> calls{0};
  // Raised before the reader blocks, so a test that sees it reach n knows that n reads have
  // started and still hold their places. Atomic because test threads poll it without the mutex.
  std::atomic<int> waiting{0};
  std::map<std::string, bool> ok;  // id -> success

  std::string title;  // of every summary read

  Result<playItemSummary> read(const ContextPtr& ctx, const std::string& id) {
    ++calls;
    {
      std::unique_lock<std::mutex> lock(mu);
      ++waiting;
      // The condition is tested before the first sleep, so a reader that is not held passes
      // straight through.
      cv.wait(lock, [&] { return !held || ctx->done(); });
      --waiting;
    }
    if (ctx->done()) return fail(*ctx->err());
    // An id missing from the table is added as false by operator[], so unlisted ids fail. Tests
    // that need only failures leave the table empty.
    if (!ok[id]) return failf("archive metadata {}: status 503", id);
    playItemSummary m;
    m.known = true;
    m.identifier = id;
    m.title = title;
    return m;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    // Cleared under the mutex, so a reader between its test of `held` and its sleep cannot miss
    // the wake-up.
    held = false;
    cv.notify_all();
  }
};

TEST(PlayMetaCache, FreshSuccessSixHoursFailureNinetySeconds) {
  FakeClock clock;
  scriptedReader reader;
  reader.ok = {{"good", true}, {"bad", false}};
  playMetaCache cache([&](const ContextPtr& c, const std::string& id) { return reader.read(c, id); },
                      {.clock = &clock});
  const auto ctx = Context::background();

  ASSERT_TRUE(cache.get(ctx, "good").has_value());
  EXPECT_FALSE(cache.get(ctx, "bad").has_value());
  EXPECT_EQ(reader.calls.load(), 2);

  // One second short of the 90 that a failure is kept.
  clock.advance(89s);
  EXPECT_TRUE(cache.get(ctx, "good").has_value());
  EXPECT_FALSE(cache.get(ctx, "bad").has_value());
  EXPECT_EQ(reader.calls.load(), 2) << "a failure is remembered";

  // Now 91 seconds in: the failure has expired while the success stored at the same moment has
  // not.
  clock.advance(2s);
  reader.ok["bad"] = true;
  EXPECT_TRUE(cache.get(ctx, "bad").has_value());
  EXPECT_EQ(reader.calls.load(), 3);

  // Brings the clock to 6h - 1s: the 91 seconds already passed plus 6h - 92s. The two seconds that
  // follow take it one second past the expiry.
  clock.advance(6h - 91s - 1s);
  EXPECT_EQ((*cache.get(ctx, "good"))->identifier, "good");
  EXPECT_EQ(reader.calls.load(), 3);
  clock.advance(2s);
  EXPECT_TRUE(cache.get(ctx, "good").has_value());
  EXPECT_EQ(reader.calls.load(), 4) << "expired: read anew";
}

TEST(PlayMetaCache, BoundedOldestFirstAndExpiredSwept) {
  FakeClock clock;
  scriptedReader reader;
  // No id is listed as good, so all ten reads fail. Remembered failures take up capacity and are
  // evicted just like successes.
  playMetaCache cache([&](const ContextPtr& c, const std::string& id) { return reader.read(c, id); },
                      {.capacity = 3, .clock = &clock});
  const auto ctx = Context::background();
  for (int i = 0; i < 10; ++i) (void)cache.get(ctx, "id" + std::to_string(i));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(reader.calls.load(), 10);
  // The newest are kept, the oldest went.
  (void)cache.get(ctx, "id9");
  EXPECT_EQ(reader.calls.load(), 10);
  (void)cache.get(ctx, "id0");
  EXPECT_EQ(reader.calls.load(), 11);

  // Expired failures are swept on a later store.
  clock.advance(2min);
  // The table holds id8, id9 and id0 by now, all failures older than 90 seconds. Storing this
  // success sweeps the three and leaves it alone.
  reader.ok["fresh"] = true;
  (void)cache.get(ctx, "fresh");
  EXPECT_EQ(cache.size(), 1u);
}

TEST(PlayMetaCache, CallerLeavingDoesNotFailTheSharedRead) {
  scriptedReader reader;
  reader.ok = {{"item", true}};
  reader.held = true;
  playMetaCache cache([&](const ContextPtr& c, const std::string& id) { return reader.read(c, id); });

  auto first = Context::withCancel(Context::background());
  // Starts as an error no read can produce, so a thread that never assigned its result would be
  // noticed.
  playMetaCache::entryValue firstGot = fail(Error("unset"));
  std::thread a([&] { firstGot = cache.get(first, "item"); });
  while (reader.waiting.load() == 0) std::this_thread::yield();

  std::atomic<bool> secondDone{false};
  playMetaCache::entryValue secondGot = fail(Error("unset"));
  std::thread b([&] {
    secondGot = cache.get(Context::background(), "item");
    secondDone = true;
  });

  first->cancel();  // the first caller goes away mid-read
  // This join returns while the reader is still held, which shows that a cancelled caller does not
  // wait for the shared read.
  a.join();
  ASSERT_FALSE(firstGot.has_value());
  EXPECT_TRUE(firstGot.error().is(kCanceled));
  EXPECT_FALSE(secondDone.load()) << "the read is still held, so the second caller still waits";

  reader.release();
  b.join();
  ASSERT_TRUE(secondGot.has_value());
  EXPECT_EQ((*secondGot)->identifier, "item");
  // Holds whenever the second thread got going: it either joined the held read or found the stored
  // result afterwards.
  EXPECT_EQ(reader.calls.load(), 1);

  // The success was cached; the cancellation never was.
  EXPECT_TRUE(cache.get(Context::background(), "item").has_value());
  EXPECT_EQ(reader.calls.load(), 1);
}

TEST(PlayMetaCache, ConcurrentCallersShareOneRead) {
  scriptedReader reader;
  reader.ok = {{"item", true}};
  reader.held = true;
  playMetaCache cache([&](const ContextPtr& c, const std::string& id) { return reader.read(c, id); });
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      // Callers that arrive after the release find the cached entry instead of the read, so the
      // counts below are the same for early and late threads.
      if (cache.get(Context::background(), "item")) ++good;
    });
  }
  while (reader.waiting.load() == 0) std::this_thread::yield();
  reader.release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), 8);
  EXPECT_EQ(reader.calls.load(), 1);
}

TEST(PlayItemSummary, KeepsWhatTheAnswerNeedsOnly) {
  // a.nes is listed second but is larger, 30 against 10, so the payload cannot be right by list
  // order alone. The declared zip has no file and is passed over for nes.
  std::string files = R"([{"name":"b.nes","size":"10"},{"name":"a.nes","size":"30"})";
  for (int i = 0; i < 2000; ++i) files += R"(,{"name":"scan)" + std::to_string(i) + R"(.jpg","size":"5"})";
  files += "]";
  const auto m = decode(R"({"metadata":{"identifier":"g","title":"  A Game ","emulator":" nes ",)"
                        R"("emulator_ext":["zip","nes"],"collection":["stream_only"]},"files":)" +
                        files + "}");
  const playItemSummary s = summarise(m);
  EXPECT_TRUE(s.known);
  EXPECT_EQ(s.identifier, "g");
  EXPECT_EQ(s.title, "A Game");
  EXPECT_EQ(s.emulator, "nes");
  EXPECT_EQ(s.extensions, (std::vector<std::string>{"zip", "nes"}));
  ASSERT_TRUE(s.payload.has_value());
  EXPECT_EQ(s.payload->name, "a.nes");
  EXPECT_TRUE(s.streamOnly);
  EXPECT_LT(summaryBytes(s), 1024u) << "two thousand files leave nothing behind";

  // An empty object decodes without error, so `known` is what tells an absent item from a failed
  // read.
  EXPECT_FALSE(summarise(decode("{}")).known);
  EXPECT_TRUE(summarise(decode(R"({"files":[{"name":"x"}]})")).known) << "a file alone is an item";
}

TEST(PlayMetaCache, StaysWithinItsByteBudget) {
  FakeClock clock;
  scriptedReader reader;
  // 300 KiB a title against a budget of 2048 KiB: six take 1800 and fit, seven would take 2100.
  // The bounds of 5 and 7 below leave room for what else a summary is counted for.
  reader.title = std::string(300u << 10, 't');  // each summary about 300 KiB
  for (int i = 0; i < 40; ++i) reader.ok["id" + std::to_string(i)] = true;
  playMetaCache cache([&](const ContextPtr& c, const std::string& id) { return reader.read(c, id); },
                      {.byteBudget = 2u << 20, .clock = &clock});
  const auto ctx = Context::background();
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(cache.get(ctx, "id" + std::to_string(i)).has_value());
    // Tested after each store, since the budget has to hold all along and not only at the end.
    EXPECT_LE(cache.bytes(), 2u << 20) << i;
  }
  EXPECT_GE(cache.size(), 5u);
  EXPECT_LE(cache.size(), 7u);
  // The newest stay, the oldest went first.
  const int before = reader.calls.load();
  (void)cache.get(ctx, "id39");
  EXPECT_EQ(reader.calls.load(), before);
  (void)cache.get(ctx, "id0");
  EXPECT_EQ(reader.calls.load(), before + 1);

  // A summary larger than the whole budget is answered but never kept.
  reader.title = std::string(3u << 20, 'x');
  reader.ok["huge"] = true;
  auto huge = cache.get(ctx, "huge");
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ((*huge)->title.size(), 3u << 20);
  EXPECT_LE(cache.bytes(), 2u << 20);
  (void)cache.get(ctx, "huge");
  // Three reads since `before`: the evicted id0, then "huge" twice, because nothing was kept of
  // its first answer.
  EXPECT_EQ(reader.calls.load(), before + 3);
}

TEST(PlayMetaCache, ReadsInFlightAreLimited) {
  scriptedReader reader;
  reader.held = true;
  // Filled before any thread starts, because the readers look ids up without the lock.
  for (int i = 0; i < 4; ++i) reader.ok["id" + std::to_string(i)] = true;
  reader.ok["late"] = true;
  playMetaCache cache([&](const ContextPtr& c, const std::string& id) { return reader.read(c, id); },
                      {.maxReads = 3});
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      if (cache.get(Context::background(), "id" + std::to_string(i))) ++good;
    });
  }
  while (reader.waiting.load() < 3) std::this_thread::yield();
  // A fourth identifier is refused at once instead of adding a read...
  auto refused = cache.get(Context::background(), "id3");
  // The call above runs on the test's own thread while all reads are held, so it would hang here
  // if a refused caller were made to wait.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "too many item reads at once");
  EXPECT_EQ(reader.calls.load(), 3);
  // ...while a caller of an identifier already being read joins that read.
  callers.emplace_back([&] {
    if (cache.get(Context::background(), "id0")) ++good;
  });
  reader.release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), 4);
  // The fourth caller may start before or after the release. It shares the id0 read or finds its
  // result, and adds no read either way.
  EXPECT_EQ(reader.calls.load(), 3);
  // The refusal was not remembered: with the reads done the item is read.
  EXPECT_TRUE(cache.get(Context::background(), "id3").has_value());
  EXPECT_EQ(reader.calls.load(), 4);
}

}  // namespace
}  // namespace tq::search
