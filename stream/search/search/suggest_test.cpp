/*
 * Tests ranking, shelf filtering and JSON output as plain calls, then the whole endpoint against a
 * fake archive on loopback. The fixture owns the cache, the archive client and the task pool and
 * passes them to each request, so what one request leaves in the cache is there for the next
 * request of the same test.
 */
#include "search/search/suggest.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/json/writer.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/recorder.h"
#include "search/model/result_cache.h"
#include "search/archive/archive.h"

namespace tq::search {
namespace {

using testing::FakeServer;

suggestion sug(std::string title, std::string source, bool instant = false, std::string poster = "") {
  suggestion s;
  s.title = std::move(title);
  s.source = std::move(source);
  s.instant = instant;
  s.poster = std::move(poster);
  return s;
}

// Title and source together show which of several equal titles was kept.
std::vector<std::string> titlesOf(const std::vector<suggestion>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.title + "/" + s.source);
  return out;
}

TEST(RankSuggestions, ScoresDeduplicatesAndKeepsFirstAppearanceOnTies) {
  struct Case {
    const char* name;
    std::vector<suggestion> in;
    std::vector<std::string> terms;
    std::vector<std::string> want;
  };
  // In the first case the card's 560 beats the shelf item's 540; in the second, playable and
  // poster lift the shelf item to 560 too, and the earlier entry stays. In the third, "star wars"
  // scores 20 + 500 - 1 = 519 against 60 - 3 = 57 for the title that merely contains the words. In
  // the fourth, 80 bytes cost 10 points and 7 bytes cost none, 550 against 560. The last shows
  // that the answer keeps the title as it was given, blanks included.
  const std::vector<Case> cases = {
      {"a card replaces the shelf item with equal extras",
       {sug("Halo", "catalogue"), sug("Halo", "results")},
       {"halo"},
       {"Halo/results"}},
      {"a shelf item with poster and play ties with a bare card and stays",
       {sug("Halo", "catalogue", true, "p.jpg"), sug("Halo", "results")},
       {"halo"},
       {"Halo/catalogue"}},
      {"beginning with the typed text wins 500",
       {sug("The Star Wars Holiday Special", "results"), sug("Star Wars", "archive")},
       {"star", "wa"},
       {"Star Wars/archive", "The Star Wars Holiday Special/results"}},
      {"long titles lose a point per eight bytes",
       {sug(std::string(80, 'x'), "results"), sug("xxxxxxx", "results")},
       {"x"},
       {"xxxxxxx/results", std::string(80, 'x') + "/results"}},
      {"case and surrounding blanks collapse; blank titles are dropped",
       {sug("  HALO ", "archive"), sug("halo", "archive"), sug("   ", "results")},
       {"halo"},
       {"  HALO /archive"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(titlesOf(rankSuggestions(c.in, c.terms, 10)), c.want) << c.name;
  }
}

TEST(RankSuggestions, KeepsTheLimit) {
  std::vector<suggestion> in;
  for (int i = 0; i < 30; ++i) in.push_back(sug("t" + std::to_string(i), "results"));
  // All thirty titles differ, so merging cannot bring the number down; only the limit can.
  EXPECT_EQ(rankSuggestions(in, {"t"}, 10).size(), 10u);
}

TEST(CatalogueSuggestions, KindAdultAndTermsFilterTheShelves) {
  discoverRow row;
  auto add = [&](std::string title, std::string mediaType, std::string play = "") {
    discoverItm it;
    it.title = std::move(title);
    it.mediaType = std::move(mediaType);
    it.play = std::move(play);
    it.year = 1999;
    row.items.push_back(it);
  };
  add("Halo Movie", "movie");
  add("Halo Game", "game", "/play/x");
  add("Halo Thing", "");
  add("Halo XXX Porn", "game");
  add("Other", "game");
  // The movie fails on kind, the adult title on the adult flag and "Other" on the term. "Halo
  // Thing" has no media type and therefore passes the kind filter.
  auto got = catalogueSuggestions({row}, {"halo"}, "game", false);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].title, "Halo Game");
  EXPECT_TRUE(got[0].instant);
  EXPECT_EQ(got[0].kind, "game");
  EXPECT_EQ(got[0].source, "catalogue");
  EXPECT_EQ(got[1].title, "Halo Thing");
  // With adult titles allowed, the one held back above joins the other two.
  EXPECT_EQ(catalogueSuggestions({row}, {"halo"}, "game", true).size(), 3u);
}

TEST(Suggestion, JsonLeavesOutEmptyMembers) {
  suggestion s = sug("Halo", "archive");
  // The whole text is compared, so the order of the members is checked along with their absence.
  EXPECT_EQ(json::toJson(s).value(), R"({"title":"Halo","source":"archive"})");
  s.year = 2001;
  s.kind = "game";
  s.poster = "p";
  s.platform = "Xbox";
  s.instant = true;
  EXPECT_EQ(json::toJson(s).value(),
            R"({"title":"Halo","year":2001,"kind":"game","poster":"p","platform":"Xbox","instant":true,"source":"archive"})");
}

// A fake archive holding one game, shelves and recent cards.
struct SuggestFixture : ::testing::Test {
  FakeServer archiveSrv;
  std::vector<discoverRow> rows;
  std::unique_ptr<ResultCache> cache = std::make_unique<ResultCache>(std::chrono::minutes(45));
  std::unique_ptr<ArchiveClient> archive;
  // Declared after the cache and the archive client, so it is destroyed before them; the tasks it
  // runs hold plain pointers to both.
  TaskPool tasks{"suggest test", 4, 16};

  SuggestFixture() {
    archiveSrv.reply("/advancedsearch.php", 200,
                     R"({"response":{"numFound":1,"start":0,"docs":[{"identifier":"halo-arc","title":"Halo Arcade",)"
                     R"("emulator":"dos","downloads":5}]}})");
    archive = std::make_unique<ArchiveClient>(archiveSettings{archiveSrv.url() + "/", "https://vesk.example"});
  }

  void shelves(int n) {
    discoverRow row;
    for (int i = 0; i < n; ++i) {
      discoverItm it;
      it.title = "Halo " + std::to_string(i);
      it.mediaType = "movie";
      row.items.push_back(it);
    }
    rows = {row};
  }

  std::string ask(const std::string& query) {
    testing::ResponseRecorder rec;
    auto req = testing::makeRequest("GET", "/api/suggest?" + query);
    handleSuggest(suggestDeps{.shelves = [this] { return rows; }, .cache = cache.get(), .archive = archive.get(),
                              .tasks = &tasks},
                  rec,
                  req);
    EXPECT_EQ(rec.status(), 200);
    return rec.body();
  }
};

TEST_F(SuggestFixture, ShortTextTouchesNoSource) {
  // The plus signs decode to blanks and are trimmed, which leaves one byte, below the minimum of
  // two.
  EXPECT_EQ(ask("q=+a+"), "{\"q\":\"a\",\"suggestions\":[]}\n");
  EXPECT_EQ(archiveSrv.requestCount("/advancedsearch.php"), 0u);
  // Runs after the count above because this text is long enough to reach the archive. The closing
  // quote right after 128 letters proves the cut.
  const std::string echoed = ask("q=" + std::string(200, 'x'));
  EXPECT_NE(echoed.find("\"q\":\"" + std::string(128, 'x') + "\""), std::string::npos);
}

TEST_F(SuggestFixture, FewLocalEntriesWaitForTheArchive) {
  // One shelf item and one card make two local entries, fewer than four, so the request waits for
  // the live search.
  shelves(1);
  card c;
  c.key = "k1";
  c.title = "Halo Recent";
  c.kind = "video";
  cache->putCached(searchKey("", "halo"), {c});
  const std::string body = ask("q=halo");
  EXPECT_NE(body.find(R"("title":"Halo 0","kind":"video","source":"catalogue")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("title":"Halo Recent","kind":"video","source":"results")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("source":"archive")"), std::string::npos) << body;
}

TEST_F(SuggestFixture, EnoughLocalEntriesDoNotWaitButFillTheCache) {
  // Five entries are enough, so the first answer returns without the archive even though its
  // search has been started.
  shelves(5);
  const std::string first = ask("q=halo");
  EXPECT_EQ(first.find(R"("source":"archive")"), std::string::npos) << first;
  // The background search lands in the cache for the next keystroke.
  for (int i = 0; i < 200 && !cache->getCached(archiveSuggestKey("halo", "")); ++i) {
    // Polls for up to 200 times 20 ms, about four seconds, since the first request gives no signal
    // when its search ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still no waiting with five local entries, so the archive title can only come from the cache.
  const std::string later = ask("q=halo");
  EXPECT_NE(later.find(R"("title":"Halo Arcade")"), std::string::npos) << later;
}

TEST_F(SuggestFixture, AFailingArchiveLeavesTheLocalEntries) {
  // Replaces the good answer set up by the fixture. The archive then adds nothing, and the request
  // must still answer 200 with the shelf item.
  archiveSrv.reply("/advancedsearch.php", 500, "{}");
  shelves(1);
  const std::string body = ask("q=halo");
  EXPECT_NE(body.find(R"("title":"Halo 0")"), std::string::npos) << body;
  EXPECT_EQ(body.find(R"("source":"archive")"), std::string::npos) << body;
}

}  // namespace
}  // namespace tq::search
