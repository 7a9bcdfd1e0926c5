#include "search/model/release.h"

#include <gtest/gtest.h>

namespace tq::search {
namespace {

struct releaseCase {
  std::string name;
  parsed want;
  std::string key;
};

parsed make(std::string title, int64_t year, std::string quality, std::string source, std::string codec,
            std::string audio, std::string group, int64_t season = 0, int64_t episode = 0) {
  parsed p;
  p.Title = std::move(title);
  p.Year = year;
  p.Quality = std::move(quality);
  p.Source = std::move(source);
  p.Codec = std::move(codec);
  p.Audio = std::move(audio);
  p.Group = std::move(group);
  p.Season = season;
  p.Episode = episode;
  p.IsSeries = season != 0 || episode != 0;
  p.WebSafe = p.Codec == "x264" || p.Codec == "H264" || p.Codec == "AVC" || p.Codec == "VP9" || p.Codec == "AV1";
  return p;
}

TEST(ParseRelease, Table) {
  const std::vector<releaseCase> cases = {
      {"The.Matrix.1999.1080p.BluRay.x264-GROUP", make("The Matrix", 1999, "1080p", "BluRay", "x264", "", "GROUP"),
       "the matrix|1999"},
      {"Show.Name.S02E05.720p.WEB-DL.DDP.H264-XYZ",
       make("Show Name", 0, "720p", "WEB-DL", "H264", "DDP", "XYZ", 2, 5), "show name|s2e5"},
      // "AAC" followed by a digit is not a whole token.
      {"Show.Name.S02E05.AAC2", make("Show Name", 0, "", "", "", "", "", 2, 5), "show name|s2e5"},
      // A year after the season marker is ignored.
      {"Show 1x03 1999", make("Show", 0, "", "", "", "", "", 1, 3), "show|s1e3"},
      {"show.s03e04.hdtv", make("show", 0, "", "HDTV", "", "", "", 3, 4), "show|s3e4"},
      {"Show.S01E100.Title", make("Show", 0, "", "", "", "", "", 1, 100), "show|s1e100"},
      {"Show.2019.S01E01.1080p", make("Show", 2019, "1080p", "", "", "", "", 1, 1), "show|s1e1"},
      // A name that opens with a year keeps it in the title and takes the next one.
      {"2001.A.Space.Odyssey.1968.720p", make("2001 A Space Odyssey", 1968, "720p", "", "", "", ""),
       "2001 a space odyssey|1968"},
      {"1917.2019.1080p.WEBRip", make("1917", 2019, "1080p", "WEBRip", "", "", ""), "1917|2019"},
      {"1917.1080p.WEB", make("1917", 0, "1080p", "WEB", "", "", ""), "1917"},
      {"1923.S01E01.720p", make("1923", 0, "720p", "", "", "", "", 1, 1), "1923|s1e1"},
      // Bracketed parts are removed before anything is read.
      {"[Group] Title (2010) 1080p", make("Title", 0, "1080p", "", "", "", ""), "title"},
      // A token at the very start of the title does not cut it.
      {"x264 Documentary", make("x264 Documentary", 0, "", "", "x264", "", ""), "x264 documentary"},
      // The dot breaks the run of letters and digits, so there is no group.
      {"Movie.Name.2010.720p-GROUP.mkv", make("Movie Name", 2010, "720p", "", "", "", ""), "movie name|2010"},
      // List order decides, not position in the name.
      {"Film.720p.2160p", make("Film", 0, "2160p", "", "", "", ""), "film"},
      {"Film.2019.2160p.UHD.BluRay.x265-TERMiNAL", make("Film", 2019, "2160p", "BluRay", "x265", "", "TERMiNAL"),
       "film|2019"},
      // Whole tokens: "WEB" is not inside "WEBRip", "TS" not inside "DTS".
      {"Film.WEBRip.x264", make("Film", 0, "", "WEBRip", "x264", "", ""), "film"},
      {"Film.DTS.XviD", make("Film", 0, "", "", "XviD", "DTS", ""), "film"},
      // Letter case does not matter; the table's spelling is kept.
      {"film.1080P.bluray.X264", make("film", 0, "1080p", "BluRay", "x264", "", ""), "film"},
      // A token written with a dot matches where cleaning made the dot a blank.
      {"Film.2020.1080p.WEB-DL.DDP5.1.H264-GRP", make("Film", 2020, "1080p", "WEB-DL", "H264", "DDP5.1", "GRP"),
       "film|2020"},
      // Separator marks at the ends of the title go.
      {"Some Movie - 2019 1080p", make("Some Movie", 2019, "1080p", "", "", "", ""), "some movie|2019"},
      {"Some Movie \u2013 2019", make("Some Movie", 2019, "", "", "", "", ""), "some movie|2019"},
      {"--Title:-| 2005", make("Title", 2005, "", "", "", "", ""), "title|2005"},
      // Only marks that touch the ends go; a blank stops the trim.
      {"| Title: | 2005", make("Title:", 2005, "", "", "", "", ""), "title:|2005"},
      // Non-ASCII titles: byte lengths change under upper-casing ("\u0131" -> "I",
      // "\u023f" -> a three-byte letter), so the cut must come from the title itself.
      {"K\u0131rm\u0131z\u0131.Oda.1080p.WEB-DL.x264", make("K\u0131rm\u0131z\u0131 Oda", 0, "1080p", "WEB-DL", "x264", "", ""),
       "k\u0131rm\u0131z\u0131 oda"},
      {"\u023f\u023f\u023f\u023f.720p.HDTV", make("\u023f\u023f\u023f\u023f", 0, "720p", "HDTV", "", "", ""),
       "\u023f\u023f\u023f\u023f"},
      {"\u00c9LITE.2018.720p", make("\u00c9LITE", 2018, "720p", "", "", "", ""), "\u00e9lite|2018"},
      // A lone tab survives cleaning; the key collapses it.
      {"Foo\tBar 2000", make("Foo\tBar", 2000, "", "", "", "", ""), "foo bar|2000"},
      // A byte that is not UTF-8 inside brackets goes with the brackets.
      {"Title [\xff\xfe] 1080p", make("Title", 0, "1080p", "", "", "", ""), "title"},
      {"1080p.BluRay", make("1080p", 0, "1080p", "BluRay", "", "", ""), "1080p"},
      {"", make("", 0, "", "", "", "", ""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const parsed got = parseRelease(c.name);
    EXPECT_EQ(got.Title, c.want.Title);
    EXPECT_EQ(got.Year, c.want.Year);
    EXPECT_EQ(got.Quality, c.want.Quality);
    EXPECT_EQ(got.Source, c.want.Source);
    EXPECT_EQ(got.Codec, c.want.Codec);
    EXPECT_EQ(got.Audio, c.want.Audio);
    EXPECT_EQ(got.Group, c.want.Group);
    EXPECT_EQ(got.Season, c.want.Season);
    EXPECT_EQ(got.Episode, c.want.Episode);
    EXPECT_EQ(got.IsSeries, c.want.IsSeries);
    EXPECT_EQ(got.WebSafe, c.want.WebSafe);
    EXPECT_EQ(got.groupKey(), c.key);
  }
}

TEST(TokenIndex, WholeTokensOnTheTextAsItStands) {
  struct tc {
    std::string name, token;
    int64_t want;
  };
  const std::vector<tc> cases = {
      {"Film WEBRip WEB", "WEB", 12},      // the first occurrence is followed by a letter
      {"Film DTS", "TS", -1},              // preceded by a letter
      {"TS Film", "TS", 0},                // at the very start
      {"Film.ts", "TS", 5},                // any letter case
      {"K\u0131rm\u0131z\u0131 1080p", "1080P", 11},  // byte index in the original text
      {"\u00e91080p", "1080p", 2},         // a non-ASCII letter is not a letter here
      {"DDP5 1", "DDP5.1", 0},
      {"DDP5.1", "DDP5.1", 0},
      {"DDP5x1", "DDP5.1", -1},
      {"AAC2", "AAC", -1},
      {"ab", "abc", -1},
      {"abc", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.token);
    EXPECT_EQ(tokenIndex(c.name, c.token), c.want);
  }
}

TEST(FindToken, FirstInListOrder) {
  EXPECT_EQ(findToken("a 480p b 2160p", qualityTokens()), "2160p");
  EXPECT_EQ(findToken("a webdl b", sourceTokens()), "WEBDL");
  EXPECT_EQ(findToken("DTS-HD MA", audioTokens()), "DTS-HD");
  EXPECT_EQ(findToken("nothing here", codecTokens()), "");
}

TEST(QualityRank, ExactText) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"480p", 1}, {"576p", 2}, {"720p", 3},  {"1080i", 4}, {"1080p", 4}, {"1440p", 5}, {"2160p", 6},
      {"4320p", 7}, {"360p", 0}, {"240p", 0}, {"", 0},      {"1080P", 0}, {"4K", 0},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(qualityRank(q), want) << q;
}

TEST(TokenTables, SizesAndOrder) {
  EXPECT_EQ(qualityTokens().size(), 10u);
  EXPECT_EQ(sourceTokens().size(), 16u);
  EXPECT_EQ(codecTokens().size(), 11u);
  EXPECT_EQ(audioTokens().size(), 13u);
  EXPECT_EQ(qualityTokens().front(), "2160p");
  EXPECT_EQ(audioTokens().back(), "PCM");
}

}  // namespace
}  // namespace tq::search
