/*
 * Pins down the mapping rules with tables of inputs and expected results. Manifests are written as
 * JSON and decoded by the real decoder, so these tests also depend on how protocol fields such as
 * extraSupported are read, while meta records are filled in by hand. Domains and types are checked
 * against the real media schema, so a change to the vocabulary can fail tests here without any
 * change to the mapping code.
 */
#include "search/addon/mapping.h"

#include <gtest/gtest.h>

#include "platform/json/decode.h"

namespace tq::search {
namespace {

using strings = std::vector<std::string>;

// A decoding error is reported with EXPECT, which does not stop the test, so the checks that
// follow it may then fail as well. Look at the first failure.
AddonManifest manifest(std::string_view text) {
  AddonManifest m;
  auto st = json::decodeWhole(text, m, json::kUnlimited);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
  return m;
}

// Domain and type are checked side by side because they can differ in what they know: "music" and
// "games" name a domain but no type, while "channel" and "tv" get both from the dialect table.
TEST(AddonMapping, TypesMapOntoTheVocabulary) {
  struct row {
    std::string_view type, domain, vocabType;
  };
  for (const row& r : std::vector<row>{
           {"movie", "video", "movie"},
           {"series", "video", "series"},
           {"channel", "video", "series"},
           {"tv", "video", "live_channel"},
           {"anime", "video", "anime"},
           {"Live Channel", "video", "live_channel"},
           {"music", "music", ""},
           {"album", "music", "album"},
           {"games", "game", ""},
           {"book", "literature", "book"},
           {"comic", "comic", ""},
           {"collection", "image", "collection"},
           {"other", "", ""},
           {"all", "", ""},
           {"", "", ""},
           {"podcast", "", ""},
           {"events", "", ""},
       }) {
    // The input is streamed into the message since all rows share these two lines, and a failure
    // would otherwise not say which row it was.
    EXPECT_EQ(addonDomain(r.type), r.domain) << r.type;
    EXPECT_EQ(addonType(r.type), r.vocabType) << r.type;
  }
}

// The types are spread over all three places a manifest can hold them, to show which function
// reads which place.
TEST(AddonMapping, DomainsAndUnmappedTypesOfAManifest) {
  auto m = manifest(R"({"types": ["movie", "Podcast", "podcast", "other"],
                        "resources": [{"name": "stream", "types": ["book", "events"]}],
                        "catalogs": [{"type": "tv", "id": "x"}, {"type": "radio", "id": "y"}]})");
  // "movie" and the catalog's "tv" both give video, which appears once, and the resource's "book"
  // gives literature. The remaining words map to nothing.
  EXPECT_EQ(addonDomains(m), (strings{"literature", "video"}));
  // The first spelling of a token wins; catalog types are not walked.
  EXPECT_EQ(unmappedTypes(m), (strings{"Podcast", "events"}));
}

// Covers both spellings of a resource, a plain string and an object with a name, as well as mixed
// case.
TEST(AddonMapping, RolesAndCapabilitiesFollowTheResources) {
  struct row {
    std::string_view body;
    strings roles, caps;
  };
  // The second row has the p2p hint but no stream resource, so "indexer" must be absent. The third
  // shows that "health" is there even when nothing else is.
  for (const row& r : std::vector<row>{
           {R"({"resources": ["Catalog", "stream"], "behaviorHints": {"p2p": true},
                "catalogs": [{"type": "movie", "id": "t", "extraSupported": ["Search"]}]})",
            {"discovery", "stream", "indexer"},
            {"health", "search", "stream"}},
           {R"({"resources": ["meta"], "behaviorHints": {"p2p": true}})", {"discovery"}, {"health", "details"}},
           {R"({"resources": ["subtitles"]})", {}, {"health"}},
           {R"({"resources": [{"name": "STREAM"}, "meta"]})", {"discovery", "stream"}, {"health", "details", "stream"}},
       }) {
    auto m = manifest(r.body);
    EXPECT_EQ(addonRoles(m), r.roles) << r.body;
    EXPECT_EQ(addonCapabilities(m), r.caps) << r.body;
  }
}

// Catalog c names search only under extraRequired and is expected in no result, so that field
// alone does not count as support. Catalog d spells it "Search" and does count.
TEST(AddonMapping, SearchableCatalogsByDomain) {
  auto m = manifest(R"({"catalogs": [
      {"type": "movie", "id": "a", "extra": [{"name": "search"}]},
      {"type": "book", "id": "b", "extraSupported": ["search"]},
      {"type": "series", "id": "c", "extraRequired": ["search"]},
      {"type": "series", "id": "d", "extra": [{"name": "Search"}]}]})");
  // Reduces the catalogs to their ids, which also makes the comparison check manifest order.
  auto ids = [](const std::vector<AddonCatalog>& list) {
    strings out;
    for (const auto& c : list) out.push_back(c.id);
    return out;
  };
  EXPECT_EQ(ids(searchableCatalogs(m, "")), (strings{"a", "b", "d"}));
  EXPECT_EQ(ids(searchableCatalogs(m, "video")), (strings{"a", "d"}));
  EXPECT_EQ(ids(searchableCatalogs(m, "literature")), (strings{"b"}));
  EXPECT_EQ(ids(searchableCatalogs(m, "music")), (strings{}));
}

// The good id has colons inside the item part, which must survive. The bad ones cover a foreign
// prefix, each of the three parts left empty, and one or both separators absent.
TEST(AddonMapping, ItemReferences) {
  auto ref = parseAddonRef("addon:org.example:series:tt1:2:3");
  // ASSERT rather than EXPECT, because the lines below dereference the result.
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->AddonID, "org.example");
  EXPECT_EQ(ref->Type, "series");
  EXPECT_EQ(ref->ID, "tt1:2:3");
  struct row {
    std::string_view text, error;
  };
  for (const row& r : std::vector<row>{
           {"tmdb:movie:1", R"(not an addon id: "tmdb:movie:1")"},
           {"addon::movie:x", R"(malformed addon id: "addon::movie:x")"},
           {"addon:a:movie:", R"(malformed addon id: "addon:a:movie:")"},
           {"addon:a::x", R"(malformed addon id: "addon:a::x")"},
           {"addon:a", R"(malformed addon id: "addon:a")"},
           {"addon:a:movie", R"(malformed addon id: "addon:a:movie")"},
       }) {
    auto bad = parseAddonRef(r.text);
    ASSERT_FALSE(bad.has_value()) << r.text;
    // The full text is compared, so rewording an error in parseAddonRef means changing these rows
    // too.
    EXPECT_EQ(bad.error().text(), r.error);
  }
}

// The rows sit on the edges of the rule: 1870 and 2200 are accepted, 1869 and 2201 are not, and a
// run of five digits is passed over whole.
TEST(AddonMapping, YearRule) {
  struct row {
    std::string_view text;
    int year;
  };
  for (const row& r : std::vector<row>{{"2019-2021", 2019},
                                       {"1999-", 1999},
                                       {"2021-03-04T00:00:00.000Z", 2021},
                                       {"20190", 0},
                                       {"1869 2005", 2005},
                                       {"2201", 0},
                                       {"1870", 1870},
                                       {"2200", 2200},
                                       {"", 0},
                                       {"year 12345 then 1988", 1988}}) {
    EXPECT_EQ(firstYear(r.text), r.year) << r.text;
  }
  AddonMeta meta;
  // Out of range on purpose, so the year has to come from released. Setting meta.year afterwards
  // shows that it outranks both.
  meta.releaseInfo.value = "1869";
  meta.released = "2004-05-01";
  EXPECT_EQ(addonYear(meta), 2004);
  meta.year.value = "1990";
  EXPECT_EQ(addonYear(meta), 1990);
}

// Only background is set at first, so the artwork has to fall back to it; the poster added at the
// end must then take over.
TEST(AddonMapping, MetaBecomesAMediaItem) {
  AddonMeta meta;
  meta.id = "tt1";
  meta.type = "movie";
  meta.name = "  The Film  ";
  meta.description = "About it";
  meta.background = "https://img/b.jpg";
  meta.releaseInfo.value = "2019";
  MediaItem item = toMediaItem(meta, "addon:org.example.films", "org.example.films");
  EXPECT_EQ(item.CanonicalID, "addon:org.example.films:movie:tt1");
  EXPECT_EQ(item.Domain, "video");
  EXPECT_EQ(item.Type, "movie");
  EXPECT_EQ(item.Title, "The Film");
  EXPECT_EQ(item.Overview, "About it");
  EXPECT_EQ(item.Artwork, "https://img/b.jpg");  // no poster: the background
  EXPECT_EQ(item.ProviderID, "addon:org.example.films");
  EXPECT_EQ(item.ProviderItemID, "tt1");
  EXPECT_EQ(item.Year, 2019);
  meta.poster = "https://img/p.jpg";
  EXPECT_EQ(toMediaItem(meta, "p", "a").Artwork, "https://img/p.jpg");
}

}  // namespace
}  // namespace tq::search
