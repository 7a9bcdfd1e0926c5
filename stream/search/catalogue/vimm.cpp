/*
 * Keeps the catalogue in memory and turns groups of its entries into game cards. Loading reads the
 * JSON file and passes it to `replace`, which lower-cases titles, numbers the groups, counts the
 * works and builds the index before taking the lock. A search then narrows rows through the index,
 * gathers them by group number, scores one title per group and builds cards for the groups that
 * survive the cut. `vimmGroupKey` ties this together: rows with equal keys are one game on one
 * system, and the key also becomes the card's key. Readers share the store's lock, and what they
 * return is copied out of the rows.
 */
#include "search/catalogue/vimm.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/json/decode.h"
#include "platform/sys/file.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "platform/url/escape.h"
#include "search/base/json_reply.h"
#include "search/base/schema.h"
#include "search/catalogue/catalogue_file.h"
#include "search/model/match.h"
#include "search/model/query.h"

namespace tq::search {

namespace {

// Shown both as the indexer of each source and as the origin of the card.
constexpr std::string_view kVimmName = "Vimm's Lair";
constexpr int kDefaultLimit = 120;

// The words of the query, lower-cased.
std::vector<std::string> searchTerms(std::string_view q) {
  // The words are views into this lower-cased copy, which dies on return, so each one is copied
  // into its own string.
  const std::string lower = text::toLower(q);
  std::vector<std::string> terms;
  for (std::string_view w : text::fields(lower)) terms.emplace_back(w);
  return terms;
}

// Shorter ids first, then text order, so whole-number ids sort numerically.
bool vaultIdLess(const vimmEntry& a, const vimmEntry& b) {
  // With equal lengths, text order and numeric order agree for plain digits: "9" comes before "10"
  // by length, and "10" before "12" by text.
  if (a.vault_id.size() != b.vault_id.size()) return a.vault_id.size() < b.vault_id.size();
  return a.vault_id < b.vault_id;
}

// "#ejs=CORE&name=LABEL": which EmulatorJS core the web client starts and
// the name it shows.
std::string playFragment(std::string_view core, std::string_view label) {
  // Escaping keeps a label such as "Up & Down" from ending at its "&" and starting a new
  // parameter. Being a fragment, this part stays in the client and is not sent with the request.
  return "#ejs=" + url::queryEscape(core) + "&name=" + url::queryEscape(label);
}

// The fields every kind of source shares. The caller adds the link, the action and the flags that
// say where the link opens.
source baseSource(const vimmEntry& e, std::string_view label) {
  source s;
  s.title = std::string(label);
  s.indexer = std::string(kVimmName);
  s.size = e.size;
  s.sizeHuman = humanSize(e.size);
  s.source = e.platform;
  return s;
}

}  // namespace

Status readJson(const json::Node& v, vimmEntry& e) {
  // The keys are the ones `writeJson` uses for an entry. The import reads back the catalogue it
  // wrote earlier, so renaming a key here means renaming it there as well.
  return json::ObjectReader(v)
      .field("vault_id", e.vault_id)
      .field("title", e.title)
      .field("title_from", e.title_from)
      .field("page_title", e.page_title)
      .field("file", e.file)
      .field("platform", e.platform)
      .field("system", e.system)
      .field("page", e.page)
      .field("play", e.play)
      .field("download", e.download)
      .field("size", e.size)
      .field("core", e.core)
      .done();
}

Status readJson(const json::Node& v, vimmCatalogue& c) {
  return json::ObjectReader(v)
      .field("version", c.version)
      .field("source", c.source)
      .field("generated_at", c.generated_at)
      .field("imported_at", c.imported_at)
      .field("entries", c.entries)
      .done();
}

void writeJson(json::JsonWriter& w, const vimmEntry& e) {
  // Fields written with `field` appear even when empty; those written with `fieldOpt` are dropped
  // when they hold nothing, which keeps a large catalogue smaller.
  w.beginObject();
  w.field("vault_id", e.vault_id);
  w.field("title", e.title);
  w.field("title_from", e.title_from);
  w.fieldOpt("page_title", e.page_title);
  w.fieldOpt("file", e.file);
  w.field("platform", e.platform);
  w.fieldOpt("system", e.system);
  w.field("page", e.page);
  w.fieldOpt("play", e.play);
  w.fieldOpt("download", e.download);
  w.fieldOpt("size", e.size);
  w.fieldOpt("core", e.core);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const vimmCatalogue& c) {
  w.beginObject();
  w.field("version", c.version);
  w.field("source", c.source);
  w.fieldOpt("generated_at", c.generated_at);
  w.fieldOpt("imported_at", c.imported_at);
  w.field("entries", c.entries);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const catalogueStats& s) {
  w.beginObject();
  // Written even at 0, so an empty store still reports a figure. These keys are camel case, unlike
  // the snake case of the catalogue file.
  w.field("entries", s.entries);
  w.fieldOpt("generatedAt", s.generatedAt);
  w.fieldOpt("importedAt", s.importedAt);
  w.fieldOpt("vault", s.vault);
  w.endObject();
}

const systemSet& vimmThreadCores() {
  // Built on first use and shared afterwards. `vimmCardOfSorted` tests each entry's core against
  // it to choose between the vault link and the player page.
  static const systemSet cores{"psp", "dos"};
  return cores;
}

bool lowerHasAll(std::string_view lower, const std::vector<std::string>& terms) {
  // Plain substring tests, so "mari" matches "super mario" and word order does not matter. An
  // empty term list gives true, which is why `search` turns away a blank query before it gets
  // here.
  for (const auto& t : terms) {
    if (lower.find(t) == std::string_view::npos) return false;
  }
  return true;
}

std::string vimmGroupKey(const vimmEntry& e) {
  // Falling back to the label keeps machines without a slug apart from each other; with the empty
  // slug alone, equal titles on two such machines would merge.
  std::string key = e.system.empty() ? text::toLower(e.platform) : e.system;
  // A NUL is not expected in a slug or a title, so it marks where the system ends.
  // `vimmCardOfSorted` later swaps it for a colon.
  key.push_back('\0');
  key += decompose(e.title).Base;
  return key;
}

systemCounts countVimmWorks(const std::vector<vimmRow>& rows) {
  systemCounts counts;
  std::set<std::string, std::less<>> seen;
  for (const auto& row : rows) {
    const vimmEntry& e = row.entry;
    // An entry with only a core does not count here, although it can still give a card when a
    // vault is set.
    if (e.system.empty() || (e.play.empty() && e.download.empty()) || text::trimSpace(e.page).empty()) continue;
    // The insert succeeds once per key, so three files of one game on one system add 1 to that
    // system, not 3.
    if (seen.insert(vimmGroupKey(e)).second) ++counts[e.system];
  }
  return counts;
}

std::optional<card> vimmCard(std::string_view key, std::vector<vimmEntry> entries, const std::string& vault) {
  // `entries` was taken by value, so sorting it leaves the caller's list alone. The pointers below
  // are taken after the sort, as sorting moves the entries about.
  std::stable_sort(entries.begin(), entries.end(), vaultIdLess);
  std::vector<const vimmEntry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  return vimmCardOfSorted(key, sorted, vault);
}

std::optional<card> vimmCardOfSorted(std::string_view key, const std::vector<const vimmEntry*>& entries,
                                     const std::string& vault) {
  // The first entry is read next, so an empty group has to leave here.
  if (entries.empty()) return std::nullopt;
  const vimmEntry& head = *entries.front();

  std::string_view title = head.title;
  for (const auto* e : entries) {
    // Strictly shorter, so among equal lengths the earliest in vault-id order wins. `search`
    // repeats this choice when it ranks, and the two must agree or a card is ranked by a title it
    // does not show.
    if (e->title.size() < title.size()) title = e->title;
  }

  const auto& threadCores = vimmThreadCores();
  std::vector<source> sources;
  sources.reserve(entries.size() * 2);
  bool inBrowser = false;
  // An entry gives up to three sources: one played in the browser, either from the vault or on the
  // player page, then the site's play page and its download.
  for (const auto* ep : entries) {
    const vimmEntry& e = *ep;
    const std::string label = text::trimSpace(e.file).empty() ? e.title : e.file;
    // Escaped as a path segment, so a "/" or "?" in an id cannot change the path it is placed in.
    const std::string id = url::escape(e.vault_id, url::Component::pathSegment);
    const bool isolated = threadCores.contains(e.core);
    if (!vault.empty() && !e.core.empty() && !isolated) {
      source s = baseSource(e, label);
      // `vault` has no trailing "/", so the path supplies its own.
      s.magnet = vault + "/api/rom/" + id + playFragment(e.core, label);
      s.quality = "TOUCH";
      s.webSafe = true;
      s.action = "play";
      sources.push_back(std::move(s));
      inBrowser = true;
    }
    // No test for an empty core is needed: `isolated` is true just for the names in the
    // thread-core set, and none of them is empty. The link is a path on this site rather than on
    // the vault.
    if (!vault.empty() && isolated) {
      source s = baseSource(e, label);
      s.magnet = "/play/vimm/" + id + playFragment(e.core, label);
      s.quality = "TOUCH";
      s.onSite = true;
      s.action = "play";
      sources.push_back(std::move(s));
      inBrowser = true;
    }
    if (!e.play.empty()) {
      source s = baseSource(e, label);
      s.magnet = e.play;
      s.offsite = true;
      s.action = "play";
      sources.push_back(std::move(s));
    }
    if (!e.download.empty()) {
      source s = baseSource(e, label);
      s.magnet = e.download;
      s.offsite = true;
      s.action = "download";
      sources.push_back(std::move(s));
    }
  }
  // No source means no card. The `offersSource` test in `search` mirrors the conditions above, so
  // a new kind of source has to be added there too.
  if (sources.empty()) return std::nullopt;

  card c;
  // The length 1 is given explicitly because a view made from the bare literal would stop at the
  // NUL and be empty. A key of "snes", NUL, "some game" becomes "vimm:snes:some game".
  c.key = "vimm:" + text::replaceAll(key, std::string_view("\0", 1), ":");
  c.title = std::string(title);
  c.kind = "game";
  c.sources = std::move(sources);
  c.groups = {"games"};
  // The same verdict an archive item gets, with no identifier and no
  // collections to look at.
  c.adult = looksAdult(c.title);
  c.platform = head.platform;
  c.system = head.system;
  c.origin = std::string(kVimmName);
  // `inBrowser` is set only where a vault is configured, so the poster address has a host.
  // Otherwise the card links to the site page of the first entry in vault-id order.
  if (inBrowser) {
    c.instant = true;
    c.art.poster = vault + "/api/art/" + url::escape(head.vault_id, url::Component::pathSegment);
    c.art.found = true;
  } else {
    c.external = externalSite{std::string(kVimmName), "Vimm", std::string(kVimmHost), head.page};
  }
  return c;
}

void vimmStore::replace(const vimmCatalogue& catalogue) {
  std::vector<vimmRow> rows;
  rows.reserve(catalogue.entries.size());
  // Group keys cost a title decomposition each: worked out here, once, so a
  // search only compares numbers.
  std::unordered_map<std::string, uint32_t> groupOf;
  std::vector<std::string> keys;
  for (const auto& e : catalogue.entries) {
    // Untitled entries get no row, so `count` can be lower than the number of entries in the file.
    if (e.title.empty()) continue;
    std::string key = vimmGroupKey(e);
    // The next free number is the current size of `keys`, so a group's number is also its index in
    // `keys`. `try_emplace` copies the key, which leaves it intact for the move below. Keys A, B,
    // A give the rows 0, 1, 0.
    auto [it, added] = groupOf.try_emplace(key, static_cast<uint32_t>(keys.size()));
    if (added) keys.push_back(std::move(key));
    rows.push_back(vimmRow{e, text::toLower(e.title), it->second});
  }
  // Frees the map's copies of the keys before the counts and the index are built.
  groupOf = {};
  systemCounts counts = countVimmWorks(rows);
  // The index is built from `rows` before they are moved away. The two are stored under one lock
  // because `search` hands both to `forEachCandidate`, and an index over other rows would not fit.
  catalogueIndex index = indexRows(searchMode_, rows, [](const vimmRow& r) -> std::string_view { return r.lower; });
  std::unique_lock lock(mu_);
  rows_ = std::move(rows);
  groupKeys_ = std::move(keys);
  index_ = std::move(index);
  generated_ = catalogue.generated_at;
  imported_ = catalogue.imported_at;
  systemCounts_ = std::move(counts);
}

int64_t vimmStore::count() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(rows_.size());
}

catalogueStats vimmStore::stats() const {
  catalogueStats s;
  {
    std::shared_lock lock(mu_);
    s.entries = static_cast<int64_t>(rows_.size());
    s.generatedAt = generated_;
    s.importedAt = imported_;
  }
  // `vault_` is const after construction, so it is read without the lock.
  s.vault = vault_;
  return s;
}

systemCounts vimmStore::counts() const {
  std::shared_lock lock(mu_);
  return systemCounts_;
}

std::vector<card> vimmStore::search(std::string_view q, std::string_view kind, const systemSet* systems,
                                    int limit) const {
  if (!kind.empty() && !sameDomain(kind, "game")) return {};
  const auto terms = searchTerms(q);
  if (terms.empty()) return {};

  // Replaced before the cast to `size_t` further down, where a negative limit would turn into a
  // huge one.
  if (limit < 1) limit = kDefaultLimit;
  const std::string& vault = vault_;
  // Whether vimmCard finds a source in the entry.
  auto offersSource = [&vault](const vimmEntry& e) {
    return !e.play.empty() || !e.download.empty() || (!vault.empty() && !e.core.empty());
  };

  // The matching rows gathered by group, groups in the order of their first
  // row; each group's card title is its shortest title (the first of them
  // in vault-id order), which is all ranking needs. Only the groups that
  // make the cut become cards, so the cost follows the matches and the
  // limit, not the catalogue.
  std::shared_lock lock(mu_);
  // These pointers, and the title views taken later, point into `rows_`. The shared lock is held
  // until the cards are built so that `replace` cannot swap the rows out from under them.
  std::vector<const vimmRow*> matched;
  forEachCandidate(index_, rows_, terms, [&](const vimmRow& row) {
    if (systems && !systems->contains(row.entry.system)) return;
    // The full check runs on each candidate, so a row the index proposes is still dropped unless
    // its title holds all the words.
    if (lowerHasAll(row.lower, terms)) matched.push_back(&row);
  });
  const rowGroups<vimmRow> groups(matched);

  std::vector<std::string_view> titles;
  std::vector<bool> usable;
  titles.reserve(groups.size());
  usable.reserve(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    // The first shortest title in vault-id order, as vimmCard picks it.
    const vimmEntry* pick = nullptr;
    bool any = false;
    for (const vimmRow* r : groups[g]) {
      const vimmEntry& e = r->entry;
      // Rows arrive in file order, not vault-id order, so equal lengths are settled by id here.
      // With titles of 12, 9 and 9 characters and ids 3, 20 and 7, id 7 is picked.
      if (!pick || e.title.size() < pick->title.size() ||
          (e.title.size() == pick->title.size() && vaultIdLess(e, *pick))) {
        pick = &e;
      }
      any = any || offersSource(e);
    }
    titles.push_back(pick->title);
    usable.push_back(any);
  }
  // rankByMatch's order: score first, then input order (these cards are all
  // equally popular).
  const std::vector<double> scores = matchScores(q, titles);
  std::vector<size_t> order;
  for (size_t i = 0; i < groups.size(); ++i) {
    // Groups without a source go before the limit is applied; left in, they would use up places
    // and return fewer cards than asked for.
    if (usable[i] && scores[i] >= kRankFloor) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  if (order.size() > static_cast<size_t>(limit)) order.resize(static_cast<size_t>(limit));

  std::vector<card> cards;
  cards.reserve(order.size());
  std::vector<const vimmEntry*> entries;
  for (size_t i : order) {
    entries.clear();
    for (const vimmRow* r : groups[i]) entries.push_back(&r->entry);
    // `vimmCardOfSorted` relies on vault-id order for the title, the order of sources and the
    // entry that supplies platform, page and poster.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const vimmEntry* a, const vimmEntry* b) { return vaultIdLess(*a, *b); });
    if (auto c = vimmCardOfSorted(groupKeys_[groups[i].front()->group], entries, vault_)) {
      cards.push_back(std::move(*c));
    }
  }
  return cards;
}

std::vector<std::vector<vimmEntry>> vimmStore::groupsOfSystem(std::string_view system) const {
  std::vector<std::vector<vimmEntry>> groups;
  // An empty slug would otherwise match every entry that has no system.
  if (system.empty()) return groups;
  std::map<std::string, std::size_t, std::less<>> index;
  std::shared_lock lock(mu_);
  for (const auto& row : rows_) {
    const vimmEntry& e = row.entry;
    if (e.system != system || (e.play.empty() && e.download.empty())) continue;
    auto [it, added] = index.try_emplace(vimmGroupKey(e), groups.size());
    if (added) groups.emplace_back();
    // Entries are copied, so the result stays usable after the lock is released.
    groups[it->second].push_back(e);
  }
  return groups;
}

Result<std::unique_ptr<vimmStore>> loadVimmStore(const vimmOptions& options) {
  const std::string path = options.path;
  auto store = std::make_unique<vimmStore>(options);
  vimmCatalogue catalogue;
  auto read = readCatalogueFile(path, "vimm catalogue", catalogue);
  if (!read) return fail(read.error());
  // A false value means there was nothing to load, and the new store stays empty. `replace` runs
  // before anyone else can see the store.
  if (*read) store->replace(catalogue);
  return store;
}

int64_t vimmCount(const vimmStore* store) { return store ? store->count() : 0; }

catalogueStats vimmStats(const vimmStore* store) { return store ? store->stats() : catalogueStats{}; }

std::vector<card> vimmDeepen(const vimmStore* store, std::string_view q, std::string_view kind,
                             std::vector<card> cards, const std::vector<std::string>& systems) {
  if (!store) return cards;
  const auto resolved = resolveSystems(systems);
  // Stops here because the set is passed to `search` by pointer: an empty set there would mean
  // that no row is accepted, not that there is no filter.
  if (resolved.empty()) return cards;
  systemSet ids;
  for (const auto* s : resolved) ids.emplace(s->ID);
  std::set<std::string, std::less<>> have;
  for (const auto& c : cards) have.insert(c.key);
  for (auto& c : store->search(q, kind, &ids, kDefaultLimit)) {
    // The insert both tests the key and records it, and it copies the key before the card is
    // moved. New cards go after the given ones, in the store's ranking order.
    if (have.insert(c.key).second) cards.push_back(std::move(c));
  }
  return cards;
}

}  // namespace tq::search
