/*
 * Pins the exact JSON text of the shelf records: which members are written, which are dropped when
 * empty, and in what order. Each test builds a value, passes it through jsonOf and compares the
 * whole string, so a renamed or reordered member fails here.
 */
#include "search/model/shelf.h"

#include <gtest/gtest.h>

namespace tq::search {
namespace {

// A failed conversion is recorded by EXPECT_TRUE without stopping the test; the empty string
// returned then fails the caller's comparison as well.
template <class T>
std::string jsonOf(const T& v) {
  auto text = tq::json::toJson(v);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(ShelfJson, EmptyItemKeepsTitleYearAndMediaType) {
  // year 0 and an empty mediaType are still written; rating 0 and a missing
  // external site are not.
  EXPECT_EQ(jsonOf(discoverItm{}), R"({"title":"","year":0,"mediaType":""})");
}

TEST(ShelfJson, FullItemInMemberOrder) {
  discoverItm it;
  it.title = "Doom";
  it.year = 1993;
  it.poster = "https://img/p.jpg";
  it.backdrop = "https://img/b.jpg";
  it.overview = "Demons & marines";
  it.rating = 8.5;
  it.mediaType = "game";
  it.play = "https://archive.org/details/doom#ejs";
  it.state = "unchecked";
  it.source = "Vimm's Lair";
  it.external = externalSite{"Vimm's Lair", "Vimm", "vimm.net", "https://vimm.net/vault/1"};
  EXPECT_EQ(jsonOf(it),
            R"({"title":"Doom","year":1993,"poster":"https://img/p.jpg","backdrop":"https://img/b.jpg",)"
            R"("overview":"Demons \u0026 marines","rating":8.5,"mediaType":"game",)"
            R"("play":"https://archive.org/details/doom#ejs","state":"unchecked","source":"Vimm's Lair",)"
            R"("external":{"name":"Vimm's Lair","short":"Vimm","host":"vimm.net","page":"https://vimm.net/vault/1"}})");
}

// An empty items list is still written as [], unlike the empty optional text inside an item.
TEST(ShelfJson, RowWithItemsAndEmptyRow) {
  discoverRow row{"Trending this week", "trending", {}};
  EXPECT_EQ(jsonOf(row), R"({"title":"Trending this week","key":"trending","items":[]})");
  row.items.push_back(discoverItm{.title = "Dune", .year = 2021, .mediaType = "movie"});
  EXPECT_EQ(jsonOf(row),
            R"({"title":"Trending this week","key":"trending","items":[{"title":"Dune","year":2021,"mediaType":"movie"}]})");
}

// Both flags are written even when false; detail appears only when it holds text.
TEST(ShelfJson, IndexerState) {
  EXPECT_EQ(jsonOf(indexerState{true, true, ""}), R"({"configured":true,"reachable":true})");
  EXPECT_EQ(jsonOf(indexerState{false, false, "No indexer is configured."}),
            R"({"configured":false,"reachable":false,"detail":"No indexer is configured."})");
}

}  // namespace
}  // namespace tq::search
