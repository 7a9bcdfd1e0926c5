// The Vimm's Lair catalogue as browse sees it: one work per game and system,
// listed in title order, pages of them as shelf entries (played from the
// owner's ROM vault when it can, else linked to the site's page), and the
// per-system work counts the category tree adds to its totals.
//
// Nothing is cached: every call rebuilds the system's works from the rows
// the store loaded at start, so order and pages stay the same for the life
// of the process. Safe from any thread; the store's read lock is held only
// while a system's rows are collected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/catalogue/vimm.h"
#include "search/model/shelf.h"
#include "search/model/systems.h"

namespace tq::search {

struct vimmWork {
  std::string Title;    // display title: the group's shortest title
  std::string Page;     // the game's page on the site
  std::string VaultID;  // the file that plays in the browser, else the page entry's
  std::string Core;     // EmulatorJS core of that file; empty when none plays from the vault
  std::string Sort;     // the page entry's vault id, zero-padded to 12: the title tie-break
};

// The work of one group of entries, or nothing when the group has no
// non-blank title or no page address.
std::optional<vimmWork> vimmWorkFrom(std::vector<vimmEntry> entries);

// The works of a system slug in display order (lower-cased title, then
// Sort). None without a store or for an empty slug.
std::vector<vimmWork> worksBySystem(const vimmStore* store, std::string_view system);

// Shelf entries of the works from `offset` (from 0) on, at most `limit`;
// none for a limit below 1 or a negative offset. `vaultBase` is the vault
// address without a trailing "/", empty for none.
std::vector<discoverItm> vimmBrowseItems(const vimmStore* store, std::string_view system, int64_t offset,
                                         int64_t limit, std::string_view vaultBase);
// The same with the store's own vault.
std::vector<discoverItm> vimmBrowseItems(const vimmStore* store, std::string_view system, int64_t offset,
                                         int64_t limit);

// A copy of the works per system counted at load; none without a store.
systemCounts vimmSystemCounts(const vimmStore* store);

}  // namespace tq::search
