#include "search/model/query.h"

#include <gtest/gtest.h>

namespace tq::search {
namespace {

using Terms = std::vector<std::string>;

TEST(QueryTerms, Table) {
  struct Case {
    const char* in;
    Terms want;
  };
  const Case cases[] = {
      {"The Office", {"office"}},
      {"The", {"the"}},          // nothing survives: all words return
      {"a b", {"a", "b"}},
      {"!!! ---", {}},           // no letters or digits
      {"", {}},
      {"Spider-Man: Far From Home", {"spider", "man", "far", "from", "home"}},
      {"Lord of the Rings 2", {"lord", "rings"}},  // "2" is one byte
      {"PokÉmon", {"pok", "mon"}},                  // non-ASCII letters separate
      {"X-MEN 97", {"men", "97"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryTerms(c.in), c.want) << c.in;
  }
}

TEST(TitleOverlap, Table) {
  struct Case {
    const char* title;
    Terms terms;
    int want;
  };
  const Case cases[] = {
      {"Spider-Man 2", {"spiderman", "2"}, 2},
      {"Warriors", {"war"}, 1},  // substrings, not whole words
      {"Anything", {}, 0},
      {"The Matrix", {"matrix", "reloaded"}, 1},
      {"Pokémon", {"pokmon"}, 1},  // the é is a blank, gone in the joined text
      {"Pokémon", {"pokemon"}, 0},
      {"HALO", {"halo", "halo"}, 2},  // each term counts
  };
  for (const auto& c : cases) {
    EXPECT_EQ(titleOverlap(c.title, c.terms), c.want) << c.title;
  }
}

TEST(LooksAdult, Table) {
  struct Case {
    const char* title;
    bool want;
  };
  const Case cases[] = {
      {"Javelin", false},  // the marker needs its trailing blank
      {"JAV Collection", true},
      {"Some XXX Title", true},
      {"Kama Sutra Guide", true},
      {"The Sex Madness (1938)", true},
      {"Analysis of Algorithms", true},  // fragments match inside words
      {"Family Film", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looksAdult(c.title), c.want) << c.title;
  }
}

TEST(QueryWantsAdult, Table) {
  struct Case {
    Terms terms;
    bool want;
  };
  const Case cases[] = {
      {{"art"}, true},    // lies inside "sexart"
      {{"play"}, true},   // inside "playboy"
      {{"kama"}, true},
      {{"sutra"}, true},
      {{"jav"}, true},    // the marker's trailing blank is trimmed
      {{"porn"}, true},
      {{"porno"}, false},  // longer than every marker it would have to lie inside
      {{"office", "zelda"}, false},
      {{}, false},
      {{""}, false},  // an empty term asks for nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryWantsAdult(c.terms), c.want) << (c.terms.empty() ? "" : c.terms[0]);
  }
}

}  // namespace
}  // namespace tq::search
