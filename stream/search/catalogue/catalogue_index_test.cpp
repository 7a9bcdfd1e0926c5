#include "search/catalogue/catalogue_index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "search/catalogue/vimm.h"

namespace tq::search {
namespace {

// Words that hide inside one another, accented and non-Latin letters, digits
// and punctuation, so substring queries cross every kind of word.
const std::vector<std::string> kWords = {
    "super", "mario", "supermario", "bros.", "(usa)", "(europe)", "[!]", "pokémon", "pokemon", "été",
    "zelda", "zelda:", "link's", "ii", "2", "64", "n64", "kart", "karting", "über", "straße", "ドラゴン",
    "クエスト", "dragon", "quest", "-", "&", "v1.1", "édition", "ﬁnal",
};
// Separators: plain blanks, runs, a tab and a no-break space (white space too).
const std::vector<std::string> kGaps = {" ", "  ", "\t", "\u00a0", " - "};

std::vector<std::string> generatedTexts(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> texts;
  for (size_t i = 0; i < n; ++i) {
    std::string t;
    const size_t words = 1 + rng() % 5;
    for (size_t w = 0; w < words; ++w) {
      if (w > 0) t += kGaps[rng() % kGaps.size()];
      t += kWords[rng() % kWords.size()];
    }
    texts.push_back(text::toLower(t));
  }
  return texts;
}

// Queries of whole words, pieces of words (from any character boundary),
// several words, and words found nowhere.
std::vector<std::vector<std::string>> generatedQueries(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<std::string>> queries;
  for (const auto& w : kWords) queries.push_back({w});
  for (int i = 0; i < 300; ++i) {
    std::vector<std::string> terms;
    const size_t n = 1 + rng() % 3;
    for (size_t k = 0; k < n; ++k) {
      const std::string& w = kWords[rng() % kWords.size()];
      // A piece of the word that starts and ends on character boundaries.
      std::vector<size_t> cuts;
      for (size_t b = 0; b <= w.size(); ++b) {
        if (b == w.size() || (static_cast<unsigned char>(w[b]) & 0xC0) != 0x80) cuts.push_back(b);
      }
      const size_t from = cuts[rng() % (cuts.size() - 1)];
      std::vector<size_t> ends;
      for (size_t c : cuts) {
        if (c > from) ends.push_back(c);
      }
      terms.push_back(w.substr(from, ends[rng() % ends.size()] - from));
    }
    queries.push_back(std::move(terms));
  }
  queries.push_back({"zzz"});
  queries.push_back({"mario", "zzz"});
  queries.push_back({"o"});  // in most rows: the index gives up, the caller scans
  return queries;
}

TEST(CatalogueIndex, CandidatesNeverMissAMatchAndKeepRowOrder) {
  const auto texts = generatedTexts(3000, 7);
  std::vector<std::string_view> views(texts.begin(), texts.end());
  const auto idx = catalogueIndex::build(views);
  ASSERT_EQ(idx.rows(), texts.size());

  size_t narrowed = 0;
  for (const auto& terms : generatedQueries(9)) {
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < texts.size(); ++i) {
      if (lowerHasAll(texts[i], terms)) want.push_back(i);
    }
    const auto cand = idx.candidates(terms);
    std::vector<uint32_t> got;
    if (cand) {
      ++narrowed;
      EXPECT_TRUE(std::is_sorted(cand->begin(), cand->end()));
      EXPECT_EQ(std::adjacent_find(cand->begin(), cand->end()), cand->end()) << "repeated row";
      for (auto i : *cand) {
        if (lowerHasAll(texts[i], terms)) got.push_back(i);
      }
    } else {
      got = want;  // the caller scans every row
    }
    EXPECT_EQ(got, want) << text::join(terms, " | ");
  }
  // The index must actually narrow most searches, not hand them all back.
  EXPECT_GT(narrowed, 250u);
  EXPECT_FALSE(idx.candidates({"o"}).has_value());
  ASSERT_TRUE(idx.candidates({"zzz"}).has_value());
  EXPECT_TRUE(idx.candidates({"zzz"})->empty());
}

TEST(CatalogueIndex, NarrowsToTheRarestWord) {
  const std::vector<std::string> texts = {"super mario bros.", "super metroid", "supermario 64", "mario kart",
                                          "super street fighter ii", "zelda"};
  std::vector<std::string_view> views(texts.begin(), texts.end());
  const auto idx = catalogueIndex::build(views);
  struct Case {
    std::vector<std::string> terms;
    std::optional<std::vector<uint32_t>> want;
  };
  const Case cases[] = {
      {{"mario"}, std::vector<uint32_t>{0, 2, 3}},       // as a word and inside one
      {{"super"}, std::nullopt},                         // 4 of 6 rows: scan instead
      {{"super", "kart"}, std::vector<uint32_t>{3}},     // rarest term decides
      {{"rio", "64"}, std::vector<uint32_t>{2}},         // pieces of words
      {{"metroid"}, std::vector<uint32_t>{1}},
      {{"ii"}, std::vector<uint32_t>{4}},
      {{"zelda", "nowhere"}, std::vector<uint32_t>{}},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(idx.candidates(c.terms), c.want) << text::join(c.terms, " ");
  EXPECT_EQ(idx.words(), 11u);

  const auto empty = catalogueIndex::build({});
  EXPECT_FALSE(empty.candidates({"mario"}).has_value());
  EXPECT_FALSE(catalogueIndex().candidates({"mario"}).has_value());
}

}  // namespace
}  // namespace tq::search
