// The ROM Depot catalogue: a captured JSON list of the site's downloads,
// read once at start into `depotStore`, which answers game searches with one
// card per game and system whose sources are download links that need a
// login on the site. Nothing here plays in the browser.
//
// A store is built once and never written afterwards. Its rows sit behind a
// reader-writer lock: searches, count and stats share it from any number of
// threads; grouping and ranking run after it is released.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/json/node.h"
#include "platform/json/value.h"
#include "search/catalogue/catalogue_index.h"
#include "search/catalogue/vimm.h"
#include "search/model/card.h"

namespace tq::search {

// One captured file.
struct depotItem {
  std::string id;  // path on the site's download service, "/"-separated
  std::string title;
  std::string name;
  std::string platform;
  std::string region;
  int64_t size = 0;
};

// The catalogue file.
struct depotCatalogue {
  int64_t version = 0;
  std::string generated_at;
  std::string source;
  std::vector<depotItem> items;
};

Status readJson(const json::Node& v, depotItem& i);
Status readJson(const json::Node& v, depotCatalogue& c);

// An item with what searches need, worked out once at load.
struct depotRow {
  depotItem item;
  std::string title;   // cleaned (depotTitle)
  std::string lower;   // title, name, platform and region, lower-cased
  std::string system;  // slug, may be empty
  std::string target;  // download address
  uint32_t group = 0;  // rows of one game on one system share it
};

// The site's host name, used in download addresses and on cards.
inline constexpr std::string_view kDepotHost = "theromdepot.com";

// Where the catalogue lives, read once at start-up.
struct depotOptions {
  std::string path = "/var/lib/tq-search/theromdepot-catalog.json";
};

// The system slug of a platform label (trimmed, case ignored), or "".
std::string depotSystemFor(std::string_view platform);

// The title (else the name) without its trailing archive and ROM extensions.
std::string depotTitle(const depotItem& item);

// The https download address of an id, or nothing when the id is unusable
// (empty, a backslash, an empty, "." or ".." segment, or a control break).
std::optional<std::string> depotDownloadURL(std::string_view id);

// The title, platform and every source's title and source text, blank-joined.
std::string depotCardSearchText(const card& c);

// Stable: higher matchScore(title, q) first, then more query terms in the
// search text; nothing is dropped.
void rankDepotCards(std::vector<card>& cards, std::string_view q);

class depotStore {
 public:
  // `search` picks how searches find their rows; both give the same answers.
  explicit depotStore(std::string path, catalogueSearch search = catalogueSearch::indexed)
      : path_(std::move(path)), searchMode_(search) {}

  const std::string& path() const { return path_; }

  // Keeps the usable items in file order.
  void replace(const depotCatalogue& catalogue);

  int64_t count() const;
  catalogueStats stats() const;

  // Game cards whose rows hold every word of q in their title, name,
  // platform or region. A non-game kind or a blank query gives none;
  // `systems`, when given, keeps only rows of those slugs; a limit below 1
  // means 120.
  std::vector<card> search(std::string_view q, std::string_view kind, const systemSet* systems, int limit) const;

 private:
  std::string path_;
  catalogueSearch searchMode_;
  mutable std::shared_mutex mu_;
  std::vector<depotRow> rows_;
  std::vector<std::string> groupKeys_;  // the group key of each group number
  catalogueIndex index_;  // over the rows' lower-cased search texts
  std::string generated_;
};

// Never a null store on success: an empty path, a missing or an empty file
// gives an empty store. A read error comes back unchanged, a malformed file
// as "The ROM Depot catalogue PATH is unreadable: ...".
Result<std::unique_ptr<depotStore>> loadDepotStore(const depotOptions& options);

// The figures of a store that may be absent (null).
int64_t depotCount(const depotStore* store);
catalogueStats depotStats(const depotStore* store);

}  // namespace tq::search
