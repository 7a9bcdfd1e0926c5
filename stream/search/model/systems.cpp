/*
 * Holds the fixed table of game systems, turns names into rows and turns rows into archive search
 * clauses. gameSystems() builds the table once, and systemMaps indexes it by identifier, emulator
 * value and typed name with pointers into that one table. User text goes through lookupSystem or
 * resolveSystems to reach rows, and systemQuery and systemsClause turn rows into query text.
 * Function-local statics make the first call build what it needs, so no order of calls is
 * required; loadGameSystems just does the work early.
 */
#include "search/model/systems.h"

#include <algorithm>

#include "platform/text/quote.h"
#include "platform/text/strings.h"

namespace tq::search {

namespace {

// Each row is filled by position: ID, Name, Short, Family, Emulators, Collection, Exclude,
// Aliases, so swapping two text values still compiles. The views point at string literals, which
// live as long as the program. Row order counts: it is the display order and settles which row
// keeps an emulator value listed twice. Aliases must be lower-case, because lookupSystem lowers
// what the user typed before searching. A row needs Emulators or a Collection; with neither,
// systemQuery would write an empty emulator list.
std::vector<gameSystem> buildTable() {
  // clang-format off
  return {
    {"nes", "Nintendo Entertainment System", "NES", "nintendo", {"nes", "nesp", "nespal"}, "", {},
     {"nes", "famicom", "fc", "nintendo entertainment system"}},
    {"snes", "Super Nintendo", "SNES", "nintendo", {"snes", "snesp"}, "", {},
     {"snes", "super nintendo", "super nes", "super famicom", "sfc"}},
    {"n64", "Nintendo 64", "N64", "nintendo", {"n64"}, "", {}, {"n64", "nintendo 64"}},
    {"gb", "Game Boy", "Game Boy", "nintendo", {"gameboy"}, "", {}, {"game boy", "gameboy", "gb", "dmg"}},
    {"gbc", "Game Boy Color", "GBC", "nintendo", {"gbcolor"}, "", {}, {"game boy color", "gameboy color", "gbc"}},
    {"gba", "Game Boy Advance", "GBA", "nintendo", {"gba"}, "", {}, {"game boy advance", "gameboy advance", "gba"}},
    {"nds", "Nintendo DS", "DS", "nintendo", {"nds"}, "", {}, {"nintendo ds", "nds", "ds"}},
    {"genesis", "Sega Genesis / Mega Drive", "Genesis", "sega", {"genesis", "megadriv", "megadrij"}, "", {},
     {"genesis", "sega genesis", "mega drive", "megadrive", "megadriv", "md"}},
    {"sms", "Sega Master System", "Master System", "sega", {"sms", "smsj", "sms-phaser"}, "", {},
     {"master system", "sega master system", "sms", "mark iii"}},
    {"gamegear", "Sega Game Gear", "Game Gear", "sega", {"gamegear"}, "", {}, {"game gear", "gamegear", "gg"}},
    {"sega32", "Sega 32X", "32X", "sega", {"32x"}, "", {}, {"32x", "sega 32x", "mega 32x"}},
    {"sg1000", "Sega SG-1000", "SG-1000", "sega", {"sg1000"}, "", {}, {"sg-1000", "sg1000"}},
    {"atari2600", "Atari 2600", "2600", "atari", {"a2600", "a2600p", "atari2600"}, "", {},
     {"atari 2600", "2600", "vcs"}},
    {"atari5200", "Atari 5200", "5200", "atari", {"a5200"}, "", {}, {"atari 5200", "5200"}},
    {"atari7800", "Atari 7800", "7800", "atari", {"a7800"}, "", {}, {"atari 7800", "7800"}},
    {"atari8bit", "Atari 8-bit", "Atari 800", "atari", {"a800", "a800xl", "a800cart", "a800xlp"}, "", {},
     {"atari 800", "atari 8-bit", "atari xl", "800xl", "atari 400"}},
    {"lynx", "Atari Lynx", "Lynx", "atari", {"lynx"}, "", {}, {"lynx", "atari lynx"}},
    {"atari-st", "Atari ST", "Atari ST", "atari", {"pce-atarist-color", "pce-atarist"}, "", {},
     {"atari st", "st", "1040st"}},
    {"c64", "Commodore 64", "C64", "commodore", {"vice-resid", "vice-cassette", "vice", "vice-c64", "vice32", "c64"},
     "", {"vice-pet"}, {"c64", "commodore 64", "commodore64", "cbm 64"}},
    {"amiga", "Commodore Amiga", "Amiga", "commodore", {"sae-a500p", "sae-a1200", "sae-a500"}, "", {},
     {"amiga", "commodore amiga", "a500", "a1200"}},
    {"cpet", "Commodore PET", "PET", "commodore", {"vice-pet", "vice-pet-2001", "vice-pet-4032"}, "", {},
     {"pet", "commodore pet", "cbm"}},
    {"vic-20", "Commodore VIC-20", "VIC-20", "commodore", {"vic20", "vice-vic20"}, "", {}, {"vic-20", "vic20"}},
    {"dos", "MS-DOS", "MS-DOS", "computer", {"dosbox", "dosbox-sync", "dosbox-x", "sb486"}, "", {},
     {"dos", "ms-dos", "msdos", "pc", "dosbox"}},
    {"appleii", "Apple II", "Apple II", "computer",
     {"apple2ee", "apple2woz", "apple2e", "apple2ee-helper", "apple2eeecho", "apple2pwoz", "apple2iwoz", "apple2p",
      "apple2c", "apple2cffa2j", "apple2cffa2", "apple2", "apple2ee-paddles"},
     "", {}, {"apple ii", "apple 2", "apple2", "apple iie"}},
    {"apple-iigs", "Apple IIgs", "Apple IIgs", "computer", {"apple2gs", "apple2gsr1"}, "", {},
     {"apple iigs", "iigs", "apple 2gs"}},
    {"appleiii", "Apple III", "Apple III", "computer", {"apple3"}, "", {}, {"apple iii", "apple 3"}},
    {"zxs", "ZX Spectrum", "Spectrum", "computer", {"spectrum", "spec128", "spectrumcass"}, "", {},
     {"zx spectrum", "spectrum", "speccy", "sinclair"}},
    {"zx81", "Sinclair ZX81", "ZX81", "computer", {"zx81"}, "", {}, {"zx81", "zx-81"}},
    {"acpc", "Amstrad CPC", "Amstrad", "computer", {"cpc6128"}, "", {}, {"amstrad", "cpc", "amstrad cpc", "cpc6128"}},
    {"amstrad-gx4000", "Amstrad GX4000", "GX4000", "computer", {"gx4000"}, "", {}, {"gx4000"}},
    {"mac", "Apple Macintosh", "Macintosh", "computer",
     {"pce-macplus", "macplus", "vmac-colormac", "mac128", "mac128k", "pce-macse", "pce-macclassic"}, "", {},
     {"macintosh", "mac", "mac plus", "classic mac", "system 7"}},
    {"trs-80-color-computer", "TRS-80 Color Computer", "CoCo", "computer", {"coco3disk", "coco2cart", "coco2disk"},
     "", {}, {"coco", "trs-80", "trs80", "tandy", "color computer"}},
    {"trs-80-mc-10", "TRS-80 MC-10", "MC-10", "computer", {"mc10"}, "", {}, {"mc-10", "mc10"}},
    {"psx", "Sony PlayStation", "PlayStation", "console", {"psx"}, "", {},
     {"playstation", "psx", "ps1", "psone", "sony playstation"}},
    {"tg16", "TurboGrafx-16 / PC Engine", "TurboGrafx-16", "console", {"tg16"}, "", {},
     {"turbografx", "turbografx-16", "turbografx 16", "tg16", "pc engine", "pce"}},
    {"supergrafx", "PC Engine SuperGrafx", "SuperGrafx", "console", {"sgx"}, "", {}, {"supergrafx", "sgx"}},
    {"colecovision", "ColecoVision", "ColecoVision", "console", {"coleco"}, "", {}, {"colecovision", "coleco"}},
    {"intellivision", "Mattel Intellivision", "Intellivision", "console", {"intv2", "intv", "intvsrs"}, "", {},
     {"intellivision", "intv", "mattel"}},
    {"odyssey-2", "Magnavox Odyssey 2", "Odyssey 2", "console", {"odyssey2"}, "", {},
     {"odyssey 2", "odyssey2", "videopac", "magnavox"}},
    {"vectrex", "GCE Vectrex", "Vectrex", "console", {"vectrex"}, "", {}, {"vectrex"}},
    {"fairchild-channel-f", "Fairchild Channel F", "Channel F", "console", {"channelf"}, "", {},
     {"channel f", "channelf", "fairchild"}},
    {"arcadia-2001", "Emerson Arcadia 2001", "Arcadia 2001", "console", {"arcadia"}, "", {},
     {"arcadia", "arcadia 2001", "emerson"}},
    {"epoch-super-cassette-vision", "Epoch Super Cassette Vision", "Super Cassette Vision", "console", {"scv"}, "",
     {}, {"super cassette vision", "scv", "epoch"}},
    {"astrocade", "Bally Astrocade", "Astrocade", "console", {"bally"}, "", {}, {"astrocade", "bally"}},
    {"creativision", "VTech CreatiVision", "CreatiVision", "console", {"crvision"}, "", {}, {"creativision", "vtech"}},
    {"apf-mp1000", "APF MP1000", "APF MP1000", "console", {"apfm1000"}, "", {}, {"apf", "mp1000", "m1000"}},
    {"super-acan", "Super A'Can", "Super A'Can", "console", {"supracan"}, "", {},
     {"super acan", "supracan", "super a'can"}},
    {"super-vision-8000", "Bandai Super Vision 8000", "Super Vision 8000", "console", {"sv8000"}, "", {},
     {"super vision 8000", "sv8000"}},
    {"aquarius", "Mattel Aquarius", "Aquarius", "console", {"aquarius"}, "", {}, {"aquarius"}},
    {"socrates", "VTech Socrates", "Socrates", "console", {"socrates"}, "", {}, {"socrates"}},
    {"neo-geo-pocket", "Neo Geo Pocket", "Neo Geo Pocket", "handheld", {"ngp"}, "", {},
     {"neo geo pocket", "neogeo pocket", "ngp", "snk"}},
    {"neo-geo-pocket-color", "Neo Geo Pocket Color", "NGPC", "handheld", {"ngpc"}, "", {},
     {"neo geo pocket color", "ngpc"}},
    {"wonderswan", "WonderSwan", "WonderSwan", "handheld", {"wswan"}, "", {},
     {"wonderswan", "wonder swan", "ws", "bandai"}},
    {"wonderswan-color", "WonderSwan Color", "WS Color", "handheld", {"wscolor"}, "", {},
     {"wonderswan color", "swancrystal", "wsc"}},
    {"supervision", "Watara Supervision", "Supervision", "handheld", {"svision"}, "", {},
     {"supervision", "watara", "quickshot"}},
    {"game-dot-com", "Tiger Game.com", "Game.com", "handheld", {"gamecom"}, "", {}, {"game.com", "gamecom", "tiger"}},
    {"mega-duck-slash-cougar-boy", "Mega Duck", "Mega Duck", "handheld", {"megaduck"}, "", {},
     {"mega duck", "megaduck", "cougar boy"}},
    {"game-pocket-computer", "Epoch Game Pocket Computer", "Game Pocket", "handheld", {"gamepock"}, "", {},
     {"game pocket computer", "gamepock"}},
    {"adventure-vision", "Entex Adventure Vision", "Adventure Vision", "handheld", {"advision"}, "", {},
     {"adventure vision", "entex"}},
    {"palm", "Palm OS", "Palm", "handheld",
     {"cloudpilot-iii", "cloudpilot-m515", "cloudpilot-pilot", "cloudpilot-tungstenw"}, "", {},
     {"palm", "palmos", "palm os", "palm pilot", "pilot"}},
    {"arcade", "Arcade", "Arcade", "elsewhere", {}, "internetarcade", {},
     {"arcade", "mame", "coin-op", "coin op", "cabinet", "jamma"}},
    {"flash", "Flash", "Flash", "elsewhere", {"ruffle-swf", "ruffle_swf", "ruffle", "ruffle.swf"}, "", {},
     {"flash", "swf", "shockwave", "newgrounds", "ruffle"}},
  };
  // clang-format on
}

// The three maps are filled together in one walk of the table, so their
// first-row-wins and overwrite rules see the rows in table order.
struct systemMaps {
  systemMap byID;
  systemMap byEmulator;
  systemMap byAlias;
  // Lower-cased Name and Short, which byAlias keys on; built before any key
  // is taken and never resized, so the views stay valid.
  std::vector<std::string> lowered;

  // Works in two passes: the first fills lowered completely, the second takes views of its strings
  // as map keys. Keys taken while the vector still grew could dangle, since a reallocation moves
  // the strings and short ones may carry their characters with them.
  systemMaps() {
    const auto& table = gameSystems();
    // Two strings per row, so 62 rows reserve 124 places.
    lowered.reserve(table.size() * 2);
    for (const auto& row : table) {
      lowered.push_back(text::toLower(row.Name));
      lowered.push_back(text::toLower(row.Short));
    }
    for (size_t i = 0; i < table.size(); ++i) {
      // Row i has its lowered Name at 2 * i and its lowered Short at 2 * i + 1; snes, row 1, finds
      // "super nintendo" at 2 and "snes" at 3. The pointer stays good because the table is never
      // changed or destroyed.
      const gameSystem* row = &table[i];
      byID[row->ID] = row;
      for (auto emulator : row->Emulators) byEmulator.emplace(emulator, row);
      // Identifiers, Names and Shorts are assigned, so they replace an alias an earlier row
      // entered, while aliases use emplace and never displace a key. Repeats within one row do no
      // harm: nes enters seven names but ends with four keys, "nes", "nintendo entertainment
      // system", "famicom" and "fc".
      byAlias[row->ID] = row;
      byAlias[lowered[2 * i]] = row;
      byAlias[lowered[2 * i + 1]] = row;
      for (auto alias : row->Aliases) byAlias.emplace(alias, row);
    }
  }
  // The byAlias keys of a copy would still point into the lowered strings of the object it was
  // copied from.
  systemMaps(const systemMaps&) = delete;
  systemMaps& operator=(const systemMaps&) = delete;
};

// C++ runs this initialiser once even when several threads arrive together; the others wait and
// then get the finished maps.
const systemMaps& maps() {
  static const systemMaps built;
  return built;
}

}  // namespace

const std::vector<gameSystem>& gameSystems() {
  // Never destroyed: background tasks may still read it while the process exits.
  static const auto& table = *new std::vector<gameSystem>(buildTable());
  return table;
}

// A row's Family must equal one of these Keys byte for byte, or the row turns up under none of the
// listed families in systemsInFamily.
const std::vector<systemFamily>& systemFamilies() {
  static const std::vector<systemFamily> families = {
      {"nintendo", "Nintendo"},  {"sega", "Sega"},
      {"atari", "Atari"},        {"commodore", "Commodore"},
      {"computer", "Home computers"}, {"console", "Consoles"},
      {"handheld", "Handhelds"}, {"elsewhere", "Arcade & the web"},
  };
  return families;
}

// Several collections may lead to one system, as both msdos entries lead to dos. The non-empty ids
// are identifiers from the table; consolelivingroom has none and gives only the label "Console".
const std::vector<collectionSystem>& collectionSystems() {
  static const std::vector<collectionSystem> collections = {
      {"internetarcade", "arcade", "Arcade"},
      {"softwarelibrary_msdos_games", "dos", "MS-DOS"},
      {"softwarelibrary_msdos", "dos", "MS-DOS"},
      {"softwarelibrary_flash_games", "flash", "Flash"},
      {"softwarelibrary_flash", "flash", "Flash"},
      {"consolelivingroom", "", "Console"},
  };
  return collections;
}

const systemMap& systemByID() { return maps().byID; }
const systemMap& systemByEmulator() { return maps().byEmulator; }
const systemMap& systemByAlias() { return maps().byAlias; }

void loadGameSystems() {
  systemFamilies();
  collectionSystems();
  // This builds the table too, because the systemMaps constructor asks gameSystems() for it.
  maps();
}

// The match is exact, with no trimming or lower-casing: "apple-iigs" finds its row, "Apple-IIgs"
// gives nullptr. Typed text belongs in lookupSystem.
const gameSystem* systemWithID(std::string_view id) {
  const auto& byID = systemByID();
  auto it = byID.find(id);
  return it == byID.end() ? nullptr : it->second;
}

// Only the ends are trimmed, so " Super Famicom " becomes "super famicom" and finds snes, but a
// doubled space inside the name finds nothing. Blank text becomes an empty key, which no row
// enters.
const gameSystem* lookupSystem(std::string_view name) {
  const auto& byAlias = systemByAlias();
  auto it = byAlias.find(text::toLower(text::trimSpace(name)));
  return it == byAlias.end() ? nullptr : it->second;
}

// The search for repeats is linear, but out never holds more than one entry per table row. Null
// results are dropped here, which matters because systemsClause dereferences each pointer without
// checking it.
std::vector<const gameSystem*> resolveSystems(const std::vector<std::string>& names) {
  std::vector<const gameSystem*> out;
  for (const auto& name : names) {
    const gameSystem* row = lookupSystem(name);
    // Rows are unique per ID, so the row's address identifies it.
    if (row && std::find(out.begin(), out.end(), row) == out.end()) out.push_back(row);
  }
  return out;
}

// For nes this gives "nes" OR "nesp" OR "nespal" without outer parentheses, which the caller adds.
// Escaping keeps a quote mark inside a value from ending its term early.
std::string quotedOr(const std::vector<std::string_view>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += " OR ";
    out += text::goQuote(values[i]);
  }
  return out;
}

// A Collection replaces the emulator list, so arcade gives collection:(internetarcade) AND
// mediatype:(software). The terms are joined by AND with no parentheses around the whole, so wrap
// the result before combining it with OR, as systemsClause does.
std::string systemQuery(const gameSystem& system) {
  std::string out;
  if (!system.Collection.empty()) {
    out = "collection:(";
    out += system.Collection;
    out += ")";
  } else {
    out = "emulator:(" + quotedOr(system.Emulators) + ")";
  }
  // For c64 this leaves out vice-pet, a value the table lists under cpet.
  if (!system.Exclude.empty()) out += " AND NOT emulator:(" + quotedOr(system.Exclude) + ")";
  out += " AND mediatype:(software)";
  return out;
}

// The inner parentheses keep each row's AND terms together across the OR; the outer pair lets the
// whole clause be joined to other conditions. An empty list gives an empty string, which restricts
// nothing, so the caller must decide what a request with only unknown names means.
std::string systemsClause(const std::vector<const gameSystem*>& systems) {
  if (systems.empty()) return "";
  std::string out = "(";
  for (size_t i = 0; i < systems.size(); ++i) {
    if (i > 0) out += " OR ";
    out += "(" + systemQuery(*systems[i]) + ")";
  }
  out += ")";
  return out;
}

// Counts are looked up by identifier and a missing one is 0, so a family lists all its rows even
// without counts. With gamegear 9, genesis 5 and sms 5, sega gives gamegear, genesis, sms, then
// sega32 and sg1000 at 0. An unknown family gives an empty list.
std::vector<const gameSystem*> systemsInFamily(std::string_view family, const systemCounts& counts) {
  std::vector<const gameSystem*> rows;
  for (const auto& row : gameSystems()) {
    if (row.Family == family) rows.push_back(&row);
  }
  auto countOf = [&](const gameSystem* row) -> int64_t {
    auto it = counts.find(row->ID);
    return it == counts.end() ? 0 : it->second;
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const gameSystem* a, const gameSystem* b) {
    int64_t ca = countOf(a), cb = countOf(b);
    // Equal counts fall back to Name compared byte by byte, where digits come before letters, so
    // "Sega 32X" precedes "Sega Game Gear".
    if (ca != cb) return ca > cb;
    return a->Name < b->Name;
  });
  return rows;
}

}  // namespace tq::search
