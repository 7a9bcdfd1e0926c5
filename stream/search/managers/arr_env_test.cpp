#include "search/managers/arr_env.h"

#include <gtest/gtest.h>

#include <map>

#include "search/managers/arr_test_fakes.h"

namespace tq::search {
namespace {

using testing::envOf;

TEST(ArrEnv, DefaultAndNamedInstances) {
  auto env = envOf({
      {"RADARR_URL", "http://radarr:7878/"},
      {"RADARR_API_KEY", "main-key"},
      {"RADARR_ROOT_FOLDER", " /films "},
      {"RADARR_QUALITY_PROFILE_ID", " 7 "},
      {"RADARR_INSTANCES", " ,4k,, Kids films ,nothing-here,  "},
      {"RADARR_4K_URL", "http://radarr-4k:7878"},
      {"RADARR_4K_API_KEY", "4k-key"},
      {"RADARR_4K_QUALITY_PROFILE_ID", "seven"},
      {"RADARR_KIDS_FILMS_URL", "http://kids:7878"},
      {"RADARR_KIDS_FILMS_ROOT_FOLDER", "/kids"},
      {"RADARR_KIDS_FILMS_SERIES_TYPE", "anime"},
      // A named instance reads its list under the prefix only.
      {"RADARR_4K_INSTANCES", "nested"},
      {"RADARR_4K_NESTED_URL", "http://nested"},
  });
  std::vector<arrConfig> got = arrConfigsFor("RADARR", env);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ID, "radarr");
  EXPECT_EQ(got[0].Name, "Radarr");
  EXPECT_EQ(got[0].BaseURL, "http://radarr:7878/");  // the client removes the slash
  EXPECT_EQ(got[0].APIKey, "main-key");
  EXPECT_EQ(got[0].RootFolder, " /films ");  // values are taken as they stand
  EXPECT_EQ(got[0].QualityProfileID, 7);
  EXPECT_EQ(got[1].ID, "radarr-4k");
  EXPECT_EQ(got[1].Name, "Radarr 4k");
  EXPECT_EQ(got[1].BaseURL, "http://radarr-4k:7878");
  EXPECT_EQ(got[1].APIKey, "4k-key");
  EXPECT_EQ(got[1].QualityProfileID, 0);  // not a number: not configured
  EXPECT_EQ(got[2].ID, "radarr-kids-films");
  EXPECT_EQ(got[2].Name, "Radarr Kids films");
  EXPECT_EQ(got[2].RootFolder, "/kids");
  EXPECT_EQ(got[2].SeriesType, "anime");
  EXPECT_EQ(got[2].APIKey, "");
}

TEST(ArrEnv, NamesAndOrder) {
  // Without the default address only the named instances count; two names
  // that map to one id both come back (the registry refuses the second).
  auto env = envOf({
      {"SONARR_INSTANCES", "anime_tv, Anime-TV,kids"},
      {"SONARR_ANIME_TV_URL", "http://anime"},
      {"SONARR_KIDS_URL", "http://kids"},
  });
  std::vector<arrConfig> got = arrConfigsFor("SONARR", env);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ID, "sonarr-anime-tv");
  EXPECT_EQ(got[0].Name, "Sonarr anime_tv");
  EXPECT_EQ(got[1].ID, "sonarr-anime-tv");
  EXPECT_EQ(got[1].Name, "Sonarr Anime-TV");
  EXPECT_EQ(got[2].ID, "sonarr-kids");
  EXPECT_TRUE(arrConfigsFor("LIDARR", env).empty());
}

TEST(ArrEnv, Integers) {
  auto env = envOf({{"A", " 12 "}, {"B", "1.5"}, {"C", ""}, {"D", "-3"}, {"E", "99999999999999"}});
  EXPECT_EQ(arrEnvInt("A", env), 12);
  EXPECT_EQ(arrEnvInt("B", env), 0);
  EXPECT_EQ(arrEnvInt("C", env), 0);
  EXPECT_EQ(arrEnvInt("D", env), -3);
  EXPECT_EQ(arrEnvInt("E", env), 0);
  EXPECT_EQ(arrEnvInt("MISSING", env), 0);
}

}  // namespace
}  // namespace tq::search
