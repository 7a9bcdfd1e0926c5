#include "search/catalogue/theromdepot.h"

#include <algorithm>
#include <map>
#include <mutex>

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
  static const systemSet exts{".7z",  ".gb",  ".gz",  ".md",  ".3ds", ".bin", ".chd", ".cia",
                              ".cue", ".gba", ".gbc", ".gen", ".iso", ".n64", ".nds", ".nes",
                              ".rar", ".rom", ".sfc", ".smc", ".sms", ".v64", ".z64", ".zip"};
  return exts.contains(text::toLower(ext));
}

// From the last "." of the last "/"-separated element to the end, or "".
std::string_view extensionOf(std::string_view s) {
  for (std::size_t i = s.size(); i > 0; --i) {
    if (s[i - 1] == '/') break;
    if (s[i - 1] == '.') return s.substr(i - 1);
  }
  return {};
}

std::string groupKey(const depotRow& row) {
  std::string key = row.system.empty() ? text::toLower(text::trimSpace(row.item.platform)) : row.system;
  key.push_back('\0');
  key += decompose(row.title).Base;
  return key;
}

source rowSource(const depotRow& row) {
  source s;
  s.title = std::string(text::trimSpace(row.item.name));
  if (s.title.empty()) {
    std::string_view id = text::trimSpace(row.item.id);
    id = text::trimRight(id, "/");
    const auto slash = id.rfind('/');
    s.title = std::string(slash == std::string_view::npos ? id : id.substr(slash + 1));
  }
  s.indexer = std::string(kDepotName);
  s.size = row.item.size;
  s.sizeHuman = humanBytes(row.item.size);
  s.magnet = row.target;
  s.source = "Login required · " + row.item.platform;
  if (auto region = text::trimSpace(row.item.region); !region.empty()) s.source += " · " + std::string(region);
  s.offsite = true;
  s.action = "download";
  return s;
}

card groupCard(std::string_view key, const std::vector<const depotRow*>& rows) {
  const depotRow& head = *rows.front();
  card c;
  c.key = "theromdepot:" + text::replaceAll(key, std::string_view("\0", 1), ":");
  c.title = head.title;
  c.kind = "game";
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

Status readJson(const json::Value& v, depotItem& i) {
  return json::ObjectReader(v)
      .field("id", i.id)
      .field("title", i.title)
      .field("name", i.name)
      .field("platform", i.platform)
      .field("region", i.region)
      .field("size", i.size)
      .done();
}

Status readJson(const json::Value& v, depotCatalogue& c) {
  return json::ObjectReader(v)
      .field("version", c.version)
      .field("generated_at", c.generated_at)
      .field("source", c.source)
      .field("items", c.items)
      .done();
}

std::string depotSystemFor(std::string_view platform) {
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
  if (t.empty()) t = text::trimSpace(item.name);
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
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    if (seg.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return std::nullopt;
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
  struct scored {
    double score;
    int overlap;
    card c;
  };
  std::vector<scored> list;
  list.reserve(cards.size());
  for (auto& c : cards) {
    const double score = matchScore(c.title, q);
    const int overlap = titleOverlap(depotCardSearchText(c), terms);
    list.push_back(scored{score, overlap, std::move(c)});
  }
  std::stable_sort(list.begin(), list.end(), [](const scored& a, const scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.overlap > b.overlap;
  });
  cards.clear();
  for (auto& s : list) cards.push_back(std::move(s.c));
}

void depotStore::replace(const depotCatalogue& catalogue) {
  std::vector<depotRow> rows;
  rows.reserve(catalogue.items.size());
  for (const auto& item : catalogue.items) {
    std::string title = depotTitle(item);
    auto target = depotDownloadURL(item.id);
    if (!target || title.empty() || text::trimSpace(item.platform).empty()) continue;
    std::string lower = text::toLower(title + " " + item.name + " " + item.platform + " " + item.region);
    rows.push_back(depotRow{item, std::move(title), std::move(lower), depotSystemFor(item.platform), std::move(*target)});
  }
  catalogueIndex index = indexRows(searchMode_, rows, [](const depotRow& r) -> std::string_view { return r.lower; });
  std::unique_lock lock(mu_);
  rows_ = std::move(rows);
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
  for (std::string_view w : text::fields(lowerQ)) terms.emplace_back(w);
  if (terms.empty()) return {};
  if (limit < 1) limit = kDefaultLimit;

  // Rows are never changed after load, so the matches may be kept as
  // pointers once the lock is released.
  std::vector<const depotRow*> matched;
  {
    std::shared_lock lock(mu_);
    forEachCandidate(index_, rows_, terms, [&](const depotRow& row) {
      if (systems && !systems->contains(row.system)) return;
      if (lowerHasAll(row.lower, terms)) matched.push_back(&row);
    });
  }

  std::vector<std::pair<std::string, std::vector<const depotRow*>>> groups;
  std::map<std::string, std::size_t, std::less<>> index;
  for (const auto* row : matched) {
    std::string key = groupKey(*row);
    auto [it, added] = index.try_emplace(key, groups.size());
    if (added) groups.emplace_back(std::move(key), std::vector<const depotRow*>{});
    groups[it->second].second.push_back(row);
  }

  std::vector<card> cards;
  cards.reserve(groups.size());
  for (const auto& [key, rows] : groups) cards.push_back(groupCard(key, rows));
  rankDepotCards(cards, q);
  if (cards.size() > static_cast<std::size_t>(limit)) cards.resize(static_cast<std::size_t>(limit));
  return cards;
}

Result<std::unique_ptr<depotStore>> loadDepotStore(const depotOptions& options) {
  const std::string& path = options.path;
  auto store = std::make_unique<depotStore>(path);
  depotCatalogue catalogue;
  auto read = readCatalogueFile(path, "The ROM Depot catalogue", catalogue);
  if (!read) return fail(read.error());
  if (*read) store->replace(catalogue);
  return store;
}

int64_t depotCount(const depotStore* store) { return store ? store->count() : 0; }

catalogueStats depotStats(const depotStore* store) { return store ? store->stats() : catalogueStats{}; }

}  // namespace tq::search
