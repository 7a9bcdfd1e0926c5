/*
 * Checks link extraction, naming and the JSON form on small HTML strings written in the tests
 * themselves. The cases fix the order of the list, its limit and which texts count as the same
 * link. Expected strings hold raw bytes where the page isn't UTF-8, because extraction passes them
 * through unchanged.
 */
#include "bridge/page/extract.h"

#include <gtest/gtest.h>

#include "platform/json/writer.h"

namespace tq::bridge {
namespace {

// Gives the exact text of the answer, so a test can check the order of keys and the escaping.
std::string json(const PageResult& r) {
  json::JsonWriter w;
  writeJson(w, r);
  return w.take();
}

TEST(ExtractLinks, DuplicatesAfterEntitiesAndTrailingPunctuation) {
  const std::string html =
      "<a href=\"magnet:?xt=urn:btih:abc&dn=Film\">x</a> magnet:?xt=urn:btih:abc&dn=Film. "
      "<a href='magnet:?xt=urn:btih:abc&amp;dn=Film'>y</a> (magnet:?xt=urn:btih:def);";
  // Four magnets are on the page but only two differ: the second loses its full stop, the third
  // has its &amp; decoded, and both then equal the first. The last one loses the ); after it.
  auto r = extractLinks(html, "https://example.org/p");
  ASSERT_EQ(r.links.size(), 2u);
  EXPECT_EQ(r.links[0].url, "magnet:?xt=urn:btih:abc&dn=Film");
  EXPECT_EQ(r.links[0].name, "Film");
  EXPECT_EQ(r.links[1].url, "magnet:?xt=urn:btih:def");
  EXPECT_EQ(r.links[1].name, "");
}

TEST(ExtractLinks, LimitIsReachedBeforeTorrentFilesAreCollected) {
  std::string html;
  // With 80 magnets against a limit of 60, numbers 0 to 59 fill the list in the first pass, and
  // the pass for .torrent addresses adds nothing.
  for (int i = 0; i < 80; ++i) html += "<a href=\"magnet:?xt=urn:btih:" + std::to_string(i) + "\">m</a>\n";
  for (int i = 0; i < 5; ++i) html += "<a href=\"https://t.example/f" + std::to_string(i) + ".torrent\">t</a>\n";
  auto r = extractLinks(html, "");
  ASSERT_EQ(r.links.size(), 60u);
  for (const auto& l : r.links) EXPECT_EQ(l.kind, "magnet");
  EXPECT_EQ(r.links.back().url, "magnet:?xt=urn:btih:59");
}

TEST(ExtractLinks, TorrentFilesComeFirstInPageOrder) {
  const std::string html =
      "<title>\n  Films &amp; Series\n</title>"
      "magnet:?xt=urn:btih:1&dn=One "
      "<a href=\"https://t.example/dl/My%20Film%2B.torrent?key=1\">a</a> "
      "http://t.example/b.torrents/x.torrent "
      "https://t.example/not-a-torrent.torrentz "
      "magnet:?xt=urn:btih:2";
  // Two links of each kind are found. The .torrentz address is no match, because a letter follows
  // .torrent.
  auto r = extractLinks(html, "");
  EXPECT_EQ(r.title, "Films & Series");
  ASSERT_EQ(r.links.size(), 4u);
  EXPECT_EQ(r.links[0].url, "https://t.example/dl/My%20Film%2B.torrent?key=1");
  EXPECT_EQ(r.links[0].kind, "torrent");
  // %20 becomes a space and %2B a plus sign, and the query takes no part in the name.
  EXPECT_EQ(r.links[0].name, "My Film+.torrent");
  EXPECT_EQ(r.links[1].url, "http://t.example/b.torrents/x.torrent");
  EXPECT_EQ(r.links[1].name, "x.torrent");
  EXPECT_EQ(r.links[2].name, "One");
  EXPECT_EQ(r.links[3].url, "magnet:?xt=urn:btih:2");
  r.source = "https://example.org/p";
  const std::string head = R"({"source":"https://example.org/p","title":"Films \u0026 Series","links":[{"url":)";
  EXPECT_EQ(json(r).substr(0, head.size()), head);
}

// Pages that are not UTF-8: each such byte is one character to the
// patterns, so the title is found and a link runs on to its real end.
TEST(ExtractLinks, PagesInSingleByteEncodingsKeepTitleAndWholeLinks) {
  struct Case {
    std::string name, html, title, magnet, torrent;
  } cases[] = {
      {"windows-1252", "<title>Caf\xe9 \x96 Films</title><a href=\"magnet:?xt=urn:btih:abc&dn=Caf\xe9+Cr\xe8me&tr=udp\">",
       "Caf\xe9 \x96 Films", "magnet:?xt=urn:btih:abc&dn=Caf\xe9+Cr\xe8me&tr=udp", ""},
      {"windows-1251",
       "<TITLE>\xcf\xf0\xe8\xe2\xe5\xf2</TITLE> <a href='https://t.example/\xd4\xe8\xeb\xfc\xec.torrent?id=7'>",
       "\xcf\xf0\xe8\xe2\xe5\xf2", "", "https://t.example/\xd4\xe8\xeb\xfc\xec.torrent?id=7"},
      {"a lone continuation byte", "<title>a\x80" "b</title> magnet:?xt=urn:btih:\x80\xff&dn=z ", "a\x80" "b",
       "magnet:?xt=urn:btih:\x80\xff&dn=z", ""},
  };
  for (const auto& c : cases) {
    auto r = extractLinks(c.html, "");
    EXPECT_EQ(r.title, c.title) << c.name;
    std::string magnet, torrent;
    // Each page has at most one link of a kind, so nothing is overwritten, and a kind that is
    // absent leaves its string empty.
    for (const auto& l : r.links) (l.kind == "magnet" ? magnet : torrent) = l.url;
    EXPECT_EQ(magnet, c.magnet) << c.name;
    EXPECT_EQ(torrent, c.torrent) << c.name;
  }
  // The answer is still valid JSON: each byte that is not UTF-8 is written
  // as a replacement character.
  auto r = extractLinks(cases[0].html, "");
  EXPECT_NE(json(r).find(R"("title":"Caf\ufffd \ufffd Films")"), std::string::npos) << json(r);
}

TEST(NameFor, Table) {
  struct Case {
    std::string link, kind, want;
  } cases[] = {
      {"magnet:?xt=urn:btih:1&dn=Big+Buck%20Bunny", "magnet", "Big Buck Bunny"},
      {"magnet:?xt=urn:btih:1", "magnet", ""},
      {"https://t.example/a/b%2520c.torrent", "torrent", "b c.torrent"},
      {"https://t.example/a/b%25zz.torrent", "torrent", ""},
      {"https://t.example/dir/", "torrent", ""},
      {"http://[bad/x.torrent", "torrent", ""},
  };
  // The empty names have four different causes: no dn in the magnet, a %zz left after the first
  // decoding, a path that ends in a slash, and an address that doesn't parse.
  for (const auto& c : cases) EXPECT_EQ(nameFor(c.link, c.kind), c.want) << c.link;
}

TEST(ExtractLinks, NothingFound) {
  auto r = extractLinks("<html><title>Empty</title><p>no links</p></html>", "");
  EXPECT_TRUE(r.links.empty());
  EXPECT_EQ(r.title, "Empty");
  // Empty input matches no pattern, so the title keeps its empty default.
  EXPECT_TRUE(extractLinks("", "").title.empty());
}

}  // namespace
}  // namespace tq::bridge
