/*
 * Checks the Roku profile from the outside: name lookup first, then the rules for one source and
 * one kind of card, then the filtering of whole lists. Small builders make sources and cards with
 * only the fields a rule reads, so a failing case points to one rule. The tests share no state;
 * the profile itself is a constant.
 */
#include "search/search/device.h"

#include <gtest/gtest.h>

namespace tq::search {
namespace {

// The codec stays empty by default, so the title alone decides whether the source is playable.
source src(std::string title, std::string codec = "", int64_t seeders = 0) {
  source s;
  s.title = std::move(title);
  s.codec = std::move(codec);
  s.seeders = seeders;
  return s;
}

// Leaves the card's seeders at their default, so a count seen after filtering comes from the kept
// sources. Each card gets the key "k"; tests that track identity must set their own.
card cardOf(std::string kind, std::vector<source> sources, std::vector<std::string> groups = {"movies"}) {
  card c;
  c.key = "k";
  c.title = "Movie";
  c.kind = std::move(kind);
  c.sources = std::move(sources);
  c.groups = std::move(groups);
  return c;
}

TEST(DeviceProfileFor, NameIsTrimmedAndCaseFree) {
  for (const char* name : {"roku", "Roku", "ROKU", "  roku\t", "\nRoKu "}) {
    const deviceProfile* p = deviceProfileFor(name);
    ASSERT_NE(p, nullptr) << name;
    EXPECT_EQ(p->Name, "roku");
  }
  // Only outer whitespace is forgiven: an inner space ("ro ku") or a longer name ("roku4k") finds
  // no profile.
  for (const char* name : {"", " ", "roku4k", "ro ku", "appletv"}) {
    EXPECT_EQ(deviceProfileFor(name), nullptr) << name;
  }
}

TEST(DeviceProfile, NoProfileLeavesCardsUntouched) {
  // The Roku profile would drop both cards, one as a game and one for its codec, so their survival
  // shows that a null profile skips filtering altogether.
  std::vector<card> cards = {cardOf("game", {src("Game.iso")}), cardOf("movie", {src("M.avi", "xvid")})};
  auto out = applyDevice(nullptr, cards);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].sources[0].title, "Game.iso");
  EXPECT_EQ(out[1].sources[0].codec, "xvid");
}

TEST(DeviceProfile, PlayableContainersAndCodecs) {
  struct Case {
    const char* title;
    const char* codec;
    bool want;
  };
  // The cases pit the rules against each other to fix their order. "Movie.avi.x264" has a known
  // good codec but fails on its container, and "Movie.2019.mkv" has a good container but fails on
  // XviD.
  const Case cases[] = {
      {"Movie.2019.1080p.BluRay.x264.mkv", "", true},     // good container
      {"Movie.2019.720p.WEB.x265-GRP", "x265", true},     // good codec, no container
      {"Movie.2019.720p.WEB-GRP", "H264", true},          // codec compared lower-cased
      {"Movie.avi.x264", "x264", false},                  // bad container beats codec
      {"Movie.2019.mkv", "XviD", false},                  // bad codec beats good container
      {"Movie.2019.DVDRip", "XviD", false},
      {"Movie.2019.1080p.WEB", "VP9", false},              // unknown codec, no container
      {"Movie.2019.1080p.WEB", "", false},                 // nothing known at all
      {"Show.Ep1.ts.720p", "", true},                      // substring, not an ending
      {"SHOW.S01.M2TS", "", true},                         // title lower-cased
      {"Film.Restored.ISO.Remux.mkv", "", false},          // ".iso" anywhere
      {"Old.Film.MPEG2.mp4", "mpeg2", false},
      {"Film.mp4", "av1", false},
  };
  const auto& roku = rokuProfile();
  for (const auto& c : cases) {
    EXPECT_EQ(roku.playable(src(c.title, c.codec)), c.want) << c.title << " / " << c.codec;
  }
}

TEST(DeviceProfile, KindRules) {
  const auto& roku = rokuProfile();
  EXPECT_FALSE(roku.kindPlayable(cardOf("game", {src("Game.mkv")})));
  EXPECT_TRUE(roku.kindPlayable(cardOf("image", {})));
  EXPECT_TRUE(roku.kindPlayable(cardOf("comic", {})));
  // A card without sources can still pass the kind test; whether a playable source remains is
  // settled later, in applyDevice.
  EXPECT_TRUE(roku.kindPlayable(cardOf("movie", {}, {"tv"})));
  EXPECT_TRUE(roku.kindPlayable(cardOf("audio", {}, {"music"})));
  // A book only as an audiobook; otherwise the sources decide.
  card book = cardOf("book", {src("Some.Novel.epub")}, {"books"});
  EXPECT_FALSE(roku.kindPlayable(book));
  // Only the title changes here. The epub source stays, so the audiobook marker alone turns the
  // answer.
  book.title = "Dune (Unabridged)";
  EXPECT_TRUE(roku.kindPlayable(book));
  EXPECT_TRUE(roku.kindPlayable(cardOf("other", {src("Clip.mp4")}, {"other"})));
  EXPECT_FALSE(roku.kindPlayable(cardOf("other", {src("Clip.avi")}, {"other"})));
}

TEST(DeviceProfile, AudiobookMarkers) {
  card c = cardOf("book", {}, {"books"});
  c.title = "Dune (Unabridged)";
  EXPECT_TRUE(looksLikeAudiobook(c));
  c.title = "Abridged History";  // plain substring
  EXPECT_TRUE(looksLikeAudiobook(c));
  c.title = "Dune";
  EXPECT_FALSE(looksLikeAudiobook(c));
  // The title is still the plain "Dune", so the match must come from the source title, and it must
  // ignore case.
  c.sources = {src("Dune.Frank.Herbert.M4B")};
  EXPECT_TRUE(looksLikeAudiobook(c));
}

TEST(DeviceProfile, ApplyDropsGamesAndUnplayableCards) {
  std::vector<card> cards = {
      cardOf("game", {src("Game.mkv", "x264", 50)}, {"games"}),
      cardOf("movie", {src("A.DVDRip", "XviD", 10), src("A.DVDRip.2", "xvid", 20)}),
      cardOf("image", {src("Scan.avi")}, {"images"}),
      cardOf("comic", {src("Issue.iso")}, {"comics"}),
      cardOf("movie", {src("B.1080p.mkv", "", 5)}),
  };
  // Tells this movie apart from the other one, since cardOf gives both the same key.
  cards[4].key = "b";
  auto out = rokuProfile().applyDevice(cards);
  // Of five cards the game goes despite its playable mkv, and the first movie goes because both
  // its sources are XviD.
  ASSERT_EQ(out.size(), 3u);
  // Images and comics keep every source, even ones the device cannot play.
  EXPECT_EQ(out[0].kind, "image");
  ASSERT_EQ(out[0].sources.size(), 1u);
  EXPECT_EQ(out[1].kind, "comic");
  ASSERT_EQ(out[1].sources.size(), 1u);
  EXPECT_EQ(out[2].key, "b");
}

TEST(DeviceProfile, ApplyKeepsPlayableSourcesAndTheirSeeders) {
  card c = cardOf("movie", {src("Movie.2019.DVDRip", "xvid", 900), src("Movie.2019.1080p.mp4", "", 3),
                            src("Movie.2019.720p.WEB", "x265", 7)});
  // The 900 belongs to the xvid source that will be removed. The kept sources have 3 and 7
  // seeders, so the card must come back with 7.
  c.seeders = 900;
  c.best = 0;
  auto out = rokuProfile().applyDevice({c});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].sources.size(), 2u);
  EXPECT_EQ(out[0].seeders, 7);
  EXPECT_EQ(out[0].best, 0);
  for (const auto& s : out[0].sources) EXPECT_NE(s.codec, "xvid");

  card one = cardOf("movie", {src("Film.mkv", "", 3), src("Film.avi", "", 900)});
  out = rokuProfile().applyDevice({one});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].sources.size(), 1u);
  EXPECT_EQ(out[0].sources[0].title, "Film.mkv");
  EXPECT_EQ(out[0].seeders, 3);

  // Both sources are playable, but neither has a positive count; the recount starts at 0 and so
  // never reports -1.
  card none = cardOf("movie", {src("Film.mkv", "", 0), src("Film.mp4", "", -1)});
  out = rokuProfile().applyDevice({none});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seeders, 0);
}

TEST(DeviceProfile, ApplyKeepsCardOrder) {
  std::vector<card> cards;
  for (int i = 0; i < 5; ++i) {
    // Seeders rise from 0 to 4 along the list, so a sort by seeders would reverse it and be
    // noticed.
    cards.push_back(cardOf("movie", {src("F" + std::to_string(i) + ".mkv", "", i)}));
    cards.back().key = std::to_string(i);
  }
  auto out = rokuProfile().applyDevice(cards);
  ASSERT_EQ(out.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i].key, std::to_string(i));
}

}  // namespace
}  // namespace tq::search
