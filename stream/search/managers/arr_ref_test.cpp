/*
 * Covers accepted ids, the exact error text of refused ones, and the way back from a built id to
 * its numbers.
 */
#include "search/managers/arr_ref.h"

#include <gtest/gtest.h>

#include "search/base/schema.h"

namespace tq::search {
namespace {

TEST(ArrRef, Parses) {
  // Cases list Scheme, Type, ID, Season and Episode in that order; numbers left out at the end
  // keep their default of 0.
  struct Case {
    std::string text;
    arrRef want;
  };
  const std::vector<Case> cases = {
      {" tvdb:episode:73:2:5 ", {"tvdb", "episode", "73", 2, 5}},
      {"tvdb:season:73:0", {"tvdb", "season", "73", 0, 0}},
      {"tmdb:movie:603:7", {"tmdb", "movie", "603", 0, 0}},  // extra parts ignored
      {"tmdb:film:603", {"tmdb", "film", "603", 0, 0}},      // an alias of video
      {"tvdb:Season:1:2", {"tvdb", "Season", "1", 0, 0}},    // only the exact word reads a season
      {"mbid:album:5b11f4ce-a62d-471e-81fc-a69a8278c7da", {"mbid", "album", "5b11f4ce-a62d-471e-81fc-a69a8278c7da"}},
      {"anything:series:x", {"anything", "series", "x"}},  // the scheme is the provider's business
  };
  for (const Case& c : cases) {
    // Adds the input to failure messages, as the checks in the loop share the same lines.
    SCOPED_TRACE(c.text);
    auto got = parseArrRef(c.text);
    // Ends the whole test on a refusal, so got is not dereferenced without a value; the cases
    // after it do not run.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Scheme, c.want.Scheme);
    EXPECT_EQ(got->Type, c.want.Type);
    EXPECT_EQ(got->ID, c.want.ID);
    EXPECT_EQ(got->Season, c.want.Season);
    EXPECT_EQ(got->Episode, c.want.Episode);
  }
}

TEST(ArrRef, Refuses) {
  // Each pair is an input and its full error text. The blanks of " tmdb::603 " show up in the
  // message because quoting comes before trimming. The last input fails for having two parts and
  // shows how an inner quote is escaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tmdb:movie:", R"("tmdb:movie:" is not a canonical id (want scheme:type:id))"},
      {"603", R"("603" is not a canonical id (want scheme:type:id))"},
      {":movie:603", R"(":movie:603" is not a canonical id (want scheme:type:id))"},
      {" tmdb::603 ", R"(" tmdb::603 " is not a canonical id (want scheme:type:id))"},
      {"tmdb:spaceship:1", R"("tmdb:spaceship:1" names type "spaceship", which is not in the media schema)"},
      {"tvdb:season:73", R"("tvdb:season:73" is a season id with no season number)"},
      {"tvdb:season:73:x", R"("tvdb:season:73:x" has a non-numeric season)"},
      {"tvdb:episode:73:2", R"("tvdb:episode:73:2" is an episode id with no season and episode)"},
      {"tvdb:episode:73:2:e5", R"("tvdb:episode:73:2:e5" has a non-numeric season or episode)"},
      {"a\"b:c", "\"a\\\"b:c\" is not a canonical id (want scheme:type:id)"},
  };
  for (const auto& [text, want] : cases) {
    auto got = parseArrRef(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text(), want);
  }
}

TEST(ArrRef, SeasonAndEpisodeIds) {
  // Season 0 is written out, not left off.
  EXPECT_EQ(arrSeasonID(73, 0), "tvdb:season:73:0");
  EXPECT_EQ(arrEpisodeID(73, 2, 5), "tvdb:episode:73:2:5");
  // Numbers of two digits show that whole parts are read, and the different values would reveal a
  // swap of season and episode.
  auto back = parseArrRef(arrEpisodeID(81189, 10, 12));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Season, 10);
  EXPECT_EQ(back->Episode, 12);
}

}  // namespace
}  // namespace tq::search
