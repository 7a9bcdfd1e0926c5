/*
 * Drives the shelves against a fake archive server on a real HTTP address. The fake finds its
 * documents by query text, so a test registers documents under the same string its row carries,
 * and a query it was not told about answers with no documents. The first tests check the fixed
 * table and the play addresses without any server; the next ones follow single fetches through
 * request, filtering, cutting and failure. The last group runs whole discoveries, where the fake
 * can hold requests open so that the gate, cancellation and shelf order can be observed.
 */
#include "search/discover/archive_shelves.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/testing/eventually.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/thread_starts.h"
#include "platform/url/query.h"
#include "search/discover/fake_archive_search.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;
using testfakes::FakeArchive;
using testfakes::fakeDoc;

// The title reads query before the next field moves from it; this is sound because a braced list
// is evaluated from left to right.
archiveRow testRow(std::string key, std::string query, std::string media = "game") {
  return {std::move(key), "Title of " + query, std::move(query), "downloads desc", std::move(media)};
}

// Identifiers are unique within a prefix, but titles depend on the number alone, so lists with
// different prefixes share titles.
std::vector<fakeDoc> numbered(int n, const std::string& prefix = "item") {
  std::vector<fakeDoc> docs;
  for (int i = 0; i < n; ++i) docs.push_back({prefix + std::to_string(i), "Title " + std::to_string(i)});
  return docs;
}

// The index checks lean on the order confirmed by the key list, so inserting a shelf means
// shifting them too.
TEST(ArchiveRows, TableInDisplayOrderWithMusicLast) {
  std::vector<std::string> keys;
  for (const auto& r : archiveRows()) {
    keys.push_back(r.key);
    EXPECT_EQ(r.sort, "downloads desc") << r.key;
  }
  const std::vector<std::string> want = {"ia-games",  "ia-arcade",   "ia-dos",        "ia-flash",      "ia-films",
                                         "ia-tv",     "ia-cartoons", "ia-books",      "ia-comics",     "ia-audiobooks",
                                         "ia-music-live", "ia-music-early", "ia-music-netlabels"};
  EXPECT_EQ(keys, want);
  const auto& rows = archiveRows();
  // Spelled out in full, so a changed value of the books collection constant is noticed; the
  // comics query below follows its constant instead.
  EXPECT_EQ(rows[7].query, "collection:(gutenberg) AND mediatype:(texts)");
  EXPECT_EQ(rows[8].query, "collection:(" + std::string(comicsPublisherCollection) +
                               " OR four-favorites-comics OR comic-ace-dotty OR historietas-collection) AND "
                               "mediatype:(texts)");
  // Starts at 9 to take in the audiobooks as well as the three music shelves.
  for (size_t i = 9; i < rows.size(); ++i) EXPECT_EQ(rows[i].mediaType, "audio") << rows[i].key;
  EXPECT_EQ(rows[0].mediaType, "game");
  EXPECT_EQ(rows[4].mediaType, "video");
  EXPECT_EQ(rows[7].mediaType, "text");
}

TEST(PlayTarget, EmulatorCoreOrMusicFragment) {
  // Covers a game whose emulator has a core, one whose emulator has none and one with no emulator;
  // the last two keep the plain page.
  struct Case {
    std::string media, emulator, want;
  } cases[] = {
      {"game", "nes", "https://ia.test/details/x#ejs"},
      {"game", "ruffle-swf", "https://ia.test/details/x"},
      {"game", "", "https://ia.test/details/x"},
      {"audio", "", "https://ia.test/details/x#music"},
      {"music", "", "https://ia.test/details/x#music"},
      {"video", "nes", "https://ia.test/details/x"},  // only games take the core
      {"text", "", "https://ia.test/details/x"},
  };
  for (const auto& c : cases) {
    archiveDoc doc;
    doc.identifier = "x";
    doc.emulator.value = c.emulator;
    EXPECT_EQ(playTargetFor("https://ia.test/", c.media, doc), c.want) << c.media << " " << c.emulator;
  }
}

// Limit 24 plus the slack of 12 gives rows=36. The raw query string is compared, which pins the
// parameter order and the escaping as well as the values. Pages 0 and -3 must both be sent as 1.
TEST(FetchArchivePage, AsksForLimitPlusSlackWithSortedQuery) {
  FakeArchive ia;
  archiveShelves shelves(ia.settings());
  struct Case {
    int page;
    std::string wantPage;
  } cases[] = {{0, "1"}, {-3, "1"}, {1, "1"}, {4, "4"}};
  for (const auto& c : cases) {
    // Forgets the previous case's request, so that exactly one is expected and reqs[0] belongs to
    // this case.
    ia.srv.clearRequests();
    ASSERT_TRUE(shelves.fetchArchivePage(Context::background(), 24, c.page, testRow("k", "q:1")).has_value());
    auto reqs = ia.srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].rawQuery,
              "fl%5B%5D=identifier&fl%5B%5D=title&fl%5B%5D=downloads&fl%5B%5D=year&fl%5B%5D=emulator&fl%5B%5D="
              "collection&output=json&page=" +
                  c.wantPage + "&q=q%3A1&rows=36&sort%5B%5D=downloads+desc");
    EXPECT_EQ(reqs[0].header.get("User-Agent"), "browse-test/1.0");
  }
}

// Six documents go in and two entries come out: the second mario is a repeat, one has no
// identifier, and the last two are removed as adult items, one with a telling collection and one
// with a telling identifier. The limit of 10 is never reached, so only the filtering is at work.
TEST(FetchArchivePage, EntriesFromDocuments) {
  FakeArchive ia;
  archiveShelves shelves(ia.settings());
  ia.setDocs("games", {
                          {"mario", "  Super Mario Bros.  ", "nes", 1985},
                          {"mario", "Again", "nes"},  // a repeat on the page
                          {"", "no identifier"},
                          {"untitled", "   ", "ruffle-swf"},
                          {"hot", "Nice", "", 0, {"EroticaBooks "}},
                          {"xxx-pack", "Pack"},
                      });
  auto row = shelves.fetchArchivePage(Context::background(), 10, 1, testRow("ia-test", "games"));
  ASSERT_TRUE(row.has_value()) << row.error().text();
  EXPECT_EQ(row->key, "ia-test");
  EXPECT_EQ(row->title, "Title of games");
  ASSERT_EQ(row->items.size(), 2u);
  const std::string base = ia.srv.url() + "/";
  EXPECT_EQ(row->items[0].title, "Super Mario Bros.");
  EXPECT_EQ(row->items[0].year, 1985);
  EXPECT_EQ(row->items[0].poster, base + "services/img/mario");
  EXPECT_EQ(row->items[0].play, base + "details/mario#ejs");
  EXPECT_EQ(row->items[0].mediaType, "game");
  EXPECT_TRUE(row->items[0].state.empty());
  EXPECT_TRUE(row->items[0].source.empty());
  // The blank title is trimmed to nothing and replaced by the identifier.
  EXPECT_EQ(row->items[1].title, "untitled");
  EXPECT_EQ(row->items[1].play, base + "details/untitled");
}

// For "many", limit 24 asks for 36 of the 40 documents and limit 5 asks for 17, and both are cut
// to the limit. Three documents, or none, still make a successful row.
TEST(FetchArchivePage, LimitCutsAndShortPagesAreNoError) {
  FakeArchive ia;
  archiveShelves shelves(ia.settings());
  ia.setDocs("many", numbered(40));
  ia.setDocs("few", numbered(3));
  struct Case {
    std::string q;
    int limit;
    size_t want;
  } cases[] = {{"many", 24, 24}, {"many", 5, 5}, {"few", 24, 3}, {"none", 24, 0}};
  for (const auto& c : cases) {
    auto row = shelves.fetchArchivePage(Context::background(), c.limit, 1, testRow("k", c.q));
    ASSERT_TRUE(row.has_value()) << c.q;
    EXPECT_EQ(row->items.size(), c.want) << c.q << " " << c.limit;
  }
}

// Takes the three places a fetch can fail in turn: the status, the decoding and the connection.
TEST(FetchArchivePage, FailuresNameTheRow) {
  FakeArchive ia;
  archiveShelves shelves(ia.settings());
  ia.setStatus("bad", 503);
  auto st = shelves.fetchArchivePage(Context::background(), 5, 1, testRow("ia-x", "bad"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "ia-x: status 503");

  ia.srv.reply("/advancedsearch.php", 200, "{not json");
  auto garbled = shelves.fetchArchivePage(Context::background(), 5, 1, testRow("ia-y", "q"));
  ASSERT_FALSE(garbled.has_value());
  // Only the prefix is compared, because the rest of the text comes from the decoder, or in the
  // last case from the HTTP client.
  EXPECT_EQ(garbled.error().text().rfind("ia-y: ", 0), 0u) << garbled.error().text();

  archiveShelves::settings gone = ia.settings();
  {
    // The server exists only long enough to lend its address; once the block ends nothing answers
    // there. Changing searchAPI is enough, as the request uses no other address.
    testing::FakeServer closed;
    gone.searchAPI = closed.url() + "/advancedsearch.php";
  }
  archiveShelves unreachable(gone);
  auto down = unreachable.fetchArchivePage(Context::background(), 5, 1, testRow("ia-z", "q"));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().text().rfind("ia-z: ", 0), 0u) << down.error().text();
}

// Pages 1 to 9 bring ten documents each and page 10 the last five. A failed insert would reveal an
// overlap between pages, and a final count below 95 a gap. numFound must stay 95 on every page,
// since it counts the query's matches and not the page's.
TEST(FetchArchiveWindow, ConsecutivePagesCoverEveryDocumentOnce) {
  FakeArchive ia;
  archiveShelves shelves(ia.settings());
  ia.setDocs("col", numbered(95));
  std::set<std::string> seen;
  for (int page = 1; page <= 10; ++page) {
    auto w = shelves.fetchArchiveWindow(Context::background(), 10, page, testRow("k", "col"));
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->numFound, 95);
    for (const auto& it : w->row.items) EXPECT_TRUE(seen.insert(it.title).second) << it.title;
  }
  EXPECT_EQ(seen.size(), 95u);
}

// Of seven shelves, q2 answers with status 500 and q5 has no documents, which leaves five in table
// order. Each has 30 documents, enough to fill the 24 asked for.
TEST(ArchiveDiscover, AtMostThreeAtOnceFailuresAndEmptyShelvesLeftOut) {
  FakeArchive ia;
  archiveShelves shelves(ia.settings());
  std::vector<archiveRow> rows;
  for (int i = 0; i < 7; ++i) {
    const std::string q = "q" + std::to_string(i);
    rows.push_back(testRow("row" + std::to_string(i), q));
    ia.setDocs(q, numbered(30, q + "-"));
  }
  ia.setStatus("q2", 500);
  ia.setDocs("q5", {});
  ia.holdUntil(archiveShelves::kDiscoverGate, static_cast<int>(rows.size()));

  auto got = shelves.archiveDiscover(Context::background(), 24, rows);
  std::vector<std::string> keys;
  for (const auto& r : got) {
    keys.push_back(r.key);
    EXPECT_EQ(r.items.size(), 24u) << r.key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"row0", "row1", "row3", "row4", "row6"}));
  // Equality checks both directions: more would mean the gate leaks, fewer that the fetches did
  // not really run side by side.
  EXPECT_EQ(ia.maxInFlight(), archiveShelves::kDiscoverGate);
}

// Six shelves compete for three places. The blocked fake keeps the three holders waiting for an
// answer while the others queue at the gate, and ending the context must get all six to finish
// without a row.
TEST(ArchiveDiscover, ShelvesStillWaitingWhenTheContextEndsAreMissing) {
  FakeArchive ia;
  archiveShelves shelves(ia.settings());
  std::vector<archiveRow> rows;
  for (int i = 0; i < 6; ++i) {
    rows.push_back(testRow("row" + std::to_string(i), "q"));
  }
  ia.setDocs("q", numbered(5));
  ia.block();
  // The context ends once every place is taken, however long that took.
  auto ctx = Context::withCancel(Context::background());
  // Starts with one row in it, so the emptiness check below can pass only if the call really
  // returned and assigned its result.
  std::vector<discoverRow> got{discoverRow{}};
  // archiveDiscover blocks its caller, so it runs on its own thread while this one ends the
  // context.
  std::thread run([&] { got = shelves.archiveDiscover(ctx, 24, rows); });
  const bool full = tq::testing::eventually([&] { return ia.calls() == archiveShelves::kDiscoverGate; });
  ctx->expire();
  // Joined while the fake is still blocked, which shows that the context, and not a late answer,
  // let the call return. It also has to come before the first ASSERT, since leaving the test with
  // a joinable thread would terminate the program.
  run.join();
  ia.release();
  ASSERT_TRUE(full) << ia.calls() << " shelves asked";
  EXPECT_TRUE(got.empty());
  // Only the three holding a place ever asked the archive.
  EXPECT_EQ(ia.calls(), archiveShelves::kDiscoverGate);
}

// Four shelves, of which two get their thread and two are refused. The call must still return,
// which depends on the latch being counted down for the refused ones as well.
TEST(ArchiveDiscover, AShelfWhoseThreadCannotStartIsMissingAndLogged) {
  FakeArchive ia;
  archiveShelves shelves(ia.settings());
  std::vector<archiveRow> rows;
  for (int i = 0; i < 4; ++i) {
    const std::string q = "q" + std::to_string(i);
    rows.push_back(testRow("row" + std::to_string(i), q));
    ia.setDocs(q, numbered(3, q + "-"));
  }
  tq::testing::LogCapture logs;
  std::vector<discoverRow> got;
  {
    // The refusal is confined to this block, and the fake server is set up before it begins.
    tq::testing::RefuseThreadStarts refuse(2);
    got = shelves.archiveDiscover(Context::background(), 24, rows);
    EXPECT_EQ(refuse.refused(), 2u);
  }
  std::vector<std::string> keys;
  for (const auto& r : got) keys.push_back(r.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"row0", "row1"}));
  size_t logged = 0;
  for (const auto& l : logs.lines()) {
    // Adds 1 for each log line that names row2 or row3, so a missing or repeated message changes
    // the total.
    logged += l.find("discover row2: ") != std::string::npos || l.find("discover row3: ") != std::string::npos;
  }
  EXPECT_EQ(logged, 2u);
}

// Documents are registered under each shelf's exact query, so a query altered on its way to the
// server would find none, and its shelf would be missing from the result.
TEST(ArchiveDiscover, DefaultTableFetchesEveryShelf) {
  FakeArchive ia;
  archiveShelves shelves(ia.settings());
  for (const auto& r : archiveRows()) ia.setDocs(r.query, numbered(2, r.key));
  auto got = shelves.archiveDiscover(Context::background(), 24);
  // Stops the test on a mismatch, because the lines after it index both lists by the same
  // position.
  ASSERT_EQ(got.size(), archiveRows().size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].key, archiveRows()[i].key);
  // The audiobook shelf opens in the music player.
  EXPECT_EQ(got[9].items[0].play.substr(got[9].items[0].play.size() - 6), "#music");
}

}  // namespace
}  // namespace tq::search
