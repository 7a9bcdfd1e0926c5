/*
 * Checks the page lister from its text helpers up to the whole route. The helper tests run on
 * plain values, while the route tests drive the handler with a recorded response and a fake server
 * in the archive's place. Canned metadata replies steer the handler into its different answers.
 * The fake's request log also shows when the archive was not asked at all, which the JSON answer
 * alone could not tell.
 */
#include "search/archive/pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/value.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/recorder.h"
#include "search/archive/body_limit.h"

namespace tq::search {
namespace {

using tq::testing::FakeServer;
using tq::testing::makeRequest;
using tq::testing::ResponseRecorder;

// The refused cases fail for different reasons. "some/path" and the example.com address hold a
// slash but no marker, the bare details address has a marker with nothing after it, and the blank
// input is empty once trimmed.
TEST(ArchiveIdentifier, ReadsWhatUsersPaste) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"https://archive.org/details/SuperMario/", "SuperMario"},
      {"https://archive.org/details/SuperMario?tab=about", "SuperMario"},
      {"https://archive.org/details/SuperMario#reviews", "SuperMario"},
      {"https://archive.org/download/SuperMario/disc%201/game.zip", "SuperMario"},
      {"ia:SuperMario", "SuperMario"},
      {"ia:SuperMario/game.zip", "SuperMario"},
      {"  SuperMario \n", "SuperMario"},
      {"some/path", ""},
      {"https://example.com/details/x", ""},
      {"https://archive.org/details/", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(archiveIdentifier(c.in), c.want) << c.in;
}

// The last case guards the other side of the rule: slashes, "é", "+" and "=" must come through
// unchanged.
TEST(UrlPathEscape, EscapesOnlyTheNarrowSet) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a b#c&d.png", "a%20b%23c%26d.png"},
      {"100%.jpg", "100%25.jpg"},
      {"why?.jpg", "why%3F.jpg"},
      {"dir/sub dir/é+=.jpg", "dir/sub%20dir/é+=.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(urlPathEscape(c.in), c.want) << c.in;
}

// "cover.JPG" shows that the extension is matched without regard to case while the address keeps
// the name as written. "scan.tif" drops out because its extension is not on the list.
TEST(ImageFiles, SkipsThumbnailsAndSortsByName) {
  archiveMetadata meta;
  for (const char* n : {"cover.JPG", "page_thumb.jpg", "__ia_thumb.jpg", "scan.tif", "b.png", "a.png"}) {
    meta.files.push_back({.name = n});
  }
  EXPECT_EQ(imageFiles("https://archive.org/", meta, "item"),
            (std::vector<std::string>{"https://archive.org/download/item/a.png",
                                      "https://archive.org/download/item/b.png",
                                      "https://archive.org/download/item/cover.JPG"}));
}

class PagesRoute : public ::testing::Test {
 protected:
  // The slash is added because the lister joins paths straight onto its base address.
  PagesRoute() : lister(fake.url() + "/") {}

  // Runs the route and parses its JSON answer.
  json::Value get(const std::string& target, int wantStatus = 200) {
    ResponseRecorder rec;
    auto r = makeRequest("GET", target);
    lister.handlePages(rec, r);
    EXPECT_EQ(rec.status(), wantStatus) << target << " " << rec.body();
    auto v = json::parseWhole(rec.body());
    EXPECT_TRUE(v.has_value()) << rec.body();
    // A body that is not JSON fails the expectation above and yields an empty value, so the test
    // goes on instead of reading a missing result.
    return v ? *v : json::Value();
  }

  // Spells out the expected address independently of comicPages, so a change to the width or the
  // path shows up as a failure.
  std::string page(const std::string& id, int i) {
    return fake.url() + "/download/" + id + "/page/n" + std::to_string(i) + "_w1280.jpg";
  }

  // Must stay declared before the lister, whose constructor argument calls the fake's url().
  FakeServer fake;
  pageLister lister;
};

TEST_F(PagesRoute, MissingIdIs400) {
  // The id "a/b" has a slash and no marker. The details address gives an empty id whether or not
  // its host matches the lister's, since nothing follows the marker.
  for (std::string target : {"/api/pages", "/api/pages?id=", "/api/pages?id=a/b",
                             "/api/pages?id=https://archive.org/details/"}) {
    auto v = get(target, 400);
    ASSERT_NE(v.find("error"), nullptr);
    EXPECT_EQ(v.find("error")->str(), "id is required") << target;
  }
  // The id is checked before any fetch, so the fake must have seen nothing.
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(PagesRoute, ComicKindGeneratesPagesWithoutAskingTheArchive) {
  struct Case {
    std::string limit;
    size_t count;
  };
  // Both edges of the range are covered: 1 and 500 are honoured, while 0 and 501 fall back to 60.
  const Case cases[] = {{"", 60}, {"0", 60}, {"501", 60}, {"abc", 60}, {"-3", 60}, {"1", 1}, {"500", 500}, {"7", 7}};
  for (const auto& c : cases) {
    auto v = get("/api/pages?id=ia:book1&kind=comic&limit=" + c.limit);
    EXPECT_EQ(v.find("id")->str(), "book1");
    EXPECT_EQ(v.find("kind")->str(), "comic");
    EXPECT_TRUE(v.find("probe")->boolean());
    EXPECT_EQ(v.find("title"), nullptr);
    const auto& pages = v.find("pages")->items();
    ASSERT_EQ(pages.size(), c.count) << c.limit;
    EXPECT_EQ(pages[0].str(), page("book1", 0));
    // Numbering starts at 0, so a list of 60 ends at n59.
    EXPECT_EQ(pages.back().str(), page("book1", static_cast<int>(c.count) - 1));
  }
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(PagesRoute, AnswersFromTheItemMetadata) {
  // Three files are sent and two survive. Out of order on purpose, "a b.jpg" must come back ahead
  // of "b.png", with its blank escaped.
  fake.reply("/metadata/pics", 200,
             R"({"metadata":{"identifier":"pics","title":"Holiday","mediatype":"image"},)"
             R"("files":[{"name":"b.png"},{"name":"a b.jpg","size":"10"},{"name":"x_thumb.jpg"}]})");
  fake.reply("/metadata/scans", 200,
             R"({"metadata":{"title":"A Book","mediatype":"texts"},"files":[{"name":"book.pdf","format":"Text PDF"}]})");
  fake.reply("/metadata/film", 200, R"({"metadata":{"title":"A Film","mediatype":"movies"},"files":[{"name":"f.mp4"}]})");
  fake.reply("/metadata/Comic", 200, R"({"metadata":{"title":"C","mediatype":"texts"},"files":[{"name":"p.jpg"}]})");

  // An image item: every image file, the limit does not apply.
  auto v = get("/api/pages?id=pics&limit=1");
  EXPECT_EQ(v.find("kind")->str(), "image");
  EXPECT_FALSE(v.find("probe")->boolean());
  EXPECT_EQ(v.find("title")->str(), "Holiday");
  ASSERT_EQ(v.find("pages")->items().size(), 2u);
  EXPECT_EQ(v.find("pages")->items()[0].str(), fake.url() + "/download/pics/a%20b.jpg");
  EXPECT_EQ(v.find("pages")->items()[1].str(), fake.url() + "/download/pics/b.png");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header.get("Accept"), "application/json");

  // A texts item without images: generated pages to probe.
  v = get("/api/pages?id=scans&limit=3");
  EXPECT_EQ(v.find("kind")->str(), "comic");
  EXPECT_TRUE(v.find("probe")->boolean());
  EXPECT_EQ(v.find("title"), nullptr);
  EXPECT_EQ(v.find("pages")->items().size(), 3u);

  // Any other item without images: the image kind with an empty list.
  v = get("/api/pages?id=film");
  EXPECT_EQ(v.find("kind")->str(), "image");
  EXPECT_EQ(v.find("title")->str(), "A Film");
  EXPECT_TRUE(v.find("pages")->isArray());
  EXPECT_TRUE(v.find("pages")->items().empty());

  // Only the exact kind "comic" skips the metadata.
  fake.clearRequests();
  // The item is of type texts but has an image file, so the "image" answer also proves that files
  // win over the media type.
  v = get("/api/pages?id=Comic&kind=Comic");
  EXPECT_EQ(v.find("kind")->str(), "image");
  EXPECT_EQ(fake.requestCount("/metadata/Comic"), 1u);
}

TEST_F(PagesRoute, MetadataPastTheBodyLimitIsRefused) {
  // The filler alone is as long as the limit, so the JSON around it pushes the body over. It sits
  // in a field the lister does not read, which shows that size alone is enough for a refusal.
  fake.reply("/metadata/huge", 200,
             R"({"metadata":{"title":"Huge","mediatype":"image","description":")" +
                 std::string(kArchiveMetadataBodyLimit, 'x') + R"("},"files":[{"name":"a.jpg"}]})");
  auto meta = lister.fetchArchiveMetadata(Context::background(), "huge");
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().text(), "archive metadata huge: the answer is larger than 16.0 MiB");
  // The caller of the route gets the general text; the precise cause stays in the Result checked
  // above.
  auto v = get("/api/pages?id=huge", 502);
  EXPECT_EQ(v.find("error")->str(), "could not read the item");
}

TEST_F(PagesRoute, UnreadableMetadataIs502) {
  // One request for each way to fail: a title of the wrong type, JSON that breaks off, a status of
  // 503, and an id for which no reply was set up.
  fake.reply("/metadata/listtitle", 200, R"({"metadata":{"title":["a","b"],"mediatype":"texts"},"files":[]})");
  fake.reply("/metadata/broken", 200, R"({"metadata":)");
  fake.handle("/metadata/gone", [](http::ResponseWriter& w, http::Request&) {
    w.writeHeader(503);
    (void)w.write("down");
  });
  for (std::string id : {"listtitle", "broken", "gone", "missing"}) {
    auto v = get("/api/pages?id=" + id, 502);
    EXPECT_EQ(v.find("error")->str(), "could not read the item") << id;
  }
}

}  // namespace
}  // namespace tq::search
