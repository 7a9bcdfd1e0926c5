// The Vimm's Lair catalogue: the JSON index of the site's games that the
// import command writes, loaded once at start into `vimmStore`, which answers
// game searches with one card per game and system (play links to the owner's
// ROM vault, the isolated player page, the site's play and download pages)
// and adds the games of the systems a search filter names.
//
// A store is built once and never reloaded. Its fields sit behind a
// reader-writer lock: searches, count and stats share it and may run from any
// number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/json/node.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "search/catalogue/catalogue_index.h"
#include "search/model/card.h"
#include "search/model/systems.h"

namespace tq::search {

// One file of one game on the site.
struct vimmEntry {
  std::string vault_id;
  std::string title;
  std::string title_from;  // "page" or "file"
  std::string page_title;  // left out when empty
  std::string file;        // left out when empty
  std::string platform;    // the site's label, e.g. "Super Nintendo"
  std::string system;      // game-system slug; left out when empty
  std::string page;
  std::string play;        // left out when empty
  std::string download;    // left out when empty
  int64_t size = 0;        // left out when 0
  std::string core;        // EmulatorJS core; left out when empty
};

// The catalogue file.
struct vimmCatalogue {
  int64_t version = 0;
  std::string source;
  std::string generated_at;  // left out when empty
  std::string imported_at;   // left out when empty
  std::vector<vimmEntry> entries;
};

Status readJson(const json::Node& v, vimmEntry& e);
Status readJson(const json::Node& v, vimmCatalogue& c);
void writeJson(json::JsonWriter& w, const vimmEntry& e);
void writeJson(json::JsonWriter& w, const vimmCatalogue& c);

// An entry with its title lower-cased and its group (rows with the same
// vimmGroupKey share the number) worked out once, at load.
struct vimmRow {
  vimmEntry entry;
  std::string lower;
  uint32_t group = 0;
};

// The health figures of a local catalogue; empty texts are left out.
struct catalogueStats {
  int64_t entries = 0;
  std::string generatedAt;
  std::string importedAt;
  std::string vault;
};

void writeJson(json::JsonWriter& w, const catalogueStats& s);

using systemSet = std::set<std::string, std::less<>>;

// The site's host name, shown on cards that link to the site.
inline constexpr std::string_view kVimmHost = "vimm.net";

// Where the catalogue lives and which vault serves its files, read once at
// start-up.
struct vimmOptions {
  std::string path = "/var/lib/tq-search/vimm.json";
  // The vault's address without a trailing "/"; empty means no vault.
  std::string vault;
};

// The cores that run in an isolated page instead of from a vault link.
const systemSet& vimmThreadCores();

// True when every term is a substring of the (already lower-case) text.
bool lowerHasAll(std::string_view lower, const std::vector<std::string>& terms);

// The system slug (else the lower-cased platform label), a NUL, and the
// base of the decomposed title: all files of one game on one system share it.
std::string vimmGroupKey(const vimmEntry& e);

// Distinct games per system slug, counting only rows with a slug, a play or
// download address and a page address.
systemCounts countVimmWorks(const std::vector<vimmRow>& rows);

// The card of one group (entries in any order), or nothing when no entry
// offers a source.
std::optional<card> vimmCard(std::string_view key, std::vector<vimmEntry> entries, const std::string& vault);
// The same from entries in vault-id order (vimmCard sorts them so).
std::optional<card> vimmCardOfSorted(std::string_view key, const std::vector<const vimmEntry*>& entries,
                                     const std::string& vault);

class vimmStore {
 public:
  // `search` picks how searches find their rows; both give the same answers.
  explicit vimmStore(vimmOptions options, catalogueSearch search = catalogueSearch::indexed)
      : path_(std::move(options.path)), vault_(std::move(options.vault)), searchMode_(search) {}

  const std::string& path() const { return path_; }
  // The vault's address without a trailing "/"; empty means no vault.
  const std::string& vault() const { return vault_; }

  // Keeps the titled entries and their counts, in file order.
  void replace(const vimmCatalogue& catalogue);

  int64_t count() const;
  catalogueStats stats() const;
  // A copy of the works per system.
  systemCounts counts() const;

  // Game cards whose titles hold every word of q, best match first. A
  // non-game kind or a blank query gives none; `systems`, when given, keeps
  // only rows of those slugs; a limit below 1 means 120.
  std::vector<card> search(std::string_view q, std::string_view kind, const systemSet* systems, int limit) const;

  // The entries of one system slug (exact) that have a play or a download
  // address, grouped by vimmGroupKey, groups in the order of their first
  // row. Browse builds its works from these.
  std::vector<std::vector<vimmEntry>> groupsOfSystem(std::string_view system) const;

 private:
  const std::string path_;
  const std::string vault_;
  catalogueSearch searchMode_;
  mutable std::shared_mutex mu_;
  std::vector<vimmRow> rows_;
  std::vector<std::string> groupKeys_;  // vimmGroupKey of each group number
  catalogueIndex index_;  // over the rows' lower-cased titles
  std::string generated_;
  std::string imported_;
  systemCounts systemCounts_;
};

// Never a null store on success: an empty path, a missing or an empty file
// gives an empty store. A read error comes back unchanged, a malformed file
// as "vimm catalogue PATH is unreadable: ...".
Result<std::unique_ptr<vimmStore>> loadVimmStore(const vimmOptions& options);

// The figures of a store that may be absent (null).
int64_t vimmCount(const vimmStore* store);
catalogueStats vimmStats(const vimmStore* store);

// The cards with the catalogue's games of the wanted systems (the search
// filter's) appended (keys already present are skipped). Unchanged without a
// store or without a known system among them.
std::vector<card> vimmDeepen(const vimmStore* store, std::string_view q, std::string_view kind,
                             std::vector<card> cards, const std::vector<std::string>& systems);

}  // namespace tq::search
