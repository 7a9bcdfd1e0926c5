// The scheduler's sequences are stored in every schedule file, so the seeded
// outputs below are fixed: a change here would reshuffle every channel.
#include <gtest/gtest.h>

#include <chrono>

#include <date/tz.h>

#include "search/linear/scheduler.h"

namespace tq::search {
namespace {

using namespace std::chrono;

// The title repeats the id, so a pool sorts the same way whether the sequence orders it by title
// or by id.
LinearItem film(std::string id, int64_t seconds = 600) {
  LinearItem it;
  it.CanonicalID = std::move(id);
  it.Title = it.CanonicalID;
  it.durationSeconds = seconds;
  return it;
}

// A film with a series id, season 1 and an episode number. The shared series id is what makes
// several items one group in the grouped strategies, while a plain film forms a group of its own.
LinearItem episode(std::string series, int ep, std::string id, int64_t seconds = 600) {
  LinearItem it = film(std::move(id), seconds);
  it.seriesId = std::move(series);
  it.Season = 1;
  it.Episode = ep;
  return it;
}

// Reads n consecutive ordinals from any starting point. It dereferences what at() returns, so the
// sequence must not be empty: at() answers null for an empty pool.
std::vector<std::string> walk(const linearSeq& seq, int64_t from, int n) {
  std::vector<std::string> out;
  for (int64_t i = from; i < from + n; ++i) out.push_back(seq.at(i)->CanonicalID);
  return out;
}

SystemTime at(int64_t unix) { return SystemTime(duration_cast<SystemTime::duration>(seconds(unix))); }

// normalise() runs last, over all the fields set here. A test that changes the options afterwards
// calls it again when it needs the new values normalised too.
LinearChannel channel(std::string strategy, int64_t seed = 1) {
  LinearChannel c;
  c.id = "ch";
  c.name = "Ch";
  c.number = 1;
  c.sourceProvider = "p";
  c.scheduleStrategy = std::move(strategy);
  c.seed = seed;
  c.normalise();
  return c;
}

TEST(LinearScheduler, StreamStartAndPermutation) {
  EXPECT_EQ(linearStreamStart(1, 0), 0xad5f9d8cc67b1d50ULL);
  EXPECT_EQ(linearStreamStart(1, 1), 0xcce3ec75b4f92d2eULL);
  // The first argument is the length and the third picks the shuffle: with seed 1 and five items,
  // 0 and 1 give different orders of the same indexes. Lengths 0 and 1 are the edges, an empty
  // result and the lone index 0.
  EXPECT_EQ(linearPermutation(5, 1, 0), (std::vector<size_t>{0, 4, 2, 3, 1}));
  EXPECT_EQ(linearPermutation(5, 1, 1), (std::vector<size_t>{4, 3, 0, 1, 2}));
  EXPECT_EQ(linearPermutation(0, 1, 0), (std::vector<size_t>{}));
  EXPECT_EQ(linearPermutation(1, 1, 7), (std::vector<size_t>{0}));
}

TEST(LinearScheduler, FlatSequences) {
  std::vector<LinearItem> abc = {film("C"), film("A"), film("B")};
  // The pool goes in as C, A, B but is played as A, B, C. Ordinal 4 is therefore 4 % 3 = 1, which
  // is B, and the walk wraps to A at ordinal 6.
  auto cyclic = linearBuildSeq("CYCLIC", abc, 1, 3).value();
  EXPECT_EQ(walk(*cyclic, 4, 4), (std::vector<std::string>{"B", "C", "A", "B"}));

  std::vector<LinearItem> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(film("i" + std::to_string(i)));
  // RANDOM draws separately for each ordinal, so an item may come back before the others have
  // played: i0 appears at both ordinal 0 and ordinal 2.
  auto random = linearBuildSeq("RANDOM", ten, 1, 3).value();
  EXPECT_EQ(walk(*random, 0, 4), (std::vector<std::string>{"i0", "i4", "i0", "i6"}));

  std::vector<LinearItem> xy = {episode("Y", 2, "y2"), episode("X", 1, "x1"), episode("X", 3, "x3"),
                                episode("Y", 1, "y1"), episode("X", 2, "x2")};
  // Blocks of two alternate between the series, with episodes in order however the pool lists
  // them. X has three, so its second block is x3 and then x1, while Y's two episodes fill each of
  // its blocks. size() counts the five items and not the length of a cycle.
  auto block = linearBuildSeq("BLOCK_CYCLIC", xy, 1, 2).value();
  EXPECT_EQ(walk(*block, 0, 8), (std::vector<std::string>{"x1", "x2", "y1", "y2", "x3", "x1", "y1", "y2"}));
  EXPECT_EQ(block->size(), 5u);

  // An empty pool is not an error: the sequence is built and at() returns null. A strategy that
  // has no sequence of its own, such as TIME_BASED, is an error.
  auto none = linearBuildSeq("CYCLIC", {}, 1, 3).value();
  EXPECT_EQ(none->at(0), nullptr);
  auto bad = linearBuildSeq("TIME_BASED", abc, 1, 3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "no sequence for strategy \"TIME_BASED\"");
}

TEST(LinearScheduler, CyclicShufflePlaysEachGroupOncePerCycle) {
  std::vector<LinearItem> pool = {episode("S", 1, "e1"), episode("S", 2, "e2"), episode("S", 3, "e3"), film("f1"),
                                  film("f2")};
  // The pool makes three groups, series S and the two films, so a cycle is three ordinals long and
  // cycle c starts at c * 3.
  auto seq = linearBuildSeq("CYCLIC_SHUFFLE", pool, 99, 3).value();
  const char* episodeOfCycle[] = {"e1", "e2", "e3", "e1"};
  for (int cycle = 0; cycle < 4; ++cycle) {
    auto got = walk(*seq, cycle * 3, 3);
    // Sorting removes the seeded order within the cycle, leaving only which items played. The
    // episode comes first because "e" sorts before "f".
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{episodeOfCycle[cycle], "f1", "f2"})) << "cycle " << cycle;
  }
}

TEST(LinearScheduler, BlockShuffleContinuesEachGroup) {
  std::vector<LinearItem> pool = {episode("X", 1, "x1"), episode("X", 2, "x2"), episode("X", 3, "x3"),
                                  episode("Y", 1, "y1"), episode("Y", 2, "y2")};
  // Two groups with blocks of two make a cycle of four ordinals, so cycle c starts at c * 4.
  auto seq = linearBuildSeq("BLOCK", pool, 5, 2).value();
  // Whatever the seeded group order, each cycle plays two consecutive items
  // of every group and the next cycle continues where the group stopped.
  for (int cycle = 0; cycle < 3; ++cycle) {
    auto got = walk(*seq, cycle * 4, 4);
    std::vector<std::string> xs, ys;
    for (const auto& id : got) (id[0] == 'x' ? xs : ys).push_back(id);
    // X carries its place over from cycle to cycle: x1 x2, then x3 and round to x1, then x2 x3. Y
    // has exactly one block's worth of episodes and so repeats y1 y2.
    const char* x[][2] = {{"x1", "x2"}, {"x3", "x1"}, {"x2", "x3"}};
    const char* y[][2] = {{"y1", "y2"}, {"y1", "y2"}, {"y1", "y2"}};
    EXPECT_EQ(xs, (std::vector<std::string>{x[cycle][0], x[cycle][1]}));
    EXPECT_EQ(ys, (std::vector<std::string>{y[cycle][0], y[cycle][1]}));
    EXPECT_TRUE(got[0][0] == got[1][0]);  // a block stays in its group
  }
}

// Minutes count from local midnight, and the end minute is outside the part: 1080 to 1320 covers
// 21:59 but not 22:00. A start after the end wraps past midnight, so 1320 to 360 covers 23:30 and
// 05:59. Start and end both 0 mean the whole day, yet 600 to 600 covers nothing.
TEST(LinearScheduler, DaypartCoverage) {
  auto part = [](int64_t start, int64_t end, std::vector<int64_t> days = {}) {
    LinearDaypart d;
    d.startMinute = start;
    d.endMinute = end;
    d.weekdays = std::move(days);
    return d;
  };
  // With dayBased set, only the weekday list decides: 600 to 601 on days 0 and 6 covers minute 0
  // of day 6. Without it the weekday list still applies, so a part for days 0 and 6 is off on day
  // 1. Day 7 is not another name for day 0.
  struct Case {
    LinearDaypart d;
    bool dayBased;
    int weekday;
    int minute;
    bool want;
  } cases[] = {
      {part(1080, 1320), false, 2, 21 * 60 + 59, true},
      {part(1080, 1320), false, 2, 22 * 60, false},
      {part(1320, 360), false, 2, 23 * 60 + 30, true},
      {part(1320, 360), false, 2, 5 * 60 + 59, true},
      {part(1320, 360), false, 2, 6 * 60, false},
      {part(0, 0), false, 3, 0, true},
      {part(0, 1440), false, 3, 1439, true},
      {part(600, 600), false, 3, 600, false},
      {part(0, 0, {0, 6}), false, 1, 600, false},
      {part(600, 601, {0, 6}), true, 6, 0, true},
      {part(600, 601, {0, 6}), true, 5, 700, false},
      {part(0, 0, {7}), true, 0, 0, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(linearDaypartCovers(c.d, c.dayBased, c.weekday, c.minute), c.want) << "case " << i;
  }
}

TEST(LinearScheduler, FillTruncatesStartAndStopsAtUntil) {
  LinearChannel c = channel("CYCLIC");
  // Cuts the instant down to 00:00 UTC of its day and adds ten hours, so the expected times are
  // whole seconds at 10:00 UTC.
  const int64_t ten = 1'700'000'000 - 1'700'000'000 % 86400 + 10 * 3600;
  // The extra 700 ms must be dropped, not rounded up: the first programme is expected at ten
  // exactly.
  const SystemTime from = at(ten) + milliseconds(700);
  auto got = linearFill(c, {film("A", 600), film("B", 600)}, linearCursor{}, from, at(ten + 1800)).value();
  // Three programmes of 600 s end exactly at the limit of 1800 s. A fourth would start at the
  // limit, so it is not added and the cursor stops at ordinal 3.
  ASSERT_EQ(got.programs.size(), 3u);
  EXPECT_EQ(got.programs[0].startTime, ten);
  EXPECT_EQ(got.programs[0].endTime, ten + 600);
  EXPECT_EQ(got.programs[2].startTime, ten + 1200);
  EXPECT_EQ(got.cursor.ordinal, 3);
  EXPECT_EQ(got.programs[0].channelId, "ch");
  EXPECT_TRUE(linearCheckOrdering(got.programs).has_value());
}

TEST(LinearScheduler, FillOnSlotGrid) {
  LinearChannel c = channel("CYCLIC");
  c.options.slotMinutes = 30;
  const int64_t t0 = 1'700'000'000;
  // Slots are counted from the start of the fill, not from the clock: t0 is 800 s past a half hour
  // and still begins the first slot. The limit is one second past t0 + 3600, which lets the third
  // programme in.
  auto got = linearFill(c, {film("A", 1200)}, linearCursor{}, at(t0), at(t0 + 3601)).value();
  ASSERT_EQ(got.programs.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got.programs[i].startTime, t0 + i * 1800);
    // The slot only moves the next start. The programme keeps its own 1200 s, and the other 600 s
    // of the slot stay a gap.
    EXPECT_EQ(got.programs[i].endTime - got.programs[i].startTime, 1200);
  }
  // 2700 s does not fit one slot of 1800 s, so each item takes two and the next starts at 3600 s.
  auto longer = linearFill(c, {film("A", 2700), film("B", 2700)}, linearCursor{}, at(t0), at(t0 + 3601)).value();
  ASSERT_GE(longer.programs.size(), 2u);
  EXPECT_EQ(longer.programs[1].startTime, t0 + 3600);
}

TEST(LinearScheduler, FillEdges) {
  LinearChannel c = channel("CYCLIC");
  linearCursor cursor;
  cursor.ordinal = 7;
  cursor.partition["x"] = 2;
  // Items of zero or negative length cannot be scheduled, so nothing is left to play. The fill
  // succeeds with no programmes and hands back the cursor unchanged, its partition counters
  // included.
  auto none = linearFill(c, {film("A", 0), film("B", -5)}, cursor, at(0), at(86400)).value();
  EXPECT_TRUE(none.programs.empty());
  EXPECT_EQ(none.cursor, cursor);

  // Three days of one-second items would be 259200 programmes, so the count limit ends this fill
  // before the time limit does.
  auto capped = linearFill(c, {film("A", 1)}, linearCursor{}, at(1'700'000'000), at(1'700'000'000 + 3 * 86400)).value();
  EXPECT_EQ(capped.programs.size(), kLinearMaxFill);

  LinearChannel bad = channel("CYCLIC");
  // Set after channel() has run normalise(), so the fill meets the unknown name as it stands and
  // must report it.
  bad.scheduleStrategy = "SHUFFLE";
  auto err = linearFill(bad, {film("A")}, cursor, at(0), at(100));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(), "no sequence for strategy \"SHUFFLE\"");
}

TEST(LinearScheduler, DaypartsWithFallbackAndZone) {
  LinearChannel c = channel("TIME_BASED");
  c.timezone = "America/New_York";
  LinearDaypart evening;
  evening.name = "evening";
  evening.startMinute = 18 * 60;
  evening.endMinute = 22 * 60;
  evening.rules.match = "all";
  evening.rules.rules.push_back(LinearRule{"genre", "is", "drama"});
  evening.strategy = "CYCLIC";
  // Copies the evening part, its rule and strategy included, so the name, the minutes and the rule
  // are replaced below.
  LinearDaypart morning = evening;
  morning.name = "";
  morning.startMinute = 6 * 60;
  morning.endMinute = 12 * 60;
  morning.rules.rules = {LinearRule{"genre", "is", "news"}};  // nothing schedulable matches
  c.options.dayparts = {evening, morning};
  c.normalise();
  LinearItem drama = film("drama", 3600);
  drama.genres = {"Drama"};
  // Zero length makes the only news item unschedulable, which leaves the morning part without
  // anything to play.
  LinearItem news = film("news", 0);
  news.genres = {"News"};
  const std::vector<LinearItem> pool = {drama, film("other", 3600), news};

  auto picker = linearBuildPicker(c, pool).value();
  // 2023-11-15 is a Wednesday; New York is five hours behind UTC then.
  const int64_t day = 1'700'006'400;  // 2023-11-15 00:00 UTC
  linearCursor cursor;
  const LinearItem* ev = picker->pick(cursor, day + 23 * 3600);  // 18:00 local
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->CanonicalID, "drama");
  // Each part keeps its own counter in the cursor, under its name, and a pick moves only the
  // counter of the part it used.
  EXPECT_EQ(cursor.partition["evening"], 1);
  const LinearItem* mo = picker->pick(cursor, day + 14 * 3600);  // 09:00 local, empty part
  ASSERT_NE(mo, nullptr);
  EXPECT_EQ(cursor.partition["__fallback"], 1);
  // contains() is used because operator[] would itself create the key. The empty part must leave
  // no counter behind, as its pick was counted under the fallback.
  EXPECT_FALSE(cursor.partition.contains("part1"));
  picker->pick(cursor, day + 4 * 3600);  // 23:00 local the day before: no part
  EXPECT_EQ(cursor.partition["__fallback"], 2);
}

TEST(LinearScheduler, DayBasedWeekendInChannelZone) {
  LinearChannel c = channel("DAY_BASED");
  c.timezone = "Asia/Tokyo";
  LinearDaypart weekend;
  weekend.name = "weekend";
  // Days count from Sunday as 0, so this is Sunday and Saturday.
  weekend.weekdays = {0, 6};
  weekend.rules.match = "all";
  weekend.rules.rules.push_back(LinearRule{"title", "is", "w"});
  c.options.dayparts = {weekend};
  c.normalise();
  auto picker = linearBuildPicker(c, {film("w"), film("x")}).value();
  // 2023-11-17 15:00 UTC is Saturday 00:00 in Tokyo; 14:59 UTC is still Friday there.
  const int64_t satMidnight = 1'700'233'200;
  linearCursor cursor;
  EXPECT_EQ(picker->pick(cursor, satMidnight)->CanonicalID, "w");
  EXPECT_EQ(picker->pick(cursor, satMidnight + 2 * 86400 - 1)->CanonicalID, "w");  // Sunday 23:59:59
  // Only the counters matter here. One second before Saturday in Tokyo no part applies, so the
  // fallback counter moves while the weekend's stays at 2.
  picker->pick(cursor, satMidnight - 1);  // Friday 23:59:59
  EXPECT_EQ(cursor.partition["__fallback"], 1);
  picker->pick(cursor, satMidnight + 2 * 86400);  // Monday 00:00
  EXPECT_EQ(cursor.partition["__fallback"], 2);
  EXPECT_EQ(cursor.partition["weekend"], 2);
}

TEST(LinearScheduler, OrderingCheck) {
  auto prog = [](int64_t s, int64_t e, std::string t) {
    Program p;
    p.startTime = s;
    p.endTime = e;
    p.title = std::move(t);
    return p;
  };
  EXPECT_TRUE(linearCheckOrdering({}).has_value());
  // Zero length passes when the programme stands alone; the same fault is reported below for the
  // second of two.
  EXPECT_TRUE(linearCheckOrdering({prog(5, 5, "one")}).has_value());
  auto overlap = linearCheckOrdering({prog(0, 100, "a"), prog(90, 200, "b")});
  ASSERT_FALSE(overlap.has_value());
  EXPECT_EQ(overlap.error().text(), "programme 0 (a) ends at 100 but 1 (b) starts at 90: they overlap by 10s");
  // Starting at 100, just when the first ends, is no overlap, so the error names the missing
  // length instead.
  auto empty = linearCheckOrdering({prog(0, 100, "a"), prog(100, 100, "b")});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "programme 1 (b) ends at or before it starts");
}

}  // namespace
}  // namespace tq::search
