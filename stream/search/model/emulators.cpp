/*
 * Holds the fixed tables that decide how an emulated game can be played, plus the JSON form of a
 * firmware requirement. An archive's emulator name leads through `archivePlaySystems` to a system
 * key, and that key links the other tables: the core to run, the reason a system is blocked, the
 * firmware it wants and the firmware built into its core. Each table is built on the first call of
 * its accessor and only read afterwards; `loadEmulatorTables` builds them all in advance. The keys
 * are plain texts repeated from table to table, so renaming one means changing it everywhere.
 */
#include "search/model/emulators.h"

namespace tq::search {

// The tables are made once and never destroyed: background tasks (the
// firmware warm-ups among them) may still read them while the process exits.

const emulatorTable<std::string_view>& emulatorJSSystems() {
  // C++ initialises a local static once, even when several threads make the first call together;
  // the others wait until the table is complete. After that it is const and can be read without a
  // lock. The accessors below rely on the same rule. Several keys may share a core: `sega`,
  // `segaCD`, `segaGG` and `segaMD` all give `genesis_plus_gx`.
  static const auto& table = *new emulatorTable<std::string_view>{
      {"3do", "opera"},
      {"amiga", "puae"},
      {"arcade", "fbneo"},
      {"atari2600", "stella2014"},
      {"atari5200", "a5200"},
      {"atari7800", "prosystem"},
      {"c128", "vice_x128"},
      {"c64", "vice_x64sc"},
      {"coleco", "gearcoleco"},
      {"dos", "dosbox_pure"},
      {"gb", "gambatte"},
      {"gba", "mgba"},
      {"jaguar", "virtualjaguar"},
      {"lynx", "handy"},
      {"mame", "mame2003_plus"},
      {"n64", "mupen64plus_next"},
      {"nds", "melonds"},
      {"nes", "fceumm"},
      {"ngp", "mednafen_ngp"},
      {"pce", "mednafen_pce"},
      {"pcfx", "mednafen_pcfx"},
      {"pet", "vice_xpet"},
      {"plus4", "vice_xplus4"},
      {"psp", "ppsspp"},
      {"psx", "pcsx_rearmed"},
      {"sega", "genesis_plus_gx"},
      {"sega32x", "picodrive"},
      {"segaCD", "genesis_plus_gx"},
      {"segaGG", "genesis_plus_gx"},
      {"segaMD", "genesis_plus_gx"},
      {"segaMS", "smsplus"},
      {"segaSaturn", "yabause"},
      {"snes", "snes9x"},
      {"vb", "beetle_vb"},
      {"vic20", "vice_xvic"},
      {"ws", "mednafen_wswan"},
  };
  return table;
}

const emulatorTable<blockedSystem>& blockedSystems() {
  // One text serves both the `mame` and the `arcade` entry. It is static, so views of it stay
  // valid after this function returns.
  static constexpr std::string_view arcadeDetail =
      "Arcade games need a romset built for the exact emulator reading it. The Internet Archive's own player uses the "
      "build these were prepared for; ours would not.";
  // Each entry pairs a short reason code with a sentence for people. The codes fall into three
  // groups: `needs_bios` for coleco, psx and amiga, `needs_isolation` for dos and psp, and
  // `no_core` for mame and arcade. The three `needs_bios` systems are the ones with an entry in
  // `biosRequirements`, so the two tables should change together. A system can have a core in
  // `emulatorJSSystems` and still be listed here.
  static const auto& table = *new emulatorTable<blockedSystem>{
      {"coleco",
       {"needs_bios",
        "ColecoVision games need the console's BIOS. EmulatorJS runs them on gearcoleco, whose core info marks "
        "colecovision.rom as required, and console firmware is not ours to ship. Without it the emulator starts, "
        "draws its own error screen and never boots the game."}},
      {"psx",
       {"needs_bios",
        "PlayStation games need a console BIOS that is not ours to ship, and the Internet Archive's PlayStation items "
        "are disc images of several hundred megabytes besides."}},
      {"amiga",
       {"needs_bios",
        "Amiga software needs a Kickstart ROM, which puae's core info marks as required and which is not ours to "
        "ship."}},
      {"dos",
       {"needs_isolation",
        "MS-DOS runs on dosbox_pure, which EmulatorJS publishes only as a threaded build. Threads need "
        "SharedArrayBuffer, which needs a cross-origin-isolated page, which this site is not."}},
      {"psp",
       {"needs_isolation",
        "PSP runs on ppsspp, which EmulatorJS publishes only as a threaded build. Threads need SharedArrayBuffer, "
        "which needs a cross-origin-isolated page, which this site is not."}},
      {"mame", {"no_core", arcadeDetail}},
      {"arcade", {"no_core", arcadeDetail}},
  };
  return table;
}

const emulatorTable<std::string_view>& coreROMExtensions() {
  // Keyed by system and not by core, because `emulatorJSSystems` gives `genesis_plus_gx` for
  // `segaGG` and three other systems, so the core name alone would not single out this extension.
  static const auto& table = *new emulatorTable<std::string_view>{{"segaGG", "gg"}, {"segaMS", "sms"}};
  return table;
}

const emulatorTable<archivePlatform>& archivePlaySystems() {
  // Maps the emulator names used by archive items to a platform. Where a row names a system first,
  // that name is a key of `emulatorJSSystems`: `gbcolor` gives `gb`, whose core is `gambatte`.
  // Different rows may share a system yet keep their own labels, as `genesis` and `megadriv` both
  // give `segaMD` but read "Genesis" and "Mega Drive". Having a system here does not mean the game
  // can run: `dosbox` gives `dos`, which `blockedSystems` lists.
  static const auto& table = *new emulatorTable<archivePlatform>([] {
    // Exists only while the table is built. It lets names that mean the same platform share one
    // row, so the platform is written once.
    struct group {
      std::vector<std::string_view> keys;
      archivePlatform platform;
    };
    // clang-format off
    const std::vector<group> groups = {
      {{"nes", "nesp", "nespal"}, {"nes", "nes", "NES"}},
      {{"snes", "snesp"}, {"snes", "snes", "SNES"}},
      {{"gameboy"}, {"gb", "gb", "Game Boy"}},
      {{"gbcolor"}, {"gb", "gbc", "Game Boy Color"}},
      {{"gba"}, {"gba", "gba", "Game Boy Advance"}},
      {{"n64"}, {"n64", "n64", "Nintendo 64"}},
      {{"nds", "desmume"}, {"nds", "nds", "Nintendo DS"}},
      {{"genesis"}, {"segaMD", "genesis", "Genesis"}},
      {{"megadriv", "megadrij"}, {"segaMD", "genesis", "Mega Drive"}},
      {{"32x"}, {"sega32x", "sega32", "Sega 32X"}},
      {{"sms", "smsj", "sms-phaser"}, {"segaMS", "sms", "Master System"}},
      {{"gamegear"}, {"segaGG", "gamegear", "Game Gear"}},
      {{"a2600", "a2600p"}, {"atari2600", "atari2600", "Atari 2600"}},
      {{"a5200"}, {"atari5200", "atari5200", "Atari 5200"}},
      {{"a7800"}, {"atari7800", "atari7800", "Atari 7800"}},
      {{"lynx"}, {"lynx", "lynx", "Atari Lynx"}},
      {{"tg16"}, {"pce", "tg16", "TurboGrafx-16"}},
      {{"sgx"}, {"pce", "supergrafx", "SuperGrafx"}},
      {{"wswan"}, {"ws", "wonderswan", "WonderSwan"}},
      {{"wscolor"}, {"ws", "wonderswan-color", "WonderSwan Color"}},
      {{"ngp"}, {"ngp", "neo-geo-pocket", "Neo Geo Pocket"}},
      {{"ngpc"}, {"ngp", "neo-geo-pocket-color", "Neo Geo Pocket Color"}},
      {{"vice", "vice-resid", "vice-c64"}, {"c64", "c64", "Commodore 64"}},
      {{"vice-vic20"}, {"vic20", "vic-20", "VIC-20"}},
      {{"vice-pet"}, {"pet", "cpet", "Commodore PET"}},
      {{"coleco"}, {"coleco", "colecovision", "ColecoVision"}},
      {{"psx"}, {"psx", "psx", "PlayStation"}},
      {{"sae-a500", "sae-a500p", "sae-a1200"}, {"amiga", "amiga", "Amiga"}},
      {{"dosbox", "dosbox-sync"}, {"dos", "dos", "MS-DOS"}},
      {{"mame"}, {"mame", "arcade", "Arcade"}},
      {{"intv", "intv2", "intvsrs"}, {"", "intellivision", "Intellivision"}},
      {{"sg1000"}, {"", "sg1000", "SG-1000"}},
      {{"vectrex"}, {"", "vectrex", "Vectrex"}},
      {{"odyssey2"}, {"", "odyssey-2", "Odyssey 2"}},
      {{"channelf"}, {"", "fairchild-channel-f", "Fairchild Channel F"}},
      {{"arcadia"}, {"", "arcadia-2001", "Arcadia 2001"}},
      {{"gamecom"}, {"", "game-dot-com", "Game.com"}},
      {{"svision"}, {"", "supervision", "Watara Supervision"}},
      {{"megaduck"}, {"", "mega-duck-slash-cougar-boy", "Mega Duck"}},
      {{"supracan"}, {"", "super-acan", "Super A'Can"}},
      {{"scv"}, {"", "epoch-super-cassette-vision", "Super Cassette Vision"}},
      {{"crvision"}, {"", "creativision", "CreatiVision"}},
      {{"advision"}, {"", "adventure-vision", "Adventure Vision"}},
      {{"gx4000"}, {"", "amstrad-gx4000", "Amstrad GX4000"}},
      {{"cpc6128"}, {"", "acpc", "Amstrad CPC"}},
      {{"spectrum"}, {"", "zxs", "ZX Spectrum"}},
      {{"spec128"}, {"", "zxs", "ZX Spectrum 128K"}},
      {{"zx81"}, {"", "zx81", "ZX81"}},
      {{"a800", "a800xl", "a800xlp", "a800cart"}, {"", "atari8bit", "Atari 8-bit"}},
      {{"apple2", "apple2e", "apple2ee", "apple2ee-helper", "apple2eeecho", "apple2p", "apple2woz"},
       {"", "appleii", "Apple II"}},
      {{"apple2gs"}, {"", "apple-iigs", "Apple IIgs"}},
      {{"apple3"}, {"", "appleiii", "Apple III"}},
      {{"aquarius"}, {"", "aquarius", "Mattel Aquarius"}},
      {{"mc10"}, {"", "trs-80-mc-10", "TRS-80 MC-10"}},
      {{"coco2cart", "coco2disk", "coco3disk"}, {"", "trs-80-color-computer", "TRS-80 CoCo"}},
      {{"pce-macplus", "vmac-colormac"}, {"", "mac", "Macintosh"}},
      {{"pce-atarist", "pce-atarist-color"}, {"", "atari-st", "Atari ST"}},
    };
    // clang-format on
    emulatorTable<archivePlatform> out;
    // Flattens the rows into one entry per name, so a lookup needs no search through lists: the
    // first row becomes three entries, `nes`, `nesp` and `nespal`, with the same platform.
    for (const auto& g : groups) {
      // The keys are views of string literals, which live as long as the program, so they stay
      // valid after `groups` is gone.
      for (auto key : g.keys) out.emplace(key, g.platform);
    }
    return out;
  }());
  return table;
}

const emulatorTable<playBIOS>& biosRequirements() {
  // The records are filled member by member, so those not set here keep their defaults. `source`,
  // `file`, `url`, `sizeBytes` and `options` are among them, and `writeJson` writes these with
  // `fieldOpt`.
  static const auto& table = *new emulatorTable<playBIOS>([] {
    emulatorTable<playBIOS> out;
    playBIOS coleco;
    // Repeats the table key inside the record, so that a record taken out of the table, or written
    // as JSON, still says which system it belongs to. The two must match.
    coleco.system = "coleco";
    coleco.label = "ColecoVision BIOS";
    coleco.files = {"colecovision.rom", "coleco.rom"};
    coleco.detail =
        "gearcoleco marks colecovision.rom as required firmware. Supply your own copy and ColecoVision games play "
        "here.";
    // Only this record sets a checksum here; the psx and amiga ones leave `md5` as it is.
    // `writeJson` does not write the member, so a change to it does not show in the JSON.
    coleco.md5 = {"2c66f5911e5b42b8ebe113403548eee7"};
    // The record is moved into the table, so `coleco` must not be read after this line. The same
    // holds for the two records below.
    out.emplace("coleco", std::move(coleco));

    playBIOS psx;
    psx.system = "psx";
    psx.label = "PlayStation BIOS";
    // These are alternatives, not a set: as the detail text says, any one of them will do.
    psx.files = {"scph5500.bin", "scph5501.bin", "scph5502.bin", "psxonpsp660.bin"};
    psx.detail =
        "Any one of the PlayStation BIOS dumps pcsx_rearmed knows. Most PlayStation items here are disc images far "
        "past the size this relay carries, so a BIOS unblocks the machine and each item is still judged on its size.";
    out.emplace("psx", std::move(psx));

    playBIOS amiga;
    amiga.system = "amiga";
    amiga.label = "Amiga Kickstart ROM";
    amiga.files = {"kick34005.A500", "kick40068.A1200"};
    amiga.detail =
        "puae marks the A500 (v1.3) and A1200 (v3.1) Kickstart ROMs as required firmware. Supply your own copy and "
        "Amiga software runs here.";
    out.emplace("amiga", std::move(amiga));
    return out;
  }());
  return table;
}

const emulatorTable<builtInBIOS>& builtInFirmware() {
  // Each entry pairs core options, as name and value, with a text that explains the result to the
  // user. The option names belong to the cores that `emulatorJSSystems` gives for these keys,
  // `puae` and `pcsx_rearmed`, so changing a core there means revisiting its options here. Both
  // systems also appear in `biosRequirements`, since a real firmware file is preferred when there
  // is one; coleco appears there but has no entry here.
  static const auto& table = *new emulatorTable<builtInBIOS>{
      {"amiga",
       {{{"puae_kickstart", "aros"}},
        "The Amiga runs on the AROS Kickstart replacement that is built into the emulator core \u2014 open source, "
        "and nothing to supply. It is not a real Kickstart, so software that depends on Commodore's own ROM may "
        "behave differently; a real Kickstart in your library is used in preference wherever there is one."}},
      {"psx",
       {{{"pcsx_rearmed_bios", "HLE"}},
        "PlayStation runs on pcsx_rearmed's own high-level BIOS emulation, which needs no firmware at all. It is "
        "less compatible than a real console BIOS, so one from your library is used in preference wherever there is "
        "one."}},
  };
  return table;
}

// Calls each accessor only for its side effect of building the table; the returned references are
// dropped. The tables do not depend on one another, so the order is free. A new table needs a line
// here, or it will be built on its first use instead.
void loadEmulatorTables() {
  emulatorJSSystems();
  blockedSystems();
  coreROMExtensions();
  archivePlaySystems();
  biosRequirements();
  builtInFirmware();
}

// The first four members are written even when empty. The rest appear only once they have been
// filled in, so a record straight from `biosRequirements` and one with a file attached share this
// form.
void writeJson(tq::json::JsonWriter& w, const playBIOS& b) {
  w.beginObject();
  w.field("system", b.system);
  w.field("label", b.label);
  w.field("files", b.files);
  w.field("detail", b.detail);
  w.fieldOpt("source", b.source);
  w.fieldOpt("file", b.file);
  w.fieldOpt("url", b.url);
  w.fieldOpt("sizeBytes", b.sizeBytes);
  w.fieldOpt("options", b.options);
  w.endObject();
}

}  // namespace tq::search
