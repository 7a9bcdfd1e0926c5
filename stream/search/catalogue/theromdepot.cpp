/*
 * Turns a captured list of game downloads into an in-memory store and answers text searches with
 * ranked cards. loadDepotStore reads the file and hands it to replace, which cleans each title,
 * builds its download address, drops items it cannot use and numbers the groups by system and base
 * title. search then takes candidate rows from the index, confirms every word, groups the rows,
 * ranks the groups and builds cards only for those within the limit. replace has to finish before
 * searches begin, since search keeps pointers into the rows after it lets go of the lock.
 */
#include "search/catalogue/theromdepot.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <span>
#include <unordered_map>

#include "platform/json/decode.h"
#include "platform/sys/file.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "platform/url/escape.h"
#include "search/base/json_reply.h"
#include "search/base/schema.h"
#include "search/catalogue/catalogue_file.h"
#include "search/model/emulators.h"
#include "search/model/match.h"
#include "search/model/query.h"

namespace tq::search {

namespace {

constexpr std::string_view kDepotName = "The ROM Depot";
constexpr int kDefaultLimit = 120;

// Archive and ROM extensions that captured titles may still carry.
bool isStrippedExtension(std::string_view ext) {
  // Entries are lower case and keep their dot, because the lookup lower-cases what extensionOf
  // returns; an entry with a capital in it could not match.
  static const systemSet exts{".7z",  ".gb",  ".gz",  ".md",  ".3ds", ".bin", ".chd", ".cia",
                              ".cue", ".gba", ".gbc", ".gen", ".iso", ".n64", ".nds", ".nes",
                              ".rar", ".rom", ".sfc", ".smc", ".sms", ".v64", ".z64", ".zip"};
  return exts.contains(text::toLower(ext));
}

// From the last "." of the last "/"-separated element to the end, or "".
std::string_view extensionOf(std::string_view s) {
  // Walks backwards and gives up at a slash, so "dir.zip/Game" has no extension instead of
  // ".zip/Game". The index runs one ahead of the character it tests, which keeps the unsigned
  // counter from passing below zero.
  for (std::size_t i = s.size(); i > 0; --i) {
    if (s[i - 1] == '/') break;
    if (s[i - 1] == '.') return s.substr(i - 1);
  }
  return {};
}

std::string groupKey(const depotRow& row) {
  // A platform without a slug falls back to its own lower-cased label, so two unknown systems do
  // not merge: "Odd Box" groups under "odd box". The NUL marks where the system ends and the base
  // title starts; groupCard turns it into ":".
  std::string key = row.system.empty() ? text::toLower(text::trimSpace(row.item.platform)) : row.system;
  key.push_back('\0');
  key += decompose(row.title).Base;
  return key;
}

// The title of a row's source: the file name, else the last part of its id.
std::string_view sourceTitle(const depotRow& row) {
  std::string_view name = text::trimSpace(row.item.name);
  if (!name.empty()) return name;
  // Trailing slashes go first, otherwise "roms/a.zip/" would yield an empty last part instead of
  // "a.zip".
  std::string_view id = text::trimRight(text::trimSpace(row.item.id), "/");
  const auto slash = id.rfind('/');
  return slash == std::string_view::npos ? id : id.substr(slash + 1);
}

constexpr std::string_view kLoginRequired = "Login required · ";
constexpr std::string_view kDot = " · ";

// "Login required · PLATFORM[ · REGION]", appended to out.
void appendSourceText(std::string& out, const depotRow& row) {
  out += kLoginRequired;
  out += row.item.platform;
  if (auto region = text::trimSpace(row.item.region); !region.empty()) {
    out += kDot;
    out += region;
  }
}

std::string sourceText(const depotRow& row) {
  std::string out;
  // An upper bound: the region is counted untrimmed, and its dot even when there is no region, so
  // the appends fit without growing the string.
  out.reserve(kLoginRequired.size() + row.item.platform.size() + kDot.size() + row.item.region.size());
  appendSourceText(out, row);
  return out;
}

source rowSource(const depotRow& row) {
  source s;
  s.title = std::string(sourceTitle(row));
  s.indexer = std::string(kDepotName);
  s.size = row.item.size;
  s.sizeHuman = humanBytes(row.item.size);
  // Holds the https address made by depotDownloadURL, not a magnet link.
  s.magnet = row.target;
  s.source = sourceText(row);
  s.offsite = true;
  s.action = "download";
  return s;
}

// depotCardSearchText of the group's card, without building the card.
void groupSearchText(std::string& out, std::span<const depotRow* const> rows) {
  // Needs at least one row. The text must stay equal to what depotCardSearchText makes of the
  // finished card, or search and rankDepotCards would order the same groups differently.
  const depotRow& head = *rows.front();
  out.clear();
  out += head.title;
  out += ' ';
  out += head.item.platform;
  for (const auto* r : rows) {
    out += ' ';
    out += sourceTitle(*r);
    out += ' ';
    appendSourceText(out, *r);
  }
}

// The order rankDepotCards sorts into: higher score first, then more
// overlap, then input order.
std::vector<size_t> rankOrder(const std::vector<double>& score, const std::vector<int>& overlap) {
  // Sorts positions and leaves the inputs alone. Scores {1, 2, 2} with overlaps {3, 0, 1} give {2,
  // 1, 0}: overlap settles only the tie between the last two, and the 3 does not lift the first.
  std::vector<size_t> order(score.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (score[a] != score[b]) return score[a] > score[b];
    return overlap[a] > overlap[b];
  });
  return order;
}

card groupCard(std::string_view key, std::span<const depotRow* const> rows) {
  const depotRow& head = *rows.front();
  card c;
  // A key of "gba", NUL and the base title comes out as "theromdepot:gba:" plus the base title.
  // The explicit length 1 matters, since a bare "\0" literal would convert to an empty view.
  c.key = "theromdepot:" + text::replaceAll(key, std::string_view("\0", 1), ":");
  c.title = head.title;
  c.kind = "game";
  c.sources.reserve(rows.size());
  for (const auto* r : rows) c.sources.push_back(rowSource(*r));
  c.groups = {"games"};
  // The same verdict an archive item gets, with no identifier and no
  // collections to look at.
  c.adult = looksAdult(head.title);
  c.platform = head.item.platform;
  c.system = head.system;
  c.origin = std::string(kDepotName);
  c.external = externalSite{std::string(kDepotName), "ROM Depot", std::string(kDepotHost) + " (login required)", ""};
  return c;
}

}  // namespace

// An absent field keeps its default, so an entry without region or size still loads. A value of
// the wrong type, such as a number as id or 1.5 as size, is an error.
Status readJson(const json::Node& v, depotItem& i) {
  return json::ObjectReader(v)
      .field("id", i.id)
      .field("title", i.title)
      .field("name", i.name)
      .field("platform", i.platform)
      .field("region", i.region)
      .field("size", i.size)
      .done();
}

// The items go through the depotItem overload above, so one malformed entry fails the whole
// catalogue rather than being skipped.
Status readJson(const json::Node& v, depotCatalogue& c) {
  return json::ObjectReader(v)
      .field("version", c.version)
      .field("generated_at", c.generated_at)
      .field("source", c.source)
      .field("items", c.items)
      .done();
}

std::string depotSystemFor(std::string_view platform) {
  // Labels are compared whole, so each spelling needs its own lower-case row. A label not listed
  // gives "", and its rows are then grouped by the label itself.
  static const std::map<std::string, std::string, std::less<>> table{
      {"nintendo entertainment system", "nes"},
      {"nintendo nes", "nes"},
      {"nes", "nes"},
      {"super nintendo", "snes"},
      {"super nintendo entertainment system", "snes"},
      {"nintendo 64", "n64"},
      {"nintendo game boy", "gb"},
      {"game boy", "gb"},
      {"nintendo game boy color", "gbc"},
      {"game boy color", "gbc"},
      {"nintendo game boy advance", "gba"},
      {"game boy advance", "gba"},
      {"nintendo ds", "nds"},
      {"sega genesis", "genesis"},
      {"sega mega drive", "genesis"},
      {"sega master system", "sms"},
      {"sega game gear", "gamegear"},
      {"sony playstation", "psx"},
      {"playstation", "psx"},
      {"atari 2600", "atari2600"},
      {"atari 5200", "atari5200"},
      {"atari 7800", "atari7800"},
      {"atari lynx", "lynx"},
      {"nec turbografx-16", "tg16"},
      {"turbografx-16", "tg16"},
  };
  auto it = table.find(text::toLower(text::trimSpace(platform)));
  return it == table.end() ? std::string() : it->second;
}

std::string depotTitle(const depotItem& item) {
  std::string_view t = text::trimSpace(item.title);
  // The name steps in only for a blank title. A title that is nothing but an extension, such as
  // ".zip", ends up empty below and does not fall back to the name.
  if (t.empty()) t = text::trimSpace(item.name);
  // Peels one extension per pass: "Game (USA).nes.zip" loses ".zip", then ".nes", then has no dot
  // left. "Game (v1.1).zip" stops at ".1)", which is not in the set. Trimming on each pass turns
  // "Game .gba" into "Game".
  for (;;) {
    const std::string_view ext = extensionOf(t);
    if (ext.empty() || !isStrippedExtension(ext)) break;
    t = text::trimSpace(t.substr(0, t.size() - ext.size()));
  }
  return std::string(t);
}

std::optional<std::string> depotDownloadURL(std::string_view id) {
  std::string_view trimmed = text::trimLeft(text::trimRight(text::trimSpace(id), "/"), "/");
  if (trimmed.empty() || trimmed.find('\\') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> escaped;
  for (const auto& seg : text::split(trimmed, "/")) {
    // The outer slashes are already gone, so an empty segment means a doubled slash inside the id.
    // Dot segments are refused because a URL parser would resolve them and leave the download
    // path.
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    // The length 3 keeps the NUL in the search set; without it the view would end before that
    // character.
    if (seg.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return std::nullopt;
    // Escaped one segment at a time so the separators stay slashes. The id counts as raw text: a
    // "%" in it becomes "%25", even if it was meant as an escape.
    escaped.push_back(url::escape(seg, url::Component::pathSegment));
  }
  return "https://" + std::string(kDepotHost) + "/api/download/" + text::join(escaped, "/");
}

std::string depotCardSearchText(const card& c) {
  std::string out = c.title + " " + c.platform;
  for (const auto& s : c.sources) {
    out += " ";
    out += s.title;
    out += " ";
    out += s.source;
  }
  return out;
}

void rankDepotCards(std::vector<card>& cards, std::string_view q) {
  const auto terms = queryTerms(q);
  // These views point into the cards, so no card may be moved until matchScores has returned.
  std::vector<std::string_view> titles;
  std::vector<int> overlap;
  titles.reserve(cards.size());
  overlap.reserve(cards.size());
  for (const auto& c : cards) {
    titles.push_back(c.title);
    overlap.push_back(titleOverlap(depotCardSearchText(c), terms));
  }
  const std::vector<size_t> order = rankOrder(matchScores(q, titles), overlap);
  std::vector<card> ranked;
  ranked.reserve(cards.size());
  // The order holds each position once, so no card is moved from twice.
  for (size_t i : order) ranked.push_back(std::move(cards[i]));
  cards = std::move(ranked);
}

void depotStore::replace(const depotCatalogue& catalogue) {
  std::vector<depotRow> rows;
  rows.reserve(catalogue.items.size());
  // Group keys cost a title decomposition each: worked out here, once, so a
  // search only compares numbers.
  std::unordered_map<std::string, uint32_t> groupOf;
  std::vector<std::string> keys;
  for (const auto& item : catalogue.items) {
    std::string title = depotTitle(item);
    auto target = depotDownloadURL(item.id);
    if (!target || title.empty() || text::trimSpace(item.platform).empty()) continue;
    // The blanks between the parts stop a query word from matching across two fields, as words are
    // split at blanks and contain none. Must run before title is moved into the row.
    std::string lower = text::toLower(title + " " + item.name + " " + item.platform + " " + item.region);
    depotRow row{item, std::move(title), std::move(lower), depotSystemFor(item.platform), std::move(*target)};
    std::string key = groupKey(row);
    // A new key takes the next free number and a known key returns its old one: keys A, B, A give
    // 0, 1, 0. This keeps each number equal to the key's position in keys, which search relies on
    // to find a group's key.
    auto [it, added] = groupOf.try_emplace(key, static_cast<uint32_t>(keys.size()));
    if (added) keys.push_back(std::move(key));
    row.group = it->second;
    rows.push_back(std::move(row));
  }
  groupOf = {};
  // The slow work is done before the lock is taken, so readers wait only for the assignments.
  // Rows, keys and index change under one lock because the index and the group numbers are
  // meaningful only with the rows they were built from.
  catalogueIndex index = indexRows(searchMode_, rows, [](const depotRow& r) -> std::string_view { return r.lower; });
  std::unique_lock lock(mu_);
  rows_ = std::move(rows);
  groupKeys_ = std::move(keys);
  index_ = std::move(index);
  generated_ = catalogue.generated_at;
}

int64_t depotStore::count() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(rows_.size());
}

catalogueStats depotStore::stats() const {
  std::shared_lock lock(mu_);
  catalogueStats s;
  s.entries = static_cast<int64_t>(rows_.size());
  s.generatedAt = generated_;
  return s;
}

std::vector<card> depotStore::search(std::string_view q, std::string_view kind, const systemSet* systems,
                                     int limit) const {
  if (!kind.empty() && !sameDomain(kind, "game")) return {};
  std::vector<std::string> terms;
  const std::string lowerQ = text::toLower(q);
  // The words come from the lower-cased query because row.lower is lower case too.
  for (std::string_view w : text::fields(lowerQ)) terms.emplace_back(w);
  if (terms.empty()) return {};
  if (limit < 1) limit = kDefaultLimit;

  // Rows are never changed after load, so the matches may be kept as
  // pointers once the lock is released.
  std::vector<const depotRow*> matched;
  {
    std::shared_lock lock(mu_);
    // The index only proposes rows; lowerHasAll decides. With a system filter, a row whose slug is
    // empty is dropped unless the filter contains the empty string.
    forEachCandidate(index_, rows_, terms, [&](const depotRow& row) {
      if (systems && !systems->contains(row.system)) return;
      if (lowerHasAll(row.lower, terms)) matched.push_back(&row);
    });
  }
  const rowGroups<depotRow> groups(matched);

  // Ranked as rankDepotCards ranks the cards, from what the cards would
  // hold; only the groups that make the cut become cards, so the cost
  // follows the matches and the limit, not the catalogue.
  const auto queryWords = queryTerms(q);
  std::vector<std::string_view> titles;
  std::vector<int> overlap;
  titles.reserve(groups.size());
  overlap.reserve(groups.size());
  // One buffer serves all groups; groupSearchText clears it on entry.
  std::string text;
  for (size_t g = 0; g < groups.size(); ++g) {
    titles.push_back(groups[g].front()->title);
    groupSearchText(text, groups[g]);
    overlap.push_back(titleOverlap(text, queryWords));
  }
  std::vector<size_t> order = rankOrder(matchScores(q, titles), overlap);
  // Cut after the ranking, so a small limit keeps the best groups and not the first ones in the
  // file.
  if (order.size() > static_cast<std::size_t>(limit)) order.resize(static_cast<std::size_t>(limit));
  std::vector<card> cards;
  cards.reserve(order.size());
  // The rows of a group share one number, so the first row is enough to look up the key.
  for (size_t i : order) cards.push_back(groupCard(groupKeys_[groups[i].front()->group], groups[i]));
  return cards;
}

Result<std::unique_ptr<depotStore>> loadDepotStore(const depotOptions& options) {
  const std::string& path = options.path;
  auto store = std::make_unique<depotStore>(path);
  depotCatalogue catalogue;
  auto read = readCatalogueFile(path, "The ROM Depot catalogue", catalogue);
  if (!read) return fail(read.error());
  // A false result means there was nothing to load and leaves the store empty. replace copies the
  // items it keeps, so the local catalogue may go when this returns.
  if (*read) store->replace(catalogue);
  return store;
}

int64_t depotCount(const depotStore* store) { return store ? store->count() : 0; }

catalogueStats depotStats(const depotStore* store) { return store ? store->stats() : catalogueStats{}; }

}  // namespace tq::search
