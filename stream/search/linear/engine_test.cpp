// The engine with a fake library and a fake clock: lazy growth, pruning,
// revisions, the catalogue cache and its stale fallback, details, the guide,
// health, and the state directory (including failed writes and an unreadable
// channel list).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "platform/json/decode.h"
#include "platform/testing/eventually.h"
#include "platform/sys/file.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"
#include "search/linear/engine.h"
#include "search/linear/fake_sources_test.h"
#include "search/linear/hash.h"
#include "search/linear/revision.h"
#include "search/linear/scheduler.h"
#include "search/linear/state.h"

namespace tq::search {
namespace {

using namespace std::chrono;
using testing::FakeLibrary;
using testing::testItem;

// 2023-11-15 15:00:00 UTC, a Wednesday.
constexpr int64_t kDay = 1'700'006'400;
constexpr int64_t kNow = kDay + 15 * 3600;

SystemTime at(int64_t unix) { return SystemTime(duration_cast<SystemTime::duration>(seconds(unix))); }
int64_t unixOf(SystemTime t) { return floor<seconds>(t).time_since_epoch().count(); }

struct Fixture {
  explicit Fixture(std::string dir = "") : clock(at(kNow)) {
    lib = std::make_shared<FakeLibrary>("archive", "films");
    lib->setItems({testItem("a", 3600, {"Drama"}), testItem("b", 3600, {"Comedy"})});
    engine = makeEngine(std::move(dir));
  }
  LinearEnginePtr makeEngine(std::string dir) {
    LinearEngineOptions o;
    o.dir = std::move(dir);
    o.clock = &clock;
    o.retryBackoff = milliseconds(1);
    auto e = std::make_shared<LinearEngine>(std::move(o));
    e->AddPublicLibrary(lib);
    return e;
  }
  FakeClock clock;
  std::shared_ptr<FakeLibrary> lib;
  LinearEnginePtr engine;
};

LinearChannel def(std::string id = "c1", int64_t number = 1) {
  LinearChannel c;
  c.id = std::move(id);
  c.name = "Channel " + c.id;
  c.number = number;
  c.enabled = true;
  c.sourceProvider = "Archive";
  c.scheduleStrategy = "CYCLIC";
  c.epgDays = 1;
  return c;
}

linearScheduleState window(LinearEngine& e, std::string_view id) {
  auto got = e.ensureWindow(Context::background(), id);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().text());
  EXPECT_TRUE(got && *got);
  return got && *got ? **got : linearScheduleState{};
}

TEST(LinearEngine, NewChannelStartsAtLocalMidnightAndPrunes) {
  Fixture f;
  LinearChannel c = def();
  c.timezone = "America/New_York";  // 15:00 UTC is 10:00 there; local midnight is 05:00 UTC
  ASSERT_TRUE(f.engine->SaveChannel(c).has_value());
  auto s = window(*f.engine, "c1");
  ASSERT_FALSE(s.programs.empty());
  // Programmes began at 05:00 UTC; those that ended by 09:00 UTC are gone.
  EXPECT_EQ(s.programs.front().startTime, kDay + 9 * 3600);
  EXPECT_GE(s.programs.back().endTime, kNow + 86400);
  EXPECT_LT(s.programs.back().startTime, kNow + 86400);
  EXPECT_EQ(s.anchor, kNow);
  EXPECT_EQ(s.revision.size(), 16u);

  // A covered schedule asks the library nothing more.
  const int calls = f.lib->calls();
  window(*f.engine, "c1");
  EXPECT_EQ(f.lib->calls(), calls);

  // Two hours later the schedule grows from its end and sheds two more hours.
  f.clock.advance(hours(2));
  auto later = window(*f.engine, "c1");
  EXPECT_EQ(later.programs.front().startTime, kDay + 11 * 3600);
  EXPECT_GE(later.programs.back().endTime, kNow + 2 * 3600 + 86400);
  EXPECT_TRUE(linearCheckOrdering(later.programs).has_value());
  // The sequence continues where it stood: A, B alternate without a break.
  for (size_t i = 1; i < later.programs.size(); ++i) {
    EXPECT_NE(later.programs[i].canonicalId, later.programs[i - 1].canonicalId);
    EXPECT_EQ(later.programs[i].startTime, later.programs[i - 1].endTime);
  }
}

TEST(LinearEngine, RevisionChangesCutBackOnlyWhenSchedulingChanges) {
  Fixture f;
  ASSERT_TRUE(f.engine->SaveChannel(def()).has_value());
  const auto before = window(*f.engine, "c1");

  LinearChannel cosmetic = def();
  cosmetic.name = "Renamed";
  cosmetic.number = 7;
  cosmetic.description = "d";
  cosmetic.logo = "l";
  cosmetic.epgDays = 2;
  cosmetic.seed = f.engine->Channel("c1")->seed;  // the seed derives from the name otherwise
  ASSERT_TRUE(f.engine->SaveChannel(cosmetic).has_value());
  EXPECT_EQ(f.engine->snapshot("c1")->programs, before.programs);

  LinearChannel ruled = cosmetic;
  ruled.rules.rules.push_back(LinearRule{"genre", "is", "comedy"});
  ASSERT_TRUE(f.engine->SaveChannel(ruled).has_value());
  auto cut = *f.engine->snapshot("c1");
  ASSERT_FALSE(cut.programs.empty());
  EXPECT_LE(cut.programs.back().startTime, kNow);  // the one on air stays
  EXPECT_GT(cut.programs.back().endTime, kNow);
  EXPECT_EQ(cut.cursor, linearCursor{});
  const int64_t onAirEnd = cut.programs.back().endTime;

  auto grown = window(*f.engine, "c1");
  auto first = std::find_if(grown.programs.begin(), grown.programs.end(),
                            [&](const Program& p) { return p.startTime >= onAirEnd; });
  ASSERT_NE(first, grown.programs.end());
  EXPECT_EQ(first->startTime, onAirEnd);
  for (auto it = first; it != grown.programs.end(); ++it) EXPECT_EQ(it->canonicalId, "b");
}

TEST(LinearEngine, SaveRefusals) {
  Fixture f;
  ASSERT_TRUE(f.engine->SaveChannel(def("c1", 1)).has_value());
  auto clash = f.engine->SaveChannel(def("c2", 1));
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().text(), "channel number 1 is already used by \"Channel c1\"");
  EXPECT_FALSE(f.engine->Channel("c2"));
  LinearChannel bad = def("c3", 3);
  bad.name = "  ";
  auto invalid = f.engine->SaveChannel(bad);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().text(), "channel \"c3\" needs a name");
  // Saving under the same id with the same number replaces it.
  LinearChannel again = def("c1", 1);
  again.name = "Again";
  ASSERT_TRUE(f.engine->SaveChannel(again).has_value());
  EXPECT_EQ(f.engine->Channel("c1")->name, "Again");
}

TEST(LinearEngine, StaleCatalogueStandsInForAFailedLibrary) {
  Fixture f;
  auto second = std::make_shared<FakeLibrary>("archive", "shorts");
  second->setItems({testItem("s", 1800)});
  f.engine->AddPublicLibrary(second);
  LinearChannel c = def();
  ASSERT_TRUE(f.engine->SaveChannel(c).has_value());
  auto first = f.engine->pool(Context::background(), *f.engine->Channel("c1"));
  EXPECT_EQ(first.items.size(), 3u);
  EXPECT_FALSE(first.err);

  // Within five minutes the cache answers; after, the library is asked again.
  second->setError(Error("timeout"));
  f.clock.advance(minutes(4));
  EXPECT_EQ(f.engine->pool(Context::background(), c).items.size(), 3u);
  EXPECT_EQ(second->calls(), 1);
  f.clock.advance(minutes(2));
  for (int i = 0; i < 2; ++i) {
    auto degraded = f.engine->pool(Context::background(), c);
    EXPECT_EQ(degraded.items.size(), 3u);  // the failed library's last good catalogue
    ASSERT_TRUE(degraded.err);
    EXPECT_EQ(degraded.err->text(), "source degraded: archive/shorts: timeout");
  }
  EXPECT_EQ(second->calls(), 3);  // a failure is asked again each time

  // sourceLibraries picks libraries by id, trimmed and ignoring case.
  c.sourceLibraries = {" FILMS "};
  auto picked = f.engine->pool(Context::background(), c);
  EXPECT_EQ(picked.items.size(), 2u);
  EXPECT_EQ(picked.items[0].libraryId, "films");
}

TEST(LinearEngine, EmptyDetails) {
  Fixture f;
  tq::testing::LogCapture logs;
  struct Case {
    const char* name;
    std::function<void(Fixture&, LinearChannel&)> setup;
    const char* want;
    bool logged;
  } cases[] = {
      {"no library", [](Fixture&, LinearChannel& c) { c.sourceProvider = "plex"; },
       "this channel has nothing to play: no configured library matches provider \"plex\"", true},
      {"no durations", [](Fixture& fx, LinearChannel&) { fx.lib->setItems({testItem("a", 0), testItem("b", 0)}); },
       "2 programmes match this channel's rules but none has a known duration, so none can be scheduled", false},
      {"rules match nothing",
       [](Fixture&, LinearChannel& c) { c.rules.rules.push_back(LinearRule{"genre", "is", "western"}); },
       "this channel's rules match nothing in its source libraries", false},
      {"warming",
       [](Fixture& fx, LinearChannel&) { fx.lib->setError(linearWrap(ErrLinearSourceWarming, "films")); },
       "this channel is still loading its programmes from Internet Archive; it will start playing shortly", false},
  };
  int n = 10;
  for (const auto& c : cases) {
    Fixture fx;
    LinearChannel ch = def("d" + std::to_string(n), n);
    ++n;
    c.setup(fx, ch);
    ASSERT_TRUE(fx.engine->SaveChannel(ch).has_value()) << c.name;
    auto s = window(*fx.engine, ch.id);
    EXPECT_TRUE(s.programs.empty()) << c.name;
    EXPECT_TRUE(s.empty) << c.name;
    EXPECT_EQ(s.detail, c.want) << c.name;
    bool logged = false;
    for (const auto& l : logs.lines()) logged |= l.find("linear: channel " + ch.id + " pool:") != std::string::npos;
    EXPECT_EQ(logged, c.logged) << c.name;
  }
}

TEST(LinearEngine, SlotGridContinuesOnTheNextSlot) {
  Fixture f;
  f.lib->setItems({testItem("a", 22 * 60)});
  LinearChannel c = def();
  c.options.slotMinutes = 30;
  ASSERT_TRUE(f.engine->SaveChannel(c).has_value());
  auto s = window(*f.engine, "c1");
  for (size_t i = 1; i < s.programs.size(); ++i) EXPECT_EQ(s.programs[i].startTime - s.programs[i - 1].startTime, 1800);
  const Program last = s.programs.back();
  f.clock.advance(hours(1));
  auto grown = window(*f.engine, "c1");
  auto next = std::find_if(grown.programs.begin(), grown.programs.end(),
                           [&](const Program& p) { return p.startTime > last.startTime; });
  ASSERT_NE(next, grown.programs.end());
  EXPECT_EQ(next->startTime, last.startTime + 1800);
}

TEST(LinearEngine, GuideSpanAndUnknownIds) {
  Fixture f;
  tq::testing::LogCapture logs;
  ASSERT_TRUE(f.engine->SaveChannel(def("c1", 1)).has_value());
  LinearChannel off = def("c2", 2);
  off.enabled = false;
  ASSERT_TRUE(f.engine->SaveChannel(off).has_value());
  auto all = f.engine->Guide(Context::background(), {}, 0, 0);
  ASSERT_FALSE(all.empty());
  for (const Program& p : all) {
    EXPECT_EQ(p.channelId, "c1");
    EXPECT_GT(p.endTime, kNow);
    EXPECT_LT(p.startTime, kNow + 6 * 3600);
  }
  EXPECT_EQ(all.size(), 6u);  // starting 15:00 to 20:00, hourly
  auto named = f.engine->Guide(Context::background(), {"nope", "c1", "c1"}, kNow, kNow + 3600);
  EXPECT_EQ(named.size(), 1u);  // a channel named twice counts once
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("nope"), std::string::npos) << l;
}

// However wide the window and wherever it begins, the guide answers every
// stored programme that overlaps it.
TEST(LinearEngine, GuideWindowsAnswerEveryStoredProgrammeTheyOverlap) {
  Fixture f;
  LinearChannel c = def();
  c.epgDays = 14;
  ASSERT_TRUE(f.engine->SaveChannel(c).has_value());
  const std::vector<Program> stored = window(*f.engine, "c1").programs;
  constexpr int64_t kH = 3600;
  constexpr int64_t kD = 86400;
  struct Case {
    const char* name;
    int64_t from, to;  // as asked
    int64_t wantFrom, wantTo;
  } cases[] = {
      {"from two days back to fifteen ahead", kNow - 2 * kD, kNow + 15 * kD, kNow - 2 * kD, kNow + 15 * kD},
      {"from the epoch to the end of time", 1, INT64_MAX, 1, INT64_MAX},
      {"from the epoch, default span", 1, 0, 1, 1 + 6 * kH},
      {"around now", kNow - 3 * kH, kNow + 3 * kH, kNow - 3 * kH, kNow + 3 * kH},
      {"now, default span", 0, 0, kNow, kNow + 6 * kH},
      {"the last days ahead and beyond", kNow + 13 * kD, kNow + 40 * kD, kNow + 13 * kD, kNow + 40 * kD},
      {"past the end of the schedule", kNow + 20 * kD, 0, kNow + 20 * kD, kNow + 20 * kD + 6 * kH},
  };
  for (const auto& w : cases) {
    SCOPED_TRACE(w.name);
    std::vector<Program> want;
    for (const Program& p : stored) {
      if (p.endTime > w.wantFrom && p.startTime < w.wantTo) want.push_back(p);
    }
    const std::vector<Program> got = f.engine->Guide(Context::background(), {"c1"}, w.from, w.to);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
  // The table reaches both ends of the schedule.
  EXPECT_LT(stored.front().startTime, kNow - 5 * kH);
  EXPECT_GE(stored.back().endTime, kNow + 14 * kD);

  // A switched-off channel stops growing and is not pruned once it falls
  // short of its horizon: what it keeps of days ago is answered too.
  c.enabled = false;
  ASSERT_TRUE(f.engine->SaveChannel(c).has_value());
  f.clock.advance(std::chrono::hours(20 * 24));
  const std::vector<Program> old = f.engine->Guide(Context::background(), {"c1"}, kNow - 2 * kD, kNow + 30 * kD);
  EXPECT_TRUE(old == stored);
}

TEST(LinearEngine, Health) {
  Fixture f;
  auto h = f.engine->health(Context::background());
  EXPECT_EQ(h.State, "not_configured");
  EXPECT_EQ(h.Detail, "no channels defined yet; create one from a library and a rule set");
  ASSERT_TRUE(f.engine->SaveChannel(def("c1", 1)).has_value());
  EXPECT_EQ(f.engine->health(Context::background()).Detail, "1 channels on air");
  LinearChannel nothing = def("c2", 2);
  nothing.sourceProvider = "plex";
  ASSERT_TRUE(f.engine->SaveChannel(nothing).has_value());
  h = f.engine->health(Context::background());
  EXPECT_EQ(h.State, "degraded");
  EXPECT_EQ(h.Detail, "1 of 2 channels have nothing to play");
  ASSERT_TRUE(f.engine->DeleteChannel("c1").has_value());
  EXPECT_EQ(f.engine->health(Context::background()).Detail,
            "no channel has anything to play; check the source libraries and rule sets");
  nothing.enabled = false;
  ASSERT_TRUE(f.engine->SaveChannel(nothing).has_value());
  EXPECT_EQ(f.engine->health(Context::background()).Detail, "every channel is switched off");
}

TEST(LinearEngine, FillForAChangedDefinitionIsDropped) {
  Fixture f;
  ASSERT_TRUE(f.engine->SaveChannel(def()).has_value());
  bool once = true;
  LinearEngine* engine = f.engine.get();
  f.lib->setBeforeAnswer([&] {
    if (!once) return;
    once = false;
    // The owner changes the rules while the first fill is gathering items.
    LinearChannel changed = def();
    changed.rules.rules.push_back(LinearRule{"genre", "is", "comedy"});
    ASSERT_TRUE(engine->SaveChannel(changed).has_value());
  });
  auto s = window(*f.engine, "c1");
  for (const Program& p : s.programs) EXPECT_EQ(p.canonicalId, "b") << "a programme of the old rules landed";
  auto next = window(*f.engine, "c1");
  ASSERT_FALSE(next.programs.empty());
  for (const Program& p : next.programs) EXPECT_EQ(p.canonicalId, "b");
}

TEST(LinearEngine, StateSurvivesARestart) {
  tq::testing::TempDir tmp;
  const std::string dir = tmp.path() + "/state/linear";  // created with its parents
  std::vector<Program> programs;
  {
    Fixture f(dir);
    ASSERT_TRUE(f.engine->SaveChannel(def("c1", 2)).has_value());
    ASSERT_TRUE(f.engine->SaveChannel(def("a/b", 1)).has_value());
    programs = window(*f.engine, "c1").programs;
    std::set<std::string> seeded{"z", "c1"};
    f.engine->saveSeedMarker(seeded);
  }
  auto channels = readFile(dir + "/channels.json").value();
  EXPECT_EQ(channels.substr(0, 12), "[\n  {\n    \"i");
  EXPECT_NE(channels.back(), '\n');
  EXPECT_EQ(readFile(dir + "/seeded.json").value(), "[\"c1\",\"z\"]");
  const std::string sched = dir + "/" + linearSchedFile("c1");
  struct stat st{};
  ASSERT_EQ(::stat(sched.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir + "/channels.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Fixture again(dir);
  auto defs = again.engine->ChannelDefs();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].id, "a/b");
  EXPECT_EQ(again.engine->snapshot("c1")->programs, programs);
  EXPECT_EQ(window(*again.engine, "c1").programs, programs);
  EXPECT_EQ(again.engine->loadSeedMarker(), (std::set<std::string>{"c1", "z"}));
  EXPECT_EQ(again.lib->calls(), 0);  // the stored schedule still covers the window
}

TEST(LinearEngine, ScheduleFileNames) {
  EXPECT_EQ(linearSchedFile("abc"), "sched-abc-29e32c04ec3f9c30.json");
  EXPECT_NE(linearSchedFile("a/b"), linearSchedFile("a?b"));
  EXPECT_EQ(linearSchedFile("a/b").substr(0, 10), "sched-a_b-");
  EXPECT_EQ(linearSchedFile("\xc3\xa9t\xe2\x82\xac").substr(0, 10), "sched-_t_-");
  EXPECT_EQ(linearSchedFile("../x").substr(0, 11), "sched-___x-");
  EXPECT_EQ(linearSchedFile("\xff\xfe").substr(0, 9), "sched-__-");

  // A file name has at most 255 bytes, the temporary one with ".tmp" too: an
  // id whose names fit keeps its name, a longer one is cut, and the hash of
  // the whole id keeps the cut ones apart.
  const std::string fits(223, 'x');
  EXPECT_EQ(linearSchedFile(fits), fmt::format("sched-{}-{:016x}.json", fits, linearHash(fits)));
  EXPECT_EQ(linearSchedFile(fits).size() + 4, 255u);
  EXPECT_EQ(linearSchedFile(fits + "y"), fmt::format("sched-{}-{:016x}.json", fits, linearHash(fits + "y")));
  EXPECT_NE(linearSchedFile(fits + "y"), linearSchedFile(fits + "z"));
  std::string letters;
  for (int i = 0; i < 300; ++i) letters += "\xc3\xa9";  // two bytes, one character each
  EXPECT_EQ(linearSchedFile(letters), fmt::format("sched-{}-{:016x}.json", std::string(223, '_'), linearHash(letters)));
}

// Every write of a schedule whose file name passed 255 bytes failed, so the
// channel was scheduled anew at each start.
TEST(LinearEngine, AChannelWithALongIdKeepsItsScheduleAcrossARestart) {
  tq::testing::TempDir tmp;
  const std::string id = "long-" + std::string(995, 'x');
  LinearNowPlaying before;
  std::vector<Program> programs;
  {
    Fixture f(tmp.path());
    ASSERT_TRUE(f.engine->SaveChannel(def(id)).has_value());
    before = f.engine->NowPlaying(Context::background(), id, "");
    ASSERT_EQ(before.state, "on-air") << before.detail;
    programs = f.engine->snapshot(id)->programs;
  }
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/" + linearSchedFile(id), ec)) << ec.message();

  Fixture again(tmp.path());
  // A schedule made anew would play these instead.
  again.lib->setItems({testItem("c", 3600), testItem("d", 3600)});
  auto loaded = again.engine->snapshot(id);
  ASSERT_TRUE(loaded) << "the schedule did not come back";
  EXPECT_EQ(loaded->programs, programs);
  const LinearNowPlaying after = again.engine->NowPlaying(Context::background(), id, "");
  EXPECT_EQ(after.state, "on-air") << after.detail;
  EXPECT_EQ(after.program, before.program);
}

TEST(LinearEngine, PrunedScheduleIsStoredAsNull) {
  tq::testing::TempDir tmp;
  Fixture f(tmp.path());
  ASSERT_TRUE(f.engine->SaveChannel(def()).has_value());
  window(*f.engine, "c1");
  LinearChannel off = def();
  off.enabled = false;
  ASSERT_TRUE(f.engine->SaveChannel(off).has_value());
  f.clock.advance(hours(24 * 3));
  EXPECT_TRUE(f.engine->prune("c1", f.clock.now()));
  ASSERT_TRUE(f.engine->persistSchedule("c1").has_value());
  auto text = readFile(tmp.path() + "/" + linearSchedFile("c1")).value();
  EXPECT_NE(text.find("\"programs\":null"), std::string::npos) << text;
  Fixture again(tmp.path());
  auto s = again.engine->snapshot("c1");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->programs.empty());
}

TEST(LinearEngine, FailedWritesAreUndone) {
  tq::testing::TempDir tmp;
  Fixture f(tmp.path());
  ASSERT_TRUE(f.engine->SaveChannel(def("c1", 1)).has_value());
  window(*f.engine, "c1");
  // A directory where the temporary file must go makes every write fail,
  // even for root.
  ASSERT_TRUE(mkdirAll(tmp.path() + "/channels.json.tmp", 0755).has_value());

  auto added = f.engine->SaveChannel(def("c2", 2));
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(isError(added.error(), errLinearStateWrite));
  EXPECT_EQ(added.error().text().rfind("channel \"c2\" was not saved: ", 0), 0u) << added.error().text();
  EXPECT_FALSE(f.engine->Channel("c2"));

  LinearChannel edited = def("c1", 5);
  edited.rules.rules.push_back(LinearRule{"genre", "is", "comedy"});
  const auto before = *f.engine->snapshot("c1");
  ASSERT_FALSE(f.engine->SaveChannel(edited).has_value());
  EXPECT_EQ(f.engine->Channel("c1")->number, 1);
  EXPECT_EQ(f.engine->snapshot("c1")->programs, before.programs);

  auto removed = f.engine->DeleteChannel("c1");
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(isError(removed.error(), errLinearStateWrite));
  EXPECT_TRUE(f.engine->Channel("c1"));
  EXPECT_TRUE(f.engine->snapshot("c1"));

  std::filesystem::remove(tmp.path() + "/channels.json.tmp");
  ASSERT_TRUE(f.engine->DeleteChannel("c1").has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/" + linearSchedFile("c1")));
  EXPECT_EQ(readFile(tmp.path() + "/channels.json").value(), "[]");
}

linearScheduleState storedSchedule(const std::string& dir, std::string_view id) {
  linearScheduleState s;
  auto text = readFile(dir + "/" + linearSchedFile(id));
  EXPECT_TRUE(text.has_value()) << "no schedule file for " << id;
  if (text) EXPECT_TRUE(json::decodeWhole(*text, s, json::kUnlimited).has_value()) << *text;
  return s;
}

LinearChannel comedyOnly(LinearChannel c = def()) {
  c.rules.rules.push_back(LinearRule{"genre", "is", "comedy"});
  return c;
}

// After the programme that was on air at kNow, only "b" (the comedy) plays.
void expectOnlyComedyAfterTheChange(const std::vector<Program>& programs) {
  auto onAir = std::find_if(programs.begin(), programs.end(), [](const Program& p) { return p.endTime > kNow; });
  ASSERT_NE(onAir, programs.end());
  EXPECT_LE(onAir->startTime, kNow);
  ASSERT_NE(onAir + 1, programs.end()) << "nothing was scheduled after the programme on air";
  for (auto it = onAir + 1; it != programs.end(); ++it) {
    EXPECT_EQ(it->canonicalId, "b") << "an old rule's programme at " << it->startTime;
  }
}

TEST(LinearEngine, ARuleChangeReachesTheScheduleFileAtOnce) {
  struct Case {
    const char* name;
    bool switchOff;  // the same save switches the channel off
  } cases[] = {{"rule change", false}, {"rule change and switch-off", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tq::testing::TempDir tmp;
    {
      Fixture f(tmp.path());
      ASSERT_TRUE(f.engine->SaveChannel(def()).has_value());
      window(*f.engine, "c1");
      LinearChannel ruled = comedyOnly();
      ruled.enabled = !c.switchOff;
      ASSERT_TRUE(f.engine->SaveChannel(ruled).has_value());
      // Nothing has read the channel since; the file is cut back already.
      const linearScheduleState stored = storedSchedule(tmp.path(), "c1");
      EXPECT_EQ(stored.revision, linearRevision(*f.engine->Channel("c1")));
      ASSERT_FALSE(stored.programs.empty());
      EXPECT_LE(stored.programs.back().startTime, kNow);
      EXPECT_GT(stored.programs.back().endTime, kNow);
      EXPECT_EQ(stored.cursor, linearCursor{});
    }
    Fixture again(tmp.path());
    if (c.switchOff) {
      ASSERT_TRUE(again.engine->SaveChannel(comedyOnly()).has_value());
    }
    expectOnlyComedyAfterTheChange(window(*again.engine, "c1").programs);
  }
}

TEST(LinearEngine, ALoadedScheduleMadeForAnotherDefinitionIsCutBack) {
  tq::testing::TempDir tmp;
  const std::string file = tmp.path() + "/" + linearSchedFile("c1");
  std::string oldSchedule;
  {
    Fixture f(tmp.path());
    ASSERT_TRUE(f.engine->SaveChannel(def()).has_value());
    window(*f.engine, "c1");
    oldSchedule = readFile(file).value();
    ASSERT_TRUE(f.engine->SaveChannel(comedyOnly()).has_value());
  }
  // As if the process had ended between the save's two writes.
  ASSERT_TRUE(writeFileAtomic(file, oldSchedule).has_value());

  tq::testing::LogCapture logs;
  Fixture again(tmp.path());
  EXPECT_TRUE(logs.waitFor("linear: schedule for c1 was made for an earlier definition; keeping what has started",
                           milliseconds(10)));
  const std::string rev = linearRevision(*again.engine->Channel("c1"));
  const linearScheduleState loaded = *again.engine->snapshot("c1");
  EXPECT_EQ(loaded.revision, rev);
  ASSERT_FALSE(loaded.programs.empty());
  EXPECT_LE(loaded.programs.back().startTime, kNow);
  EXPECT_EQ(loaded.cursor, linearCursor{});
  // Written back at once: a later start does not keep old programmes that
  // have begun by then.
  EXPECT_EQ(storedSchedule(tmp.path(), "c1").programs, loaded.programs);
  EXPECT_EQ(storedSchedule(tmp.path(), "c1").revision, rev);
  Fixture later;
  later.clock.advance(hours(3));
  auto engine = later.makeEngine(tmp.path());
  expectOnlyComedyAfterTheChange(window(*engine, "c1").programs);
}

// One programme after another with no gap, from at or before `from` to at
// or after `to`.
void expectContiguous(const std::vector<Program>& programs, int64_t from, int64_t to) {
  ASSERT_FALSE(programs.empty()) << "nothing between " << from << " and " << to;
  EXPECT_LE(programs.front().startTime, from);
  EXPECT_GE(programs.back().endTime, to);
  for (size_t i = 1; i < programs.size(); ++i) {
    EXPECT_EQ(programs[i].startTime, programs[i - 1].endTime) << "a gap before programme " << i;
  }
}

// A schedule only grows at its end: one made while the clock ran a day ahead
// must not leave the channel off air until the clock catches up with it.
TEST(LinearEngine, AClockSteppedBackFindsTheChannelOnAir) {
  struct Case {
    const char* name;
    bool restart;  // a new engine reads the state after the step
  } cases[] = {{"read", false}, {"restart", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tq::testing::TempDir tmp;
    Fixture f(tmp.path());
    ASSERT_TRUE(f.engine->SaveChannel(def()).has_value());
    window(*f.engine, "c1");
    const int64_t earlier = kNow - 86400;
    f.clock.setWall(at(earlier));
    if (c.restart) {
      f.engine.reset();
      f.engine = f.makeEngine(tmp.path());
      // Written back at load, before anything reads the channel.
      for (const Program& p : storedSchedule(tmp.path(), "c1").programs) EXPECT_LE(p.startTime, earlier);
    }
    const LinearNowPlaying now = f.engine->NowPlaying(Context::background(), "c1", "");
    EXPECT_EQ(now.state, "on-air") << now.detail;
    expectContiguous(f.engine->Guide(Context::background(), {}, 0, 0), earlier, earlier + 6 * 3600);
    const linearScheduleState s = *f.engine->snapshot("c1");
    expectContiguous(s.programs, earlier, earlier + 86400);
    EXPECT_EQ(storedSchedule(tmp.path(), "c1").programs, s.programs);
  }
}

// A switched-off channel's schedule is not filled again, so a step back of
// the clock must not cut it: the guide still answers what it kept.
TEST(LinearEngine, AClockSteppedBackKeepsASwitchedOffChannelsProgrammes) {
  struct Case {
    const char* name;
    bool restart;  // a new engine reads the state after the step
  } cases[] = {{"read", false}, {"restart", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tq::testing::TempDir tmp;
    Fixture f(tmp.path());
    ASSERT_TRUE(f.engine->SaveChannel(def()).has_value());
    window(*f.engine, "c1");
    LinearChannel off = def();
    off.enabled = false;
    ASSERT_TRUE(f.engine->SaveChannel(off).has_value());
    const std::vector<Program> kept = f.engine->snapshot("c1")->programs;
    ASSERT_FALSE(kept.empty());
    const int64_t earlier = kNow - 86400;
    ASSERT_GT(kept.front().startTime, earlier);
    f.clock.setWall(at(earlier));
    if (c.restart) {
      f.engine.reset();
      f.engine = f.makeEngine(tmp.path());
      ASSERT_TRUE(f.engine->snapshot("c1"));
      EXPECT_EQ(f.engine->snapshot("c1")->programs, kept);
    }
    EXPECT_EQ(window(*f.engine, "c1").programs, kept);
    EXPECT_EQ(storedSchedule(tmp.path(), "c1").programs, kept);

    // Switched on again, it is scheduled from the channel's day at once.
    ASSERT_TRUE(f.engine->SaveChannel(def()).has_value());
    const LinearNowPlaying now = f.engine->NowPlaying(Context::background(), "c1", "");
    EXPECT_EQ(now.state, "on-air") << now.detail;
  }
}

TEST(LinearEngine, TheScheduleFileOfADeletedChannelIsRemovedAtLoad) {
  tq::testing::TempDir tmp;
  const std::string orphan = tmp.path() + "/" + linearSchedFile("c2");
  std::string oldSchedule;
  {
    Fixture f(tmp.path());
    ASSERT_TRUE(f.engine->SaveChannel(def("c1", 1)).has_value());
    ASSERT_TRUE(f.engine->SaveChannel(def("c2", 2)).has_value());
    window(*f.engine, "c1");
    window(*f.engine, "c2");
    oldSchedule = readFile(orphan).value();
    ASSERT_TRUE(f.engine->DeleteChannel("c2").has_value());
  }
  // As if the process had ended between the delete's two writes.
  ASSERT_TRUE(writeFileAtomic(orphan, oldSchedule).has_value());
  {
    tq::testing::LogCapture logs;
    Fixture again(tmp.path());
    EXPECT_TRUE(logs.waitFor("linear: removed " + linearSchedFile("c2") +
                                 ", the schedule of a channel that no longer exists",
                             milliseconds(10)));
    EXPECT_FALSE(std::filesystem::exists(orphan));
    EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/" + linearSchedFile("c1")));
    EXPECT_TRUE(again.engine->snapshot("c1"));
    // The id comes back with other rules; the process ends before anything
    // reads it.
    ASSERT_TRUE(again.engine->SaveChannel(comedyOnly(def("c2", 2))).has_value());
  }
  Fixture third(tmp.path());
  const auto s = window(*third.engine, "c2");
  ASSERT_FALSE(s.programs.empty());
  for (const Program& p : s.programs) EXPECT_EQ(p.canonicalId, "b") << "the deleted channel's programme at " << p.startTime;
}

// A save whose write of channels.json fails while a read schedules the
// definition being saved: the undo takes that schedule and its file away.
TEST(LinearEngine, UndoingAFailedSaveDropsWhatAReadScheduledMeanwhile) {
  struct Case {
    const char* name;
    bool existing;  // the save edits a channel that has a schedule
  } cases[] = {{"new channel", false}, {"edited channel", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tq::testing::TempDir tmp;
    Fixture f(tmp.path());
    std::vector<Program> before;
    if (c.existing) {
      ASSERT_TRUE(f.engine->SaveChannel(def()).has_value());
      before = window(*f.engine, "c1").programs;
    }
    // The write waits in the open of its temporary file (a FIFO) until the
    // test reads it, and then fails at the rename (a directory with a file
    // in it stands where the list goes).
    const std::string list = tmp.path() + "/channels.json";
    std::filesystem::remove(list);
    ASSERT_TRUE(mkdirAll(list, 0755).has_value());
    ASSERT_TRUE(writeFileAtomic(list + "/keep", "x").has_value());
    ASSERT_EQ(::mkfifo((list + ".tmp").c_str(), 0600), 0);

    LinearChannel edited = comedyOnly();
    edited.number = 5;
    std::thread saver([&] {
      auto saved = f.engine->SaveChannel(edited);
      ASSERT_FALSE(saved.has_value());
      EXPECT_TRUE(isError(saved.error(), errLinearStateWrite));
    });
    for (int i = 0; i < 2000; ++i) {
      auto now = f.engine->Channel("c1");
      if (now && now->number == 5) break;
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_EQ(f.engine->Channel("c1")->number, 5);
    // The read during the write schedules the rejected definition.
    window(*f.engine, "c1");
    const int fd = ::open((list + ".tmp").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
    saver.join();

    const std::string file = tmp.path() + "/" + linearSchedFile("c1");
    if (!c.existing) {
      EXPECT_FALSE(f.engine->Channel("c1"));
      EXPECT_FALSE(f.engine->snapshot("c1"));
      EXPECT_FALSE(std::filesystem::exists(file));
    } else {
      EXPECT_EQ(f.engine->Channel("c1")->number, 1);
      EXPECT_EQ(f.engine->snapshot("c1")->programs, before);
      EXPECT_EQ(storedSchedule(tmp.path(), "c1").programs, before);
    }
  }
}

TEST(LinearEngine, ASwitchOffDiscardsAFillAlreadyRunning) {
  Fixture f;
  ASSERT_TRUE(f.engine->SaveChannel(def()).has_value());
  LinearEngine* engine = f.engine.get();
  f.lib->setBeforeAnswer([&] {
    LinearChannel off = def();
    off.enabled = false;
    ASSERT_TRUE(engine->SaveChannel(off).has_value());
  });
  auto got = f.engine->ensureWindow(Context::background(), "c1");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(!*got || (*got)->programs.empty()) << (*got)->programs.size() << " programmes after the switch-off";
}

TEST(LinearEngine, APartialCatalogueIsNotKeptAsIfWhole) {
  Fixture f;
  f.lib->setItems({testItem("a", 3600)});
  f.lib->setPartial(true);
  EXPECT_EQ(f.engine->pool(Context::background(), def()).items.size(), 1u);
  // The library has published more: the next pool takes it at once.
  f.lib->setItems({testItem("a", 3600), testItem("b", 3600)});
  EXPECT_EQ(f.engine->pool(Context::background(), def()).items.size(), 2u);
  EXPECT_EQ(f.lib->calls(), 2);
  // Finished: kept for the pool lifetime like any whole catalogue.
  f.lib->setItems({testItem("a", 3600), testItem("b", 3600), testItem("c", 3600)});
  f.lib->setPartial(false);
  EXPECT_EQ(f.engine->pool(Context::background(), def()).items.size(), 3u);
  EXPECT_EQ(f.engine->pool(Context::background(), def()).items.size(), 3u);
  EXPECT_EQ(f.lib->calls(), 3);
  // A failing library falls back on the fullest catalogue it answered.
  f.clock.advance(minutes(6));
  f.lib->setError(Error("down"));
  EXPECT_EQ(f.engine->pool(Context::background(), def()).items.size(), 3u);
}

TEST(LinearEngine, UnreadableChannelListIsKeptAside) {
  tq::testing::TempDir tmp;
  const std::string broken = "[{\"id\": \"mine\", \"number\": 1,";  // cut short
  ASSERT_TRUE(writeFileAtomic(tmp.path() + "/channels.json", broken).has_value());
  tq::testing::LogCapture logs;
  Fixture f(tmp.path());
  EXPECT_TRUE(logs.waitFor("linear: could not load state from " + tmp.path() + ": ", milliseconds(10)));
  EXPECT_TRUE(f.engine->ChannelDefs().empty());
  ASSERT_TRUE(f.engine->SaveChannel(def()).has_value());
  std::string aside;
  const std::vector<std::string> names = readDirNames(tmp.path()).value();
  for (const auto& name : names) {
    if (name.rfind("channels.json.unreadable-", 0) == 0) aside = name;
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(readFile(tmp.path() + "/" + aside).value(), broken);
}

// The set-aside file still holds the owner's definitions: the start after it
// must not take their schedules for orphans.
TEST(LinearEngine, SchedulesOutliveASetAsideChannelList) {
  tq::testing::TempDir tmp;
  const std::string sched = tmp.path() + "/" + linearSchedFile("c1");
  {
    Fixture f(tmp.path());
    ASSERT_TRUE(f.engine->SaveChannel(def("c1", 1)).has_value());
    window(*f.engine, "c1");
  }
  const std::string kept = readFile(sched).value();
  ASSERT_TRUE(writeFileAtomic(tmp.path() + "/channels.json", "[{\"id\": \"c1\",").has_value());
  { Fixture setsAside(tmp.path()); }
  {
    tq::testing::LogCapture logs;
    Fixture next(tmp.path());
    EXPECT_TRUE(logs.waitFor("schedule files are kept until it is dealt with", milliseconds(10)));
    EXPECT_TRUE(next.engine->ChannelDefs().empty());
  }
  EXPECT_EQ(readFile(sched).value(), kept);
  { Fixture again(tmp.path()); }
  EXPECT_EQ(readFile(sched).value(), kept);

  // Once the owner has dealt with it, orphans go as before.
  const std::vector<std::string> names = readDirNames(tmp.path()).value();
  for (const auto& name : names) {
    if (name.starts_with("channels.json.unreadable-")) std::filesystem::remove(tmp.path() + "/" + name);
  }
  { Fixture dealtWith(tmp.path()); }
  EXPECT_FALSE(std::filesystem::exists(sched));
}

TEST(LinearEngine, ConcurrentSavesLeaveTheNewestList) {
  tq::testing::TempDir tmp;
  Fixture f(tmp.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        LinearChannel c = def("c" + std::to_string(t), t + 1);
        c.description = std::to_string(i);
        ASSERT_TRUE(f.engine->SaveChannel(c).has_value());
        window(*f.engine, c.id);
        f.engine->Guide(Context::background(), {}, 0, 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<LinearChannel> onDisk;
  ASSERT_TRUE(json::decodeWhole(readFile(tmp.path() + "/channels.json").value(), onDisk, json::kUnlimited).has_value());
  ASSERT_EQ(onDisk.size(), 4u);
  for (const auto& c : onDisk) EXPECT_EQ(c.description, "19");
}

}  // namespace
}  // namespace tq::search

namespace tq::search {
namespace {

TEST(LinearEngineConcurrent, ReadersAndFillsKeepSchedulesSound) {
  Fixture f;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.engine->SaveChannel(def("c" + std::to_string(i), i + 1)).has_value());
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      while (!stop.load()) {
        const std::string id = "c" + std::to_string(t % 3);
        auto s = f.engine->ensureWindow(Context::background(), id);
        if (s && *s) EXPECT_TRUE(linearCheckOrdering((*s)->programs).has_value());
        f.engine->Guide(Context::background(), {}, 0, 0);
        f.engine->NowPlaying(Context::background(), id, "Europe/Paris");
        f.engine->health(Context::background());
      }
    });
  }
  // Meanwhile time moves, the catalogue changes and a definition is edited.
  for (int i = 0; i < 40; ++i) {
    f.clock.advance(minutes(37));
    f.lib->setItems({testItem("a" + std::to_string(i), 1800), testItem("b", 2400)});
    LinearChannel c = def("c1", 2);
    c.rules.rules = {LinearRule{"title", "contains", i % 2 ? "a" : "b"}};
    ASSERT_TRUE(f.engine->SaveChannel(c).has_value());
    std::this_thread::sleep_for(milliseconds(2));
  }
  stop = true;
  for (auto& th : readers) th.join();
  for (int i = 0; i < 3; ++i) {
    auto s = window(*f.engine, "c" + std::to_string(i));
    ASSERT_FALSE(s.programs.empty());
    EXPECT_TRUE(linearCheckOrdering(s.programs).has_value());
    EXPECT_GE(s.programs.back().endTime, unixOf(f.clock.now()) + 86400);
  }
}

// Guides that all find the library's catalogue missing read it once between
// them, and all answer the same.
TEST(LinearEngineConcurrent, FirstGuidesAtOnceShareOneFetch) {
  Fixture f;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.engine->SaveChannel(def("c" + std::to_string(i), i + 1)).has_value());
  constexpr int kGuides = 6;
  f.lib->gate().hold();
  std::vector<std::vector<Program>> answers(kGuides);
  std::vector<std::thread> guides;
  for (int i = 0; i < kGuides; ++i) {
    guides.emplace_back([&, i] { answers[i] = f.engine->Guide(Context::background(), {}, 0, 0); });
  }
  // Every guide is in: either sharing one fetch or each in a call of its own.
  EXPECT_TRUE(tq::testing::eventually(
      [&] { return f.engine->poolFetchCallers("archive/films") == kGuides || f.lib->calls() == kGuides; }));
  f.lib->gate().release();
  for (auto& t : guides) t.join();
  EXPECT_EQ(f.lib->calls(), 1);
  std::set<std::string> channels;
  for (const Program& p : answers[0]) channels.insert(p.channelId);
  EXPECT_EQ(channels, (std::set<std::string>{"c0", "c1", "c2"}));
  for (int i = 1; i < kGuides; ++i) EXPECT_EQ(answers[i], answers[0]) << "guide " << i;
}

// A catalogue is kept once, however many channels and guides read it: the
// callers of one fetch, and the readers of the cache after it, all get the
// same block, not a copy each.
TEST(LinearEngineConcurrent, CallersOfASharedFetchShareOneCatalogue) {
  Fixture f;
  const LinearChannel c = def();
  f.lib->gate().hold();
  LinearEngine::poolSources first, second;
  std::thread a([&] { first = f.engine->poolCatalogues(Context::background(), c); });
  std::thread b;
  if (tq::testing::eventually([&] { return f.lib->calls() == 1; })) {
    b = std::thread([&] { second = f.engine->poolCatalogues(Context::background(), c); });
    EXPECT_TRUE(tq::testing::eventually([&] { return f.engine->poolFetchCallers("archive/films") == 2; }));
  }
  f.lib->gate().release();
  a.join();
  if (b.joinable()) b.join();
  const LinearEngine::poolSources cached = f.engine->poolCatalogues(Context::background(), c);
  ASSERT_EQ(first.catalogues.size(), 1u);
  ASSERT_EQ(second.catalogues.size(), 1u);
  ASSERT_EQ(cached.catalogues.size(), 1u);
  EXPECT_EQ(first.catalogues[0]->size(), 2u);
  EXPECT_EQ(second.catalogues[0].get(), first.catalogues[0].get());
  EXPECT_EQ(cached.catalogues[0].get(), first.catalogues[0].get());
  EXPECT_EQ(f.lib->calls(), 1);
}

// Each caller of a shared fetch waits only as long as its own context: one
// that goes away gets nothing, and when the starter goes away (ending the
// fetch it made under its context) a caller still waiting fetches again.
TEST(LinearEngineConcurrent, CallersOfASharedFetchKeepTheirOwnContexts) {
  Fixture f;
  const LinearChannel c = def();
  f.lib->gate().hold();
  auto starterCtx = Context::withCancel(Context::background());
  auto leaverCtx = Context::withCancel(Context::background());
  LinearEngine::poolResult starter, leaver, stayer;
  std::thread s([&] { starter = f.engine->pool(starterCtx, c); });
  std::thread l, st;
  // Whatever fails below, nothing is left running.
  const auto finish = [&] {
    f.lib->gate().release();
    for (std::thread* t : {&s, &l, &st}) {
      if (t->joinable()) t->join();
    }
  };
  if (!tq::testing::eventually([&] { return f.lib->calls() == 1; })) {
    finish();
    FAIL() << "no fetch began";
  }
  l = std::thread([&] { leaver = f.engine->pool(leaverCtx, c); });
  st = std::thread([&] { stayer = f.engine->pool(Context::background(), c); });
  if (!tq::testing::eventually([&] { return f.engine->poolFetchCallers("archive/films") == 3; })) {
    finish();
    FAIL() << "the callers did not share the fetch; the library had " << f.lib->calls() << " calls";
  }

  leaverCtx->cancel();
  l.join();  // while the fetch is still held
  EXPECT_TRUE(leaver.items.empty());
  EXPECT_EQ(leaver.err ? leaver.err->text() : "", "source degraded: archive/films: context canceled");

  starterCtx->cancel();
  s.join();
  EXPECT_TRUE(starter.err);
  EXPECT_TRUE(tq::testing::eventually([&] { return f.lib->calls() == 2; }));
  finish();
  EXPECT_FALSE(stayer.err) << stayer.err->text();
  EXPECT_EQ(stayer.items.size(), 2u);
  EXPECT_EQ(f.lib->calls(), 2);
}

}  // namespace
}  // namespace tq::search
