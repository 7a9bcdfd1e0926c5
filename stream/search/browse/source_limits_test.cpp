// The outside reads of the search sources (Prowlarr, TMDB, IGDB and its
// token, the Internet Archive's searches, counts and item metadata) against
// answers no real service sends: each read fails once its limit is reached,
// and holds little more than the limit while it does; an answer within the
// limit made of the smallest elements of the list it reads costs a small
// multiple of its bytes. The browse folder is the lowest that sees every one
// of these readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/heap_peak.h"
#include "platform/testing/hostile_bodies.h"
#include "search/access/auth.h"
#include "search/archive/archive.h"
#include "search/archive/body_limit.h"
#include "search/archive/music_item.h"
#include "search/archive/pages.h"
#include "search/browse/browse_cache.h"
#include "search/browse/browse_env.h"
#include "search/browse/categories.h"
#include "search/discover/archive_shelves.h"
#include "search/discover/shelf_resolve.h"
#include "search/indexer/indexer_client.h"
#include "search/linear/archive_linear.h"
#include "search/metadata/igdb.h"
#include "search/metadata/tmdb.h"
#include "search/play/play.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;
using tq::testing::FakeServer;

ContextPtr deadline() { return Context::withTimeout(Context::background(), 60s); }

// An answer a read would take whole: what the hostile answers begin with.
constexpr std::string_view kIndexers = R"([{"id":1,"enable":true},{"id":2,"enable":true}])";
constexpr std::string_view kDocs =
    R"({"response":{"numFound":1,"docs":[{"identifier":"a","title":"Halo","licenseurl":"https://creativecommons.org/publicdomain/mark/1.0/"}]}})";
constexpr std::string_view kItem =
    R"({"metadata":{"identifier":"a","title":"A"},"files":[{"name":"a.mp4","format":"h.264","length":"60"}]})";
constexpr std::string_view kToken = R"({"access_token":"t","expires_in":3600})";

Status failUnless(bool refused, std::string_view what) {
  if (refused) return fail(Error(std::string(what)));
  return {};
}

// One outside read: where its answer is served, what it reads at most, the
// answers of the other calls it makes, and the read itself against the fake
// at `base`, failing when it refused the answer.
struct sourceRead {
  std::string name;
  std::string path;
  std::string answer;  // a whole answer of that path
  size_t limit = 0;
  std::function<void(FakeServer&)> others;
  std::function<Status(const std::string& base)> read;
};

Status readLinear(const std::string& base) {
  archiveLinearOptions o;
  o.archive = std::make_shared<ArchiveClient>(archiveSettings{.base = base + "/"});
  o.workers = 1;
  auto lib = newArchiveLinearLibrary(archiveLinearCollections()[0], o);
  return lib->Warm(deadline());
}

std::vector<sourceRead> sourceReads() {
  auto item = [](FakeServer& f) { f.reply("/metadata/a", 200, std::string(kItem)); };
  auto docs = [](FakeServer& f) { f.reply("/advancedsearch.php", 200, std::string(kDocs)); };
  auto token = [](FakeServer& f) { f.reply("/oauth2/token", 200, std::string(kToken)); };
  auto igdb = [](const std::string& base) {
    return igdbClient(
        igdbOptions{.clientID = "id", .secret = "s", .base = base + "/v4/", .tokenURL = base + "/oauth2/token"});
  };
  return {
      {"prowlarr search", "/api/v1/search",
       R"([{"title":"Dune 2021 1080p","protocol":"torrent","infoHash":"0123456789abcdef0123456789abcdef01234567"}])",
       kProwlarrSearchBodyLimit, nullptr,
       [](const std::string& base) -> Status {
         IndexerClient c(base, "k");
         auto cards = c.searchTier(deadline(), {}, "dune", "");
         if (!cards) return fail(cards.error());
         return {};
       }},
      {"prowlarr indexers", "/api/v1/indexer", std::string(kIndexers), kProwlarrListBodyLimit, nullptr,
       [](const std::string& base) -> Status {
         IndexerClient c(base, "k");
         auto tiers = c.tiers(deadline());
         if (!tiers) return fail(tiers.error());
         return {};
       }},
      // Statistics that cannot be read leave every indexer fast.
      {"prowlarr statistics", "/api/v1/indexerstats", R"({"indexers":[{"indexerId":2,"averageResponseTime":9000}]})",
       kProwlarrListBodyLimit, [](FakeServer& f) { f.reply("/api/v1/indexer", 200, std::string(kIndexers)); },
       [](const std::string& base) -> Status {
         IndexerClient c(base, "k");
         auto tiers = c.tiers(deadline());
         if (!tiers) return fail(tiers.error());
         return failUnless(tiers->slow.empty(), "statistics refused");
       }},
      {"tmdb list", "/movie/popular", R"({"results":[{"title":"Dune"}]})", kTmdbBodyLimit, nullptr,
       [](const std::string& base) -> Status {
         tmdbClient c(tmdbOptions{.apiKey = "k", .base = base});
         return failUnless(c.list(deadline(), "/movie/popular").empty(), "no list");
       }},
      {"igdb token", "/oauth2/token", std::string(kToken), kIgdbTokenBodyLimit, nullptr,
       [igdb](const std::string& base) -> Status {
         auto c = igdb(base);
         auto t = c.accessToken(deadline());
         if (!t) return fail(t.error());
         return {};
       }},
      {"igdb games", "/v4/games", R"([{"name":"Halo","cover":{"image_id":"x"}}])", kIgdbBodyLimit, token,
       [igdb](const std::string& base) -> Status {
         auto c = igdb(base);
         igdbGames games;
         return c.query(deadline(), "games", "fields name;", games);
       }},
      {"archive search", "/advancedsearch.php", std::string(kDocs), archiveSearchBodyLimit(60), nullptr,
       [](const std::string& base) -> Status {
         ArchiveClient a(archiveSettings{.base = base + "/"});
         auto cards = a.searchArchiveOn(deadline(), "", "game", {});
         if (!cards) return fail(cards.error());
         return {};
       }},
      {"archive music search", "/advancedsearch.php", std::string(kDocs), archiveSearchBodyLimit(60), nullptr,
       [](const std::string& base) -> Status {
         ArchiveClient a(archiveSettings{.base = base + "/"});
         auto cards = a.searchArchiveMusic(deadline(), "jazz");
         if (!cards) return fail(cards.error());
         return {};
       }},
      {"archive title lookup", "/advancedsearch.php", std::string(kDocs),
       archiveSearchBodyLimit(shelfResolver::kLookupRows), nullptr,
       [](const std::string& base) -> Status {
         ArchiveClient a(archiveSettings{.base = base + "/"});
         shelfResolverDeps deps;
         deps.archive = &a;
         shelfResolver r(deps);
         auto found = r.archiveLookup(deadline(), {"Halo"}, "mediatype:(software)");
         if (!found) return fail(found.error());
         return {};
       }},
      {"archive shelf window", "/advancedsearch.php", std::string(kDocs), archiveSearchBodyLimit(24), nullptr,
       [](const std::string& base) -> Status {
         archiveShelves s(
             archiveShelves::settings{.base = base + "/", .searchAPI = base + "/advancedsearch.php", .userAgent = "t"});
         auto w = s.fetchArchiveWindow(deadline(), 24, 1, archiveRows()[0]);
         if (!w) return fail(w.error());
         return {};
       }},
      {"archive count", "/advancedsearch.php", R"({"response":{"numFound":7,"docs":[]}})", archiveSearchBodyLimit(0),
       nullptr,
       [](const std::string& base) -> Status {
         browseCache cache;
         archiveShelves s(
             archiveShelves::settings{.base = base + "/", .searchAPI = base + "/advancedsearch.php", .userAgent = "t"});
         auto n = archiveCount(browseEnv{.cache = &cache, .shelves = &s}, deadline(), "collection:(x)");
         if (!n) return fail(n.error());
         return {};
       }},
      {"play metadata", "/metadata/a", std::string(kItem), kArchiveMetadataBodyLimit, nullptr,
       [](const std::string& base) -> Status {
         authConfig cfg;
         playSettings settings;
         settings.base = base + "/";
         playArchive p(settings, cfg);
         auto m = p.metadata(deadline(), "a");
         if (!m) return fail(m.error());
         return {};
       }},
      {"pages metadata", "/metadata/a", std::string(kItem), kArchiveMetadataBodyLimit, nullptr,
       [](const std::string& base) -> Status {
         pageLister l(base + "/");
         auto m = l.fetchArchiveMetadata(deadline(), "a");
         if (!m) return fail(m.error());
         return {};
       }},
      {"music item metadata", "/metadata/a", std::string(kItem), kArchiveMetadataBodyLimit, nullptr,
       [](const std::string& base) -> Status {
         musicReaderSettings settings;
         settings.base = base + "/";
         musicReader r(settings);
         auto m = r.metadata(deadline(), "a");
         if (!m) return fail(m.error());
         return {};
       }},
      {"channel search", "/advancedsearch.php", std::string(kDocs), archiveSearchBodyLimit(220), item, readLinear},
      {"channel metadata", "/metadata/a", std::string(kItem), kArchiveLinearMetadataBodyLimit, docs, readLinear},
  };
}

// Runs the read against a fake whose `path` answers `hostile`; the most the
// program held meanwhile.
size_t peakOf(const sourceRead& r, http::Handler hostile, Status& outcome) {
  FakeServer fake;
  if (r.others) r.others(fake);
  fake.handle(r.path, std::move(hostile));
  testing::HeapPeak peak;
  outcome = r.read(fake.url());
  return peak.bytes();
}

// The reads are set up right: each takes a whole answer.
TEST(SourceLimits, EveryReadTakesItsAnswer) {
  for (const auto& r : sourceReads()) {
    Status outcome;
    peakOf(r, testing::servedInPieces(r.answer), outcome);
    EXPECT_TRUE(outcome.has_value()) << r.name << ": " << outcome.error().text();
  }
}

TEST(SourceLimits, AnAnswerPastTheLimitFailsTheReadAtTheLimit) {
  for (const auto& r : sourceReads()) {
    // The body's room at the limit and the half as large room it grew from,
    // and little besides; a read without a limit would hold what was sent.
    const size_t bound = 2 * r.limit + (1u << 20);
    const size_t past = bound + (1u << 20);
    struct {
      std::string name;
      http::Handler answer;
    } kinds[] = {
        {"endless", testing::endlessBody({.prefix = r.answer, .most = past})},
        {"gzip", testing::servedInPieces(testing::gzipBomb(r.answer, past), {.encoding = "gzip"})},
    };
    for (auto& k : kinds) {
      Status outcome;
      const size_t held = peakOf(r, std::move(k.answer), outcome);
      EXPECT_FALSE(outcome.has_value()) << r.name << ", " << k.name;
      EXPECT_LT(held, bound) << r.name << ", " << k.name;
    }
  }
}

TEST(SourceLimits, AnAnswerOfEmptyElementsCostsASmallMultipleOfItsBytes) {
  struct listCase {
    std::string read;  // a row of sourceReads
    std::string before, after;
    bool taken;  // the read succeeds (an empty list is no answer to some)
  };
  const listCase cases[] = {
      {"prowlarr search", "[", "]", true},
      {"prowlarr indexers", "[", "]", false},
      {"tmdb list", R"({"results":[)", "]}", false},
      {"igdb games", "[", "]", true},
      {"archive search", R"({"response":{"docs":[)", "]}}", true},
      {"archive music search", R"({"response":{"docs":[)", "]}}", true},
      {"archive shelf window", R"({"response":{"docs":[)", "]}}", true},
      {"play metadata", R"({"metadata":{"identifier":"a"},"files":[)", "]}", true},
      {"pages metadata", R"({"metadata":{"identifier":"a"},"files":[)", "]}", true},
      {"music item metadata", R"({"metadata":{"identifier":"a"},"files":[)", "]}", true},
      {"channel metadata", R"({"metadata":{"identifier":"a"},"files":[)", "]}", true},
  };
  const auto reads = sourceReads();
  for (const auto& c : cases) {
    auto r = std::find_if(reads.begin(), reads.end(), [&](const sourceRead& s) { return s.name == c.read; });
    ASSERT_NE(r, reads.end()) << c.read;
    // A quarter of the limit: its records would cost many times the limit.
    const size_t bytes = r->limit / 4;
    Status outcome;
    const size_t held = peakOf(*r, testing::servedInPieces(testing::emptyElements(c.before, c.after, bytes)), outcome);
    EXPECT_EQ(outcome.has_value(), c.taken) << c.read << (outcome ? "" : ": " + outcome.error().text());
    // The body itself, grown by doubling (up to three times its size while
    // it moves to a room twice as large), and little besides.
    EXPECT_LT(held, 3 * bytes + (1u << 20)) << c.read;
  }
}

}  // namespace
}  // namespace tq::search
