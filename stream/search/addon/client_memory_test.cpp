// What reading an addon's answers holds: the answers' lists capped, an answer
// past its limit cut there, and a search of many catalogs holding a few
// answers at a time. The heap is counted (HeapPeak): this is the one test
// file of the program that does.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/http/response_writer.h"
#include "platform/json/decode.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/heap_peak.h"
#include "platform/testing/hostile_bodies.h"
#include "platform/testing/raw_origin.h"
#include "search/addon/addon_provider.h"
#include "search/addon/client.h"

namespace tq::search {
namespace {

using testing::FakeServer;
using testing::listOf;

AddonClientPtr testClient() {
  return NewAddonClientWith(addonPolicy{.AllowLoopback = true, .AllowPrivate = true}, nullptr);
}

template <class T>
Status asStatus(const Result<T>& r) {
  if (r) return {};
  return fail(r.error());
}

template <class T>
size_t peakOfReading(std::string_view body, size_t limit, T& out) {
  testing::HeapPeak peak;
  auto st = json::decodeFirst(body, out, addonDecodeBudget(limit));
  EXPECT_TRUE(st.has_value()) << st.error().text();
  return peak.bytes();
}

// A limit's worth of the smallest element each list takes: read up to its
// cap, the rest counted, within a small multiple of the answer's limit.
TEST(AddonAnswerMemory, AListOfTheSmallestElementsIsReadUpToItsCap) {
  constexpr size_t kLimit = kAddonResponseMaxBytes;
  size_t n = 0;
  {
    addonStreamResponse a;
    const size_t held = peakOfReading(listOf(R"({"streams":[)", "{}", "]}", kLimit, &n), kLimit, a);
    EXPECT_EQ(a.streams.size(), kAddonMaxStreams);
    EXPECT_EQ(a.streamsNotRead, n - kAddonMaxStreams);
    EXPECT_LT(held, 3 * kLimit) << "streams";
  }
  {
    addonSubtitlesResponse a;
    const size_t held = peakOfReading(listOf(R"({"subtitles":[)", "{}", "]}", kLimit, &n), kLimit, a);
    EXPECT_EQ(a.subtitles.size(), kAddonMaxSubtitles);
    EXPECT_EQ(a.subtitlesNotRead, n - kAddonMaxSubtitles);
    EXPECT_LT(held, 3 * kLimit) << "subtitles";
  }
  {
    addonMetaResponse a;
    const size_t held = peakOfReading(listOf(R"({"meta":{"videos":[)", "{}", "]}}", kLimit, &n), kLimit, a);
    ASSERT_TRUE(a.meta.has_value());
    EXPECT_EQ(a.meta->videos.size(), kAddonMaxVideos);
    EXPECT_EQ(a.meta->videosNotRead, n - kAddonMaxVideos);
    EXPECT_LT(held, 3 * kLimit) << "videos";
  }
  {
    // A meta answered as a list: its first record counts, and only it is read.
    addonMetaResponse a;
    const size_t held = peakOfReading(listOf(R"({"meta":[{"name":"first"},)", "{}", "]}", kLimit), kLimit, a);
    ASSERT_TRUE(a.meta.has_value());
    EXPECT_EQ(a.meta->name, "first");
    EXPECT_LT(held, kLimit / 4) << "meta list";
  }
  constexpr size_t kCatalogLimit = kAddonResponseMaxBytes;
  {
    addonCatalogResponse a;
    const size_t held = peakOfReading(listOf(R"({"metas":[)", R"({"name":"a"})", "]}", kCatalogLimit, &n),
                                      kCatalogLimit, a);
    EXPECT_EQ(a.metas.size(), kAddonMaxMetas);
    EXPECT_EQ(a.metasNotRead, n - kAddonMaxMetas);
    EXPECT_LT(held, 3 * kCatalogLimit) << "metas";
  }
  {
    // Metas without a name name nothing a search could show: none is kept.
    addonCatalogResponse a;
    const size_t held = peakOfReading(listOf(R"({"metas":[)", R"({"name":" "})", "]}", kCatalogLimit), kCatalogLimit, a);
    EXPECT_TRUE(a.metas.empty());
    EXPECT_EQ(a.metasNotRead, 0u);
    EXPECT_LT(held, kCatalogLimit / 4) << "nameless metas";
  }
}

// An answer without end, or one that inflates past the limit: the read stops
// at the limit and the source fails with the limit's sentence.
TEST(AddonAnswerMemory, AnAnswerPastItsLimitFailsWithTheReadNearIt) {
  FakeServer srv;
  srv.fallback(testing::endlessBody());
  // Twice the largest limit, sent compressed as it inflates.
  const auto inflated =
      std::make_shared<const std::string>(testing::gzipStored(std::string(2 * kAddonResponseMaxBytes, ' ')));
  for (const char* path : {"/gz/manifest.json", "/gz/catalog/movie/top/search=x.json", "/gz/stream/movie/tt1.json"}) {
    srv.handle(path, testing::servedInPieces(inflated, {.encoding = "gzip"}));
  }
  auto client = testClient();
  auto ctx = Context::background();
  struct Case {
    std::string name;
    std::function<Status(const std::string& base)> read;
    size_t limit;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"manifest", [&](const std::string& base) { return asStatus(client->FetchManifest(ctx, base)); },
       kAddonManifestMaxBytes, "That addon's response is larger than 256.0 KiB and was refused."},
      {"catalog",
       [&](const std::string& base) { return asStatus(client->Catalog(ctx, base, "movie", "top", {{"search", {"x"}}})); },
       kAddonResponseMaxBytes, "That addon's response is larger than 4.0 MiB and was refused."},
      {"stream", [&](const std::string& base) { return asStatus(client->Streams(ctx, base, "movie", "tt1")); },
       kAddonResponseMaxBytes, "That addon's response is larger than 4.0 MiB and was refused."},
  };
  for (const auto& c : cases) {
    for (const std::string base : {"/endless", "/gz"}) {
      testing::HeapPeak peak;
      Status st = c.read(srv.url() + base);
      const size_t held = peak.bytes();
      ASSERT_FALSE(st.has_value()) << c.name << base;
      EXPECT_EQ(st.error().text(), c.sentence) << c.name << base;
      // The body grows by doubling towards the limit, and its last step may
      // hold up to three times it while the text moves; the fake's pieces and
      // the transfer's own come on top.
      EXPECT_LT(held, 7 * c.limit / 2 + (1 << 20)) << c.name << base;
    }
  }
}

// An addon of many searchable catalogs, each answering a limit's worth of
// named metas, or of one meta's genres: a search holds a few answers at a
// time, not one a catalog, and reads fewer still at once.
TEST(AddonAnswerMemory, ASearchOfManyCatalogsHoldsAFewAnswersAtATime) {
  constexpr size_t kCatalogs = 32;
  std::string manifestText =
      R"({"id":"org.many","version":"1","name":"Many","resources":["catalog"],"types":["movie"],"catalogs":[)";
  for (size_t i = 0; i < kCatalogs; ++i) {
    manifestText += fmt::format(R"({}{{"type":"movie","id":"c{}","extraSupported":["search"]}})", i ? "," : "", i);
  }
  auto manifest = std::make_shared<AddonManifest>();
  ASSERT_TRUE(json::decodeWhole(manifestText + "]}", *manifest, json::kUnlimited).has_value());
  const auto named =
      std::make_shared<const std::string>(listOf(R"({"metas":[)", R"({"name":"a"})", "]}", kAddonResponseMaxBytes));
  const auto genres = std::make_shared<const std::string>(
      listOf(R"({"metas":[{"name":"a","genres":[)", R"("")", "]}]}", kAddonResponseMaxBytes));
  for (const auto& answer : {named, genres}) {
    FakeServer srv;
    srv.fallback(testing::servedInPieces(answer));
    addonProvider provider(testClient(), srv.url() + "/manifest.json", manifest);
    size_t held = 0;
    Result<std::vector<MediaItem>> items = std::vector<MediaItem>{};
    {
      testing::HeapPeak peak;
      items = provider.Search(Context::withTimeout(Context::background(), std::chrono::minutes(2)), "x", "");
      held = peak.bytes();
    }
    EXPECT_EQ(srv.requests().size(), kCatalogs);
    if (answer == named) {
      ASSERT_TRUE(items.has_value()) << items.error().text();
      EXPECT_EQ(items->size(), kAddonSearchMaxItems);
    } else {
      // Past what reading one answer may keep: each catalog fails.
      ASSERT_FALSE(items.has_value());
      EXPECT_TRUE(items.error().is(ErrAddonInvalid)) << items.error().text();
    }
    // The answers being fetched at once, each up to three times its limit as
    // its body grows (see above), those being read, each up to one and a
    // half times its decode budget, and the items kept.
    EXPECT_LT(held, 3 * kAddonCatalogsAtOnce * kAddonResponseMaxBytes +
                        kAddonReadsAtOnce * 3 / 2 * addonDecodeBudget(kAddonResponseMaxBytes).bytes + (4 << 20))
        << held;
  }
}

}  // namespace
}  // namespace tq::search
