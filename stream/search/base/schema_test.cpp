/*
 * Checks word normalisation, domain lookup, the parsed vocabulary and the schema route against the
 * document built into the program. Many expectations depend on that document's contents, so
 * editing the vocabulary can require changes here.
 */
#include "search/base/schema.h"

#include <gtest/gtest.h>

#include "platform/testing/recorder.h"

namespace tq::search {
namespace {

// "  TV-Shows  " becomes "tvshows", which is neither an alias nor a type, so it gives "" although
// "tv" resolves. "Live-Channel" and "live_channel" meet at "livechannel".
TEST(CanonicalDomain, Table) {
  struct Case {
    const char* word;
    const char* want;
  } cases[] = {
      {"Movies", "video"},          {"tv", "video"},
      {"  TV-Shows  ", ""},         {"Live-Channel", "video"},
      {"live_channel", "video"},    {"audio", "music"},
      {"e-book", "literature"},     {"comic_series", "comic"},
      {"collection", "image"},      {"", ""},
      {"podcast", ""},              {"video", "video"},
      {"literature", "literature"}, {"Graphic Novel", "comic"},
      {"GAMES", "game"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalDomain(c.word), c.want) << c.word;
}

TEST(SameDomain, UnresolvedWordsNeverMatch) {
  EXPECT_TRUE(sameDomain("movies", "video"));
  EXPECT_FALSE(sameDomain("", ""));
  // Equal text is not enough: the word resolves to no domain on either side.
  EXPECT_FALSE(sameDomain("podcast", "podcast"));
  EXPECT_FALSE(sameDomain("other", "other"));
}

TEST(NormaliseToken, KeepsTabsInside) {
  EXPECT_EQ(normaliseToken("  Live-Channel_x y "), "livechannelxy");
  // Trimming works only at the ends, and the tab is not among the characters removed inside.
  EXPECT_EQ(normaliseToken("a\tb"), "a\tb");
}

TEST(MediaSchema, ParsedTables) {
  // The sizes are exact, so a domain, role or capability added to the document needs its number
  // raised here. The front and back checks rely on the lists keeping document order.
  const auto& s = theMediaSchema();
  EXPECT_EQ(s.Version, 1);
  ASSERT_EQ(s.Domains.size(), 6u);
  EXPECT_EQ(s.Domains.at("game").Label, "Games");
  EXPECT_EQ(s.Domains.at("literature").Verb, "read");
  EXPECT_EQ(s.Roles.size(), 9u);
  EXPECT_EQ(s.Roles.at("indexer"), "Returns raw downloadable releases rather than canonical works.");
  EXPECT_EQ(s.Capabilities.size(), 11u);
  EXPECT_EQ(s.Health.front(), "healthy");
  EXPECT_EQ(s.ChannelSources.back(), "PLEX_LIVE");
}

TEST(MediaSchema, DocumentLayout) {
  std::string_view doc = mediaSchemaDocument();
  // Stops the test here on an empty document, since back() on an empty view is undefined.
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(doc.substr(0, 15), "{\n  \"$comment\":");
  EXPECT_EQ(doc.back(), '\n');
  // Member order of the document as clients read it.
  auto pos = [&](std::string_view s) { return doc.find(s); };
  EXPECT_LT(pos("\"version\""), pos("\"domains\""));
  EXPECT_LT(pos("\"domains\""), pos("\"$comment_roles\""));
  EXPECT_LT(pos("\"roles\""), pos("\"capabilities\""));
  EXPECT_LT(pos("\"health\""), pos("\"channelSources\""));
}

TEST(HandleSchema, AnyMethodGetsTheDocumentUnchanged) {
  // The handler does not look at the request, so two methods stand for the rest.
  for (const char* method : {"GET", "POST"}) {
    tq::testing::ResponseRecorder w;
    auto r = tq::testing::makeRequest(method, "/api/schema");
    handleSchema(w, r);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), mediaSchemaDocument());
    EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
    EXPECT_EQ(w.headers().get("Cache-Control"), "public, max-age=3600");
  }
}

}  // namespace
}  // namespace tq::search
