/*
 * Turns a system's groups of catalogue entries into a sorted list of works and shapes a slice of
 * that list into shelf items. vimmBrowseItems calls worksBySystem, which hands each group to
 * vimmWorkFrom and drops those that give nothing. Offsets therefore count listed works, not
 * groups, and the slice is cut only after the full sort.
 */
#include "search/browse/vimm_browse.h"

#include <algorithm>

#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "platform/url/escape.h"

namespace tq::search {

namespace {

constexpr std::string_view kVimmName = "Vimm's Lair";
constexpr size_t kSortWidth = 12;

// Orders ids by length, then by bytes, which for plain digits without leading zeros is numeric
// order: "20" comes before "100".
bool vaultIdLess(const vimmEntry& a, const vimmEntry& b) {
  if (a.vault_id.size() != b.vault_id.size()) return a.vault_id.size() < b.vault_id.size();
  return a.vault_id < b.vault_id;
}

bool blank(std::string_view s) { return text::trimSpace(s).empty(); }

}  // namespace

std::optional<vimmWork> vimmWorkFrom(std::vector<vimmEntry> entries) {
  if (entries.empty()) return std::nullopt;
  // This order settles the three choices below: title ties, the first page and the first player
  // all go to the lowest id.
  std::stable_sort(entries.begin(), entries.end(), vaultIdLess);

  const vimmEntry* titled = &entries.front();
  for (const auto& e : entries) {
    if (e.title.size() < titled->title.size()) titled = &e;
  }
  if (blank(titled->title)) return std::nullopt;

  const vimmEntry* pageEntry = nullptr;
  for (const auto& e : entries) {
    if (!blank(e.page)) {
      pageEntry = &e;
      break;
    }
  }
  if (!pageEntry) return std::nullopt;

  vimmWork w;
  w.Title = titled->title;
  const auto& threadCores = vimmThreadCores();
  const vimmEntry* player = nullptr;
  for (const auto& e : entries) {
    // A core in the thread set is passed over, so a later file with another core can still become
    // the player.
    if (!e.core.empty() && !threadCores.contains(e.core)) {
      player = &e;
      break;
    }
  }
  if (player) {
    w.VaultID = player->vault_id;
    w.Core = player->core;
  } else {
    w.VaultID = std::string(text::trimSpace(pageEntry->vault_id));
  }
  w.Page = std::string(text::trimSpace(pageEntry->page));
  w.Sort = pageEntry->vault_id;
  // Padding makes string order numeric for the tie-break: "20" becomes "000000000020". Ids of 12
  // or more characters stay as they are.
  if (w.Sort.size() < kSortWidth) w.Sort.insert(0, kSortWidth - w.Sort.size(), '0');
  return w;
}

std::vector<vimmWork> worksBySystem(const vimmStore* store, std::string_view system) {
  std::vector<vimmWork> works;
  if (!store || system.empty()) return works;
  for (auto& group : store->groupsOfSystem(system)) {
    if (auto w = vimmWorkFrom(std::move(group))) works.push_back(std::move(*w));
  }
  // Sorting pairs of title and index lower-cases each title once and leaves works in place for the
  // comparator to read Sort; they are moved only afterwards.
  std::vector<std::pair<std::string, size_t>> order;
  order.reserve(works.size());
  for (size_t i = 0; i < works.size(); ++i) order.emplace_back(text::toLower(works[i].Title), i);
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return works[a.second].Sort < works[b.second].Sort;
  });
  std::vector<vimmWork> sorted;
  sorted.reserve(works.size());
  for (const auto& [lower, i] : order) sorted.push_back(std::move(works[i]));
  return sorted;
}

std::vector<discoverItm> vimmBrowseItems(const vimmStore* store, std::string_view system, int64_t offset,
                                         int64_t limit, std::string_view vaultBase) {
  std::vector<discoverItm> items;
  if (limit < 1 || offset < 0) return items;
  const auto works = worksBySystem(store, system);
  if (static_cast<uint64_t>(offset) >= works.size()) return items;
  // Neither value is negative here, so the sum fits a 64-bit size_t; 12 works with offset 10 and
  // limit 5 end at 12.
  const size_t end = std::min(works.size(), static_cast<size_t>(offset) + static_cast<size_t>(limit));
  for (size_t i = static_cast<size_t>(offset); i < end; ++i) {
    const vimmWork& w = works[i];
    discoverItm it;
    it.title = w.Title;
    it.mediaType = "game";
    it.source = std::string(kVimmName);
    if (!vaultBase.empty() && !w.Core.empty()) {
      const std::string id = url::escape(w.VaultID, url::Component::pathSegment);
      // Escaping keeps a title's "&" from starting a new field after the "#": "Mega Man & Co"
      // becomes "Mega+Man+%26+Co".
      it.play = std::string(vaultBase) + "/api/rom/" + id + "#ejs=" + url::queryEscape(w.Core) +
                "&name=" + url::queryEscape(w.Title);
      it.poster = std::string(vaultBase) + "/api/art/" + id;
    } else {
      it.play = w.Page;
      it.external = externalSite{std::string(kVimmName), "Vimm", std::string(kVimmHost), w.Page};
    }
    items.push_back(std::move(it));
  }
  return items;
}

std::vector<discoverItm> vimmBrowseItems(const vimmStore* store, std::string_view system, int64_t offset,
                                         int64_t limit) {
  return vimmBrowseItems(store, system, offset, limit, store ? store->vault() : std::string());
}

systemCounts vimmSystemCounts(const vimmStore* store) { return store ? store->counts() : systemCounts{}; }

}  // namespace tq::search
