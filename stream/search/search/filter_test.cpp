#include "search/search/filter.h"

#include <gtest/gtest.h>

#include "platform/text/strings.h"
#include "search/model/query.h"

namespace tq::search {
namespace {

// Stand-in language rules with the shape of the real ones: a few codes and
// their written forms, "any" switching the filter off.
std::string fakeNormalise(std::string_view want) {
  const std::string w = text::toLower(text::trimSpace(want));
  // A blank wish reads as English here, but languageFor checks for blanks first and does not pass
  // one on.
  if (w.empty()) return "en";
  if (w == "en" || w == "english" || w == "eng") return "en";
  if (w == "fr" || w == "french" || w == "fra") return "fr";
  // Unknown words, "any" among them, give an empty code, and an empty code means no language
  // filter.
  return "";
}

bool fakeAllows(std::string_view want, std::string_view stated) {
  // An item that states no language passes every wish, so missing data does not hide a card.
  if (want.empty() || text::trimSpace(stated).empty()) return true;
  // Any wish other than "en" is tested against the French forms; the fake only has to serve the
  // two codes fakeNormalise returns.
  const std::vector<std::string> forms =
      want == "en" ? std::vector<std::string>{"en", "eng", "english"} : std::vector<std::string>{"fr", "fra", "french"};
  // Slashes become commas first, so "eng/fre" is read as two languages and passes for English. It
  // fails for French, since "fre" is not among the forms.
  for (const auto& part : text::split(text::replaceAll(stated, "/", ","), ",")) {
    const std::string p = text::toLower(text::trimSpace(part));
    for (const auto& f : forms) {
      if (p == f) return true;
    }
  }
  return false;
}

const languageRules kRules{fakeNormalise, fakeAllows};

url::Values query(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  url::Values v;
  // Appends rather than assigns, so naming a key twice would give it two values, as in a real
  // query string.
  for (const auto& [k, val] : pairs) v[k].push_back(val);
  return v;
}

// The indexer is spelled "Idx" so that filters, which hold lower-case names, must ignore case to
// match it.
source src(int64_t seeders, int64_t size = 0, std::string quality = "") {
  source s;
  s.title = "release";
  s.indexer = "Idx";
  s.seeders = seeders;
  s.size = size;
  s.quality = std::move(quality);
  return s;
}

card torrent(std::string title, int64_t seeders, std::string key = "") {
  card c;
  // The key is taken before the title is moved away on the next line; the other order could leave
  // it empty.
  c.key = key.empty() ? title : key;
  c.title = std::move(title);
  c.kind = "video";
  c.groups = {"movies"};
  c.sources = {src(seeders)};
  // Card and source start with the same count. Tests that replace the sources rely on apply to
  // recount.
  c.seeders = seeders;
  return c;
}

card instantCard(std::string title, int64_t popular) {
  card c;
  c.key = "ia:" + title;
  c.title = std::move(title);
  c.kind = "game";
  c.groups = {"games"};
  c.instant = true;
  c.popular = popular;
  c.origin = "Internet Archive";
  // One source without seeders is needed, because apply drops a card that has no sources.
  c.sources = {src(0)};
  return c;
}

card externalCard(std::string title, int64_t seeders) {
  // Builds on a torrent card, so the instant flag stays unset and only the external site sets it
  // apart.
  card c = torrent(std::move(title), seeders);
  c.kind = "game";
  c.origin = "Vimm's Lair";
  c.external = externalSite{"Vimm's Lair", "Vimm", "vimm.net", ""};
  return c;
}

std::vector<std::string> titles(const std::vector<card>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.title);
  return out;
}

// Default limits exclude nothing but adult cards, cards without sources and sources with negative
// seeders. The language rules are set, but Lang is empty, so they are not asked.
filters noFilters(std::string sort = "relevance", std::string q = "") {
  filters f;
  f.Sort = std::move(sort);
  f.Query = std::move(q);
  f.Languages = kRules;
  return f;
}

TEST(ParseFilters, Defaults) {
  const filters f = parseFilters({}, kRules);
  EXPECT_EQ(f.MinSeeders, 0);
  EXPECT_EQ(f.MinSizeMB, 0);
  EXPECT_EQ(f.MaxSizeMB, 0);
  EXPECT_TRUE(f.Qualities.empty());
  EXPECT_TRUE(f.Codecs.empty());
  EXPECT_TRUE(f.Indexers.empty());
  EXPECT_TRUE(f.Providers.empty());
  EXPECT_TRUE(f.Groups.empty());
  EXPECT_TRUE(f.Systems.empty());
  EXPECT_FALSE(f.WebSafe);
  EXPECT_FALSE(f.ShowAdult);
  EXPECT_EQ(f.Sort, "relevance");
  EXPECT_EQ(f.Query, "");
  EXPECT_EQ(f.Kind, "");
  EXPECT_EQ(f.Source, "");
  EXPECT_EQ(f.Lang, "");
}

TEST(ParseFilters, Integers) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;  // none: not a decimal integer
  };
  // The rejected texts include outer spaces, a lone sign, a hexadecimal form and a number too big
  // for 64 bits; the largest 64-bit value is still accepted.
  const Case cases[] = {{"abc", {}},  {"", {}},   {"-5", -5},     {"+7", 7},     {"12", 12},
                        {" 5", {}},   {"5 ", {}}, {"1.5", {}},    {"0x10", {}},  {"99999999999999999999", {}},
                        {"-", {}},    {"+", {}},  {"007", 7},     {"0", 0},      {"9223372036854775807", 9223372036854775807}};
  for (const auto& c : cases) {
    EXPECT_EQ(parseFilters(query({{"minSeeders", c.text}}), kRules).MinSeeders, c.value.value_or(0)) << c.text;
    // A fallback of 3 separates a parsed "0" from a rejected text, which the filter default of 0
    // above cannot do.
    EXPECT_EQ(atoiDefault(c.text, 3), c.value.value_or(3)) << c.text;
  }
  const filters f = parseFilters(query({{"minSizeMB", "100"}, {"maxSizeMB", "2000"}}), kRules);
  EXPECT_EQ(f.MinSizeMB, 100);
  EXPECT_EQ(f.MaxSizeMB, 2000);
}

TEST(ParseFilters, CommaLists) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  };
  // Blank text and bare commas both give an empty list, which means no filter. Repeats are kept,
  // since the lists are only searched.
  const Case cases[] = {
      {"1080p, ,720P", {"1080p", "720p"}},
      {"", {}},
      {"   ", {}},
      {",,", {}},
      {" X265 ", {"x265"}},
      {"a,b,a", {"a", "b", "a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitCSV(c.value), c.want) << c.value;
    EXPECT_EQ(parseFilters(query({{"quality", c.value}}), kRules).Qualities, c.want) << c.value;
  }
  // System names are only split and lower-cased at this stage; they are resolved to known systems
  // later, inside apply.
  const filters f = parseFilters(
      query({{"codec", "X264,hevc"}, {"indexer", "One , TWO"}, {"provider", "Internet Archive"},
             {"groups", "Movies,TV"}, {"system", "SNES, gb"}}),
      kRules);
  EXPECT_EQ(f.Codecs, (std::vector<std::string>{"x264", "hevc"}));
  EXPECT_EQ(f.Indexers, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(f.Providers, (std::vector<std::string>{"internet archive"}));
  EXPECT_EQ(f.Groups, (std::vector<std::string>{"movies", "tv"}));
  EXPECT_EQ(f.Systems, (std::vector<std::string>{"snes", "gb"}));
}

TEST(ParseFilters, FlagsSortQueryAndSource) {
  struct Case {
    std::string value;
    bool want;
  };
  // A flag must be exactly "1" or "true"; the capital form "TRUE" is off.
  const Case flags[] = {{"1", true}, {"true", true}, {"yes", false}, {"TRUE", false}, {"0", false}, {"", false}};
  for (const auto& c : flags) {
    EXPECT_EQ(parseFilters(query({{"webSafe", c.value}}), kRules).WebSafe, c.want) << c.value;
    EXPECT_EQ(parseFilters(query({{"adult", c.value}}), kRules).ShowAdult, c.want) << c.value;
  }
  // The sort name keeps its case and is not checked here, unlike the source, which is trimmed and
  // lower-cased.
  EXPECT_EQ(parseFilters(query({{"sort", "SIZE"}}), kRules).Sort, "SIZE");
  EXPECT_EQ(parseFilters(query({{"sort", ""}}), kRules).Sort, "relevance");
  EXPECT_EQ(parseFilters(query({{"q", "  Halo 2 "}}), kRules).Query, "  Halo 2 ");
  EXPECT_EQ(parseFilters(query({{"source", " Instant "}}), kRules).Source, "instant");

  // Only the first value of a repeated key counts.
  url::Values repeated;
  repeated["minSeeders"] = {"4", "9"};
  repeated["sort"] = {"title", "size"};
  const filters f = parseFilters(repeated, kRules);
  EXPECT_EQ(f.MinSeeders, 4);
  EXPECT_EQ(f.Sort, "title");
}

TEST(ParseFilters, Kind) {
  struct Case {
    url::Values values;
    std::string want;
  };
  // The pairs of parameters settle precedence: "music" beats the group "movies", while an empty
  // kind lets "comics" decide. Two groups give no kind even when both are video, and the stray
  // comma in " TV , " does not count as a second group.
  const Case cases[] = {
      {query({{"kind", "movies"}}), "video"},
      {query({{"kind", "Games"}}), "game"},
      {query({{"kind", "nonsense"}}), ""},
      {query({{"groups", "apps"}}), ""},
      {query({{"groups", "tv,anime"}}), ""},
      {query({{"groups", "anime"}}), "video"},
      {query({{"groups", " TV , "}}), "video"},
      {query({{"kind", "music"}, {"groups", "movies"}}), "music"},
      {query({{"kind", ""}, {"groups", "comics"}}), "comic"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kindFor(c.values), c.want);
    EXPECT_EQ(parseFilters(c.values, kRules).Kind, c.want);
  }
}

TEST(ParseFilters, Language) {
  EXPECT_EQ(parseFilters(query({{"kind", "music"}}), kRules).Lang, "en");
  // "audio" has to be turned into the music domain before the English default can apply.
  EXPECT_EQ(parseFilters(query({{"kind", "audio"}}), kRules).Lang, "en");
  EXPECT_EQ(parseFilters(query({{"kind", "music"}, {"lang", "any"}}), kRules).Lang, "");
  EXPECT_EQ(parseFilters(query({{"kind", "music"}, {"lang", " French "}}), kRules).Lang, "fr");
  // A blank wish counts as none, so the default returns; "any" two lines above is a real wish and
  // removes it.
  EXPECT_EQ(parseFilters(query({{"kind", "music"}, {"lang", "   "}}), kRules).Lang, "en");
  EXPECT_EQ(parseFilters(query({{"kind", "movies"}}), kRules).Lang, "");
  EXPECT_EQ(parseFilters(query({{"lang", "fra"}}), kRules).Lang, "fr");
  // Without language rules a wish cannot be read and filters nothing.
  EXPECT_EQ(languageFor(query({{"lang", "fra"}}), "video", languageRules{}), "");
  // The English default does not go through the rules, so it is set even when none are given;
  // languageAllows then lets each card pass.
  EXPECT_EQ(languageFor(query({}), "music", languageRules{}), "en");
}

TEST(Apply, CardFilters) {
  // These cards differ in one or two properties each, so every case below can name exactly which
  // of them a single parameter removes.
  card adult = torrent("Adult Thing", 5);
  adult.adult = true;
  card snes = externalCard("Chrono Trigger", 0);
  snes.system = "snes";
  snes.groups = {"games"};
  card gb = instantCard("Tetris", 10);
  gb.system = "gb";
  card other = torrent("Other Stuff", 5);
  other.kind = "other";
  other.groups = {"other"};
  card song = instantCard("Song", 1);
  song.kind = "music";
  song.groups = {"music"};
  // German fails the English default that comes with the music kind, yet passes when the request
  // asks for "any".
  song.music = musicFacts{.artist = "Band", .language = "German"};
  const std::vector<card> cards = {torrent("Movie", 5), adult, snes, gb, other, song};

  struct Case {
    url::Values values;
    std::vector<std::string> want;  // in input order; every card here sorts by relevance ties
  };
  // An unknown system name resolves to nothing and leaves the list whole, while the aliases "sfc"
  // and "gameboy" find the same cards as the IDs would. An external card answers to "instant" and
  // is absent from "swarm".
  const Case cases[] = {
      {query({}), {"Movie", "Chrono Trigger", "Tetris", "Other Stuff", "Song"}},
      {query({{"adult", "1"}}), {"Movie", "Adult Thing", "Chrono Trigger", "Tetris", "Other Stuff", "Song"}},
      {query({{"groups", "GAMES"}}), {"Chrono Trigger", "Tetris"}},
      {query({{"system", "Super Famicom"}}), {"Chrono Trigger"}},
      {query({{"system", "sfc,gameboy"}}), {"Chrono Trigger", "Tetris"}},
      {query({{"system", "no such machine"}}), {"Movie", "Chrono Trigger", "Tetris", "Other Stuff", "Song"}},
      {query({{"kind", "game"}}), {"Chrono Trigger", "Tetris"}},
      {query({{"kind", "movies"}}), {"Movie"}},  // "other" is no domain
      {query({{"provider", "internet archive"}}), {"Tetris", "Song"}},
      {query({{"provider", "VIMM'S LAIR"}}), {"Chrono Trigger"}},
      {query({{"source", "instant"}}), {"Chrono Trigger", "Tetris", "Song"}},
      {query({{"source", "swarm"}}), {"Movie", "Other Stuff"}},
      {query({{"source", "everything"}}), {"Movie", "Chrono Trigger", "Tetris", "Other Stuff", "Song"}},
      {query({{"kind", "music"}}), {}},  // German is not English
      {query({{"kind", "music"}, {"lang", "any"}}), {"Song"}},
  };
  for (const auto& c : cases) {
    filters f = parseFilters(c.values, kRules);
    // Overrides the parsed sort so that each case has one predictable order, whatever the
    // relevance scores are.
    f.Sort = "title";
    auto got = f.apply(cards);
    auto want = c.want;
    // Puts the expected titles into the order of the "title" sort, which compares lower-cased
    // text; the titles are distinct, so ties cannot matter.
    std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
      return text::toLower(a) < text::toLower(b);
    });
    EXPECT_EQ(titles(got), want);
  }
}

TEST(Apply, LanguageFilter) {
  auto music = [](std::string title, std::optional<std::string> language) {
    card c = instantCard(std::move(title), 1);
    c.kind = "music";
    // Without a language the card gets no music facts at all, which is a different case from facts
    // with an empty language.
    if (language) c.music = musicFacts{.language = *language};
    return c;
  };
  const std::vector<card> cards = {music("English", "english"), music("Unstated", ""), music("NoFacts", std::nullopt),
                                   music("French", "French"), music("Both", "eng/fre")};
  // No language is asked for, so the music kind brings in English. "Both" passes through its "eng"
  // part and only "French" is removed.
  filters f = parseFilters(query({{"kind", "music"}, {"sort", "title"}}), kRules);
  EXPECT_EQ(titles(f.apply(cards)), (std::vector<std::string>{"Both", "English", "NoFacts", "Unstated"}));
  f = parseFilters(query({{"kind", "music"}, {"sort", "title"}, {"lang", "french"}}), kRules);
  // "NoFacts" and "Unstated" pass again, as they state nothing that could contradict the wish.
  EXPECT_EQ(titles(f.apply(cards)), (std::vector<std::string>{"French", "NoFacts", "Unstated"}));
  EXPECT_TRUE(f.languageAllows(torrent("no music facts", 1)));
}

TEST(Apply, MinSeedersByCardType) {
  card inst = instantCard("Instant", 1);
  // Both counts are below the minimum of 10 used here, yet both sources must survive because the
  // card is instant.
  inst.sources = {src(0), src(3)};
  card ext = externalCard("External", 0);
  ext.sources = {src(0, 5 * 1048576), src(2, 50 * 1048576)};
  card tor = torrent("Torrent", 0);
  tor.sources = {src(9), src(10), src(40)};
  card weak = torrent("Weak", 0);
  // The best source has 9 seeders, one too few, so the whole card disappears rather than staying
  // with an empty list.
  weak.sources = {src(9), src(1)};

  filters f = noFilters("title");
  f.MinSeeders = 10;
  auto got = f.apply({inst, ext, tor, weak});
  ASSERT_EQ(titles(got), (std::vector<std::string>{"External", "Instant", "Torrent"}));
  EXPECT_EQ(got[0].sources.size(), 2u);
  EXPECT_EQ(got[1].sources.size(), 2u);
  // Of 9, 10 and 40 only the first goes, which shows that the minimum is inclusive.
  ASSERT_EQ(got[2].sources.size(), 2u);
  EXPECT_EQ(got[2].sources[0].seeders, 40);  // re-ranked
  EXPECT_EQ(got[2].seeders, 40);

  // The external card still obeys the size limits.
  f.MinSizeMB = 10;
  got = f.apply({ext});
  ASSERT_EQ(got.size(), 1u);
  // The 5 MiB source falls below the minimum of 10 and the 50 MiB one stays. Its 2 seeders are
  // still under the seeder minimum, which external cards are spared, and they become the card's
  // count.
  ASSERT_EQ(got[0].sources.size(), 1u);
  EXPECT_EQ(got[0].sources[0].size, 50 * 1048576);
  EXPECT_EQ(got[0].seeders, 2);

  // A negative minimum lets every source through.
  f = noFilters();
  f.MinSeeders = -5;
  EXPECT_EQ(f.apply({weak}).at(0).sources.size(), 2u);
}

TEST(Apply, SizeLimitsInWholeMiB) {
  struct Case {
    int64_t minMB, maxMB, size;
    bool kept;
  };
  // Sizes are cut to whole MiB before comparing: 1048575 bytes count as 0 and fail a minimum of 1,
  // and one byte under 2 MiB passes a maximum of 1. Limits of -3 are switched off, and a size of
  // -5 bytes counts as 0.
  const Case cases[] = {
      {0, 0, 1048575, true},         {1, 0, 1048575, false},       {1, 0, 1048576, true},
      {0, 1, 2 * 1048576 - 1, true}, {0, 1, 2 * 1048576, false},   {-3, -3, 0, true},
      {5, 5, 5 * 1048576, true},     {0, 0, 0, true},              {0, 2, -5, true},
  };
  for (const auto& c : cases) {
    filters f = noFilters();
    f.MinSizeMB = c.minMB;
    f.MaxSizeMB = c.maxMB;
    // Five seeders pass the default minimum, so the size alone decides each case.
    card t = torrent("T", 5);
    t.sources = {src(5, c.size)};
    EXPECT_EQ(f.apply({t}).size(), c.kept ? 1u : 0u) << c.minMB << " " << c.maxMB << " " << c.size;
    // Instant cards skip the seeder and size tests, not the others.
    card i = instantCard("I", 1);
    i.sources = {src(0, c.size)};
    EXPECT_EQ(f.apply({i}).size(), 1u);
  }
}

TEST(Apply, SourceAttributes) {
  card c = torrent("Film", 0);
  // Each source has its own seeder count, which serves as its name in the expected lists.
  // Qualities and codecs are in mixed case to test the lower-cased comparison.
  c.sources = {src(5, 0, "1080P"), src(6, 0, "720p"), src(7, 0, "")};
  c.sources[0].codec = "x265";
  c.sources[0].webSafe = true;
  c.sources[1].codec = "X264";
  c.sources[1].indexer = "Other";
  c.sources[2].webSafe = true;

  struct Case {
    url::Values values;
    std::vector<int64_t> seeders;  // of the kept sources, ranked
  };
  // Values within one parameter are alternatives, while different parameters must all hold:
  // "720P,1080p" keeps two sources, but web-safe together with x265 keeps one. The source with an
  // empty codec fails any codec filter.
  const Case cases[] = {
      {query({}), {5, 6, 7}},
      {query({{"quality", "1080p"}}), {5}},
      {query({{"quality", "720P,1080p"}}), {5, 6}},
      {query({{"codec", "x264"}}), {6}},
      {query({{"indexer", "idx"}}), {5, 7}},
      {query({{"webSafe", "1"}}), {5, 7}},
      {query({{"webSafe", "true"}, {"codec", "x265"}}), {5}},
      {query({{"quality", "480p"}}), {}},
  };
  for (const auto& tc : cases) {
    auto got = parseFilters(tc.values, kRules).apply({c});
    std::vector<int64_t> seeders;
    if (!got.empty()) {
      for (const auto& s : got[0].sources) seeders.push_back(s.seeders);
      // Sorted because only the set of kept sources matters here, not the order that ranking gave
      // them.
      std::sort(seeders.begin(), seeders.end());
      EXPECT_EQ(got[0].best, 0);
    }
    // A dropped card leaves this list empty, so an empty expectation means that no source passed.
    EXPECT_EQ(seeders, tc.seeders);
  }
}

TEST(Apply, CardsWithoutSourcesAreDropped) {
  card inst = instantCard("Instant", 5);
  inst.sources.clear();
  card tor = torrent("Torrent", 3);
  tor.sources.clear();
  // Even with no limits set, both cards go: no source can be marked, and a count of zero drops an
  // instant card as well.
  EXPECT_TRUE(noFilters().apply({inst, tor}).empty());
}

TEST(Apply, SeedersRecountedFromKeptSources) {
  card c = torrent("Film", 0);
  // A stale total that must not survive. The source with -3 is under the minimum of 0, the other
  // has 0 seeders, so the recount gives 0.
  c.seeders = 999;
  c.sources = {src(-3), src(0)};
  auto got = noFilters().apply({c});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seeders, 0);
}

// Handing the list over gives the same answer as filtering a shared list,
// and the shared list is left as it was.
TEST(Apply, OwnedAndSharedListsAgree) {
  card tor = torrent("Dune", 0);
  // Only the last source meets both limits: 3 seeders are too few, and 700 MiB is over 600. The
  // kept one sits at the end, so it has to be moved forward within the card.
  tor.sources = {src(3, 5 * 1048576), src(40, 700 * 1048576), src(12, 2 * 1048576)};
  card weak = torrent("Dune Weak", 1);
  card inst = instantCard("Dune Game", 4000);
  card ext = externalCard("Dune Catalogue", 0);
  const std::vector<card> shared = {tor, weak, inst, ext};
  // A one-word query does not trigger the exact-match step, so the result shows the plain seeders
  // order: the instant card at 250, then 12, then 0.
  filters f = noFilters("seeders", "dune");
  f.MinSeeders = 10;
  f.MaxSizeMB = 600;
  const auto fromShared = f.apply(shared);
  // A separate copy is given away, because the call takes over the list and the shared one is
  // checked afterwards.
  auto owned = shared;
  const auto fromOwned = f.apply(std::move(owned));
  // Comparing the JSON covers the written fields of each card, not only titles and order.
  EXPECT_EQ(tq::json::toJson(fromShared).value(), tq::json::toJson(fromOwned).value());
  EXPECT_EQ(titles(fromShared), (std::vector<std::string>{"Dune Game", "Dune", "Dune Catalogue"}));
  ASSERT_EQ(fromShared[1].sources.size(), 1u);  // 3 seeders too few, 700 MiB too big
  EXPECT_EQ(fromShared[1].sources[0].seeders, 12);
  // The shared card keeps its three sources: filtering worked on a copy.
  EXPECT_EQ(shared[0].sources.size(), 3u);
}

TEST(SortCards, Orders) {
  // Clears the source that torrent adds, so a card can also be built with no sources; its size
  // then counts as 0.
  auto sized = [](std::string title, std::vector<int64_t> sizes) {
    card c = torrent(std::move(title), 1);
    c.sources.clear();
    for (auto s : sizes) c.sources.push_back(src(1, s));
    return c;
  };
  auto dated = [](std::string title, std::vector<std::string> dates) {
    card c = torrent(std::move(title), 1);
    c.sources.clear();
    for (auto& d : dates) {
      source s = src(1);
      s.published = d;
      c.sources.push_back(s);
    }
    return c;
  };
  auto ranked = [](std::string title, std::string quality, int64_t seeders) {
    card c = torrent(std::move(title), seeders);
    c.sources = {src(seeders, 0, std::move(quality))};
    return c;
  };

  struct Case {
    std::string sort;
    std::vector<card> cards;
    std::vector<std::string> want;
  };
  // Each list holds a tie or an edge. Under "size", "a" and "c" both peak at 5 and keep their
  // input order. Under "quality", 50 seeders put "hd2" before "hd", but 99 cannot lift a 360p
  // card. An empty date comes last under "recent".
  const Case cases[] = {
      {"size", {sized("a", {1, 5}), sized("b", {9}), sized("c", {5, 2}), sized("d", {})}, {"b", "a", "c", "d"}},
      {"title", {torrent("beta", 1), torrent("Alpha", 1), torrent("alpha", 2), torrent("Gamma", 1)},
       {"Alpha", "alpha", "beta", "Gamma"}},
      {"recent",
       {dated("old", {"2020-01-01"}), dated("none", {""}), dated("new", {"2021-05-01", "2019-01-01"}),
        dated("same", {"2020-01-01"})},
       {"new", "old", "same", "none"}},
      {"quality",
       {ranked("hd", "1080p", 5), ranked("uhd", "2160p", 1), ranked("hd2", "1080p", 50), ranked("low", "360p", 99)},
       {"uhd", "hd2", "hd", "low"}},
      {"SIZE", {torrent("few", 1), torrent("many", 600)}, {"many", "few"}},  // not "size": relevance
  };
  for (const auto& c : cases) {
    // The cases are constant and sortCards works in place, so it gets a copy.
    std::vector<card> cards = c.cards;
    noFilters(c.sort).sortCards(cards);
    EXPECT_EQ(titles(cards), c.want) << c.sort;
  }
}

TEST(SortCards, SeedersHealth) {
  std::vector<card> cards = {torrent("t249", 249), instantCard("i10", 10), torrent("t251", 251),
                             instantCard("i500", 500), torrent("b250", 250), torrent("a250", 250)};
  noFilters("seeders").sortCards(cards);
  // Instant cards rank as 250: above 249, below 251; equal torrents by title.
  const auto got = titles(cards);
  EXPECT_EQ(got.front(), "t251");
  EXPECT_EQ(got.back(), "t249");
  auto pos = [&](const std::string& t) { return std::find(got.begin(), got.end(), t) - got.begin(); };
  EXPECT_LT(pos("i500"), pos("i10"));  // both instant: more popular first
  EXPECT_LT(pos("a250"), pos("b250"));

  std::vector<card> instants = {instantCard("x", 1), instantCard("y", 7), instantCard("z", 7)};
  noFilters("seeders").sortCards(instants);
  // "y" and "z" are equally popular and keep their input order; "x" is less popular and falls
  // behind.
  EXPECT_EQ(titles(instants), (std::vector<std::string>{"y", "z", "x"}));

  std::vector<card> torrents = {torrent("b", 3), torrent("B", 3), torrent("a", 3)};
  noFilters("seeders").sortCards(torrents);
  EXPECT_EQ(titles(torrents), (std::vector<std::string>{"B", "a", "b"}));  // byte order, case-sensitive
}

// The tie rule of the seeders order is not a consistent order when instant
// and torrent cards tie at 250; the sort must still finish with every card.
TEST(SortCards, SeedersSortSurvivesInconsistentTies) {
  std::vector<card> cards;
  // Every card has a health of 250, so each comparison is settled by the tie rules. Titles repeat
  // through the remainders of 17 and 13, which adds full ties as well.
  for (int i = 0; i < 300; ++i) {
    if (i % 2) {
      cards.push_back(instantCard("i" + std::to_string(i % 17), i));
    } else {
      cards.push_back(torrent("t" + std::to_string(i % 13), 250));
    }
  }
  noFilters("seeders").sortCards(cards);
  EXPECT_EQ(cards.size(), 300u);
  size_t instants = 0;
  for (const auto& c : cards) instants += c.instant;
  // Half of the 300 cards are instant; the same number afterwards shows that none was lost or
  // replaced by a duplicate of the other kind.
  EXPECT_EQ(instants, 150u);
}

TEST(SortCards, RelevanceTiesBySeedersThenInputOrder) {
  // Same relevance tier (seeders 100..499 all add 700): more seeders first.
  std::vector<card> cards = {torrent("Dune", 120, "1"), torrent("Dune", 300, "2"), torrent("Dune", 120, "3")};
  noFilters("relevance", "dune").sortCards(cards);
  EXPECT_EQ(cards[0].key, "2");
  EXPECT_EQ(cards[1].key, "1");
  EXPECT_EQ(cards[2].key, "3");
}

TEST(Relevance, Scores) {
  const auto three = queryTerms("alpha bravo charlie");
  card two = torrent("Alpha Bravo", 0);
  // Two of three terms match: 2 * 700 / 3 is 466 after truncation. No seeders and a single source
  // add nothing.
  EXPECT_EQ(relevance(three, two), 466);

  card none = torrent("Zulu", 0);
  EXPECT_EQ(relevance(three, none), -2000);
  none.seeders = 500;
  // Even the top seeder bonus leaves a card that matches no term far below zero, so popularity
  // cannot make up for a wrong title.
  EXPECT_EQ(relevance(three, none), -2000 + 900);

  struct Tier {
    int64_t seeders, bonus;
  };
  // The values sit on tier edges: 4 still earns 10 while 5 earns 220, and 499 stays at 700 while
  // 500 reaches 900. Zero and negative counts earn nothing.
  for (const Tier t : {Tier{0, 0}, Tier{-4, 0}, Tier{1, 10}, Tier{4, 10}, Tier{5, 220}, Tier{20, 400},
                       Tier{50, 550}, Tier{100, 700}, Tier{499, 700}, Tier{500, 900}}) {
    card c = torrent("Alpha Bravo Charlie", t.seeders);
    EXPECT_EQ(relevance(three, c), 700 + t.bonus) << t.seeders;
  }

  card many = torrent("Alpha Bravo Charlie", 0);
  many.sources = {src(0), src(0)};
  EXPECT_EQ(relevance(three, many), 715);
  // Five sources replace the smaller bonus rather than adding to it: 700 + 30, not 700 + 15 + 30.
  many.sources.resize(5);
  EXPECT_EQ(relevance(three, many), 730);

  // The year counts as part of the title.
  const auto withYear = queryTerms("dune 1984");
  card dune = torrent("Dune", 0);
  // One of two terms matches, 700 / 2 = 350; once the year is known, both match.
  EXPECT_EQ(relevance(withYear, dune), 350);
  dune.year = 1984;
  EXPECT_EQ(relevance(withYear, dune), 700);
}

TEST(Relevance, AdultArtworkInstantAndArtist) {
  const auto terms = queryTerms("party");
  card adult = torrent("XXX Party", 0);
  // The title matches in full, but an adult title in a search that did not ask for one loses 900,
  // which leaves -200.
  EXPECT_EQ(relevance(terms, adult), 700 - 900);
  EXPECT_EQ(relevance(queryTerms("xxx party"), adult), 700);

  card art = torrent("Party", 0);
  art.art.found = true;
  // Chosen to show truncation on both paths: 7.9 gives 7 with terms, and five times 7.9 is 39.5
  // and gives 39 without.
  art.art.rating = 7.9;
  EXPECT_EQ(relevance(terms, art), 700 + 80 + 7);
  art.art.poster = "p.jpg";
  EXPECT_EQ(relevance(terms, art), 700 + 100 + 7);
  // Without terms the artwork decides.
  EXPECT_EQ(relevance({}, art), 1200 + 39);
  art.year = 2001;
  EXPECT_EQ(relevance({}, art), 1200 + 100 + 39);
  art.art.poster.clear();
  EXPECT_EQ(relevance({}, art), 1000 + 100 + 39);
  art.art.found = false;
  // The year is still set, but its 100 points belong to the artwork part, so without artwork the
  // card scores 0.
  EXPECT_EQ(relevance({}, art), 0);

  struct Tier {
    int64_t popular, bonus;
  };
  // Each tier is entered exactly at its threshold, and 999 shows the last value before the first
  // step.
  for (const Tier t : {Tier{0, 900}, Tier{999, 900}, Tier{1000, 940}, Tier{10000, 980}, Tier{100000, 1020}}) {
    card c = instantCard("Party", t.popular);
    c.seeders = 900;                 // ignored for instant cards
    c.sources = {src(0), src(0)};  // no source bonus either
    EXPECT_EQ(relevance(terms, c), 700 + t.bonus) << t.popular;
  }

  card song = instantCard("Dark Star", 0);
  song.music = musicFacts{.artist = "Grateful Dead"};
  const auto songTerms = queryTerms("grateful dead dark star");
  // Title and artist together match all four terms for the full 700. With the artist cleared only
  // "dark" and "star" match, which halves it.
  EXPECT_EQ(relevance(songTerms, song), 700 + 900);
  song.music->artist.clear();
  EXPECT_EQ(relevance(songTerms, song), 350 + 900);
}

TEST(ExactFirst, TitleOnlyQuery) {
  card kart = torrent("Mario Kart", 0);
  kart.platform = "Super Nintendo";
  EXPECT_EQ(titleOnlyQuery("mario kart super nintendo", kart), "mario kart");

  card regional = torrent("Tetris", 0);
  // The region comes from the source's own field here, not from the card's platform or system.
  regional.sources[0].source = "USA";
  EXPECT_EQ(titleOnlyQuery("usa tetris", regional), "tetris");
  EXPECT_EQ(titleOnlyQuery("japan tetris", regional), "japan tetris");  // the card says nothing of Japan
  regional.system = "gb";
  // The region is found inside the longer platform name, even in brackets and capitals. The full
  // platform name is not in the query, so only "europe" is removed.
  regional.platform = "Game Boy (Europe)";
  EXPECT_EQ(titleOnlyQuery("europe tetris", regional), "tetris");
}

TEST(ExactFirst, Reordering) {
  // A one-word query without a year is left alone.
  std::vector<card> cards = {torrent("Halo Wars", 0), torrent("Halo", 0)};
  exactFirst("halo", cards);
  EXPECT_EQ(titles(cards), (std::vector<std::string>{"Halo Wars", "Halo"}));

  card halo2001 = torrent("Halo", 0, "2001");
  halo2001.year = 2001;
  card halo0 = torrent("Halo", 0, "0");
  card halo2004 = torrent("Halo", 0, "2004");
  halo2004.year = 2004;
  // The four cards cover a wrong title, a wrong year, an unknown year and a full match.
  cards = {torrent("Halo Wars", 0, "wars"), halo2001, halo0, halo2004};
  exactFirst("halo 2004", cards);
  std::vector<std::string> keys;
  for (const auto& c : cards) keys.push_back(c.key);
  // The unknown year counts as a match, so "0" and "2004" lead in input order, and the other two
  // follow in theirs.
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "2004", "wars", "2001"}));
  EXPECT_FALSE(cardMatchesTitle("halo 2004", halo2001));
  EXPECT_TRUE(cardMatchesTitle("halo 2004", halo0));

  // Two significant words reorder too, keeping the order within both parts.
  card kart = torrent("Mario Kart", 0, "kart");
  kart.platform = "Super Nintendo";
  cards = {torrent("Mario Party", 0, "party"), torrent("Dr. Mario", 0, "dr"), kart};
  // Matches only because the platform words are removed first: the query becomes "mario kart" for
  // the card on that platform, while the other cards keep the longer text.
  exactFirst("mario kart super nintendo", cards);
  EXPECT_EQ(cards[0].key, "kart");
  EXPECT_EQ(cards[1].key, "party");
  EXPECT_EQ(cards[2].key, "dr");
}

TEST(SortCards, ExactMatchesLeadAfterSort) {
  card exact = torrent("Halo", 3, "exact");
  exact.year = 2004;
  // By seeders the other card would win, 600 to 3. It holds the query's words but is not the exact
  // title, so the last step of sortCards puts "Halo" of 2004 first.
  std::vector<card> cards = {torrent("Halo 2004 Making Of", 600, "other"), exact};
  noFilters("seeders", "halo 2004").sortCards(cards);
  EXPECT_EQ(cards[0].key, "exact");
}

TEST(Facets, Empty) {
  const facets f = buildFacets({}, kRules);
  // Qualities, codecs, indexers and groups are written even when empty. Providers, languages,
  // systems and the external count are left out.
  EXPECT_EQ(tq::json::toJson(f).value(),
            R"({"qualities":[],"codecs":[],"indexers":[],"groups":[],"adultCount":0,"instantCount":0,)"
            R"("swarmCount":0,"maxSeeders":0,"maxSizeMB":0})");
}

TEST(Facets, Counts) {
  card a = torrent("A", 0);
  // One byte under 3 MiB must count as 2 in the largest size, and the source with 40 seeders sets
  // the other maximum. Quality order is tested with values that are not in order here.
  a.sources = {src(12, 3 * 1048576 - 1, "720p"), src(40, 10, "360p"), src(3, 0, "2160p")};
  a.sources[0].codec = "x264";
  a.sources[1].codec = "x264";
  a.sources[2].codec = "x265";
  a.sources[2].indexer = "Two";
  a.adult = true;
  a.groups = {"movies", "adult"};
  card b = torrent("B", 0);
  // Negative numbers must not affect the maxima.
  b.sources = {src(-9, -100, "1080p"), src(0, 0, "240p")};
  card c = externalCard("C", 0);
  c.system = "snes";
  c.groups = {"games"};
  card d = instantCard("D", 1);
  d.system = "snes";
  card e = instantCard("E", 1);
  // An ID that matches no known system still gets an entry, but no label.
  e.system = "mystery";
  card m1 = instantCard("M1", 1);
  // Spaces and capitals must be read as the code "en", while "Klingon" below has no code and is
  // counted under its lower-cased name.
  m1.music = musicFacts{.language = "  English "};
  m1.groups = {"music"};
  card m2 = instantCard("M2", 1);
  m2.music = musicFacts{.language = ""};
  m2.groups = {"music"};
  card m3 = instantCard("M3", 1);
  m3.music = musicFacts{.language = "Klingon"};
  m3.groups = {"music"};
  const facets f = buildFacets({a, b, c, d, e, m1, m2, m3}, kRules);

  std::vector<std::string> qualities;
  for (const auto& q : f.qualities) qualities.push_back(q.value);
  ASSERT_EQ(qualities.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(qualities.begin(), qualities.begin() + 3),
            (std::vector<std::string>{"2160p", "1080p", "720p"}));
  // The unranked resolutions come last, in either order.
  EXPECT_TRUE((qualities[3] == "360p" && qualities[4] == "240p") || (qualities[3] == "240p" && qualities[4] == "360p"));

  ASSERT_EQ(f.codecs.size(), 2u);
  EXPECT_EQ(f.codecs[0].value, "x264");
  EXPECT_EQ(f.codecs[0].count, 2);
  ASSERT_EQ(f.indexers.size(), 2u);
  EXPECT_EQ(f.indexers[0].value, "Idx");
  EXPECT_EQ(f.indexers[0].count, 10);  // every source but one
  EXPECT_EQ(f.indexers[1].count, 1);

  ASSERT_EQ(f.providers.size(), 2u);
  EXPECT_EQ(f.providers[0].value, "Internet Archive");
  // Providers count cards, not sources: "D", "E" and the three music cards. Cards "A" and "B" have
  // no origin and are not counted.
  EXPECT_EQ(f.providers[0].count, 5);
  EXPECT_EQ(f.providers[1].value, "Vimm's Lair");

  ASSERT_EQ(f.groups.size(), 4u);
  EXPECT_EQ(f.groups[0].value, "games");
  EXPECT_EQ(f.groups[0].count, 3);  // c, d, e
  // Games and music tie at 3, and the tie is settled alphabetically because the counts come from
  // an ordered map.
  EXPECT_EQ(f.groups[1].count, 3);  // music
  EXPECT_EQ(f.groups[2].count, 2);  // movies: a, b

  ASSERT_EQ(f.languages.size(), 3u);
  std::map<std::string, int64_t> langs;
  // Each language occurs once, so the counts are compared through a map and the order of ties does
  // not matter.
  for (const auto& l : f.languages) langs[l.value] = l.count;
  EXPECT_EQ(langs, (std::map<std::string, int64_t>{{"en", 1}, {"unstated", 1}, {"klingon", 1}}));

  ASSERT_EQ(f.systems.size(), 2u);
  EXPECT_EQ(f.systems[0].value, "snes");
  EXPECT_EQ(f.systems[0].count, 2);
  EXPECT_EQ(f.systems[0].label, "Super Nintendo");
  EXPECT_EQ(f.systems[1].value, "mystery");
  EXPECT_EQ(f.systems[1].label, "");

  EXPECT_EQ(f.adultCount, 1);
  EXPECT_EQ(f.instantCount, 6);  // c (external) and five instant cards
  // Cards "A" and "B"; with the six instant ones this makes up all eight.
  EXPECT_EQ(f.swarmCount, 2);
  EXPECT_EQ(f.externalCount, 1);
  EXPECT_EQ(f.maxSeeders, 40);
  EXPECT_EQ(f.maxSizeMB, 2);
}

TEST(Facets, MaximaNeverNegative) {
  card b = torrent("B", 0);
  b.sources = {src(-9, -5 * 1048576)};
  const facets f = buildFacets({b}, kRules);
  // The maxima start at 0, so a list with only negative values reports 0.
  EXPECT_EQ(f.maxSeeders, 0);
  EXPECT_EQ(f.maxSizeMB, 0);
}

TEST(Facets, Json) {
  facets f;
  f.qualities = {{"1080p", 2, ""}};
  f.systems = {{"snes", 1, "Super Nintendo"}};
  f.providers = {{"Vimm's Lair", 1, ""}};
  f.externalCount = 1;
  f.instantCount = 1;
  f.maxSizeMB = 700;
  // Languages are absent because the list is empty, and a label appears only on the system entry.
  // The order of the keys is part of the expected text.
  EXPECT_EQ(tq::json::toJson(f).value(),
            R"({"qualities":[{"value":"1080p","count":2}],"codecs":[],"indexers":[],)"
            R"("providers":[{"value":"Vimm's Lair","count":1}],"groups":[],)"
            R"("systems":[{"value":"snes","count":1,"label":"Super Nintendo"}],"adultCount":0,"instantCount":1,)"
            R"("swarmCount":0,"externalCount":1,"maxSeeders":0,"maxSizeMB":700})");
}

TEST(Facets, LanguageFacetValue) {
  EXPECT_EQ(languageFacet("   ", kRules), "unstated");
  EXPECT_EQ(languageFacet(" French ", kRules), "fr");
  EXPECT_EQ(languageFacet(" Klingon ", kRules), "klingon");
  // Without a normalise rule the stated language is only trimmed and lower-cased, so it stays a
  // word instead of becoming a code.
  EXPECT_EQ(languageFacet("English", languageRules{}), "english");
}

TEST(ContainsFold, Table) {
  EXPECT_TRUE(containsFold({}, "Anything"));
  EXPECT_TRUE(containsFold({"x264"}, "X264"));
  EXPECT_FALSE(containsFold({"x264"}, "x265"));
  // An empty value is not a wildcard; only an empty list is.
  EXPECT_FALSE(containsFold({"x264"}, ""));
}

}  // namespace
}  // namespace tq::search
