/*
 * Exercises the archive search from its tolerant JSON readers and query builders up to the client
 * and the cached search. Tests that need an archive run a local fake server: a canned reply is set
 * first, then the search is called, and the recorded requests show what was sent. The cache tests
 * count those requests, or hold a claim by hand, to tell a stored answer, a shared fetch and a new
 * fetch apart.
 */
#include "search/archive/archive.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/core/oneshot.h"
#include "platform/json/value.h"
#include "platform/testing/fake_server.h"
#include "platform/url/query.h"
#include "search/archive/body_limit.h"
#include "search/model/match.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

// A text that does not parse fails the test but still yields a default value, so the caller never
// dereferences an empty result. ASSERT_TRUE would not compile here, because it returns without a
// value.
json::Value parsed(std::string_view text) {
  auto v = json::parseWhole(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// ---- tolerant readers -------------------------------------------------------

TEST(FlexString, StringOrFirstOfAListNeverFails) {
  // `before` is what the field holds ahead of decoding, which tells a reset from a field left
  // alone: null turns "old" into "", while [] keeps it. A list counts only as a whole, so ["Doom",
  // 2] gives "" although its first element is a string.
  struct Case {
    std::string json;
    std::string before;
    std::string want;
  } cases[] = {
      {R"("Doom")", "", "Doom"},
      {R"(null)", "old", ""},
      {R"(["Doom", "Doom II"])", "", "Doom"},
      {R"([])", "old", "old"},  // an empty list leaves the field alone
      {R"(1977)", "old", ""},
      {R"({"a":"b"})", "old", ""},
      {R"(["Doom", 2])", "old", ""},
      {R"(true)", "old", ""},
  };
  for (const auto& c : cases) {
    flexString f{c.before};
    // Decoding has to succeed even for the wrong JSON type; a mismatch shows only in the value.
    // Were it an error, one odd title would fail the whole search answer.
    EXPECT_TRUE(json::decodeWhole(c.json, f, json::kUnlimited).has_value()) << c.json;
    EXPECT_EQ(f.str(), c.want) << c.json;
  }
}

TEST(FlexStrings, ListOrOneStringNeverFails) {
  struct Case {
    std::string json;
    std::vector<std::string> want;
  } cases[] = {
      {R"(["a", "b"])", {"a", "b"}},
      {R"("softwarelibrary_msdos")", {"softwarelibrary_msdos"}},
      {R"(null)", {}},
      {R"([])", {}},
      {R"(["a", 1])", {}},
      {R"(42)", {}},
      {R"({"x":1})", {}},
  };
  for (const auto& c : cases) {
    // Starts with a value, so the empty results prove that old content is cleared. Unlike
    // flexString, an empty list clears the field too.
    flexStrings f{{"old"}};
    EXPECT_TRUE(json::decodeWhole(c.json, f, json::kUnlimited).has_value()) << c.json;
    EXPECT_EQ(f.values, c.want) << c.json;
  }
}

TEST(JsonStrings, TrimmedBlanksDropped) {
  // The raw text has to be JSON itself: a bare text that does not parse gives an empty list, as
  // does a list with one element that is not a string.
  struct Case {
    std::string raw;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"null", {}},
      {R"([" a ", "", "  ", "b"])", {"a", "b"}},
      {R"("  one  ")", {"one"}},
      {R"("   ")", {}},
      {R"(["a", 2])", {}},
      {R"(7)", {}},
      {R"({"a":"b"})", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonStrings(std::string_view(c.raw)), c.want) << c.raw;
}

TEST(ArchiveYear, IntegersAndTheStartOfTexts) {
  // A JSON number has to be a whole integer that fits, so 1977.5, 1e3 and the long run of nines
  // give 0. A JSON string gives the integer it starts with after trimming: "19?0" stops at the
  // question mark and gives 19, while "c. 1920" starts with a letter and gives 0.
  struct Case {
    std::string raw;
    int64_t want;
  } cases[] = {
      {"1977", 1977},         {R"("1977-05-08")", 1977}, {R"("1977")", 1977}, {R"("c. 1920")", 0},
      {R"("197")", 0},        {"1977.5", 0},             {R"("19?0")", 19},   {"", 0},
      {"null", 0},            {"1e3", 0},                {R"(" 197x")", 197}, {R"("-12-")", -12},
      {R"(["1977"])", 0},     {"true", 0},               {"-44", -44},        {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archiveYear(std::string_view(c.raw)), c.want) << c.raw;
    // The empty text is no JSON value, so it goes to the raw-text overload only; parsed() would
    // fail the test on it.
    if (!c.raw.empty()) {
      EXPECT_EQ(archiveYear(parsed(c.raw)), c.want) << c.raw;
    }
  }
}

// ---- systems and cores ------------------------------------------------------

TEST(IdentifySystem, EmulatorThenPlayTableThenCollection) {
  // Id and label are separate answers: megadriv and genesis share the id genesis but keep their
  // own labels. The collection cases leave the emulator empty, and when nothing matches both
  // strings come back empty.
  struct Case {
    std::string emulator;
    std::vector<std::string> collections;
    std::string id, label;
  } cases[] = {
      {"megadriv", {}, "genesis", "Mega Drive"},
      {"genesis", {}, "genesis", "Genesis"},
      {"desmume", {}, "nds", "Nintendo DS"},
      {"", {"softwarelibrary_msdos"}, "dos", "MS-DOS"},
      {"", {"nothing"}, "", ""},
      {"MEGADRIV", {}, "", ""},  // values are compared exactly as given
  };
  for (const auto& c : cases) {
    auto [id, label] = identifySystem(c.emulator, c.collections);
    EXPECT_EQ(id, c.id) << c.emulator;
    EXPECT_EQ(label, c.label) << c.emulator;
  }
}

TEST(EjsCoreFor, BrowserCoresOnly) {
  // An empty result means that the browser player has no core for the emulator. The match is
  // exact, so one leading space is enough to miss. CardsFromRows below shows the effect: its intv
  // item gets the archive.org source alone.
  EXPECT_EQ(ejsCoreFor("nes"), "nes");
  EXPECT_EQ(ejsCoreFor("intv"), "");
  EXPECT_EQ(ejsCoreFor("intv2"), "");
  EXPECT_EQ(ejsCoreFor("intvsrs"), "");
  EXPECT_EQ(ejsCoreFor("ruffle-swf"), "");
  EXPECT_EQ(ejsCoreFor("no-such-emulator"), "");
  EXPECT_EQ(ejsCoreFor(" nes"), "");
}

TEST(IsAdultItem, CollectionsTrimmedAndLowerCased) {
  // Title and identifier are the same in both checks, so the collection alone decides. Its
  // capitals and trailing space make it match only when names are normalised first.
  EXPECT_TRUE(isAdultItem("Some Book", "somebook", {"texts", "EROTICABOOKS "}));
  EXPECT_FALSE(isAdultItem("Some Book", "somebook", {"texts", "gutenberg"}));
}

// ---- the query --------------------------------------------------------------

TEST(ArchiveQueryOn, ScopesTitleClauseAndSystems) {
  // Written out in full rather than taken from the code under test, so a changed scope shows up
  // here. An empty kind means game, and a query without usable words, such as "!!", leaves the
  // bare scope with no dangling AND.
  const std::string game = "emulator:[* TO *] AND mediatype:(software)";
  EXPECT_EQ(archiveQueryOn("Super Mario", "game", {}), archiveTitleClause("Super Mario") + " AND " + game);
  EXPECT_EQ(archiveQueryOn("Super Mario", "", {}), archiveTitleClause("Super Mario") + " AND " + game);
  EXPECT_EQ(archiveQueryOn("!!", "game", {}), game);
  // An empty query is the sign that the kind has no scope; searchArchiveOn then answers with no
  // cards and sends no request.
  EXPECT_EQ(archiveQueryOn("Super Mario", "audio", {}), "");
  EXPECT_EQ(archiveQueryOn("x", "Game", {}), "");  // the kind is not normalised

  const auto systems = resolveSystems({"snes", "nes"});
  EXPECT_EQ(archiveQueryOn("Super Mario", "game", systems),
            archiveTitleClause("Super Mario") + " AND " + game + " AND " + systemsClause(systems));
  // The two media types stand in parentheses so that both collection conditions bind to the pair
  // and not just to the second of them.
  EXPECT_EQ(archiveQueryOn("", "literature", {}),
            "(mediatype:(texts) OR mediatype:(audio)) AND collection:(gutenberg OR librivoxaudio OR americana) "
            "AND NOT collection:(comics OR comicbooks)");
  EXPECT_TRUE(archiveScopes().contains("music"));
}

TEST(ArchiveCacheKey, KindAndTrimmedLowerQuery) {
  // The length is given because the key holds NUL bytes, at the first of which a plain C string
  // would end: 2 + 1 + 4 + 1 + 11 makes 19.
  EXPECT_EQ(archiveCacheKey("  Super Mario ", "game"), std::string("ia\0game\0super mario", 19));
  EXPECT_EQ(archiveSuggestKey("Doom", "game"), archiveCacheKey("Doom", "game"));
  // Music has no kind segment; these are the bytes musicCacheKey gives for the same query, 8 + 1 +
  // 9 = 18.
  EXPECT_EQ(archiveSuggestKey(" Dark Star ", "music"), std::string("ia-music\0dark star", 18));
}

TEST(KeepSystems, CollectionOrEmulatorExactly) {
  // "NES" is dropped for its capitals while "nesp" counts as the nes system, so b and c go and a
  // and d stay, in the order given.
  std::vector<archiveDoc> docs(4);
  docs[0].identifier = "a";
  docs[0].emulator.value = "snes";
  docs[1].identifier = "b";
  docs[1].emulator.value = "atari2600";
  docs[2].identifier = "c";
  docs[2].emulator.value = "NES";
  docs[3].identifier = "d";
  docs[3].emulator.value = "nesp";
  auto kept = keepSystems(docs, resolveSystems({"nes", "snes"}));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].identifier, "a");
  EXPECT_EQ(kept[1].identifier, "d");
  // No systems means no filter, not an empty answer.
  EXPECT_EQ(keepSystems(docs, {}).size(), 4u);
}

// ---- against a fake archive -------------------------------------------------

std::string row(std::string_view id, std::string_view title, std::string_view emulator, int downloads,
                std::string_view extra = "") {
  // The title goes in as raw JSON, so callers bring their own quotes and can pass a list instead.
  // `extra` has to begin with a comma, because it lands between the downloads and the closing
  // brace. Doubled braces are fmt's way to write literal ones.
  return fmt::format(R"({{"identifier":"{}","title":{},"emulator":"{}","downloads":{}{}}})", id, title, emulator,
                     downloads, extra);
}

std::string answer(const std::vector<std::string>& rows) {
  std::string docs;
  // The comma goes in front of each row but the first, so an empty list of rows still gives valid
  // JSON with empty docs.
  for (const auto& r : rows) docs += (docs.empty() ? "" : ",") + r;
  return R"({"responseHeader":{"status":0},"response":{"numFound":)" + std::to_string(rows.size()) +
         R"(,"start":0,"docs":[)" + docs + "]}}";
}

// srv has to be declared before client: members are initialised in that order and the client's
// settings read srv.url(). Destruction runs the other way, so the client is gone before its
// server.
struct FakeArchive {
  FakeServer srv;
  ArchiveClient client{archiveSettings{srv.url() + "/", "https://vesk.example"}};

  // Copies out the requests for the search path alone, so that a request to another address would
  // not disturb the counts.
  std::vector<testing::RecordedRequest> searches() const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : srv.requests()) {
      if (r.path == "/advancedsearch.php") out.push_back(r);
    }
    return out;
  }
};

TEST(SearchArchiveOn, SendsTheFormByteForByte) {
  FakeArchive a;
  a.srv.reply("/advancedsearch.php", 200, answer({}));
  auto cards = a.client.searchArchiveOn(Context::background(), "Super Mario", "game", {});
  ASSERT_TRUE(cards.has_value()) << cards.error().text();
  auto reqs = a.searches();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The keys come in sorted order, the repeated fl[] values in the order they were added, brackets
  // as %5B%5D and spaces as plus signs. "Super Mario" has become title:(super AND mario):
  // lower-cased, its words joined by AND.
  EXPECT_EQ(reqs[0].rawQuery,
            "fl%5B%5D=identifier&fl%5B%5D=title&fl%5B%5D=emulator&fl%5B%5D=downloads&fl%5B%5D=year"
            "&fl%5B%5D=collection&output=json&page=1"
            "&q=title%3A%28super+AND+mario%29+AND+emulator%3A%5B%2A+TO+%2A%5D+AND+mediatype%3A%28software%29"
            "&rows=60&sort%5B%5D=downloads+desc");
  EXPECT_EQ(reqs[0].header.get("User-Agent"), "vesk.it/1.0 (+https://vesk.example)");
}

TEST(SearchArchiveOn, SystemsWidenTheRowsAndFilterTheAnswer) {
  FakeArchive a;
  // The fake server ignores the query and sends a genesis row as well, so two cards prove that the
  // client filters the answer itself.
  a.srv.reply("/advancedsearch.php", 200,
              answer({row("smw", R"("Super Mario World")", "snes", 10), row("smb", R"("Super Mario Bros")", "nes", 20),
                      row("smd", R"("Super Mario Drive")", "genesis", 30)}));
  const auto systems = resolveSystems({"snes", "nes"});
  auto cards = a.client.searchArchiveOn(Context::background(), "Super Mario", "game", systems);
  ASSERT_TRUE(cards.has_value()) << cards.error().text();
  ASSERT_EQ(cards->size(), 2u);
  auto reqs = a.searches();
  ASSERT_EQ(reqs.size(), 1u);
  auto form = url::parseQuery(reqs[0].rawQuery);
  // Twice the 60 rows of a search without systems, which leaves room for rows the filter drops
  // afterwards.
  EXPECT_EQ(url::firstValue(form, "rows"), "120");
  EXPECT_EQ(url::firstValue(form, "q"), archiveQueryOn("Super Mario", "game", systems));
}

TEST(SearchArchiveOn, KindWithoutScopeSendsNothing) {
  FakeArchive a;
  auto cards = a.client.searchArchiveOn(Context::background(), "Super Mario", "audio", {});
  // A kind without a scope is a success with no cards, so a caller need not handle it as an error.
  ASSERT_TRUE(cards.has_value());
  EXPECT_TRUE(cards->empty());
  EXPECT_TRUE(a.srv.requests().empty());
}

TEST(SearchArchiveOn, CardsFromRows) {
  FakeArchive a;
  // Five rows make three cards. The second mario row is dropped although its 999 downloads beat
  // the first one's 50, and the row without an identifier is dropped too. The others come out by
  // downloads, 50, 7 and 5, not in the order sent.
  a.srv.reply("/advancedsearch.php", 200,
              answer({
                  row("flashgame", R"(" Flash Thing ")", "ruffle-swf", 5, R"(,"year":"2004-01-01")"),
                  row("mario", R"(["Mario Game", "Other"])", "nes", 50, R"(,"year":1988)"),
                  row("mario", R"("Duplicate")", "nes", 999),
                  row("", R"("No Id")", "nes", 1000),
                  row("intvgame", R"([])", "intv", 7, R"(,"collection":"EROTICABOOKS ")"),
              }));
  auto cards = a.client.searchArchiveOn(Context::background(), "", "game", {});
  ASSERT_TRUE(cards.has_value()) << cards.error().text();
  ASSERT_EQ(cards->size(), 3u);
  const std::string base = a.srv.url() + "/";

  const card& mario = (*cards)[0];  // most downloaded first
  EXPECT_EQ(mario.key, "ia:mario");
  EXPECT_EQ(mario.title, "Mario Game");
  EXPECT_EQ(mario.year, 1988);
  EXPECT_EQ(mario.kind, "game");
  EXPECT_EQ(mario.groups, std::vector<std::string>{"games"});
  EXPECT_EQ(mario.popular, 50);
  EXPECT_TRUE(mario.instant);
  EXPECT_EQ(mario.system, "nes");
  EXPECT_EQ(mario.origin, "Internet Archive");
  EXPECT_EQ(mario.art.poster, base + "services/img/mario");
  EXPECT_TRUE(mario.art.found);
  ASSERT_EQ(mario.sources.size(), 2u);
  // The playable source stands ahead of the plain page. Both point to the same details address;
  // only the fragment tells them apart, #ejs here and #swf for Ruffle.
  EXPECT_EQ(mario.sources[0].indexer, "EmulatorJS");
  EXPECT_EQ(mario.sources[0].quality, "TOUCH");
  EXPECT_EQ(mario.sources[0].magnet, base + "details/mario#ejs");
  EXPECT_EQ(mario.sources[1].indexer, "archive.org");
  EXPECT_EQ(mario.sources[1].magnet, base + "details/mario");
  for (const auto& s : mario.sources) {
    EXPECT_EQ(s.title, "Mario Game");
    EXPECT_EQ(s.source, mario.platform);
    EXPECT_TRUE(s.webSafe);
  }

  const card& intv = (*cards)[1];
  EXPECT_EQ(intv.title, "intvgame");  // an empty title list leaves the identifier
  // The collection arrives as one string instead of a list, with capitals and a trailing space,
  // and still has to mark the card.
  EXPECT_TRUE(intv.adult);
  ASSERT_EQ(intv.sources.size(), 1u);
  EXPECT_EQ(intv.sources[0].indexer, "archive.org");

  const card& flash = (*cards)[2];
  EXPECT_EQ(flash.title, "Flash Thing");
  EXPECT_EQ(flash.year, 2004);
  ASSERT_EQ(flash.sources.size(), 2u);
  EXPECT_EQ(flash.sources[0].indexer, "Ruffle");
  EXPECT_EQ(flash.sources[0].magnet, base + "details/flashgame#swf");
  EXPECT_EQ(flash.sources[1].indexer, "archive.org");
}

TEST(ArchiveCards, GroupByKind) {
  ArchiveClient client(archiveSettings{"https://archive.example/", ""});
  std::vector<archiveDoc> docs(1);
  docs[0].identifier = "x";
  // The group is not always the plural of the kind: video goes to movies. Literature has no group
  // name, yet its card still carries one entry, the empty string. An empty kind is filled in as
  // game.
  struct Case {
    std::string kind, group;
  } cases[] = {{"game", "games"}, {"image", "images"}, {"comic", "comics"},
               {"video", "movies"}, {"literature", ""}, {"", "games"}};
  for (const auto& c : cases) {
    auto cards = client.archiveCards(docs, c.kind);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].groups, std::vector<std::string>{c.group}) << c.kind;
    EXPECT_EQ(cards[0].kind, c.kind.empty() ? "game" : c.kind);
  }
}

TEST(SearchArchiveOn, Failures) {
  // identifier and downloads are read strictly, unlike title, year and collection: one row with
  // the wrong type there fails the whole answer and is not skipped.
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string prefix;
  } cases[] = {
      {"status", 503, "busy", "Internet Archive search: status 503"},
      {"not json", 200, "<html>", "Internet Archive search: "},
      {"downloads as text", 200, R"({"response":{"numFound":1,"docs":[{"identifier":"a","downloads":"1"}]}})",
       "Internet Archive search: "},
      {"identifier as number", 200, R"({"response":{"numFound":1,"docs":[{"identifier":5}]}})",
       "Internet Archive search: "},
      {"downloads with fraction", 200, R"({"response":{"numFound":1,"docs":[{"identifier":"a","downloads":1.5}]}})",
       "Internet Archive search: "},
  };
  for (const auto& c : cases) {
    FakeArchive a;
    a.srv.reply("/advancedsearch.php", c.status, c.body);
    auto cards = a.client.searchArchiveOn(Context::background(), "", "game", {});
    ASSERT_FALSE(cards.has_value()) << c.name;
    // rfind limited to position 0 is a starts-with test; it does not search the rest of the text.
    EXPECT_EQ(cards.error().text().rfind(c.prefix, 0), 0u) << c.name << ": " << cards.error().text();
    // The wording of a decoding error is left open, but there has to be some detail after the
    // prefix.
    if (c.status == 200) {
      EXPECT_GT(cards.error().text().size(), c.prefix.size()) << c.name;
    }
  }
}

TEST(SearchArchiveOn, AnAnswerPastTheBodyLimitIsRefused) {
  // Well-formed but larger than any real answer: without the cap it would be
  // read whole and turned into a card.
  auto answer = [](size_t titleBytes) {
    return R"({"response":{"numFound":1,"docs":[{"identifier":"a","title":")" + std::string(titleBytes, 'x') +
           R"("}]}})";
  };
  FakeArchive a;
  // The limit for 60 rows is 64 KiB + 60 × 16 KiB = 1,048,576 bytes, the 1.0 MiB of the message.
  // The title alone fills it, so the JSON around it takes the body over.
  a.srv.reply("/advancedsearch.php", 200, answer(archiveSearchBodyLimit(60)));
  auto cards = a.client.searchArchiveOn(Context::background(), "", "game", {});
  ASSERT_FALSE(cards.has_value());
  EXPECT_EQ(cards.error().text(), "Internet Archive search: the answer is larger than 1.0 MiB");

  // A thousand bytes fewer leave room for the JSON around the title, so an answer of the same
  // shape just under the limit is read and becomes a card.
  a.srv.reply("/advancedsearch.php", 200, answer(archiveSearchBodyLimit(60) - 1000));
  cards = a.client.searchArchiveOn(Context::background(), "", "game", {});
  ASSERT_TRUE(cards.has_value()) << cards.error().text();
  EXPECT_EQ(cards->size(), 1u);
}

TEST(SearchArchiveOn, TransportFailureIsWrapped) {
  std::string base;
  {
    // The server lives only for this block. Its address is kept beyond it, to have one where
    // nothing answers any more.
    FakeServer gone;
    base = gone.url() + "/";
  }
  ArchiveClient client(archiveSettings{base, ""});
  auto cards = client.searchArchiveOn(Context::background(), "", "game", {});
  ASSERT_FALSE(cards.has_value());
  EXPECT_EQ(cards.error().text().rfind("Internet Archive search: ", 0), 0u) << cards.error().text();
  // The prefix is added to the text while the transport error stays reachable as the cause, so a
  // caller can still look at what went wrong underneath.
  EXPECT_NE(cards.error().cause(), nullptr);
}

TEST(ArchiveClient, BaseGainsItsSlash) {
  // Addresses are made by appending to the base, as in base + "details/", so the slash has to be
  // there whether or not the setting has it. Empty settings fall back to the public archive.
  ArchiveClient client(archiveSettings{"https://archive.example", "https://vesk.example"});
  EXPECT_EQ(client.base(), "https://archive.example/");
  EXPECT_EQ(client.searchAPI(), "https://archive.example/advancedsearch.php");
  EXPECT_EQ(ArchiveClient(archiveSettings{}).base(), "https://archive.org/");
}

TEST(WarmArchiveConnection, OneHeadWithTheUserAgent) {
  FakeArchive a;
  a.srv.reply("/advancedsearch.php", 200, "");
  a.client.warmArchiveConnection();
  // The requests are read straight after the call, so it must not return before the server has
  // seen the HEAD.
  auto reqs = a.searches();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].header.get("User-Agent"), a.client.userAgent());

  ArchiveClient nowhere(archiveSettings{"http://127.0.0.1:1/", ""});
  nowhere.warmArchiveConnection();  // failures are ignored
}

// ---- the cached search --------------------------------------------------------

TEST(SearchArchiveCached, StoresNonEmptyAnswersOnly) {
  FakeArchive a;
  ResultCache cache(1h);
  a.srv.reply("/advancedsearch.php", 200, answer({row("doom", R"("Doom")", "dosbox", 3)}));
  // The first round fetches and stores, the second has to be answered from the cache, which the
  // single recorded request below confirms.
  for (int i = 0; i < 2; ++i) {
    auto cards = searchArchiveCached(a.client, cache, Context::background(), "Doom", "game");
    ASSERT_TRUE(cards.has_value()) << cards.error().text();
    ASSERT_EQ(cards->size(), 1u);
  }
  EXPECT_EQ(a.searches().size(), 1u);
  // The claim has to be given back after the fetch; one left behind would make later callers wait
  // for a search that is over.
  EXPECT_FALSE(cache.claimed(archiveCacheKey("Doom", "game")));

  a.srv.reply("/advancedsearch.php", 200, answer({}));
  for (int i = 0; i < 2; ++i) {
    auto cards = searchArchiveCached(a.client, cache, Context::background(), "Quake", "game");
    ASSERT_TRUE(cards.has_value());
    EXPECT_TRUE(cards->empty());
  }
  // One request for Doom and one for each round of Quake make three.
  EXPECT_EQ(a.searches().size(), 3u);  // an empty answer is not stored

  a.srv.reply("/advancedsearch.php", 500, "");
  auto failed = searchArchiveCached(a.client, cache, Context::background(), "Heretic", "game");
  EXPECT_FALSE(failed.has_value());
  // A failed search stores nothing and gives back its claim, so the next caller can try again at
  // once.
  EXPECT_EQ(cache.getAny(archiveCacheKey("Heretic", "game")), nullptr);
  EXPECT_FALSE(cache.claimed(archiveCacheKey("Heretic", "game")));
}

TEST(SearchArchiveCached, ConcurrentCallersShareOneFetch) {
  OneShot gate;  // first: the server's handler reads it until the server stops
  FakeArchive a;
  ResultCache cache(1h);
  // Blocks until the gate fires, which keeps the first fetch in flight while the other callers
  // arrive.
  a.srv.handle("/advancedsearch.php", [&](http::ResponseWriter& w, http::Request&) {
    gate.wait();
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    (void)w.write(answer({row("doom", R"("Doom")", "dosbox", 3)}));
  });
  std::vector<std::thread> callers;
  std::vector<size_t> counts(6, 0);
  // Each thread writes only its own element of a vector sized beforehand, and the counts are read
  // after the joins, so no lock is needed. A failed search is recorded as 99, which cannot pass
  // for the expected 1.
  for (size_t i = 0; i < counts.size(); ++i) {
    callers.emplace_back([&, i] {
      auto cards = searchArchiveCached(a.client, cache, Context::background(), "Doom", "game");
      counts[i] = cards ? cards->size() : 99;
    });
  }
  std::this_thread::sleep_for(50ms);  // lets the followers queue up; the count holds either way
  // Has to come before the joins: the callers wait for the fetch, and the fetch waits for the
  // gate.
  gate.fire();
  for (auto& t : callers) t.join();
  for (size_t n : counts) EXPECT_EQ(n, 1u);
  // A caller too late to share the fetch finds the stored cards instead, so one request is right
  // on either path.
  EXPECT_EQ(a.searches().size(), 1u);
}

TEST(SearchArchiveCached, FreshEntryAnswersWithoutRequest) {
  FakeArchive a;
  ResultCache cache(1h);
  // Stores an empty list by hand, which the search itself does not do. An entry that is found
  // counts as the answer even without cards, and " DOOM " has to reach it under the same key.
  cache.putCached(archiveCacheKey("Doom", "game"), {});
  auto cards = searchArchiveCached(a.client, cache, Context::background(), " DOOM ", "game");
  ASSERT_TRUE(cards.has_value());
  EXPECT_TRUE(cards->empty());
  EXPECT_TRUE(a.srv.requests().empty());
}

TEST(SearchArchiveCached, FollowerGivesUpAtItsDeadline) {
  FakeArchive a;
  ResultCache cache(1h);
  const std::string key = archiveCacheKey("Doom", "game");
  // The test takes the claim itself, so the search below is not first and has to wait as a
  // follower.
  FlightClaim held = cache.claim(key);
  ASSERT_TRUE(held.first());
  // The deadline is the only way out of the wait here, as the claim is still held when the search
  // returns.
  auto ctx = Context::withTimeout(Context::background(), 50ms);
  auto cards = searchArchiveCached(a.client, cache, ctx, "Doom", "game");
  ASSERT_FALSE(cards.has_value());
  EXPECT_TRUE(cards.error().is(kDeadlineExceeded));
  EXPECT_TRUE(cache.claimed(key));  // the claimant goes on
  EXPECT_TRUE(a.srv.requests().empty());
}

TEST(SearchArchiveCached, FollowerTakesTheClaimantsCards) {
  FakeArchive a;
  ResultCache cache(1h);
  const std::string key = archiveCacheKey("Doom", "game");
  FlightClaim held = cache.claim(key);
  std::thread claimant([&] {
    // Gives the search time to start waiting. Should it come later than this, it finds the stored
    // cards, with the same outcome.
    std::this_thread::sleep_for(20ms);
    card c;
    c.key = "ia:doom";
    // Stored before the release. The other way round, a follower could wake, find nothing and
    // start a fetch of its own, as in the next test.
    cache.putCached(key, {c});
    held.release();
  });
  auto cards = searchArchiveCached(a.client, cache, Context::background(), "Doom", "game");
  claimant.join();
  ASSERT_TRUE(cards.has_value());
  ASSERT_EQ(cards->size(), 1u);
  EXPECT_EQ((*cards)[0].key, "ia:doom");
  EXPECT_TRUE(a.srv.requests().empty());
}

TEST(SearchArchiveCached, FollowerFetchesWhenTheClaimLeftNothing) {
  FakeArchive a;
  ResultCache cache(1h);
  a.srv.reply("/advancedsearch.php", 200, answer({row("doom", R"("Doom")", "dosbox", 3)}));
  const std::string key = archiveCacheKey("Doom", "game");
  FlightClaim held = cache.claim(key);
  // Releases without storing, as a claimant does whose search failed or came back empty.
  std::thread claimant([&] {
    std::this_thread::sleep_for(20ms);
    held.release();
  });
  auto cards = searchArchiveCached(a.client, cache, Context::background(), "Doom", "game");
  claimant.join();
  ASSERT_TRUE(cards.has_value());
  EXPECT_EQ(cards->size(), 1u);
  // The follower took over: it sent the one request and stored the cards for those who come after.
  EXPECT_EQ(a.searches().size(), 1u);
  EXPECT_NE(cache.getCached(key), nullptr);
}

}  // namespace
}  // namespace tq::search
