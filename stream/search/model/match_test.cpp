/*
 * Covers title matching from the bottom up: word splitting, brackets, articles and years first,
 * then decompose, the scores, the ranking and the archive clauses built on them. Most tests run a
 * table of inputs with exact results and print the input when one fails. The expected values
 * record the rules in force, so changing a word table or a score constant means working them out
 * again. The last test calls the scorer from several threads.
 */
#include "search/model/match.h"

#include <thread>

#include <gtest/gtest.h>

namespace tq::search {
namespace {

using Words = std::vector<std::string>;

TEST(Words, Normalises) {
  struct Case {
    const char* in;
    Words want;
  };
  const Case cases[] = {
      {"Pokémon: Red & Blue", {"pokemon", "red", "and", "blue"}},
      {"AC/DC", {"ac", "dc"}},
      {"Don\u2019t Stop", {"dont", "stop"}},
      {"Rock'n'Roll", {"rocknroll"}},
      {"C++ Primer", {"c", "and", "and", "primer"}},
      {"ÆON FLUX", {"aeon", "flux"}},
      {"Straße Œuvre Þorn Ðoom", {"strasse", "oeuvre", "thorn", "doom"}},
      {"ÉCOLE Ñandú Ça", {"ecole", "nandu", "ca"}},
      {"Wait\u2026What", {"wait", "what"}},
      {"Spider\u2013Man \u201cHome\u201d", {"spider", "man", "home"}},
      {"\u041c\u0430\u0442\u0440\u0438\u0446\u0430", {}},  // Cyrillic only: no words
      {"\u0141\u00f3d\u017a", {"od"}},                       // letters outside the folds are blanks
      {"  multiple   blanks\t\n", {"multiple", "blanks"}},
      {"\u212a", {"k"}},  // the Kelvin sign lower-cases to k
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(words(c.in), c.want) << c.in;
  }
}

TEST(SplitBrackets, Groups) {
  struct Case {
    const char* in;
    const char* outside;
    Words groups;
  };
  // Blanks are counted exactly: in "Super Mario (USA) [!]" the two typed blanks and the one left
  // by each group make four.
  const Case cases[] = {
      {"Super Mario (USA) [!]", "Super Mario    ", {"USA", "!"}},
      {"A (b (c) d) e", "A   e", {"b (c) d"}},
      {"A (b] c", "A   c", {"b"}},          // any closer closes any opener
      {"A ) b", "A  b", {}},                 // a stray closer is dropped
      {"Game (Europe", "Game ", {"Europe"}},  // an open group at the end is kept
      {"Game (", "Game ", {}},                // ... unless it is empty
      {"x () y", "x   y", {""}},              // a closed empty group counts
      {"{a}{b}", "  ", {"a", "b"}},
  };
  for (const auto& c : cases) {
    const bracketSplit got = splitBrackets(c.in);
    EXPECT_EQ(got.outside, c.outside) << c.in;
    EXPECT_EQ(got.groups, c.groups) << c.in;
  }
}

TEST(RestoreArticle, MovesArticleToFront) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The article is followed by the text before the comma and one blank, which stays at the end
  // when nothing comes after the article.
  const Case cases[] = {
      {"Legend of Zelda, The", "The Legend of Zelda "},
      {"Legend of Zelda, The - A Link to the Past", "The Legend of Zelda - A Link to the Past"},
      {"Matrix, THE!", "THE! Matrix "},
      {"Hombre, El", "El Hombre "},
      {"Smith, John", "Smith, John"},  // not an article
      {", The", ", The"},              // comma first
      {"Matrix,   ", "Matrix,   "},    // nothing after the comma
      {"No comma here", "No comma here"},
      {"A, b, The", "A, b, The"},  // only the first comma counts
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restoreArticle(c.in), c.want) << c.in;
  }
}

TEST(IsYear, Range) {
  for (const char* yes : {"1900", "1999", "2000", "2199", "2015"}) EXPECT_TRUE(isYear(yes)) << yes;
  for (const char* no : {"1899", "2200", "199", "19999", "19a9", "", "3000"}) EXPECT_FALSE(isYear(no)) << no;
}

TEST(Decompose, Table) {
  struct Case {
    const char* in;
    const char* base;
    Words qualifiers;
    bool derivative;
    int64_t year;
  };
  // In "Doom (v1.9) (Shareware Edition)" the pieces "v1" and "9" are numeric noise, while
  // "shareware" is a qualifier but no derivative marker. "12b" is not numeric and so remains as a
  // qualifier.
  const Case cases[] = {
      {"Super Mario Bros. 3 (USA) (Rev 1)", "super mario bros 3", {}, false, 0},
      {"Final Fantasy VII (1997) [Demo]", "final fantasy 7", {"demo"}, true, 1997},
      {"Sonic the Hedgehog 2 Genesis 1992", "sonic the hedgehog 2", {}, false, 1992},
      {"snes", "snes", {}, false, 0},
      {"1999", "1999", {}, false, 0},
      {"Film 2001 1999", "film", {}, false, 2001},
      {"Game (Europe", "game", {}, false, 0},
      {"Rocky IV", "rocky 4", {}, false, 0},
      {"X Men", "x men", {}, false, 0},  // a first-word numeral stays
      {"Legend of Zelda, The (USA) (Beta)", "the legend of zelda", {"beta"}, true, 0},
      {"Zelda (Hack)", "zelda", {"hack"}, true, 0},
      {"Zelda Hack", "zelda hack", {}, true, 0},
      {"Doom (v1.9) (Shareware Edition)", "doom", {"shareware", "edition"}, false, 0},
      {"Title (1990) (1995)", "title", {}, false, 1990},  // the first bracket year wins
      {"Title 2001 (1995)", "title", {}, false, 2001},     // a trailing year comes first
      {"Mega Game of the", "mega game", {}, false, 0},     // trailing stop words go
      {"Tetris (12b)", "tetris", {"12b"}, false, 0},
      {"Tetris (v)", "tetris", {"v"}, false, 0},
      {"\u0422\u0435\u0442\u0440\u0438\u0441", "", {}, false, 0},
  };
  for (const auto& c : cases) {
    const titleParts p = decompose(c.in);
    EXPECT_EQ(p.Base, c.base) << c.in;
    EXPECT_EQ(p.Qualifiers, c.qualifiers) << c.in;
    EXPECT_EQ(p.Derivative, c.derivative) << c.in;
    EXPECT_EQ(p.Year, c.year) << c.in;
    // The two shortcuts must agree with decompose on every row.
    EXPECT_EQ(canonicalTitle(c.in), c.base) << c.in;
    EXPECT_EQ(titleYear(c.in), c.year) << c.in;
  }
}

TEST(SignificantTokens, DropsArticlesUnlessOnlyArticles) {
  EXPECT_EQ(significantTokens("The Legend of Zelda"), (Words{"legend", "of", "zelda"}));
  EXPECT_EQ(significantTokens("The"), (Words{"the"}));
  // decompose drops the trailing "a" but never the first word, and "the" is then kept because no
  // other word is left.
  EXPECT_EQ(significantTokens("The A"), (Words{"the"}));  // the trailing "a" is noise first
  // Here "a" is not at the end, so both articles last until significantOf removes them.
  EXPECT_EQ(significantTokens("The A Team"), (Words{"team"}));
  EXPECT_EQ(significantTokens(""), Words{});
}

TEST(MatchScore, Table) {
  struct Case {
    const char* want;
    const char* got;
    double score;
  };
  // Scores are written as the sums the code performs. "Zelda Hack" against "Zelda (Hack)" finds
  // only one of two words, since bracket words never enter the base: 0.45 / 2. The "Collection
  // Edition" title has six extra words, so 0.18 is raised to 0.3, and its "Demo" twin then loses
  // 0.2.
  const Case cases[] = {
      {"The Matrix", "Matrix, The (1999)", 1.0},
      {"Zelda", "Zelda (Hack)", 1.0 - 0.08 - 0.3},
      {"Zelda (Hack)", "Zelda (Hack)", 1.0 - 0.08},
      {"Zelda Hack", "Zelda (Hack)", 1.0 * 0.45 / 2},
      {"halo 3", "halo", 1.0 * 0.45 / 2},
      {"halo", "halo 3 odst", 0.9 - 0.12 * 2},
      {"Matrix", "The Matrix", 0.95},                            // equal apart from the article
      {"Matrix", "The Matrix (Director's Cut)", 0.95 - 0.08},    // ... with a qualifier
      {"Pokemon Red", "Pokémon: Red", 1.0},                      // accents fold
      {"Rocky 4", "Rocky IV", 1.0},                              // numerals
      {"Final Fantasy VII", "Final Fantasy 7 (Japan)", 1.0},
      {"Zelda", "Zelda Ocarina Time Master Quest Collection Edition", 0.3},  // floor
      {"Zelda", "Zelda Ocarina Time Master Quest Demo Edition", 0.3 - 0.2},  // floor, then penalty
      {"Halo", "Halo Soundtrack", 0.9 - 0.12 - 0.2},
      {"a b c", "x", 0.0},
      {"Tetris", "\u0422\u0435\u0442\u0440\u0438\u0441", 0.0},  // no words: 0
      {"\u0422\u0435\u0442\u0440\u0438\u0441", "Tetris", 0.0},
      {"", "Tetris", 0.0},
  };
  for (const auto& c : cases) {
    // Allows for the last bits of rounding, as sums such as 1.0 - 0.08 - 0.3 are not exact in
    // binary.
    EXPECT_DOUBLE_EQ(matchScore(c.want, c.got), c.score) << c.want << " vs " << c.got;
  }
}

card titled(std::string title, int64_t popular = 0) {
  card c;
  // The key is copied before the title is moved from; swapping the two lines would leave the key
  // unspecified.
  c.key = title;
  c.title = std::move(title);
  c.popular = popular;
  return c;
}

Words titlesOf(const std::vector<card>& cards) {
  Words out;
  for (const auto& c : cards) out.push_back(c.title);
  return out;
}

TEST(RankByMatch, OrdersAndDrops) {
  // The derivative with the exact base (0.62) ranks below a candidate with two extra words (0.66),
  // so the deductions outweigh the better base here.
  const std::vector<card> cards = {
      titled("Halo 3 ODST"),        // 0.66
      titled("Halo (Soundtrack)"),  // 1 - 0.08 - 0.3 = 0.62
      titled("Gears of War"),       // 0: dropped
      titled("Halo"),               // 1.0
      titled("Halo 2"),             // 0.78
  };
  EXPECT_EQ(titlesOf(rankByMatch(cards, "Halo")), (Words{"Halo", "Halo 2", "Halo 3 ODST", "Halo (Soundtrack)"}));
  EXPECT_EQ(cards.size(), 5u);  // input untouched
  EXPECT_EQ(cards[0].title, "Halo 3 ODST");
  // Below 0.25 is dropped: the candidate covers half the wanted words.
  EXPECT_TRUE(rankByMatch({titled("Halo")}, "halo 3").empty());
}

TEST(RankByMatch, BlankWantKeepsEverything) {
  // The titles are in no sorted order and have equal popularity, so reordering by title would show
  // up.
  const std::vector<card> cards = {titled("b"), titled("zzz"), titled("a")};
  EXPECT_EQ(titlesOf(rankByMatch(cards, "  \t")), (Words{"b", "zzz", "a"}));
  EXPECT_EQ(titlesOf(rankByMatch(cards, "")), (Words{"b", "zzz", "a"}));
}

TEST(RankByMatch, TiesByPopularityThenInputOrder) {
  // All four score 1.0, because "(USA)" is noise and letter case is folded. Popularity alone puts
  // 100 before 50, and the two cards at 5 keep their input order.
  const std::vector<card> cards = {
      titled("Doom", 5), titled("Doom (USA)", 50), titled("DOOM", 5), titled("Doom", 100),
  };
  auto got = rankByMatch(cards, "doom");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].popular, 100);
  EXPECT_EQ(got[1].popular, 50);
  EXPECT_EQ(got[2].title, "Doom");  // equal score and popularity: input order
  EXPECT_EQ(got[3].title, "DOOM");
}

TEST(ArchiveQueryTokens, Table) {
  struct Case {
    const char* in;
    Words tokens;
    const char* clause;
  };
  // "The" and 2015 go as stop word and year, but "pc" stays: it is noise only inside brackets, not
  // in the platform list used here. "Mega Man 10" may contain an "x" because the code adds it as
  // the twin of 10; a typed lone "x" is dropped.
  const Case cases[] = {
      {"Final Fantasy 7", {"final", "fantasy", "(7 OR vii)"}, "title:(final AND fantasy AND (7 OR vii))"},
      {"The Witcher 3 Wild Hunt (2015) PC",
       {"witcher", "(3 OR iii)", "wild", "hunt", "pc"},
       "title:(witcher AND (3 OR iii) AND wild AND hunt AND pc)"},
      {"a", {}, ""},
      {"ii", {"ii"}, "title:(ii)"},  // a numeral with nothing before it stays a word
      {"Rocky IV", {"rocky", "(iv OR 4)"}, "title:(rocky AND (iv OR 4))"},
      {"Zelda SNES ROM", {"zelda"}, "title:(zelda)"},
      {"Mega Man 10", {"mega", "man", "(10 OR x)"}, "title:(mega AND man AND (10 OR x))"},
      {"Rocky V", {"rocky"}, "title:(rocky)"},  // one-letter numerals are skipped
      // Only plain words stop the walk, after the eighth token.
      {"one two three four 2 five six seven eight nine",
       {"one", "two", "three", "four", "(2 OR ii)", "five", "six", "seven"},
       "title:(one AND two AND three AND four AND (2 OR ii) AND five AND six AND seven)"},
      // Nothing survives: fall back to words longer than one character.
      {"The Of 1999 x", {"the", "of", "1999"}, "title:(the AND of AND 1999)"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archiveQueryTokens(c.in), c.tokens) << c.in;
    EXPECT_EQ(archiveTitleClause(c.in), c.clause) << c.in;
  }
}

TEST(ArchiveQueryTokens, FallbackStopsAtEight) {
  // All eleven words are stop words, so the first walk finds nothing and the fallback takes the
  // first eight.
  EXPECT_EQ(archiveQueryTokens("the of and or to in on at for with from"),
            (Words{"the", "of", "and", "or", "to", "in", "on", "at"}));
}

TEST(ArchiveTitleBatch, Joins) {
  EXPECT_EQ(archiveTitleBatch({}), "");
  // A lone letter gives no token even in the fallback, so neither title has a clause and the batch
  // is empty.
  EXPECT_EQ(archiveTitleBatch({"a", ""}), "");
  EXPECT_EQ(archiveTitleBatch({"Doom"}), "title:(doom)");
  // "a" gives no clause and "DOOM" repeats the first one, which leaves two of the four titles to
  // join.
  EXPECT_EQ(archiveTitleBatch({"Doom", "a", "DOOM", "Quake 2"}),
            "(title:(doom) OR title:(quake AND (2 OR ii)))");
}

TEST(IsDerivativeMarker, Table) {
  for (const char* yes : {"hack", "ost", "savegame", "unl"}) EXPECT_TRUE(isDerivativeMarker(yes)) << yes;
  for (const char* no : {"Hack", "game", ""}) EXPECT_FALSE(isDerivativeMarker(no)) << no;
}

// The tables are shared: scoring from many threads at once must agree with
// scoring from one (the thread sanitizer run checks the sharing itself).
TEST(MatchScore, ConcurrentCallersAgree) {
  // Worked out before the threads start, which also builds the shared tables; the threads then
  // only read them.
  const double want = matchScore("Halo", "Halo 3 ODST");
  std::vector<std::thread> threads;
  // One slot per thread, so the counters need no lock or atomic.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Exact equality is right here: the same inputs go through the same steps, so even the
        // last bit must agree.
        if (matchScore("Halo", "Halo 3 ODST") != want) ++wrong[t];
        // The accent folds to a plain letter and "&" reads as a word, giving pokemon, and, co.
        if (words("Pokémon & Co").size() != 3) ++wrong[t];
      }
    });
  }
  // Joining first makes each thread's counts visible and final before they are read.
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace tq::search
