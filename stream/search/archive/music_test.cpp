/*
 * Covers music search from its parts to the whole: language and date helpers, title and name
 * helpers, ranking, query building, searches against a fake archive, and the shelf queries. The
 * ranking tests use cards made by hand, while the search tests register a JSON reply, run the
 * client and check the cards, the errors or the exact request sent. The domain test puts a result
 * cache in front and shows that a repeated search does not reach the server.
 */
#include "search/archive/music.h"

#include <gtest/gtest.h>

#include "platform/testing/fake_server.h"
#include "platform/url/query.h"
#include "search/archive/music_match.h"
#include "search/archive/music_rows.h"
#include "search/model/match.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

// ---- languages ----------------------------------------------------------------

TEST(NormaliseLanguage, CodesFormsAndOffWords) {
  // An empty or blank wish means English, the default. "Any", "*", "OFF" and unknown names all
  // give an empty code, which stands for no language filter. Names and three-letter codes are
  // accepted with spaces and in any case.
  struct Case {
    std::string want, code;
  } cases[] = {
      {"", "en"},      {"   ", "en"},  {"French", "fr"}, {" fra ", "fr"}, {"fr", "fr"}, {"Any", ""},
      {"klingon", ""}, {"*", ""},      {"OFF", ""},      {"ell", "el"},   {"zho", "zh"},
  };
  for (const auto& c : cases) EXPECT_EQ(normaliseLanguage(c.want), c.code) << c.want;
}

TEST(MusicLanguages, NoFormBelongsToTwoCodes) {
  // Maps each form to the code that claimed it first. emplace reports false when a form is already
  // there, so a form shared by two languages fails with its name.
  std::map<std::string, std::string> owner;
  for (const auto& [code, forms] : musicLanguages()) {
    EXPECT_NE(std::find(forms.begin(), forms.end(), code), forms.end()) << code;
    for (const auto& f : forms) EXPECT_TRUE(owner.emplace(f, code).second) << f;
  }
  EXPECT_EQ(musicLanguages().size(), 20u);
}

// The stated text is split at separators such as "/", ";", "|" and ",", and one matching part is
// enough. An item that states no language passes, and so does every item when the wanted code is
// empty or unknown. Only a known code can refuse.
TEST(MusicLanguageAllows, SplitsStatedLanguages) {
  struct Case {
    std::string want, stated;
    bool pass;
  } cases[] = {
      {"fr", "English/French", true}, {"fr", "French", true}, {"fr", "eng", false},
      {"fr", "German", false},        {"", "German", true},   {"xx", "German", true},
      {"fr", "  ", true},             {"fr", "eng; FRE", true}, {"fr", "english|fra", true},
      {"fr", "eng,de", false},        {"FR", "German", true},  // an unnormalised want is no code
  };
  for (const auto& c : cases) EXPECT_EQ(musicLanguageAllows(c.want, c.stated), c.pass) << c.want << " " << c.stated;
}

TEST(MusicLanguageClause, KnownCodesOnly) {
  // The second half lets in items that state no language. It starts from "*:*" because a negation
  // needs a set to subtract from.
  EXPECT_EQ(musicLanguageClause("en"), "(language:(eng OR english OR en) OR (*:* AND -language:[* TO *]))");
  EXPECT_EQ(musicLanguageClause(""), "");
  EXPECT_EQ(musicLanguageClause("xx"), "");
}

// ---- facts -------------------------------------------------------------------------

TEST(MusicDate, CutAtTAndTenBytes) {
  EXPECT_EQ(musicDate("1977-05-08T20:00:00"), "1977-05-08");
  EXPECT_EQ(musicDate("1977"), "1977");
  // Trimmed first, then cut after ten bytes, which removes the time even without a "T".
  EXPECT_EQ(musicDate("  1977-05-08 20:00:00 "), "1977-05-08");
  // The text has eleven bytes, so the length limit takes off the final 8.
  EXPECT_EQ(musicDate("T1977-05-08"), "T1977-05-0");  // a leading T is no time mark
  EXPECT_EQ(musicDate(""), "");
}

TEST(MusicForm, EtreeIsAConcert) {
  EXPECT_EQ(musicForm(" ETree "), "concert");
  EXPECT_EQ(musicForm("audio"), "release");
  EXPECT_EQ(musicForm(""), "release");
}

// The etree media type decides before any collection is looked at. Otherwise the named collections
// are tried, then 78rpm, and "archive.org" is the label when nothing is known. Collection names
// are compared trimmed and without regard to case.
TEST(MusicSourceLabel, FirstKnownCollection) {
  struct Case {
    std::string mediatype;
    std::vector<std::string> collections;
    std::string label;
  } cases[] = {
      {"audio", {"musopen", "netlabels"}, "Musopen"},
      {"audio", {"audio_music", " NetLabels "}, "Netlabels"},
      {"audio", {std::string(earlyRecordingsCollection)}, "Great 78 Project"},
      {"audio", {"78RPM "}, "78rpm"},
      {"audio", {"78rpm", "musopen"}, "Musopen"},  // the named collections come before 78rpm
      {"etree", {"musopen"}, "Live Music Archive"},
      {"audio", {"opensource_audio"}, "archive.org"},
  };
  for (const auto& c : cases) EXPECT_EQ(musicSourceLabel(c.mediatype, c.collections), c.label) << c.label;
}

// ---- ranking helpers -----------------------------------------------------------------

TEST(MusicTrimTrailingDate, DropsDatesAndTheirOn) {
  // Dates are dropped one after another: "Dead 1977-05-08 1977-05-09" loses the last, then the one
  // before it. Only the exact ten-character shape counts, so "1977-5-08" and slashes stay. Joining
  // the words again also reduces runs of spaces to one.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Grateful Dead on 1977-05-08", "Grateful Dead"},
      {"Concert 1977-05-08", "Concert"},
      {"1977-05-08", "1977-05-08"},
      {"on 1977-05-08", "on"},  // two words before the date: the "on" stays
      {"Show ON 1977-05-08", "Show"},
      {"Dead  1977-05-08 1977-05-09", "Dead"},
      {"Dead 1977-5-08", "Dead 1977-5-08"},
      {"Dead 1977/05/08", "Dead 1977/05/08"},
      {"  spaced   words  ", "spaced words"},
  };
  for (const auto& c : cases) EXPECT_EQ(musicTrimTrailingDate(c.in), c.out) << c.in;
}

TEST(MusicWorkTitle, BeforeLiveAt) {
  // The cut before "Live at" takes the venue and the date with it, so the date rule is not needed
  // here.
  EXPECT_EQ(musicWorkTitle("Dark Star Live at Winterland 1974-10-20"), "Dark Star");
  EXPECT_EQ(musicWorkTitle(" Live at Leeds "), "Live at Leeds");
  EXPECT_EQ(musicWorkTitle("Grateful Dead on 1977-05-08"), "Grateful Dead");
}

TEST(MusicUninvert, LastCommaFirst) {
  EXPECT_EQ(musicUninvert("Armstrong, Louis"), "Louis Armstrong");
  EXPECT_EQ(musicUninvert("Smith, John, Jr."), "");
  EXPECT_EQ(musicUninvert("Louis Armstrong"), "");
  EXPECT_EQ(musicUninvert(", Louis"), "");
  // Four words before the comma are one more than a surname may have; in the next line three first
  // names are one too many.
  EXPECT_EQ(musicUninvert("Van der Berg Jr, Jan"), "");
  EXPECT_EQ(musicUninvert("Berg, Jan Peter Paul"), "");
}

TEST(MusicDepossess, BothApostrophes) {
  // The first "'s" is followed by a space and the second ends the text, so both ways of finding a
  // word's end are used.
  EXPECT_EQ(musicDepossess("Pepper's Band's"), "Pepper Band");
  EXPECT_EQ(musicDepossess("Pepper\xE2\x80\x99s Band"), "Pepper Band");
  // A plain final "s" without an apostrophe is part of the word.
  EXPECT_EQ(musicDepossess("Bass"), "Bass");
}

TEST(MusicSharesAToken, SignificantWords) {
  EXPECT_TRUE(musicSharesAToken("grateful dead", "Grateful Dead Dark Star"));
  EXPECT_FALSE(musicSharesAToken("grateful dead", "Phish"));
  // A search without significant words shares nothing, rather than matching everything.
  EXPECT_FALSE(musicSharesAToken("", "Phish"));
}

// Makes a card with music facts for the ranking tests. The key is built before the title is moved
// into the card; the other way round it would be made from a moved-from string.
card musicCard(std::string title, std::string artist, int64_t popular, std::string venue = "") {
  card c;
  c.key = "ia:" + title;
  c.title = std::move(title);
  c.popular = popular;
  musicFacts f;
  f.artist = std::move(artist);
  f.venue = std::move(venue);
  c.music = f;
  return c;
}

// A blank search returns before any scoring, so the more popular second card does not move up.
TEST(RankMusic, BlankWantKeepsTheOrder) {
  std::vector<card> cards = {musicCard("B", "x", 1), musicCard("A", "y", 5)};
  auto out = rankMusic(cards, "  ");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].title, "B");
}

// The wanted words are in the artist, not in the titles. Both matching cards get the same score,
// so popularity decides, 50 before 10. The third card is the most popular but scores too low to be
// kept.
TEST(RankMusic, ArtistMatchesAndTiesByPopularity) {
  std::vector<card> cards = {
      musicCard("1977-05-08 Barton Hall", "Grateful Dead", 10),
      musicCard("Something else", "Other Band", 100),
      musicCard("1972-08-27 Veneta", "Grateful Dead", 50),
  };
  auto out = rankMusic(cards, "grateful dead");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].title, "1972-08-27 Veneta");
  EXPECT_EQ(out[1].title, "1977-05-08 Barton Hall");
}

TEST(RankMusic, ThreeWordsMustAllBePresent) {
  // Both score well on "grateful dead"; only one also names the venue.
  std::vector<card> cards = {
      musicCard("Dead show", "Grateful Dead", 100),
      musicCard("Dead show", "Grateful Dead", 10, "Winterland"),
  };
  const std::string want = "grateful dead winterland";
  // Guards the setup: with fewer than three significant words the every-word rule would not apply,
  // and both cards could stay.
  ASSERT_GE(significantTokens(want).size(), 3u);
  // The first card passes the score limit, so it can only be dropped for the missing word.
  EXPECT_GE(musicScore(want, cards[0]), 0.25);
  EXPECT_FALSE(musicHasEveryTerm(want, cards[0]));
  auto out = rankMusic(cards, want);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].music->venue, "Winterland");
}

TEST(RankMusic, InvertedArtistIsFound) {
  std::vector<card> cards = {musicCard("West End Blues", "Armstrong, Louis", 1)};
  EXPECT_EQ(rankMusic(cards, "louis armstrong").size(), 1u);
  // The words may come from different fields: "louis" and "armstrong" from the artist, "west" from
  // the title.
  EXPECT_TRUE(musicHasEveryTerm("louis armstrong west", cards[0]));
}

// The work title is cut to "Dark Star". Without music facts the full title is scored as well, so
// the result can't fall below the plain match.
TEST(MusicScore, CardWithoutFactsUsesTheFullTitle) {
  card c;
  c.title = "Dark Star Live at Winterland";
  EXPECT_GE(musicScore("dark star live at winterland", c), matchScore("dark star live at winterland", c.title));
}

// ---- query and search -------------------------------------------------------------------

TEST(MusicQuery, ClauseAndScope) {
  EXPECT_EQ(musicClauseFor("Grateful Dead"), "(title:(grateful AND dead) OR creator:(grateful AND dead))");
  // Text with no usable words gives no clause, and the query below is then the scope alone.
  EXPECT_EQ(musicClauseFor("!!"), "");
  EXPECT_EQ(archiveMusicScope(),
            "((mediatype:(etree)) OR (mediatype:(audio) AND collection:(georgeblood OR 78rpm) AND year:[1877 TO "
            "1925]) OR (mediatype:(audio) AND collection:(netlabels) AND licenseurl:(*creativecommons.org*)) OR "
            "(mediatype:(audio) AND collection:(musopen))) AND format:(\"VBR MP3\")");
  EXPECT_EQ(musicQueryFor("!!"), archiveMusicScope());
  EXPECT_EQ(archiveScopes().at("music"), archiveMusicScope());
  // The key has a zero byte between its two parts, so the length must be given: 8 + 1 + 9 = 18.
  // Without it the string would end after "ia-music". The search text is trimmed and lowercased.
  EXPECT_EQ(musicCacheKey(" Dark STAR "), std::string("ia-music\0dark star", 18));
}

// The order of the members matters: the server is created first because the client's settings read
// its address.
struct FakeArchive {
  FakeServer srv;
  ArchiveClient client{archiveSettings{srv.url() + "/", "https://vesk.example"}};
};

TEST(SearchArchiveMusic, SendsTheFormByteForByte) {
  FakeArchive a;
  a.srv.reply("/advancedsearch.php", 200, R"({"response":{"numFound":0,"docs":[]}})");
  auto cards = a.client.searchArchiveMusic(Context::background(), "Dead");
  ASSERT_TRUE(cards.has_value()) << cards.error().text();
  auto reqs = a.srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/advancedsearch.php");
  // Parameters are sorted by name, and repeated ones keep the order of the field list. Spaces are
  // written as "+", and brackets, colons, quotes and "*" are percent-encoded. A change in field
  // order or encoding therefore fails here.
  EXPECT_EQ(reqs[0].rawQuery,
            "fl%5B%5D=identifier&fl%5B%5D=title&fl%5B%5D=creator&fl%5B%5D=mediatype&fl%5B%5D=venue"
            "&fl%5B%5D=coverage&fl%5B%5D=date&fl%5B%5D=language&fl%5B%5D=licenseurl&fl%5B%5D=downloads"
            "&fl%5B%5D=year&fl%5B%5D=collection&output=json&page=1"
            "&q=%28title%3A%28dead%29+OR+creator%3A%28dead%29%29+AND+%28%28mediatype%3A%28etree%29%29+OR+"
            "%28mediatype%3A%28audio%29+AND+collection%3A%28georgeblood+OR+78rpm%29+AND+year%3A%5B1877+TO+1925%5D%29"
            "+OR+%28mediatype%3A%28audio%29+AND+collection%3A%28netlabels%29+AND+licenseurl%3A%28%2Acreativecommons"
            ".org%2A%29%29+OR+%28mediatype%3A%28audio%29+AND+collection%3A%28musopen%29%29%29+AND+format%3A%28%22"
            "VBR+MP3%22%29"
            "&rows=60&sort%5B%5D=downloads+desc");
  EXPECT_EQ(reqs[0].header.get("User-Agent"), "vesk.it/1.0 (+https://vesk.example)");
}

TEST(SearchArchiveMusic, CardsWithFacts) {
  FakeArchive a;
  // Four documents give two cards: the second repeats an identifier, where the first one wins, and
  // the third has none. Single values and lists are mixed on purpose, as both forms have to
  // decode.
  a.srv.reply("/advancedsearch.php", 200, R"({"response":{"numFound":3,"docs":[
    {"identifier":"gd77","title":"Grateful Dead Live at Barton Hall on 1977-05-08","creator":["  ","Grateful Dead "],
     "mediatype":"etree","venue":" Barton Hall ","coverage":" Ithaca, NY ","date":"1977-05-08T00:00:00Z",
     "language":["eng","English "],"licenseurl":" http://creativecommons.org/licenses/by-nc-sa/3.0/ ",
     "downloads":900,"year":1977,"collection":["GratefulDead","etree"]},
    {"identifier":"gd77","title":"duplicate","downloads":5},
    {"identifier":"","title":"no id","downloads":5000},
    {"identifier":"untitled","title":[],"creator":"Grateful Dead","mediatype":["audio"],"downloads":1000,
     "year":"1926-01-01","collection":"78rpm"}
  ]}})");
  auto cards = a.client.searchArchiveMusic(Context::background(), "");
  ASSERT_TRUE(cards.has_value()) << cards.error().text();
  ASSERT_EQ(cards->size(), 2u);
  const std::string base = a.srv.url() + "/";

  // The card with 1000 downloads comes before the one with 900, although the reply lists them the
  // other way round.
  const card& untitled = (*cards)[0];
  // An empty title list falls back to the identifier.
  EXPECT_EQ(untitled.title, "untitled");
  // The year is the leading part of "1926-01-01"; the other document gives it as a number.
  EXPECT_EQ(untitled.year, 1926);
  ASSERT_TRUE(untitled.music.has_value());
  EXPECT_EQ(untitled.music->form, "release");
  EXPECT_EQ(untitled.sources[0].source, "78rpm");

  const card& gd = (*cards)[1];
  EXPECT_EQ(gd.key, "ia:gd77");
  EXPECT_EQ(gd.kind, "music");
  EXPECT_EQ(gd.year, 1977);
  EXPECT_EQ(gd.groups, std::vector<std::string>{"music"});
  // The first creator that is not blank is used, trimmed.
  EXPECT_EQ(gd.platform, "Grateful Dead");
  EXPECT_EQ(gd.origin, "Internet Archive");
  EXPECT_EQ(gd.popular, 900);
  EXPECT_TRUE(gd.instant);
  EXPECT_EQ(gd.art.poster, base + "services/img/gd77");
  ASSERT_TRUE(gd.music.has_value());
  EXPECT_EQ(gd.music->artist, "Grateful Dead");
  EXPECT_EQ(gd.music->form, "concert");
  EXPECT_EQ(gd.music->venue, "Barton Hall");
  EXPECT_EQ(gd.music->place, "Ithaca, NY");
  EXPECT_EQ(gd.music->date, "1977-05-08");
  // The languages are joined as stated, so the trailing space of the second one stays.
  EXPECT_EQ(gd.music->language, "eng, English ");
  EXPECT_EQ(gd.music->licence, "http://creativecommons.org/licenses/by-nc-sa/3.0/");
  ASSERT_EQ(gd.sources.size(), 1u);
  EXPECT_EQ(gd.sources[0].title, gd.title);
  EXPECT_EQ(gd.sources[0].indexer, "archive.org");
  // For these cards the field holds the item's page address with "#music" behind it.
  EXPECT_EQ(gd.sources[0].magnet, base + "details/gd77#music");
  EXPECT_EQ(gd.sources[0].source, "Live Music Archive");
  EXPECT_TRUE(gd.sources[0].webSafe);
}

// Without a title the card is named "x1", which does not match the search, so it can only be kept
// through its artist. The other card has more downloads but is filtered out.
TEST(SearchArchiveMusic, UntitledCardIsScoredByItsArtist) {
  FakeArchive a;
  a.srv.reply("/advancedsearch.php", 200,
              R"({"response":{"docs":[{"identifier":"x1","creator":"Grateful Dead","downloads":1},)"
              R"({"identifier":"x2","creator":"Phish","downloads":2}]}})");
  auto cards = a.client.searchArchiveMusic(Context::background(), "Grateful Dead");
  ASSERT_TRUE(cards.has_value()) << cards.error().text();
  ASSERT_EQ(cards->size(), 1u);
  EXPECT_EQ((*cards)[0].title, "x1");
}

TEST(SearchArchiveMusic, Failures) {
  // An error status, broken JSON and a field of the wrong type all fail the whole search. Only the
  // start of the text is compared, since the detail after it comes from the decoder.
  struct Case {
    int status;
    std::string body, prefix;
  } cases[] = {
      {500, "", "Internet Archive music search: status 500"},
      {200, "{", "Internet Archive music search: "},
      {200, R"({"response":{"docs":[{"identifier":"a","downloads":"many"}]}})", "Internet Archive music search: "},
  };
  for (const auto& c : cases) {
    FakeArchive a;
    a.srv.reply("/advancedsearch.php", c.status, c.body);
    auto cards = a.client.searchArchiveMusic(Context::background(), "x");
    ASSERT_FALSE(cards.has_value()) << c.body;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(cards.error().text().rfind(c.prefix, 0), 0u) << cards.error().text();
  }
}

TEST(SearchArchiveDomain, MusicGoesToTheMusicKey) {
  FakeArchive a;
  // An hour is far longer than the test runs, so the entry can't expire between the two searches.
  ResultCache cache(1h);
  a.srv.reply("/advancedsearch.php", 200,
              R"({"response":{"docs":[{"identifier":"gd","title":"Grateful Dead","downloads":1}]}})");
  auto cards = searchArchiveDomain(a.client, cache, Context::background(), "Grateful Dead", "music");
  ASSERT_TRUE(cards.has_value()) << cards.error().text();
  ASSERT_EQ(cards->size(), 1u);
  EXPECT_NE(cache.getCached(musicCacheKey("grateful dead")), nullptr);
  // Parsing undoes the percent-encoding, so the brackets of the repeated field name appear as
  // written.
  auto form = url::parseQuery(a.srv.requests().at(0).rawQuery);
  EXPECT_EQ(form["fl[]"].size(), musicFields().size());

  // Different case and a trailing space lead to the same cache key, and the request count stays at
  // one.
  auto again = searchArchiveDomain(a.client, cache, Context::background(), "grateful dead ", "music");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(a.srv.requests().size(), 1u);
}

// ---- shelves ------------------------------------------------------------------------------

TEST(MusicRows, ThreeAudioShelves) {
  const auto& rows = musicRows();
  ASSERT_EQ(rows.size(), 3u);
  const std::string english = "(language:(eng OR english OR en) OR (*:* AND -language:[* TO *]))";
  EXPECT_EQ(rows[0].key, "ia-music-live");
  EXPECT_EQ(rows[0].title, "Live concerts, taped and free");
  EXPECT_EQ(rows[0].query, "mediatype:(etree) AND format:(\"VBR MP3\") AND " + english);
  EXPECT_EQ(rows[1].key, "ia-music-early");
  EXPECT_EQ(rows[1].title, "Early recordings");
  // Only the start is compared, up to the opening of the excluded titles; their number and the
  // closing bracket are checked separately.
  EXPECT_EQ(rows[1].query.rfind("collection:(georgeblood OR 78rpm) AND mediatype:(audio) AND year:[1877 TO 1925] "
                                "AND format:(\"VBR MP3\") AND " + english + " AND -title:(",
                                0),
            0u);
  EXPECT_EQ(earlyTitleExclusions().size(), 10u);
  EXPECT_EQ(rows[1].query.back(), ')');
  EXPECT_EQ(rows[2].key, "ia-music-netlabels");
  EXPECT_EQ(rows[2].title, "Freely licensed music");
  // This shelf has no language clause, but asks for items that name a creator.
  EXPECT_EQ(rows[2].query,
            "collection:(netlabels) AND mediatype:(audio) AND licenseurl:(*creativecommons.org*) AND "
            "format:(\"VBR MP3\") AND creator:[* TO *]");
  for (const auto& r : rows) {
    EXPECT_EQ(r.sort, "downloads desc");
    EXPECT_EQ(r.mediaType, "audio");
  }
}

}  // namespace
}  // namespace tq::search
