// The real tq-search binary browsing a fake archive on loopback: the count
// refresh at start fills the category tree (a collection counted 0 leaves
// it), and a category path answers one page of its row with the total.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "auth_e2e_support.h"
#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/json/value.h"
#include "platform/testing/body_limit.h"
#include "platform/testing/fake_server.h"
#include "platform/url/query.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

// The handler compares this with the decoded q parameter as a whole string, so it must match the
// query the binary sends for books/pulp exactly. Any difference gets the numFound 0 answer, and
// the wait for a count of 3 runs out.
constexpr const char* kPulp = "collection:(pulpmagazinearchive) AND mediatype:(texts)";

TEST(BrowseRoutes, CountsAtStartAndPagesOfACategory) {
  FakeServer archive;
  archive.handle("/advancedsearch.php", [](http::ResponseWriter& w, http::Request& r) {
    const url::Values q = r.query();
    std::string body = R"({"response":{"numFound":0,"docs":[]}})";
    if (url::firstValue(q, "q") == kPulp) {
      // Tested before page, so a count request that also carries page=1 still gets a number and no
      // documents.
      if (url::firstValue(q, "rows") == "0") {
        body = R"({"response":{"numFound":3,"docs":[]}})";
      } else if (url::firstValue(q, "page") == "1") {
        // Two documents out of numFound 3: a request with limit=2 gets a full first page and one
        // item is left over, hence more is true and total is 3 below.
        body = R"({"response":{"numFound":3,"docs":[{"identifier":"weird-tales-1","title":"Weird Tales 1"},)"
               R"({"identifier":"weird-tales-2","title":"Weird Tales 2"}]}})";
      }
    }
    w.header().set("Content-Type", "application/json");
    (void)w.write(body);
  });
  TempDir dir;
  // Declared after the archive and the directory, so it is destroyed before them.
  Child child;
  const std::string addr = startSearch(child, dir, {"TQ_ARCHIVE_BASE=" + archive.url()});
  ASSERT_FALSE(addr.empty()) << child.log();

  http::HttpClient client(http::ClientOptions{.timeout = 10s});
  auto ctx = Context::background();
  // Searched for as raw text in the answer, so key order and spacing count as well as the values.
  const std::string pulpCategory = R"({"key":"ia:col:pulp","path":"books/pulp","title":"Pulp magazines","count":3})";
  std::string tree;
  // The server may answer before its counts are in, so the tree is polled for up to 60 s. On a
  // timeout the last body stays in tree for the assertion after the loop to print.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    auto resp = client.get(ctx, "http://" + addr + "/api/categories", {}, tq::testing::kTestBodyLimit);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    ASSERT_EQ(resp->status, 200);
    EXPECT_EQ(resp->header.get("Access-Control-Allow-Origin"), "*");
    tree = resp->body;
    if (tree.find(pulpCategory) != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(tree.find(pulpCategory), std::string::npos) << tree << child.log();
  EXPECT_EQ(tree.find("ia:col:magazines"), std::string::npos) << "counted 0, so not listed";

  auto page = client.get(ctx, "http://" + addr + "/api/rows?path=books/pulp&limit=2", {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200) << page->body;
  EXPECT_EQ(page->header.get("Access-Control-Allow-Origin"), "*");
  auto v = json::parseWhole(page->body);
  ASSERT_TRUE(v) << page->body;
  // Stops the test on an absent key, before the pointers are dereferenced below.
  ASSERT_TRUE(v->find("more") && v->find("total") && v->find("row"));
  EXPECT_TRUE(v->find("more")->boolean());
  EXPECT_EQ(v->find("total")->numberText(), "3");
  const json::Value* items = v->find("row")->find("items");
  ASSERT_TRUE(items && items->isArray());
  ASSERT_EQ(items->items().size(), 2u);
  // The documents carry only an identifier and a title, so this link is built from the configured
  // base and the identifier.
  EXPECT_EQ(items->items()[0].find("play")->str(), archive.url() + "/details/weird-tales-1");

  // An unknown path is an error, not an empty row with status 200.
  auto missing = client.get(ctx, "http://" + addr + "/api/rows?path=books/nowhere", {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "{\"error\":\"no such category\"}\n");
}

}  // namespace
}  // namespace tq::e2e
