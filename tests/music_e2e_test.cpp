// The real tq-search binary reading a music item from a fake archive on
// loopback: the album with its tracks through the open cross-origin headers,
// and the refusal of a request without an identifier.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "auth_e2e_support.h"
#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/json/value.h"
#include "platform/testing/body_limit.h"
#include "platform/testing/fake_server.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

TEST(MusicItemRoute, AlbumFromTheConfiguredArchive) {
  FakeServer archive;
  // The listing is uneven on purpose of the checks below: track 2 comes before track 1, one length
  // is "5:01" and the other plain seconds, and the FLAC file has neither track nor length.
  archive.reply("/metadata/gd1977", 200,
                R"({"metadata":{"identifier":"gd1977","title":"Cornell 1977","creator":"Grateful Dead",)"
                R"("mediatype":"etree","date":"1977-05-08"},"files":[)"
                R"({"name":"t02.mp3","format":"VBR MP3","title":"Jack Straw","track":"2","length":"5:01","size":"7"},)"
                R"({"name":"t01.mp3","format":"VBR MP3","title":"Minglewood","track":"1","length":"317","size":"8"},)"
                R"({"name":"t01.flac","format":"Flac"}]})");
  TempDir dir;
  Child child;
  // The fake must be up before the child starts, as its address is passed in the environment.
  const std::string addr = startSearch(child, dir, {"TQ_ARCHIVE_BASE=" + archive.url()});
  ASSERT_FALSE(addr.empty()) << child.log();

  http::HttpClient client(http::ClientOptions{.timeout = 10s});
  auto ctx = Context::background();
  // The id goes in with the prefix "ia:", yet the archive is asked for, and the answer names,
  // plain "gd1977".
  auto resp = client.get(ctx, "http://" + addr + "/api/music/item?id=ia:gd1977", {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 200) << resp->body;
  EXPECT_EQ(resp->header.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(resp->header.get("Content-Type"), "application/json");
  auto item = json::parseWhole(resp->body);
  ASSERT_TRUE(item) << resp->body;
  // A member that is missing or not a string becomes "<absent>", so a wrong shape shows as a
  // readable mismatch rather than a null dereference.
  auto text = [](const json::Value* v) { return v && v->isString() ? v->str() : std::string("<absent>"); };
  EXPECT_EQ(text(item->find("id")), "gd1977");
  // The word "concert" appears nowhere in the archive's record, so the form is derived, not
  // copied.
  EXPECT_EQ(text(item->find("form")), "concert");
  EXPECT_EQ(text(item->find("artist")), "Grateful Dead");
  EXPECT_EQ(text(item->find("details")), archive.url() + "/details/gd1977");
  const json::Value* tracks = item->find("tracks");
  ASSERT_TRUE(tracks && tracks->isArray());
  // Three files give two tracks, as the FLAC copy is left out. The count is asserted because the
  // next lines index both entries.
  ASSERT_EQ(tracks->items().size(), 2u);
  EXPECT_EQ(text(tracks->items()[0].find("title")), "Minglewood");
  EXPECT_EQ(text(tracks->items()[0].find("url")), archive.url() + "/download/gd1977/t01.mp3");
  EXPECT_EQ(text(tracks->items()[1].find("title")), "Jack Straw");
  ASSERT_TRUE(item->find("totalSeconds"));
  // 5:01 is 301 seconds, and 301 + 317 = 618. The comparison is on the number's text, so "618.0"
  // would fail.
  EXPECT_EQ(item->find("totalSeconds")->numberText(), "618");
  EXPECT_EQ(archive.requestCount("/metadata/gd1977"), 1u);

  auto missing = client.get(ctx, "http://" + addr + "/api/music/item", {}, tq::testing::kTestBodyLimit);
  // A 400 is still an answer, so the result holds a value; only a failed exchange would leave it
  // empty.
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 400);
  // The body is compared whole, including its final newline.
  EXPECT_EQ(missing->body,
            R"({"error":"id is required: an Internet Archive identifier, or any Internet Archive item URL"})"
            "\n");
}

}  // namespace
}  // namespace tq::e2e
