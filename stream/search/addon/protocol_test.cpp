/*
 * Feeds JSON texts to the addon protocol types and compares the result with expected fields,
 * written JSON or validation errors. Two helpers carry most tests: read() decodes a text into a
 * type and write() encodes a value, and some tests chain them to see what survives. One long
 * manifest serves both the shape test and the round-trip test. The tests share nothing else and
 * can run in any order.
 */
#include "search/addon/protocol.h"

#include <gtest/gtest.h>

#include "platform/json/decode.h"
#include "platform/json/writer.h"

namespace tq::search {
namespace {

// A failed decode marks the test as failed but does not stop it: the caller gets whatever out held
// by then, so later checks may fail too.
template <class T>
T read(std::string_view text) {
  T out;
  auto st = json::decodeWhole(text, out, json::kUnlimited);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
  return out;
}

template <class T>
std::string write(const T& v) {
  json::JsonWriter w;
  w.value(v);
  return *std::move(w).finish();
}

// The shape of a widely used public metadata addon's manifest: bare resource
// names mixed with objects, old-style extras, capitalised member names.
constexpr std::string_view kCatalogueManifest = R"({
  "id": "org.example.meta", "version": "3.0.12", "name": "Example Meta",
  "description": "The official addon for movie and series catalogs",
  "Resources": ["catalog", {"name": "meta", "types": ["movie", "series"], "idPrefixes": ["tt"]}, "addon_catalog"],
  "types": ["movie", "series"],
  "catalogs": [
    {"type": "movie", "id": "top", "genres": ["Action"], "extraSupported": ["search", "genre", "skip"]},
    {"type": "series", "id": "top", "extra": [{"name": "search", "isRequired": false}, {"name": "genre", "options": ["Drama"], "optionsLimit": 1}]}
  ],
  "behaviorHints": {"newEpisodeNotifications": true},
  "unknownMember": {"nested": [1, 2, 3]}
})";

TEST(AddonProtocol, ReadsRealWorldManifestShapes) {
  auto m = read<AddonManifest>(kCatalogueManifest);
  // The entries come from a member spelled "Resources", so member names match without regard to
  // case. The size is asserted because the lines below index into the list.
  ASSERT_EQ(m.resources.size(), 3u);
  EXPECT_EQ(m.resources[0].name, "catalog");
  EXPECT_TRUE(m.resources[0].types.empty());
  EXPECT_EQ(m.resources[1].name, "meta");
  EXPECT_EQ(m.resources[1].types, (std::vector<std::string>{"movie", "series"}));
  EXPECT_EQ(m.resources[1].idPrefixes, (std::vector<std::string>{"tt"}));
  ASSERT_EQ(m.catalogs.size(), 2u);
  // The first catalog lists its extras under extraSupported, the second as objects under extra;
  // both answer through supportsExtra(), for which "Search" equals "search".
  EXPECT_TRUE(m.catalogs[0].supportsExtra("Search"));
  EXPECT_TRUE(m.catalogs[1].supportsExtra("search"));
  EXPECT_FALSE(m.catalogs[1].supportsExtra("skip"));
  EXPECT_EQ(m.catalogs[1].extra[1].optionsLimit, 1);
  EXPECT_TRUE(validateManifest(&m).has_value());
}

TEST(AddonProtocol, AWrongMemberTypeMakesTheDocumentUnreadable) {
  // Each body breaks one member: a number for a text, a text for a list, a number inside
  // resources, a text for a flag. One is enough to fail the whole decode.
  for (std::string_view bad : {R"({"id": "a", "name": 5})", R"({"id": "a", "types": "movie"})",
                               R"({"id": "a", "resources": [5]})", R"({"id": "a", "behaviorHints": {"p2p": "yes"}})"}) {
    AddonManifest m;
    EXPECT_FALSE(json::decodeWhole(bad, m, json::kUnlimited).has_value()) << bad;
  }
}

TEST(AddonProtocol, LooseStringsTakeNumbersAsWrittenAndIgnoreOtherValues) {
  auto meta = read<AddonMeta>(R"({"id": "tt1", "type": "movie", "name": "A", "year": 2019, "imdbRating": 7.5,
                                   "releaseInfo": true, "poster": "p"})");
  EXPECT_EQ(meta.year.value, "2019");
  EXPECT_EQ(meta.imdbRating.value, "7.5");
  // A boolean reads as empty without failing the decode, and the empty field is left out when the
  // record is written below.
  EXPECT_EQ(meta.releaseInfo.value, "");
  EXPECT_EQ(meta.poster, "p");  // the rest still reads
  // The number's own spelling is kept: 1e3 does not become 1000.
  EXPECT_EQ(read<AddonMeta>(R"({"year": 1e3})").year.value, "1e3");
  EXPECT_EQ(read<AddonMeta>(R"({"year": "2001-2004"})").year.value, "2001-2004");
  // Written back as texts.
  EXPECT_EQ(write(meta), R"({"id":"tt1","type":"movie","name":"A","poster":"p","year":"2019","imdbRating":"7.5"})");
}

TEST(AddonProtocol, MetaAnswersTakeOneRecordOrTheFirstOfAList) {
  struct row {
    std::string_view body;
    bool hasMeta;
    std::string id;
  };
  // An explicit null still counts as a record, with an empty id, while an absent member, an empty
  // list or a number leaves meta unset. None of these may fail the decode, as read() checks.
  for (const row& r : std::vector<row>{
           {R"({"meta": {"id": "a"}})", true, "a"},
           {R"({"meta": [{"id": "a"}, {"id": "b"}]})", true, "a"},
           {R"({"meta": []})", false, ""},
           {R"({})", false, ""},
           {R"({"meta": null})", true, ""},
           {R"({"meta": 7})", false, ""},
       }) {
    auto answer = read<addonMetaResponse>(r.body);
    ASSERT_EQ(answer.meta.has_value(), r.hasMeta) << r.body;
    if (r.hasMeta) EXPECT_EQ(answer.meta->id, r.id) << r.body;
  }
}

TEST(AddonProtocol, StreamsPassThroughWithTheirMemberRules) {
  auto answer = read<addonStreamResponse>(R"({"streams": [
      {"infoHash": "abc", "fileIdx": 0, "name": "1080p", "sources": ["tracker:udp://t"],
       "behaviorHints": {"bingeGroup": "g", "videoSize": 123456789012}},
      {"url": "https://cdn/x.mp4", "subtitles": [{"url": "https://s/a.srt", "lang": "eng"}]}]})");
  ASSERT_EQ(answer.streams.size(), 2u);
  // fileIdx 0 must survive as a given value and not vanish as a default, and the videoSize needs
  // more than 32 bits.
  EXPECT_EQ(write(answer.streams[0]),
            R"({"infoHash":"abc","fileIdx":0,"name":"1080p","sources":["tracker:udp://t"],)"
            R"("behaviorHints":{"bingeGroup":"g","videoSize":123456789012}})");
  // behaviorHints is written as {} though the input had none; other absent members, such as
  // infoHash, are left out.
  EXPECT_EQ(write(answer.streams[1]),
            R"({"url":"https://cdn/x.mp4","subtitles":[{"url":"https://s/a.srt","lang":"eng"}],"behaviorHints":{}})");
}

TEST(AddonProtocol, ValidationRefusesUnusableManifests) {
  struct row {
    std::string_view body;
    std::string_view error;  // empty: passes
  };
  // The row with an empty resources list has no types either, yet expects the resources error, so
  // that check comes first. Types on "stream" alone do not cover a bare "meta" beside it, while a
  // manifest with only the catalog resource and one listed catalog passes without types of its
  // own.
  for (const row& r : std::vector<row>{
           {R"({"id": " ", "name": "A", "resources": ["stream"], "types": ["movie"]})", "no id"},
           {R"({"id": "a", "name": "", "resources": ["stream"], "types": ["movie"]})", "no name"},
           {R"({"id": "a", "name": "A", "resources": [" "], "types": ["movie"]})", "declares no resources"},
           {R"({"id": "a", "name": "A", "resources": []})", "declares no resources"},
           {R"({"id": "a", "name": "A", "resources": ["stream"]})", "declares no types"},
           {R"({"id": "a", "name": "A", "resources": [{"name": "stream", "types": ["movie"]}, "meta"]})",
            "declares no types"},
           {R"({"id": "a", "name": "A", "resources": [{"name": "stream", "types": ["movie"]}]})", ""},
           {R"({"id": "a", "name": "A", "resources": ["stream"], "types": ["movie"]})", ""},
           {R"({"id": "a", "name": "A", "resources": ["catalog"], "catalogs": [{"type": "movie", "id": "t"}]})", ""},
       }) {
    auto m = read<AddonManifest>(r.body);
    auto st = validateManifest(&m);
    if (r.error.empty()) {
      EXPECT_TRUE(st.has_value()) << r.body;
      continue;
    }
    ASSERT_FALSE(st.has_value()) << r.body;
    EXPECT_TRUE(st.error().is(ErrAddonInvalid));
    EXPECT_EQ(st.error().text(), "not a valid addon manifest: " + std::string(r.error));
  }
  auto none = validateManifest(nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "not a valid addon manifest: empty response");
}

TEST(AddonProtocol, ManifestRoundTripKeepsWhatWasRead) {
  auto m = read<AddonManifest>(kCatalogueManifest);
  auto again = read<AddonManifest>(write(m));
  EXPECT_EQ(write(again), write(m));
  // The source's only hint, newEpisodeNotifications, is not carried over, so the object comes out
  // empty.
  EXPECT_NE(write(m).find(R"("behaviorHints":{})"), std::string::npos);  // always written
}

}  // namespace
}  // namespace tq::search
