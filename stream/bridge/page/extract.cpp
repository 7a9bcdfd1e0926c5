/*
 * Pulls a title and a bounded list of links out of raw HTML with byte patterns rather than a
 * parser. extractLinks() reads the title, runs collect() once for each kind into one shared list,
 * then moves the .torrent links to the front. collect() cleans each match, drops repeats and names
 * the rest with nameFor().
 */
#include "bridge/page/extract.h"

#include <algorithm>

#include <re2/re2.h>

#include "platform/text/regexp.h"
#include "platform/text/replacer.h"
#include "platform/text/strings.h"
#include "platform/url/escape.h"
#include "platform/url/url.h"

namespace tq::bridge {

namespace {

// Pages come in any encoding (windows-1252 and -1251 are common on torrent
// sites): the patterns work on bytes, so such a byte neither hides the title
// nor cuts a link short. A link ends at a quote, white space, an angle
// bracket or a backslash.
const RE2& reMagnet() {
  static const RE2 re(R"re((magnet:\?[^"'\s<>\\]+))re", text::byteRegexpOptions());
  return re;
}
const RE2& reTorrentFile() {
  // The \b lets a query follow .torrent but refuses .torrentz. The greedy first part runs on to
  // the last possible ending, so b.torrents/x.torrent is matched whole.
  static const RE2 re(R"re((https?://[^"'\s<>\\]+\.torrent\b[^"'\s<>\\]*))re", text::byteRegexpOptions());
  return re;
}
const RE2& reTitle() {
  static const RE2 re(R"re((?is)<title[^>]*>(.*?)</title>)re", text::byteRegexpOptions());
  return re;
}
const text::Replacer& htmlEntities() {
  static const text::Replacer r({{"&amp;", "&"},
                                 {"&#38;", "&"},
                                 {"&#x26;", "&"},
                                 {"&quot;", "\""},
                                 {"&#39;", "'"},
                                 {"&apos;", "'"},
                                 {"&lt;", "<"},
                                 {"&gt;", ">"}});
  return r;
}

void collect(std::string_view html, const RE2& re, std::string_view kind, std::vector<PageLink>& links) {
  re2::StringPiece input(html.data(), html.size());
  re2::StringPiece match;
  while (RE2::FindAndConsume(&input, re, &match)) {
    // Counts links of both kinds, since both calls fill the same list: 60 magnets leave no place
    // for a .torrent address.
    if (links.size() >= kMaxLinks) return;
    // Decoding comes before the trimming and the comparison, so the ; that ends an entity isn't
    // taken for punctuation, and links written with &amp; and & become equal.
    std::string link = htmlEntities().replace(std::string_view(match.data(), match.size()));
    while (!link.empty() && std::string_view(".,;)]}").find(link.back()) != std::string_view::npos) link.pop_back();
    if (link.empty()) continue;
    if (std::any_of(links.begin(), links.end(), [&](const PageLink& l) { return l.url == link; })) continue;
    // The name has to be built before link is moved from.
    std::string name = nameFor(link, kind);
    links.push_back(PageLink{std::move(link), std::string(kind), std::move(name)});
  }
}

}  // namespace

void writeJson(json::JsonWriter& w, const PageLink& l) {
  w.beginObject();
  w.key("url");
  w.value(l.url);
  w.key("kind");
  w.value(l.kind);
  if (!l.name.empty()) {
    w.key("name");
    w.value(l.name);
  }
  w.endObject();
}

void writeJson(json::JsonWriter& w, const PageResult& r) {
  w.beginObject();
  w.key("source");
  w.value(r.source);
  if (!r.title.empty()) {
    w.key("title");
    w.value(r.title);
  }
  w.key("links");
  w.value(r.links);
  w.endObject();
}

std::string nameFor(const std::string& link, std::string_view kind) {
  auto u = url::parse(link);
  if (!u) return "";
  if (kind == "magnet") return url::firstValue(u->query(), "dn");
  const size_t slash = u->path.rfind('/');
  // parse() has already decoded the path once, so this is a second decoding: b%2520c becomes
  // b%20c, then "b c". A leftover such as %zz can't be decoded and gives an empty name.
  auto name = url::pathUnescape(slash == std::string::npos ? u->path : u->path.substr(slash + 1));
  return name ? *name : "";
}

PageResult extractLinks(std::string_view html, std::string_view) {
  PageResult r;
  std::string title;
  if (RE2::PartialMatch(re2::StringPiece(html.data(), html.size()), reTitle(), &title)) {
    r.title = std::string(text::trimSpace(htmlEntities().replace(title)));
  }
  collect(html, reMagnet(), "magnet", r.links);
  collect(html, reTorrentFile(), "torrent", r.links);
  // Only the kind is compared, so the stable sort keeps page order within each kind.
  std::stable_sort(r.links.begin(), r.links.end(), [](const PageLink& a, const PageLink& b) {
    return a.kind == "torrent" && b.kind != "torrent";
  });
  return r;
}

}  // namespace tq::bridge
