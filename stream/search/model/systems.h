// The game-system table: the 62 systems the server knows (consoles,
// handhelds, home computers, the arcade and Flash), the lookups that turn a
// typed name, an Internet Archive `emulator` value or an identifier into a
// row, and the archive query clauses that restrict a search to systems.
//
// The table and its lookup maps are built once (on first use, or earlier by
// loadGameSystems at start) and never change afterwards; rows are shared by
// reference and every function may be called from any thread without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tq::search {

// One row of the table. Never sent or stored.
struct gameSystem {
  std::string_view ID;      // stable lower-case key used in filters, facets and paths
  std::string_view Name;    // full display name
  std::string_view Short;   // short display name
  std::string_view Family;  // key of one of systemFamilies()
  std::vector<std::string_view> Emulators;  // archive `emulator` values of its items
  std::string_view Collection;  // when set, replaces Emulators in queries
  std::vector<std::string_view> Exclude;  // emulator values its query leaves out
  std::vector<std::string_view> Aliases;  // lower-case names a user may type
};

struct systemFamily {
  std::string_view Key;
  std::string_view Title;
};

// An archive collection that names a system when the item's emulator does
// not; `id` may be empty (a system-less label).
struct collectionSystem {
  std::string_view collection;
  std::string_view id;
  std::string_view name;
};

using systemMap = std::map<std::string_view, const gameSystem*, std::less<>>;
using systemCounts = std::map<std::string, int64_t, std::less<>>;

// The rows in display order.
const std::vector<gameSystem>& gameSystems();
// The eight families in browse-tree order.
const std::vector<systemFamily>& systemFamilies();
// The six collections in lookup order.
const std::vector<collectionSystem>& collectionSystems();

// Identifier -> row.
const systemMap& systemByID();
// Archive emulator value -> row (the first row listing a value keeps it).
const systemMap& systemByEmulator();
// Every typable name (identifier, lower-cased Name and Short, aliases) -> row.
const systemMap& systemByAlias();

// Builds the table and its maps now, so no request pays for it.
void loadGameSystems();

// The row with this identifier, or nullptr.
const gameSystem* systemWithID(std::string_view id);

// The row for a name a user typed (trimmed, lower-cased), or nullptr.
const gameSystem* lookupSystem(std::string_view name);

// Each name through lookupSystem; unknown names dropped, each row once, in
// the order first found.
std::vector<const gameSystem*> resolveSystems(const std::vector<std::string>& names);

// Each value double-quoted and escaped, joined by " OR ".
std::string quotedOr(const std::vector<std::string_view>& values);

// The archive clause selecting the system's software items.
std::string systemQuery(const gameSystem& system);

// "" for no rows; else "((q1) OR (q2) ...)".
std::string systemsClause(const std::vector<const gameSystem*>& systems);

// The rows of one family (exact key), larger count first, then by Name.
std::vector<const gameSystem*> systemsInFamily(std::string_view family, const systemCounts& counts);

}  // namespace tq::search
