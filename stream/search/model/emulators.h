// The emulator and firmware tables of in-browser play: which EmulatorJS core
// runs each archive emulator name (and under which platform slug and label),
// which core file each core id loads, which cores stay blocked and why, the
// file extension some cores force, the firmware three consoles require and
// the firmware built into two cores.
//
// Every table is built once (on first use, or by loadEmulatorTables at
// start) and only read afterwards: safe from any thread without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/writer.h"

namespace tq::search {

template <class Row>
using emulatorTable = std::map<std::string_view, Row, std::less<>>;

// Why a core cannot run in the browser; Detail is a sentence for users.
struct blockedSystem {
  std::string_view Reason;  // "needs_bios", "needs_isolation" or "no_core"
  std::string_view Detail;
};

// How an archive emulator name is shown and played.
struct archivePlatform {
  std::string_view Core;      // EmulatorJS core id; empty when no browser core exists
  std::string_view Platform;  // platform slug
  std::string_view Label;     // display name of the machine
};

// A firmware requirement, and its use in a play answer.
struct playBIOS {
  std::string system;  // core id
  std::string label;
  std::vector<std::string> files;  // accepted file names, preferred first
  std::string detail;
  std::string source;  // optional
  std::string file;    // optional
  std::string url;     // optional
  int64_t sizeBytes = 0;                      // optional
  std::map<std::string, std::string> options;  // optional
  // Lower-case hex digests of accepted contents; never sent.
  std::vector<std::string> md5;
};

void writeJson(tq::json::JsonWriter& w, const playBIOS& b);

// Firmware that ships inside an emulator core.
struct builtInBIOS {
  std::map<std::string, std::string> Options;  // EmulatorJS core options to set
  std::string Detail;
};

// EmulatorJS core id -> core file name.
const emulatorTable<std::string_view>& emulatorJSSystems();
// Core id -> why it stays blocked.
const emulatorTable<blockedSystem>& blockedSystems();
// Core id -> file extension forced on the file handed to the emulator.
const emulatorTable<std::string_view>& coreROMExtensions();
// Lower-case archive emulator name -> core, platform slug and label.
const emulatorTable<archivePlatform>& archivePlaySystems();
// Core id -> the firmware it requires.
const emulatorTable<playBIOS>& biosRequirements();
// Core id -> the firmware built into the core.
const emulatorTable<builtInBIOS>& builtInFirmware();

// Builds every table now, so no request pays for it.
void loadEmulatorTables();

// The row under exactly this key, or an empty row.
template <class Row>
const Row& rowFor(const emulatorTable<Row>& table, std::string_view key) {
  static const Row empty{};
  auto it = table.find(key);
  return it == table.end() ? empty : it->second;
}

}  // namespace tq::search
