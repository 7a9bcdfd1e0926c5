/*
 * Exercises the library store directly: opening and parsing its JSON file, the watchlist,
 * progress, and the flush and close that bring changes to disk. Most disk tests follow one path:
 * open a store in a temporary directory, change it, flush or close it, then read the text or open
 * a second store on the same path to see what lasted. A fake clock fixes the timestamps. The later
 * tests run writers, flushes and a close on several threads and check that no accepted change is
 * missing from the file.
 */
#include "search/library/library.h"

// Records are built with designated initializers naming only the members a
// case is about; the rest are meant to stay at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/testing/eventually.h"
#include "platform/testing/temp_dir.h"

namespace tq::search {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tq::testing::readText;
using tq::testing::TempDir;

constexpr int64_t kStart = 1'700'000'000;  // the fake clock's first second

// Reports a failed open but still returns a usable memory-only store, so the calling test goes on
// to fail its own checks instead of dereferencing null.
std::unique_ptr<libraryStore> open(const std::string& path, const Clock& clock) {
  auto store = newLibraryStore(path, clock);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().text());
  return store ? std::move(*store) : std::make_unique<libraryStore>("", clock);
}

// Reduces records to their keys in the given order, so one comparison checks both which entries
// are present and how they are sorted.
std::vector<std::string> keys(const std::vector<libraryItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.Key);
  return out;
}

std::vector<std::string> keys(const std::vector<progress>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.Key);
  return out;
}

// Trimming covers Unicode spaces as well, here a no-break space and an em space, while a space
// inside the key stays: "a B" becomes "a b".
TEST(NormaliseKey, TrimsThenLowerCases) {
  const std::pair<std::string, std::string> cases[] = {
      {" Tt0111161 \t", "tt0111161"}, {"", ""}, {"   ", ""}, {"\u00a0ABC\u2003", "abc"}, {"a B", "a b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normaliseKey(in), want) << in;
}

TEST(LibraryOpen, MemoryOnlyWithoutPath) {
  FakeClock clock;
  auto store = open("", clock);
  store->add("alice", {.Key = "k", .Title = "T"});
  // The change marks the store dirty even without a path, and flush still reports success.
  EXPECT_TRUE(store->dirty());
  EXPECT_TRUE(store->flush().has_value());  // nothing to write to
  EXPECT_EQ(keys(store->list("alice")), std::vector<std::string>{"k"});
}

TEST(LibraryOpen, MissingDirectoryIsCreatedAndTheStoreStartsEmpty) {
  TempDir dir;
  FakeClock clock;
  const std::string path = dir.path() + "/a/b/library.json";
  auto store = open(path, clock);
  EXPECT_TRUE(fs::is_directory(dir.path() + "/a/b"));
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() + "/a/b").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put straight back. The expected
  // mode follows from it: a mask of 022 leaves 0755, and 077 leaves 0700.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  EXPECT_TRUE(store->list("alice").empty());
  // Opening creates the parent directories but not the file itself.
  EXPECT_FALSE(fs::exists(path));  // nothing written until something changes
}

TEST(LibraryOpen, ReadsWhatItWrote) {
  TempDir dir;
  FakeClock clock;
  const std::string path = dir.path() + "/library.json";
  {
    auto store = open(path, clock);
    store->add("alice", {.Key = "tt1", .Title = "One", .Year = 1994, .Kind = "movie", .Poster = "p", .IsSeries = true});
    store->setProgress("alice", {.Key = "tt1", .Position = 61.5, .Duration = 120, .Device = "roku"});
    // Flushed explicitly inside the block, so the second store below reads a finished file and the
    // first one is gone by then.
    ASSERT_TRUE(store->flush().has_value());
  }
  auto again = open(path, clock);
  auto items = again->list("alice");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Title, "One");
  EXPECT_EQ(items[0].Year, 1994);
  EXPECT_EQ(items[0].Kind, "movie");
  EXPECT_EQ(items[0].Poster, "p");
  EXPECT_TRUE(items[0].IsSeries);
  // The item was added without a time, so the clock's second was filled in and has to survive the
  // round trip.
  EXPECT_EQ(items[0].AddedAt, kStart);
  auto p = again->progressFor("alice", "tt1");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Position, 61.5);
  EXPECT_EQ(p->Duration, 120);
  EXPECT_EQ(p->Device, "roku");
  EXPECT_EQ(p->UpdatedAt, kStart);
  // Loading is not a change; if it were, each start would rewrite the file.
  EXPECT_FALSE(again->dirty());
}

// A zero-length file and records lacking one or both of their maps are accepted as if the absent
// parts were empty.
TEST(LibraryOpen, FilesThatReadAsEmptyOrPartialRecords) {
  struct Case {
    std::string what, content;
    std::vector<std::string> users;  // users whose record reads, each then able to store progress
  } cases[] = {
      {"empty file", "", {}},
      {"empty object", "{}", {}},
      {"user with only items", R"({"bob":{"items":{"k":{"key":"k","title":"T","addedAt":5}}}})", {"bob"}},
      {"user with only progress", R"({"bob":{"progress":{}}})", {"bob"}},
      {"user written as null", R"({"bob":null})", {"bob"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeClock clock;
    const std::string path = dir.write("library.json", c.content);
    // Opened without the helper, whose fallback store would hide a failed open behind an empty
    // one.
    auto store = newLibraryStore(path, clock);
    ASSERT_TRUE(store.has_value()) << c.what << ": " << store.error().text();
    // Storing progress shows that a record read without a progress map, or as null, can still take
    // new entries.
    for (const auto& user : c.users) {
      (*store)->setProgress(user, {.Key = "k", .Position = 40});
      EXPECT_TRUE((*store)->progressFor(user, "k").has_value()) << c.what;
    }
  }
}

// Covers broken syntax, a wrong type at the top, user and field level, a fraction where a whole
// number belongs, and extra text after a complete object. One bad field refuses the whole file
// rather than dropping that record.
TEST(LibraryOpen, MalformedFileIsAClearErrorAndStaysUntouched) {
  const std::string cases[] = {
      "{not json",
      "[]",
      R"({"bob":[]})",
      R"({"bob":{"items":{"k":{"key":"k","year":"1994"}}}})",
      R"({"bob":{"progress":{"k":{"key":"k","updatedAt":1.5}}}})",
      "{} trailing",
  };
  for (const auto& content : cases) {
    TempDir dir;
    const std::string path = dir.write("library.json", content);
    auto store = newLibraryStore(path);
    ASSERT_FALSE(store.has_value()) << content;
    EXPECT_TRUE(store.error().text().starts_with("library file " + path + " is unreadable: "))
        << store.error().text();
    // The content has to stay as it was: replacing it with an empty store would destroy what could
    // still be repaired by hand.
    EXPECT_EQ(readText(path), content);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
}

TEST(LibraryOpen, UnreadablePathIsAnError) {
  TempDir dir;
  // The path names a directory: reading it fails with something other than
  // "does not exist".
  ASSERT_TRUE(fs::create_directory(dir.path() + "/library.json"));
  // Only a path that does not exist may count as an empty library; other read errors have to
  // surface, or a later flush could replace data that was never loaded.
  EXPECT_FALSE(newLibraryStore(dir.path() + "/library.json").has_value());
  // A parent that is a file cannot be created as a directory.
  dir.write("file", "x");
  EXPECT_FALSE(newLibraryStore(dir.path() + "/file/library.json").has_value());
}

// The list runs from the newest AddedAt to the oldest, whatever the order of insertion: kStart,
// then 500, then 100.
TEST(LibraryWatchlist, AddListRemove) {
  FakeClock clock;
  libraryStore store("", clock);
  store.add("alice", {.Key = "old", .Title = "Old", .AddedAt = 100});
  store.add("alice", {.Key = "new", .Title = "New"});  // 0 takes the clock
  store.add("alice", {.Key = "mid", .Title = "Mid", .AddedAt = 500});
  store.add("bob", {.Key = "other", .Title = "Other"});
  EXPECT_EQ(keys(store.list("alice")), (std::vector<std::string>{"new", "mid", "old"}));
  EXPECT_EQ(store.list("alice")[0].AddedAt, kStart);
  // Asking for a user without a record gives an empty list, not an error.
  EXPECT_TRUE(store.list("carol").empty());

  // Adding a key again replaces the entry whole, its AddedAt included.
  store.add("alice", {.Key = "old", .Title = "Old again", .Poster = "p", .AddedAt = 600});
  // The replaced entry moves from last to the middle because its new time of 600 lies between
  // kStart and 500.
  auto items = store.list("alice");
  EXPECT_EQ(keys(items), (std::vector<std::string>{"new", "old", "mid"}));
  EXPECT_EQ(items[1].Title, "Old again");
  EXPECT_EQ(items[1].AddedAt, 600);

  store.remove("alice", "mid");
  // Removing an absent key leaves the remaining entries alone.
  store.remove("alice", "never-there");
  EXPECT_EQ(keys(store.list("alice")), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(keys(store.list("bob")), std::vector<std::string>{"other"});
}

// Even a remove that finds nothing creates the user's record and marks the store dirty, so the
// next flush writes bob with two empty maps.
TEST(LibraryWatchlist, RemoveForANewUserWritesAnEmptyRecord) {
  TempDir dir;
  FakeClock clock;
  const std::string path = dir.path() + "/library.json";
  auto store = open(path, clock);
  store->remove("bob", "x");
  EXPECT_TRUE(store->dirty());
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_EQ(readText(path), R"({"bob":{"items":{},"progress":{}}})");
}

TEST(LibraryProgress, SetProgressKeepsStoredValuesForEmptyOnes) {
  FakeClock clock;
  libraryStore store("", clock);
  // UpdatedAt is set to 42 on purpose, to show that the store overwrites it with its own clock.
  store.setProgress("alice", {.Key = "k", .Title = "Title", .Poster = "poster", .Position = 10, .Duration = 1800,
                              .UpdatedAt = 42, .Device = "roku"});
  auto first = store.progressFor("alice", "k");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->UpdatedAt, kStart);  // the caller's time is never used

  clock.advance(90s);
  // Only key and position are given: the title, poster and duration are merged from the stored
  // record, so a player may report bare positions.
  store.setProgress("alice", {.Key = "k", .Position = 20});
  auto p = store.progressFor("alice", "k");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Title, "Title");
  EXPECT_EQ(p->Poster, "poster");
  EXPECT_EQ(p->Duration, 1800);
  EXPECT_EQ(p->Position, 20);
  EXPECT_EQ(p->Device, "");  // an empty device replaces the stored one
  EXPECT_EQ(p->UpdatedAt, kStart + 90);

  // Given values win.
  store.setProgress("alice", {.Key = "k", .Title = "New", .Poster = "np", .Position = 5, .Duration = 60});
  p = store.progressFor("alice", "k");
  EXPECT_EQ(p->Title, "New");
  EXPECT_EQ(p->Poster, "np");
  EXPECT_EQ(p->Duration, 60);

  // Both a missing key and a missing user give an empty optional.
  EXPECT_FALSE(store.progressFor("alice", "other").has_value());
  EXPECT_FALSE(store.progressFor("nobody", "k").has_value());
}

// Started means a position of at least 30, finished means at least 92 percent of a known duration.
// So 30 of 10 is out as finished, while a duration of 0 or -1 is treated as unknown and leaves
// 5000 in. A NaN position fails the comparison and is out.
TEST(LibraryProgress, WhatCountsAsStartedAndUnfinished) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double position, duration;
    bool in;
  } cases[] = {
      {29.9, 0, false}, {30, 0, true},   {92, 100, false}, {91.9, 100, true}, {30, 10, false},
      {nan, 0, false},  {nan, 100, false}, {5000, 0, true}, {40, -1, true},
  };
  for (const auto& c : cases) {
    progress p{.Key = "k", .Position = c.position, .Duration = c.duration};
    EXPECT_EQ(inProgress(p), c.in) << c.position << " of " << c.duration;
  }
}

TEST(LibraryProgress, ContinueWatchingOrderLimitAndFilledCopies) {
  // The clock is advanced between writes because the order comes from UpdatedAt; equal seconds
  // would leave it open.
  FakeClock clock;
  libraryStore store("", clock);
  store.add("alice", {.Key = "b", .Title = "Watchlist B", .Poster = "wb"});
  // Written one second apart: a oldest, then b, c, d (d finished), e newest.
  store.setProgress("alice", {.Key = "a", .Title = "A", .Position = 100, .Duration = 1000});
  clock.advance(1s);
  store.setProgress("alice", {.Key = "b", .Position = 100});
  clock.advance(1s);
  store.setProgress("alice", {.Key = "c", .Title = "C", .Position = 35});
  clock.advance(1s);
  store.setProgress("alice", {.Key = "d", .Title = "D", .Position = 95, .Duration = 100});
  clock.advance(1s);
  store.setProgress("alice", {.Key = "e", .Title = "E", .Position = 10});  // not started yet
  clock.advance(1s);
  store.setProgress("alice", {.Key = "f", .Title = "F", .Position = 300});

  // A limit of 0 means no limit. d is left out because 95 of 100 is finished, and e because 10 is
  // below the start threshold.
  EXPECT_EQ(keys(store.continueWatching("alice", 0)), (std::vector<std::string>{"f", "c", "b", "a"}));
  // The limit cuts after sorting, so the two most recent entries remain.
  EXPECT_EQ(keys(store.continueWatching("alice", 2)), (std::vector<std::string>{"f", "c"}));
  EXPECT_EQ(keys(store.continueWatching("alice", 10)).size(), 4u);
  EXPECT_TRUE(store.continueWatching("nobody", 0).empty());

  // b's title and poster come from the watchlist, in the answer only.
  auto list = store.continueWatching("alice", 0);
  // Index 2 is b in the order f, c, b, a. Its progress was stored without a title or poster, so
  // both are borrowed from the watchlist item with the same key.
  EXPECT_EQ(list[2].Title, "Watchlist B");
  EXPECT_EQ(list[2].Poster, "wb");
  // The stored record stays blank: the borrowed values are put into the returned copies only.
  EXPECT_EQ(store.progressFor("alice", "b")->Title, "");
  EXPECT_EQ(store.progressFor("alice", "b")->Poster, "");
}

TEST(LibraryFlush, WritesCompactSortedJSONOnlyAfterAChange) {
  TempDir dir;
  FakeClock clock;
  const std::string path = dir.path() + "/library.json";
  auto store = open(path, clock);
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_FALSE(fs::exists(path));  // nothing changed yet

  // zed and k2 are written before alice's k1 so that the expected text proves sorting by name and
  // not insertion order.
  store->setProgress("zed", {.Key = "p", .Position = 1.5});
  store->add("alice", {.Key = "k2", .Title = "Two", .AddedAt = 7});
  store->add("alice", {.Key = "k1", .Title = "One <&>", .Year = 2001});
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_FALSE(store->dirty());
  EXPECT_EQ(readText(path),
            R"({"alice":{"items":{"k1":{"key":"k1","title":"One \u003c\u0026\u003e","year":2001,"addedAt":1700000000},)"
            R"("k2":{"key":"k2","title":"Two","addedAt":7}},"progress":{}},)"
            R"("zed":{"items":{},"progress":{"p":{"key":"p","position":1.5,"duration":0,"updatedAt":1700000000}}}})");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, which holds the users' viewing history.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file may stay behind next to the finished one.
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // Without a further change the file is not written again.
  fs::remove(path);
  // The file was deleted by hand, so it would reappear if a clean store still wrote.
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_FALSE(fs::exists(path));
}

TEST(LibraryFlush, AFailedWriteKeepsTheChangeForTheNextFlush) {
  TempDir dir;
  FakeClock clock;
  const std::string sub = dir.path() + "/state";
  const std::string path = sub + "/library.json";
  auto store = open(path, clock);
  // A first successful flush gives the store a file to lose, so the failure below hits a store
  // that has already worked.
  store->add("alice", {.Key = "k", .Title = "T", .AddedAt = 1});
  ASSERT_TRUE(store->flush().has_value());
  const std::string before = readText(path);

  // The write cannot happen: the directory is gone (this also fails for
  // root, for whom a read-only directory is no obstacle).
  fs::remove_all(sub);
  store->add("alice", {.Key = "k2", .Title = "T2", .AddedAt = 2});
  // flush does not create the directory again; that happens only on opening.
  EXPECT_FALSE(store->flush().has_value());
  // The store stays dirty after the failure, otherwise the next flush would skip k2 and lose it.
  EXPECT_TRUE(store->dirty());

  ASSERT_TRUE(fs::create_directory(sub));
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_FALSE(store->dirty());
  auto reopened = open(path, clock);
  // Both keys come back, although k was already clean before the failure: a flush writes the whole
  // library, not just the latest change.
  EXPECT_EQ(keys(reopened->list("alice")), (std::vector<std::string>{"k2", "k"}));
  EXPECT_NE(readText(path), before);
}

TEST(LibraryFlush, CloseWritesEverythingAcceptedAndRefusesLaterChanges) {
  TempDir dir;
  FakeClock clock;
  const std::string path = dir.path() + "/library.json";
  auto store = open(path, clock);
  ASSERT_TRUE(store->add("alice", {.Key = "kept", .Title = "Kept", .AddedAt = 1}).has_value());
  ASSERT_TRUE(store->close().has_value());
  // There was no flush before the close, so the entry can only have reached the file through the
  // close itself.
  EXPECT_NE(readText(path).find(R"("kept":{"key":"kept")"), std::string::npos) << readText(path);

  // After the close no change is taken, so none can be answered as done and
  // then be missing from the file.
  const std::vector<std::pair<std::string, std::function<Status()>>> changes = {
      {"add", [&] { return store->add("alice", {.Key = "late", .Title = "Late"}); }},
      {"remove", [&] { return store->remove("alice", "kept"); }},
      {"progress", [&] { return store->setProgress("alice", {.Key = "late", .Position = 40}); }},
  };
  // All three kinds of change have to report errLibraryClosed, which callers can test for with is.
  for (const auto& [name, change] : changes) {
    Status st = change();
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_TRUE(st.error().is(errLibraryClosed)) << name;
  }
  // A refused change must not mark the store dirty or touch the data in memory, so "kept" is still
  // listed and "late" has no progress.
  EXPECT_FALSE(store->dirty());
  EXPECT_EQ(keys(store->list("alice")), (std::vector<std::string>{"kept"}));
  EXPECT_FALSE(store->progressFor("alice", "late"));
  ASSERT_TRUE(store->close().has_value());  // a second close only flushes (nothing)
}

// Writers racing the close: whatever a writer was told was stored is in the
// file the close wrote.
TEST(LibraryFlush, EveryChangeAcceptedBeforeTheCloseIsInTheFile) {
  TempDir dir;
  FakeClock clock;
  const std::string path = dir.path() + "/library.json";
  auto store = open(path, clock);
  // Counts successes across the threads so that the close starts only after 200 of them, while up
  // to 80000 attempts leave plenty of writes to race with it.
  std::atomic<int> acceptedCount{0};
  // One list per writer, sized before the threads start, so each thread appends to its own without
  // a lock.
  std::vector<std::vector<std::string>> accepted(4);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop goes on changing it while the threads run.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        // The first refusal ends the writer, so its list holds exactly the keys the store said it
        // had taken.
        if (!store->setProgress("alice", {.Key = key, .Position = 40})) return;
        accepted[t].push_back(key);
        ++acceptedCount;
      }
    });
  }
  while (acceptedCount < 200) std::this_thread::yield();
  ASSERT_TRUE(store->close().has_value());
  // Joined before accepted is read, as the writers append to it until they are refused.
  for (auto& w : writers) w.join();
  auto reopened = open(path, clock);
  size_t total = 0;
  for (const auto& keysOfOne : accepted) {
    for (const std::string& key : keysOfOne) EXPECT_TRUE(reopened->progressFor("alice", key)) << key;
    total += keysOfOne.size();
  }
  // The loop above shows that no accepted key is missing; equal totals show that no refused one
  // got in. Position 40 without a duration counts as in progress, so the unlimited list holds
  // every stored key.
  EXPECT_EQ(reopened->continueWatching("alice", 0).size(), total);
}

TEST(LibraryFlush, AReadOnlyDirectoryFailsAndIsRetried) {
  // Root ignores the permission bits this test relies on, so the flush would succeed and the test
  // would fail for no reason.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  TempDir dir;
  FakeClock clock;
  const std::string path = dir.path() + "/library.json";
  auto store = open(path, clock);
  store->add("alice", {.Key = "k", .Title = "T"});
  // Without write permission on the directory no new file can be created in it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  EXPECT_FALSE(store->flush().has_value());
  EXPECT_TRUE(store->dirty());
  EXPECT_FALSE(fs::exists(path));
  // Permission is restored for the retry, and so that the temporary directory can be cleaned up
  // afterwards.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_EQ(keys(open(path, clock)->list("alice")), std::vector<std::string>{"k"});
}

// Log lines of the flush loop, collected by the sink.
struct logCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  // A plain static function, because the log takes a function pointer and hands the capture back
  // as an untyped pointer.
  static void sink(std::string_view line, void* self) {
    // The line arrives as a view, so it is copied into a string before being kept.
    auto* c = static_cast<logCapture*>(self);
    std::lock_guard lock(c->mu);
    c->lines.emplace_back(line);
  }
  bool has(std::string_view part) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

using tq::testing::eventually;

TEST(LibraryFlush, TheLoopLogsAFailureAndRetriesOnTheNextTick) {
  TempDir dir;
  FakeClock clock;
  const std::string sub = dir.path() + "/state";
  const std::string path = sub + "/library.json";
  auto store = open(path, clock);
  // The directory disappears after the open, so the loop's first writes are bound to fail.
  fs::remove_all(sub);
  store->add("alice", {.Key = "k", .Title = "T"});

  logCapture logs;
  // Installed before the loop starts so that its first failure is not missed. It points at a
  // local, so it has to be taken out before logs goes away.
  setLogSink(&logCapture::sink, &logs);
  auto ctx = Context::withCancel(Context::background());
  std::thread loop([&] { store->flushLoop(ctx, 5ms); });
  // Waiting for the log line proves that a failure happened before the directory comes back;
  // otherwise the first write might simply succeed.
  EXPECT_TRUE(eventually([&] { return logs.has("library: "); }));
  ASSERT_TRUE(fs::create_directory(sub));
  // Nothing changes the store after the failure, so the file can only appear because the loop
  // tried the same change again.
  EXPECT_TRUE(eventually([&] { return fs::exists(path); }));
  ctx->cancel();
  // The loop uses the store, the context and the sink, so it has to end before the sink is removed
  // and the file is read.
  loop.join();
  setLogSink(nullptr, nullptr);
  EXPECT_EQ(keys(open(path, clock)->list("alice")), std::vector<std::string>{"k"});
}

// Each writer has its own user, so the final counts are exact, while all share the one store, its
// lock and its file.
TEST(LibraryFlush, ConcurrentChangesAndFlushesLoseNothing) {
  TempDir dir;
  FakeClock clock;
  const std::string path = dir.path() + "/library.json";
  auto store = open(path, clock);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string user = "user" + std::to_string(t);
        store->add(user, {.Key = "k" + std::to_string(i), .Title = "T"});
        // Position 31 is just past the start threshold of 30, so each entry shows up in
        // continueWatching.
        store->setProgress(user, {.Key = "k" + std::to_string(i), .Position = 31});
        (void)store->list(user);
        (void)store->continueWatching(user, 5);
      }
    });
  }
  std::thread flusher([&] {
    // A flush during the writes has to succeed and must not clear the mark of a change made after
    // its snapshot was taken, or that change would stay unwritten.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store->flush().has_value());
  });
  for (auto& w : writers) w.join();
  flusher.join();
  // Writes what came in after the flusher's last round; the counts below need everything on disk.
  ASSERT_TRUE(store->flush().has_value());
  auto reopened = open(path, clock);
  for (int t = 0; t < 4; ++t) {
    // Fifty distinct keys were written per user, so a smaller count means that an entry was lost
    // between memory and file.
    EXPECT_EQ(reopened->list("user" + std::to_string(t)).size(), 50u);
    EXPECT_EQ(reopened->continueWatching("user" + std::to_string(t), 0).size(), 50u);
  }
}

}  // namespace
}  // namespace tq::search
