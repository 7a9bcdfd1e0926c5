/*
 * Checks the card model through its public functions: the exact JSON text, the score table, the
 * order after ranking and the lower bounds of the byte count. The JSON tests compare whole
 * strings, so a member that is added, dropped or moved makes them fail. Small helpers build
 * sources and reduce a card to its JSON or its titles, which keeps the expectations short.
 */
#include "search/model/card.h"

#include <gtest/gtest.h>

namespace tq::search {
namespace {

// `EXPECT_TRUE` records a failure but goes on, so `value_or` supplies an empty text instead of
// reading an optional that holds nothing.
std::string jsonOf(const card& c) {
  auto text = tq::json::toJson(c);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Pins which members survive in a default card: zeros, falses and empty lists written with `field`
// stay, while the optional ones vanish. The artwork shrinks to `found` alone.
TEST(CardJson, EmptyCardKeepsRequiredMembers) {
  EXPECT_EQ(jsonOf(card{}),
            R"({"key":"","title":"","year":0,"isSeries":false,"kind":"","sources":[],"best":0,"seeders":0,)"
            R"("art":{"found":false},"groups":[],"adult":false})");
}

TEST(CardJson, ArchiveGameCard) {
  card c;
  c.key = "ia:doom";
  c.title = "Doom";
  c.year = 1993;
  c.kind = "game";
  source s;
  s.title = "Doom.zip";
  s.indexer = "EmulatorJS";
  s.magnet = "/play?id=doom&core=dos";
  s.webSafe = true;
  s.onSite = true;
  s.action = "play";
  c.sources.push_back(s);
  c.art.poster = "https://example.org/doom.jpg";
  c.art.found = true;
  c.groups = {"games"};
  c.instant = true;
  c.popular = 10;
  c.platform = "DOS";
  c.system = "dos";
  c.origin = "Internet Archive";
  // The last value is an empty `page`, which must be missing from the expected `external` object.
  c.external = externalSite{"Vimm's Lair", "Vimm", "vimm.net <mirror>", ""};
  EXPECT_EQ(jsonOf(c),
            R"({"key":"ia:doom","title":"Doom","year":1993,"isSeries":false,"kind":"game",)"
            R"("sources":[{"title":"Doom.zip","indexer":"EmulatorJS","size":0,"sizeHuman":"","seeders":0,)"
            R"("leechers":0,"magnet":"/play?id=doom\u0026core=dos","quality":"","source":"","codec":"",)"
            R"("audio":"","group":"","webSafe":true,"published":"","onSite":true,"action":"play"}],)"
            R"("best":0,"seeders":0,"art":{"poster":"https://example.org/doom.jpg","found":true},)"
            R"("groups":["games"],"adult":false,"instant":true,"popular":10,"platform":"DOS","system":"dos",)"
            R"("origin":"Internet Archive","external":{"name":"Vimm's Lair","short":"Vimm",)"
            R"("host":"vimm.net \u003cmirror\u003e"}})");
}

TEST(CardJson, EpisodeWithArtworkAndMusic) {
  card c;
  c.key = "show|s1e2";
  c.title = "Show";
  c.isSeries = true;
  c.season = 1;
  c.episode = 2;
  c.kind = "video";
  c.seeders = 7;
  c.adult = true;
  // Aggregate initialisation goes by position, so these values follow the declaration order of
  // `artwork`. Reordering its members would break this line or silently put a text in the wrong
  // one.
  c.art = artwork{42, "p", "b", "o", 7.5, {"Drama", "Crime"}, "2008-01-20", "tv", true};
  // The empty texts hold the places of `venue`, `place`, `language` and `licence`, and none of
  // these may appear in the JSON.
  c.music = musicFacts{"Artist", "concert", "", "", "1977-05-08", "", ""};
  c.external = externalSite{"Site", "S", "host", "https://site/page"};
  EXPECT_EQ(jsonOf(c),
            R"({"key":"show|s1e2","title":"Show","year":0,"isSeries":true,"season":1,"episode":2,"kind":"video",)"
            R"("sources":[],"best":0,"seeders":7,"art":{"tmdbId":42,"poster":"p","backdrop":"b","overview":"o",)"
            R"("rating":7.5,"genres":["Drama","Crime"],"released":"2008-01-20","mediaType":"tv","found":true},)"
            R"("groups":[],"adult":true,"external":{"name":"Site","short":"S","host":"host","page":"https://site/page"},)"
            R"("music":{"artist":"Artist","form":"concert","date":"1977-05-08"}})");
}

// The default indexer is neither of the two in-browser players, so a source built without one
// never receives their 200 points.
source src(std::string title, int64_t seeders, std::string quality, bool webSafe = false, std::string indexer = "ix") {
  source s;
  s.title = std::move(title);
  s.seeders = seeders;
  s.quality = std::move(quality);
  s.webSafe = webSafe;
  s.indexer = std::move(indexer);
  return s;
}

TEST(SourceScore, Table) {
  struct Case {
    source s;
    int want;
  };
  // The seeder rows sit on both sides of each tier limit: 2 and 3, 9 and 10, 49 and 50. The 2160p
  // row is 60 + 18 = 78. The last row shows that the indexer name is compared with its case: only
  // the 3 points for 480p remain.
  const Case cases[] = {
      {src("a", 0, ""), 0},
      {src("a", -3, ""), 0},
      {src("a", 1, ""), 10},
      {src("a", 2, ""), 10},
      {src("a", 3, ""), 25},
      {src("a", 9, ""), 25},
      {src("a", 10, ""), 45},
      {src("a", 49, ""), 45},
      {src("a", 50, ""), 60},
      {src("a", 12, "720p", true), 79},
      {src("a", 60, "2160p"), 78},
      {src("a", 0, "", false, "EmulatorJS"), 200},
      {src("a", 0, "4320p", false, "Ruffle"), 221},
      {src("a", 0, "1080P"), 0},  // quality tokens compare exactly
      {src("a", 0, "1080i"), 12},
      {src("a", 0, "480p", false, "emulatorjs"), 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sourceScore(c.s), c.want) << c.s.title << " " << c.s.seeders << " " << c.s.quality;
  }
}

std::vector<std::string> titlesOf(const card& c) {
  std::vector<std::string> out;
  for (const auto& s : c.sources) out.push_back(s.title);
  return out;
}

TEST(RankSources, BestFirst) {
  card c;
  // Starts away from 0 so that the check after ranking proves `best` was reset.
  c.best = 3;
  c.sources = {
      src("uhd", 60, "2160p"),                     // 78
      src("web", 12, "720p", true),                // 79
      src("emu", 0, "", false, "EmulatorJS"),      // 200
      src("none", 0, ""),                          // 0
  };
  rankSources(c);
  EXPECT_EQ(titlesOf(c), (std::vector<std::string>{"emu", "web", "uhd", "none"}));
  EXPECT_EQ(c.best, 0);
}

TEST(RankSources, EqualScoresBySeeders) {
  card c;
  // 10 to 49 seeders all score 45: the seeders decide.
  c.sources = {src("low", 11, ""), src("high", 40, ""), src("mid", 20, "")};
  rankSources(c);
  EXPECT_EQ(titlesOf(c), (std::vector<std::string>{"high", "mid", "low"}));
}

TEST(RankSources, BestIsZeroForOneOrNoSource) {
  card none;
  none.best = 2;
  // An empty list must pass through the sort untouched and still reset `best`.
  rankSources(none);
  EXPECT_EQ(none.best, 0);
  EXPECT_TRUE(none.sources.empty());

  card one;
  one.best = 1;
  one.sources = {src("only", 5, "1080p")};
  rankSources(one);
  EXPECT_EQ(one.best, 0);
  EXPECT_EQ(titlesOf(one), (std::vector<std::string>{"only"}));
}

TEST(CardBytes, EveryTextAndListCounts) {
  // The baseline for the comparisons below, so each case measures only what its own change adds.
  const size_t bare = cardBytes(card{});
  EXPECT_GE(bare, sizeof(card));
  // Each change adds at least the bytes of the text it brings.
  struct change {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; `text` is static, so
    // they can use it without a capture.
    void (*apply)(card&);
    size_t atLeast;
  };
  static const std::string text(1000, 'x');
  const change changes[] = {
      {"title", [](card& c) { c.title = text; }, 1000},
      {"a source's magnet", [](card& c) { c.sources.emplace_back().magnet = text; }, 1000 + sizeof(source)},
      {"an overview", [](card& c) { c.art.overview = text; }, 1000},
      {"a genre", [](card& c) { c.art.genres.push_back(text); }, 1000 + sizeof(std::string)},
      {"a group", [](card& c) { c.groups.push_back(text); }, 1000 + sizeof(std::string)},
      {"the outside page", [](card& c) { c.external.emplace().page = text; }, 1000},
      {"the venue", [](card& c) { c.music.emplace().venue = text; }, 1000},
  };
  // Each case starts from a fresh card, so changes do not add up. The check is a lower bound
  // because a vector may reserve more slots than it uses. The page and venue cases expect no
  // struct size, as those records already lie inside `card`.
  for (const auto& ch : changes) {
    card c;
    ch.apply(c);
    EXPECT_GE(cardBytes(c), bare + ch.atLeast) << ch.what;
  }
}

}  // namespace
}  // namespace tq::search
